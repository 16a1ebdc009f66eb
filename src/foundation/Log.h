#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/CanId.h"
#include "foundation/ILogWriter.h"
#include "foundation/LogLevel.h"

namespace Velkor {

namespace Logging {
class CriLogWriter;
class FileLogWriter;
class LogQueue;

namespace Detail {

// Holds one printf argument for the duration of one formatting call.
template <typename T>
struct PrintfValue {
    T value;
    T get() const { return value; }
};

// A text that has no NUL of its own (string view, character array): formatted
// from a NUL-terminated copy.
struct PrintfText {
    std::string text;
    const char* get() const { return text.c_str(); }
};

template <typename T>
inline constexpr bool IsCharType = std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                                   std::is_same_v<T, unsigned char> || std::is_same_v<T, char8_t>;

// Converts one argument of the printf-style entry to what printf expects:
// small integers and bool widened to int, float to double, enumerations to
// their (widened) value, strings to their characters, a CanId to its number.
template <typename T>
auto ToPrintf(const T& value)
{
    if constexpr (std::is_array_v<T>) {
        using Element = std::remove_cv_t<std::remove_extent_t<T>>;
        static_assert(IsCharType<Element>, "only character arrays can be logged");
        constexpr std::size_t size = std::extent_v<T>;
        const char* chars = reinterpret_cast<const char*>(value);
        return PrintfText{std::string(chars, strnlen(chars, size))};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return PrintfValue<const char*>{value.c_str()};
    } else if constexpr (std::is_same_v<T, std::string_view>) {
        return PrintfText{std::string(value)};
    } else if constexpr (std::is_base_of_v<Hardware::CanId, T>) {
        return PrintfValue<int>{value.GetId()};
    } else if constexpr (std::is_pointer_v<T>) {
        using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
        if constexpr (IsCharType<Pointee>)
            return PrintfValue<const char*>{reinterpret_cast<const char*>(value)};
        else
            return PrintfValue<const void*>{static_cast<const void*>(value)};
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return PrintfValue<const void*>{nullptr};
    } else if constexpr (std::is_enum_v<T>) {
        return ToPrintf(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (sizeof(T) < sizeof(int))
            return PrintfValue<int>{static_cast<int>(value)};
        else
            return PrintfValue<T>{value};
    } else if constexpr (std::is_same_v<T, float>) {
        return PrintfValue<double>{static_cast<double>(value)};
    } else if constexpr (std::is_floating_point_v<T>) {
        return PrintfValue<T>{value};
    } else {
        static_assert(std::is_arithmetic_v<T>, "argument type cannot be given to the printf-style log entry");
        return PrintfValue<int>{0};
    }
}

} // namespace Detail
} // namespace Logging

// The process-wide logger. Every entry that passes the level filter goes to
// the writers in order: console, rotating log files, CRI buffer.
//
// Rule for every caller: a text that comes from a client, a file, a program or
// an app's output is logged as a plain entry or as a "%s" argument, never as
// the format of the printf-style family.
class Log {
public:
    using LogLevel = Logging::LogLevel;

    // The process logger: built during static initialisation (or on first use
    // by another static initialiser), before any entry is written. Its file
    // writer holds the entries until StartFileLog, which rotates the log files
    // of the working directory once. It is never destroyed, so threads and
    // static destructors may log until the process ends.
    static Log* instance();
    static Log* const s_Instance;

    // The process configuration: minimum level DEBUG, writers console, file
    // (working directory, held until StartFileLog) and CRI. The console and
    // file lines are written by the writer thread of a LogQueue: the thread
    // that logs only queues them. The CRI buffer takes the entry at once,
    // unless the thread logs through a lane of its own (Logging::LogLane):
    // then the queue hands it on (LogQueue).
    Log();
    // A logger with its own minimum level and writers (cri may be null or one
    // of the writers). Used where the process configuration must not be touched.
    Log(LogLevel minimumLevel, std::vector<std::shared_ptr<Logging::ILogWriter>> writers,
        std::shared_ptr<Logging::CriLogWriter> criWriter);
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // The plain entry: the text is logged unchanged. A FATAL entry returns
    // once it is written (bounded by EXIT_FLUSH_TIMEOUT): the process may be
    // about to end.
    void addInternal(LogLevel level, const std::string& text);

    // The printf-style entry: format is formatted with args by printf rules.
    // Never give a text from outside (client, file, program output) as format.
    template <typename... Args>
        requires(sizeof...(Args) > 0)
    void addInternal(LogLevel level, const std::string& format, const Args&... args)
    {
        addInternal(level, format.c_str(), args...);
    }
    // The same for a format that is a literal: no copy of it is made.
    template <typename... Args>
        requires(sizeof...(Args) > 0)
    void addInternal(LogLevel level, const char* format, const Args&... args)
    {
        if (level < m_MinimumLevel)
            return;
        FormatAndAdd(level, format, Logging::Detail::ToPrintf(args).get()...);
    }

    static void addDebug(const std::string& text);
    static void addInfo(const std::string& text);
    static void addWarn(const std::string& text);
    static void addError(const std::string& text);
    static void addFatal(const std::string& text);

    std::shared_ptr<Logging::CriLogWriter> GetCriLogWriter() const;
    // The queue in front of the console and the file; null for a logger
    // with writers of its own.
    std::shared_ptr<Logging::LogQueue> GetQueue() const { return m_Queue; }
    // Hands what threads with a lane of their own (Logging::LogLane) have
    // logged to the CRI buffer and the queue now. Any thread; the main loop
    // calls it before the log lines go to the CRI clients, and a reader of
    // the CRI buffer calls it first to see every entry made so far.
    void CollectLanes();
    // Starts the held file writer of the process configuration: the log files
    // rotate and the entries so far go into the new log01.txt. Only the first
    // call does anything; none for a logger with writers of its own. Programs
    // call it once they really start (not for a help or version print).
    void StartFileLog();
    // Waits until every entry logged before the call is on the console, in
    // the log file (or held for it until StartFileLog) and in the CRI buffer,
    // at most timeout; true when it is. At once for a logger with writers of
    // its own. Any thread; tests wait on it instead of sleeping, and the
    // process calls it before it ends.
    bool Flush(std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max());
    // Flush, then every later entry is written by the thread that logs it
    // (LogQueue::Close): exit() calls it, so that static destructors that log
    // lose nothing. True when flushed.
    bool CloseQueue(std::chrono::nanoseconds timeout);
    // How long the end of the process waits for the last lines (a console
    // that does not read must not hold the end forever).
    static constexpr std::chrono::seconds EXIT_FLUSH_TIMEOUT { 5 };
    std::chrono::steady_clock::time_point GetStartTime() const { return m_StartTime; }
    LogLevel GetMinimumLevel() const { return m_MinimumLevel; }

private:
    // An entry that fits is formatted once, into this room on the stack;
    // a longer one a second time, straight into its text.
    static constexpr std::size_t FORMAT_ROOM = 256;

    template <typename... Values>
    void FormatAndAdd(LogLevel level, const char* format, Values... values)
    {
        char room[FORMAT_ROOM];
        const int length = std::snprintf(room, sizeof room, format, values...);
        if (length < 0) {
            addInternal(Logging::ERROR, std::string("Failed to write log entry: ") + format);
            return;
        }
        const auto size = static_cast<std::size_t>(length);
        if (size < sizeof room) {
            AddText(level, std::string_view(room, size));
            return;
        }
        std::string text(size, '\0');
        std::snprintf(text.data(), size + 1, format, values...);
        addInternal(level, text);
    }
    // An entry that passed the level filter, from a text made for it.
    void AddText(LogLevel level, std::string_view text);
    // The entry to every writer.
    void WriteAll(LogLevel level, const std::string& text);

    LogLevel m_MinimumLevel = Logging::DEBUG;
    std::vector<std::shared_ptr<Logging::ILogWriter>> m_Writers;
    std::chrono::steady_clock::time_point m_StartTime;
    std::shared_ptr<Logging::CriLogWriter> m_CriWriter;
    std::shared_ptr<Logging::FileLogWriter> m_FileWriter; // held; null with writers of its own
    std::shared_ptr<Logging::LogQueue> m_Queue;           // null with writers of its own
};

} // namespace Velkor
