#pragma once

// Helpers shared by the fuzz targets. Include it from the target's one source
// file only: it also defines the sanitizer defaults of the program.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "foundation/CriLogWriter.h"
#include "foundation/Log.h"

// A UBSan report ends the run like an ASan report, so libFuzzer keeps the input
// (also when a reproducer is run by hand without UBSAN_OPTIONS).
extern "C" const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}

namespace VelkorFuzz {

// Swallows everything written to it.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// The process logger prints every entry on std::cout / std::cerr; that would
// dominate the time per input. libFuzzer and the sanitizers write to the
// standard error descriptor themselves, so their reports stay visible. The log
// file in the working directory is still written.
inline void QuietConsole()
{
    static NullBuffer null;
    std::cout.rdbuf(&null);
    std::cerr.rdbuf(&null);
    std::clog.rdbuf(&null);
}

// Empties the logger's buffer for the CRI clients. Called at the end of an
// input, it frees what the input logged, so that libFuzzer's leak heuristic
// (allocations and frees counted per input) does not rerun every input.
inline void DrainCriLog()
{
    const std::shared_ptr<Velkor::Logging::CriLogWriter> cri = Velkor::Log::instance()->GetCriLogWriter();
    if (cri == nullptr)
        return;
    std::chrono::steady_clock::time_point timeStamp;
    Velkor::Logging::LogLevel level;
    std::string message;
    while (cri->FetchEntry(timeStamp, level, message)) {
    }
}

// Drains the CRI buffer when the input's scope ends, on every path.
struct DrainCriLogAtEnd {
    DrainCriLogAtEnd() = default;
    DrainCriLogAtEnd(const DrainCriLogAtEnd&) = delete;
    DrainCriLogAtEnd& operator=(const DrainCriLogAtEnd&) = delete;
    ~DrainCriLogAtEnd() { DrainCriLog(); }
};

// A folder of this process for the files the targets write, removed at exit.
class ScratchFolder {
public:
    ScratchFolder()
    {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec)
            base = "/tmp";
        std::string pattern = (base / "velkor-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        m_Path = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_Path, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& Path() const { return m_Path; }

    // Empties the folder (files left by the previous input).
    void Clear() const
    {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(m_Path, ec))
            std::filesystem::remove_all(entry.path(), ec);
    }

private:
    std::filesystem::path m_Path;
};

inline const ScratchFolder& Scratch()
{
    static ScratchFolder folder;
    return folder;
}

// Writes the bytes unchanged; aborts when that fails (a broken harness, not a finding).
inline void WriteFile(const std::filesystem::path& path, std::string_view content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.close();
    if (!file) {
        std::fprintf(stderr, "fuzz harness: cannot write %s\n", path.c_str());
        std::abort();
    }
}

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A text as the XML parser gives it back after the printer wrote it into an
// attribute: the parser reads every line end as one line feed ("\r\n", "\n\r"
// and a lone "\r" alike), while the printer writes them as they are.
inline std::string AsXmlParsed(const std::string& text)
{
    std::string parsed;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            parsed += c;
            continue;
        }
        parsed += '\n';
        if (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n') && text[i + 1] != c)
            ++i;
    }
    return parsed;
}

// Reads a fuzz input front to back as the steps of a script; zeros once it
// is used up, so that a script cut short still runs.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : m_Data(data), m_Size(size) {}
    bool Empty() const { return m_Position >= m_Size; }
    std::uint8_t Next() { return m_Position < m_Size ? m_Data[m_Position++] : 0; }
    // Two bytes, the first the low one.
    std::uint32_t Next16()
    {
        const std::uint32_t low = Next();
        return low | static_cast<std::uint32_t>(Next()) << 8;
    }
    // Four bytes, the first the high one, as the bits of a float.
    float NextFloat()
    {
        std::uint32_t word = 0;
        for (int i = 0; i < 4; ++i)
            word = (word << 8) | Next();
        float value;
        std::memcpy(&value, &word, sizeof value);
        return value;
    }
    // Up to count bytes, fewer at the input's end.
    std::string Take(std::size_t count)
    {
        const std::size_t taken = std::min(count, m_Size - std::min(m_Position, m_Size));
        std::string bytes(reinterpret_cast<const char*>(m_Data) + m_Position, taken);
        m_Position += taken;
        return bytes;
    }

private:
    const std::uint8_t* m_Data;
    std::size_t m_Size;
    std::size_t m_Position = 0;
};

// A property of the code under test does not hold: report it like a sanitizer
// would, so that libFuzzer stores the input.
[[noreturn]] inline void Fail(const char* target, const std::string& what)
{
    std::fprintf(stderr, "\n==%d== %s: property violated: %s\n", static_cast<int>(::getpid()), target,
                 what.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace VelkorFuzz
