/*
 * Sends prepared stop frames from a signal handler when the process crashes. Install does
 * everything that may allocate or lock beforehand: it resolves the log path, stores the log's
 * start time, provides an alternate stack and registers Handler. Drive owners fill the table
 * through CrashStopSlot and links register their sockets, both through atomics. On a crash,
 * Handler calls SendReady, which walks the table with ForEachReady and sends through SendOne, then
 * appends one line to the log and lets the signal's default action end the process.
 */
#include "hardware/CrashStop.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/can.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/FileLogWriter.h"
#include "foundation/Log.h"

namespace Velkor::Hardware {

namespace {

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Set at Install, read by the handler: the log file ("" none) and the
// logger's start on the steady clock (CLOCK_MONOTONIC), for the line's time.
char logFile[PATH_MAX] = {};
std::int64_t logStartNs = 0;

// The first thread in the handler stops the drives; a second one waits for
// it (bounded) before its own signal ends the process.
std::atomic<int> handlersEntered{0};
std::atomic<bool> framesSent{false};
constexpr int SECOND_HANDLER_WAITS = 2000; // of 1 ms

// The calling thread's stack for the handler when its own has overflowed.
alignas(16) char alternateStack[64 * 1024];

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

// nanosleep writes the unslept remainder back into pause, so an interrupted wait continues where
// it stopped. ms must stay below 1000, because tv_nsec has to be less than one second.
void SleepMs(long ms)
{
    timespec pause{0, ms * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// One frame, non-blocking; a full transmit queue is tried again.
bool SendOne(int socket, std::uint32_t id, std::uint8_t length, std::uint64_t data)
{
    can_frame frame{};
    frame.can_id = id;
    frame.can_dlc = length;
    // Byte 0 is the lowest of the word: 0x0102 gives data[0] = 0x02 and data[1] = 0x01, the order
    // in which CrashStopSlot::Set packs them.
    for (int n = 0; n < 8; ++n)
        frame.data[n] = static_cast<std::uint8_t>(data >> (8 * n));
    for (int attempt = 0; attempt < CrashStop::SEND_ATTEMPTS; ++attempt) {
        const ssize_t written = ::send(socket, &frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written == static_cast<ssize_t>(sizeof frame))
            return true;
        // Only a full queue or an interruption is worth another try; other errors give up at once,
        // so a dead link does not delay the remaining frames. With 20 attempts, one frame waits
        // about 20 ms at most.
        if (written >= 0 || (errno != EAGAIN && errno != ENOBUFS && errno != EINTR))
            return false;
        SleepMs(1);
    }
    return false;
}

// Appends text to out at `at`, at most up to `room`.
int Put(char* out, int at, int room, const char* text)
{
    while (*text != '\0' && at < room)
        out[at++] = *text++;
    return at;
}

// Digits come out lowest first, are padded with zeros to width and then copied in reverse: 5 with
// width 3 becomes "005". The do loop makes 0 print one digit. The value must not be negative.
int PutNumber(char* out, int at, int room, std::int64_t value, int width = 1)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 20);
    while (n < width && n < 20)
        digits[n++] = '0';
    while (n > 0 && at < room)
        out[at++] = digits[--n];
    return at;
}

} // namespace

std::array<CrashStop::Entry, CrashStop::SLOTS>& CrashStop::Table()
{
    static std::array<Entry, SLOTS> table;
    return table;
}

std::array<std::atomic<int>, CrashStop::LINKS>& CrashStop::Links()
{
    // The initialiser names four entries; with a larger LINKS the others would start at 0, which
    // is a valid descriptor, instead of -1 for free.
    static_assert(LINKS == 4);
    static std::array<std::atomic<int>, LINKS> links{-1, -1, -1, -1};
    return links;
}

void CrashStop::LinkOpened(int socket)
{
    for (std::atomic<int>& link : Links()) {
        int free = -1;
        // The exchange takes an entry only if it is still -1, so two links opening at once cannot
        // share one. With every entry taken, the socket is not recorded.
        if (link.compare_exchange_strong(free, socket))
            return;
    }
}

void CrashStop::LinkClosed(int socket)
{
    // Must run before the descriptor is closed, since its number can be reused and the handler
    // would then write frames into an unrelated file. A socket that was not recorded changes
    // nothing.
    for (std::atomic<int>& link : Links()) {
        int open = socket;
        link.compare_exchange_strong(open, -1);
    }
}

bool CrashStop::ReadFrame(const Entry& entry, int step, std::uint32_t& id, std::uint8_t& length,
                          std::uint64_t& data)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::uint64_t head = entry.head[static_cast<std::size_t>(step)].load();
        if (head == 0)
            return false;
        data = entry.data[static_cast<std::size_t>(step)].load();
        // An unchanged head means Set did not replace the frame between the two loads, so
        // identifier and data belong together. SetData leaves the head alone; the single data load
        // then yields its old or new word whole.
        if (entry.head[static_cast<std::size_t>(step)].load() != head)
            continue;
        id = static_cast<std::uint32_t>(head);
        // The mask drops the VALID bit: a head of VALID | 2 << 32 | 0x201 gives length 2 and, by
        // the cast above, identifier 0x201.
        length = static_cast<std::uint8_t>((head >> 32) & 0xF);
        return true;
    }
    return false;
}

template <typename Each>
void CrashStop::ForEachReady(const Each& each)
{
    // Steps are the outer loop, so every drive gets its set-point before any drive gets its
    // command.
    for (int step = 0; step < STEPS; ++step) {
        bool synced = false;
        for (const Entry& entry : Table()) {
            std::uint32_t id = 0;
            std::uint8_t length = 0;
            std::uint64_t data = 0;
            if (!entry.used.load() || !ReadFrame(entry, step, id, length, data))
                continue;
            // Reached only with a ready frame, so a slot without a SYNC does not use up the single
            // one sent.
            if (step == SYNC && std::exchange(synced, true))
                continue;
            each(id, length, data);
        }
    }
}

int CrashStop::SendReady(int& ready)
{
    int socket = -1;
    for (const std::atomic<int>& link : Links())
        if ((socket = link.load()) >= 0)
            break;
    int sent = 0;
    ready = 0;
    ForEachReady([&](std::uint32_t id, std::uint8_t length, std::uint64_t data) {
        // Counted even without an open link, so the log line can then read "0 of 12".
        ++ready;
        if (socket >= 0 && SendOne(socket, id, length, data))
            ++sent;
    });
    return sent;
}

int CrashStop::SendFrames()
{
    int ready = 0;
    return SendReady(ready);
}

std::vector<CrashStop::Frame> CrashStop::ReadyFrames()
{
    std::vector<Frame> frames;
    ForEachReady([&](std::uint32_t id, std::uint8_t length, std::uint64_t data) {
        Frame frame{id, length, {}};
        for (std::size_t n = 0; n < 8; ++n)
            frame.data[n] = static_cast<std::uint8_t>(data >> (8 * n));
        frames.push_back(frame);
    });
    return frames;
}

int CrashStop::FormatLine(char* out, int signal, int sent, int ready, std::int64_t elapsedNs)
{
    // Keeps one character back for the newline, which is written without a check.
    const int room = LINE_ROOM - 1;
    int at = 0;
    if (elapsedNs < 0)
        elapsedNs = 0;
    // For example 93784005000000 ns is 26 hours, 3 minutes and 4.005 seconds, printed as "1d
    // 02:03:04.005"; below 24 hours the day part is left out.
    const std::int64_t hours = elapsedNs / 3600000000000LL;
    if (hours >= 24) {
        at = PutNumber(out, at, room, hours / 24);
        at = Put(out, at, room, "d ");
    }
    at = PutNumber(out, at, room, hours % 24, 2);
    at = Put(out, at, room, ":");
    at = PutNumber(out, at, room, (elapsedNs / 60000000000LL) % 60, 2);
    at = Put(out, at, room, ":");
    at = PutNumber(out, at, room, (elapsedNs / 1000000000LL) % 60, 2);
    at = Put(out, at, room, ".");
    at = PutNumber(out, at, room, (elapsedNs / 1000000LL) % 1000, 3);
    at = Put(out, at, room, "\tFATAL:\tCrash (");
    at = Put(out, at, room, SignalName(signal));
    at = Put(out, at, room, "): the drives' stop frames went out, ");
    at = PutNumber(out, at, room, sent);
    at = Put(out, at, room, " of ");
    at = PutNumber(out, at, room, ready);
    out[at++] = '\n';
    return at;
}

void CrashStop::Handler(int signal)
{
    const int savedErrno = errno;
    if (handlersEntered.fetch_add(1) == 0) {
        int ready = 0;
        const int sent = SendReady(ready);
        // Set before the log is written, so a second crashing thread waits for the frames only,
        // not for the file.
        framesSent.store(true);
        if (logFile[0] != '\0') {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const std::int64_t nowNs = static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
            char line[LINE_ROOM];
            const int length = FormatLine(line, signal, sent, ready, nowNs - logStartNs);
            const int file = ::open(logFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (file >= 0) {
                (void)!::write(file, line, static_cast<std::size_t>(length));
                ::close(file);
            }
        }
    } else {
        // Ending the process here at once would cut off the first thread's sending; the bound of
        // about 2 seconds keeps a stuck sender from holding the process forever.
        for (int n = 0; n < SECOND_HANDLER_WAITS && !framesSent.load(); ++n)
            SleepMs(1);
    }
    // The default action, once the handler returns: the signal is blocked
    // until then (a fault meets its instruction again).
    struct sigaction fallBack {};
    fallBack.sa_handler = SIG_DFL;
    sigemptyset(&fallBack.sa_mask);
    ::sigaction(signal, &fallBack, nullptr);
    ::raise(signal);
    errno = savedErrno;
}

bool CrashStop::Install()
{
    // The process logger's file, as a held writer of the working directory
    // names it (such a writer touches no file).
    const std::string file = Logging::FileLogWriter(std::string(), true).GetFileName(0);
    if (!file.empty()) {
        std::error_code error;
        // Made absolute so that a later change of working directory does not move the log. A path
        // too long for the buffer leaves logFile empty, and the handler then skips the line.
        const std::string path = std::filesystem::absolute(file, error).string();
        if (!error && path.size() < sizeof logFile)
            std::memcpy(logFile, path.c_str(), path.size() + 1);
    }
    logStartNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     Log::instance()->GetStartTime().time_since_epoch())
                     .count();

    stack_t present{};
    // An alternate stack that the thread already has is kept.
    if (::sigaltstack(nullptr, &present) == 0 && (present.ss_flags & SS_DISABLE) != 0) {
        stack_t own{};
        own.ss_sp = alternateStack;
        own.ss_size = sizeof alternateStack;
        ::sigaltstack(&own, nullptr);
    }

    bool installed = true;
    for (const int signal : CRASH_SIGNALS) {
        struct sigaction action {};
        action.sa_handler = &CrashStop::Handler;
        sigemptyset(&action.sa_mask);
        // Blocks all five signals while the handler runs, so none of them can re-enter it on the
        // same thread.
        for (const int other : CRASH_SIGNALS)
            sigaddset(&action.sa_mask, other);
        action.sa_flags = SA_ONSTACK;
        if (::sigaction(signal, &action, nullptr) != 0) {
            Log::instance()->addInternal(Logging::ERROR, "Could not install the %s crash handler: %s",
                                         SignalName(signal), std::strerror(errno));
            installed = false;
        }
    }
    return installed;
}

} // namespace Velkor::Hardware
