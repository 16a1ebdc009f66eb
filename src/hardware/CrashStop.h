#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Velkor::Hardware {

// The stop of the drives when the process crashes (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT and so every std::terminate): each drive owner keeps, ready
// at all times, the frames that stop its drive in a slot of a fixed table
// (CrashStopSlot); the crash handler writes them to the open CAN link's
// socket, step by step over all drives (every set-point, every command, one
// SYNC, every NMT stop), writes one FATAL line to the log file, restores the
// signal's default action and raises it again (a core dump follows where
// enabled).
//
// The handler builds, allocates and locks nothing: it reads the table's
// atomics, sends with send(2) (non-blocking: a full transmit queue is tried
// again a few times, a millisecond apart) and opens, writes and closes the
// log file with the plain system calls. Owners and links write the table
// lock-free and without allocation.
//
// SIGKILL and the OOM killer cannot be caught: the drives then stop only by
// their own heartbeat consumer.
class CrashStop {
public:
    // The frames of a drive, sent in this order over all drives.
    enum Step : int {
        SET_POINT = 0, // its receive PDO with the set-point it holds (a velocity drive: 0)
        COMMAND = 1,   // its stop command: a CiA 402 control word, the maker's disable frame
        SYNC = 2,      // one SYNC for all, so that the set-points apply
        NMT_STOP = 3,  // NMT stop of its node
        STEPS = 4
    };
    static constexpr int SLOTS = 64;
    // Open CAN sockets the handler may write to (it writes to the first).
    static constexpr int LINKS = 4;
    // Sends of one frame at most while the transmit queue is full.
    static constexpr int SEND_ATTEMPTS = 20;

    // A frame as the table holds it (for tests and diagnosis).
    struct Frame {
        std::uint32_t id = 0;
        std::uint8_t length = 0;
        std::array<std::uint8_t, 8> data{};
        bool operator==(const Frame&) const = default;
    };

    // Installs the crash handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and
    // SIGABRT (on an alternate stack for the calling thread, so that a stack
    // overflow is handled too) and takes the path of the process logger's
    // file in the working directory. False, with an ERROR line naming the
    // signal, when a handler could not be installed. Main thread, at
    // start-up, before the CAN link is opened.
    static bool Install();

    // The CAN link's socket is open (after it is bound) / about to be
    // closed. Any thread; lock-free.
    static void LinkOpened(int socket);
    static void LinkClosed(int socket);

    // Writes every ready frame to the first open link, as the handler does:
    // the frames written (0 without an open link). Signal-safe.
    static int SendFrames();

    // The ready frames in the order SendFrames writes them. Not signal-safe
    // (allocates); tests.
    static std::vector<Frame> ReadyFrames();

    // The handler's line into the log file (newline included), for `signal`
    // with `sent` frames written of `ready`: "<time>\tFATAL:\tCrash (SIGSEGV):
    // the drives' stop frames went out, 12 of 12". Signal-safe: writes into
    // `out` (at least LINE_ROOM characters), returns the length.
    static constexpr int LINE_ROOM = 160;
    static int FormatLine(char* out, int signal, int sent, int ready, std::int64_t elapsedNs);

private:
    friend class CrashStopSlot;

    // One drive's frames: head 0 for none, else VALID | length << 32 | id;
    // data bytes 0..7, byte 0 lowest. A frame whose head changes while it
    // is read is read again.
    struct Entry {
        std::atomic<bool> used{false};
        std::array<std::atomic<std::uint64_t>, STEPS> head{};
        std::array<std::atomic<std::uint64_t>, STEPS> data{};
    };
    static constexpr std::uint64_t VALID = std::uint64_t{1} << 63;

    static std::array<Entry, SLOTS>& Table();
    static std::array<std::atomic<int>, LINKS>& Links();
    // A consistent copy of one frame; false when it has none (or it kept
    // changing while read).
    static bool ReadFrame(const Entry& entry, int step, std::uint32_t& id, std::uint8_t& length,
                          std::uint64_t& data);
    // Each ready frame in the order the handler sends them: every set-point,
    // every command, the first SYNC, every NMT stop.
    template <typename Each>
    static void ForEachReady(const Each& each);
    // SendFrames, with the frames ready counted.
    static int SendReady(int& ready);
    static void Handler(int signal);
};

} // namespace Velkor::Hardware
