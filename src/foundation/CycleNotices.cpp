/*
 * Moves texts from the control cycle to slow outputs through one shared ring. The Post functions
 * write the finished text straight into a ring record and tag it with a kind; Deliver drains the
 * ring and picks the output by that kind. Formatting thus costs the posting thread time, while
 * waiting for an output falls to the delivering one.
 */
#include "foundation/CycleNotices.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "foundation/HandOverRing.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"

namespace Velkor {

namespace {

// The text lies inside the record, so filling one needs no heap. Only LOG records set and use
// level.
struct Notice {
    enum class Kind { LOG, DISPLAY_MESSAGE, SERVER_MESSAGE, STANDARD_OUTPUT };
    Kind kind = Kind::LOG;
    Logging::LogLevel level = Logging::INFO;
    std::array<char, CycleNotices::TEXT_SIZE> text{};
};

// Built during static initialisation, so that the cycle's first post allocates nothing.
HandOverRing<Notice, CycleNotices::CAPACITY> g_Ring;
// Taken by Deliver alone, for the whole drain, so two deliverers cannot mix their output; posting
// never touches it.
std::mutex g_DeliverMutex;

} // namespace

void CycleNotices::PostLog(Logging::LogLevel level, const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    // vsnprintf uses up the argument list, so this lambda must not run twice for one post.
    g_Ring.Post([&](Notice& notice) {
        notice.kind = Notice::Kind::LOG;
        notice.level = level;
        // At most 511 characters and the zero are kept. A formatting error leaves an empty text
        // instead of undefined contents.
        if (std::vsnprintf(notice.text.data(), notice.text.size(), format, arguments) < 0)
            notice.text[0] = '\0';
    });
    va_end(arguments);
}

void CycleNotices::PostDisplayMessage(std::string_view text)
{
    g_Ring.Post([&](Notice& notice) {
        notice.kind = Notice::Kind::DISPLAY_MESSAGE;
        // The precision bounds the read, as a string_view need not end in a zero. Percent signs in
        // text stay literal, and a zero inside it ends the copy.
        std::snprintf(notice.text.data(), notice.text.size(), "%.*s", static_cast<int>(text.size()), text.data());
    });
}

void CycleNotices::PostServerMessage(std::string_view text)
{
    g_Ring.Post([&](Notice& notice) {
        notice.kind = Notice::Kind::SERVER_MESSAGE;
        std::snprintf(notice.text.data(), notice.text.size(), "%.*s", static_cast<int>(text.size()), text.data());
    });
}

void CycleNotices::PostStandardOutput(std::string_view text)
{
    g_Ring.Post([&](Notice& notice) {
        notice.kind = Notice::Kind::STANDARD_OUTPUT;
        std::snprintf(notice.text.data(), notice.text.size(), "%.*s", static_cast<int>(text.size()), text.data());
    });
}

void CycleNotices::Deliver()
{
    const std::lock_guard lock(g_DeliverMutex);
    const std::size_t lost = g_Ring.Drain([](const Notice& notice) {
        if (notice.kind == Notice::Kind::LOG) {
            Log::instance()->addInternal(notice.level, std::string(notice.text.data()));
        } else if (notice.kind == Notice::Kind::STANDARD_OUTPUT) {
            std::printf("%s\n", notice.text.data());
            // Without the flush a line could linger in the buffer when the output is a pipe or
            // file.
            std::fflush(stdout);
        } else if (notice.kind == Notice::Kind::SERVER_MESSAGE) {
            StateSingleton::ServerSetMessage(notice.text.data());
        } else {
            StateSingleton::DisplayAndServerSetMessage(notice.text.data());
        }
    });
    if (lost > 0)
        Log::instance()->addInternal(Logging::ERROR,
                                     "CycleNotices: %zu log lines or messages of the control cycle lost, the "
                                     "hand-over was full",
                                     lost);
}

} // namespace Velkor
