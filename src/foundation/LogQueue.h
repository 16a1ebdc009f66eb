#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/HandOverRing.h"
#include "foundation/ILogWriter.h"

namespace Velkor::Logging {

class CommandLineLogWriter;
class CriLogWriter;
class FileLogWriter;

// Takes the console and log-file lines off the threads that log. Write only
// queues the entry (its level, its text and when it was made); one writer
// thread of the queue makes each line ("<time>\t<LEVEL>:\t<text>", the time
// that of the entry) and writes it to the file writer, then to the console
// writer, in the order the entries were queued. So a client's reader thread
// that logs a command never waits for the disk or the console, nor for
// another thread's line.
//
// The writer takes what has come in a short while (LINGER, or WAKE_BATCH
// entries) together and hands it to the file in as few writes as the
// rotation allows and to the console in one write per run of lines of one
// stream: a burst of lines costs the process a few system calls and one wake
// of the writer, not two writes and a thread switch per line.
//
// Nothing is lost silently: the queue holds at most `capacity` entries and
// `byteCapacity` bytes of text; an entry beyond that is counted, and once
// the writer has caught up it writes the line "Log: <n> lines were lost, the
// queue to the console and the log file was full" (ERROR) in their place.
// Flush waits until every entry queued before it is written (tests, and the
// end of the process, which must not lose the last lines).
//
// The thread starts with the first entry. When it cannot be started, and in
// the child of a fork (which has no writer thread), Write writes the line
// itself, as a writer without a queue would. Writers given here must not log
// through a logger that uses this queue.
//
// Threads: any thread may Write and Flush. Write takes the queue's mutex
// only to copy the entry into the queue's buffer, never while a line is
// written; it never blocks on the console or the disk, and once the buffers
// have grown to what the traffic needs it allocates nothing. What a burst
// grew them to beyond ROOM_KEPT goes back to the system once the writer has
// had nothing to write for ROOM_QUIET.
//
// Lanes: a thread that logs on a client's path (a CRI connection's reader,
// between a request and its answer) opens a lane of its own (LogLane). Its
// entries then wait in the lane, under a lock no other thread takes but to
// collect them, and reach the queue, and the client buffer given at
// construction, when they are collected: by the writer thread, at least as
// often as it writes, by the main loop before it sends the client buffer
// out (Log::CollectLanes), by Flush, and when the lane closes. So such a
// thread shares no lock with the others that log, and the line costs it a
// copy into memory of its own. A lane's entries reach the client buffer a
// little later than other threads' (at most the writer's gathering time
// while lines come), each with the time it was made; the file and the
// console get every batch in the order of the entries' times.
//
// The wait-free thread: the control cycle marks its thread
// (SetWaitFreeThread), and its entries go into a ring of records made at
// construction, without a lock, an allocation or a system call
// (AddWaitFree); the writer thread collects them as it collects the lanes'
// (it looks at least every WAIT_FREE_POLL once the ring has had an entry,
// since nothing there may wake it), and so do CollectLanes and Flush. So the
// cycle never waits for a thread that logs, whatever that thread's priority
// and however long the machine's load keeps it off the processor. A text
// longer than WAIT_FREE_TEXT - 1 characters is cut there; a full ring loses
// the entry and counts it, as a full queue does.
class LogQueue : public ILogWriter {
public:
    static constexpr std::size_t CAPACITY = 16384;
    static constexpr std::size_t BYTE_CAPACITY = 4 * 1024 * 1024;
    // How long the writer lets entries gather after the first one, unless
    // WAKE_BATCH of them are there first or a Flush waits.
    static constexpr std::chrono::milliseconds LINGER { 5 };
    static constexpr std::size_t WAKE_BATCH = 1024;
    // The room each of the queue's buffers (and each lane's) keeps once the
    // writer has caught up: far more than ordinary lines need between two
    // passes. What a burst grew beyond it goes back to the system then.
    static constexpr std::size_t ROOM_KEPT = 64 * 1024;
    // How long the writer must have had nothing to write before it lets go
    // of that room: a burst with short pauses keeps its buffers.
    static constexpr std::chrono::milliseconds ROOM_QUIET { 100 };
    // The wait-free thread's ring: records, and characters of a text (the
    // terminating zero included); how often the writer looks at it.
    static constexpr std::size_t WAIT_FREE_CAPACITY = 128;
    static constexpr std::size_t WAIT_FREE_TEXT = 512;
    static constexpr std::chrono::milliseconds WAIT_FREE_POLL { 10 };

    // console or file may be null: that output is left out. cri: where the
    // entries of lanes go besides the console and the file (null: nowhere
    // else); other threads write it themselves.
    LogQueue(std::shared_ptr<CommandLineLogWriter> console, std::shared_ptr<FileLogWriter> file,
             std::size_t capacity = CAPACITY, std::size_t byteCapacity = BYTE_CAPACITY,
             std::shared_ptr<CriLogWriter> cri = nullptr);
    // Writes what is queued and ends the thread.
    virtual ~LogQueue();
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    void Write(const std::string& text, LogLevel level) override;

    // Waits until every entry queued before the call has been written (or
    // counted as lost and said), at most timeout; true when it was. Any
    // thread but the queue's own writer thread (false at once there).
    bool Flush(std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max());

    // For the end of the process: Flush, then the writer thread ends (joined)
    // and the threads that log write their lines themselves (static
    // destructors and threads still logging while exit() ends the process
    // lose nothing). When the flush did not
    // finish in time (a console that does not read) the lines stay queued,
    // so that nothing waits for that console. True when flushed.
    bool Close(std::chrono::nanoseconds timeout);

    // Entries lost to a full queue since construction.
    std::uint64_t Lost() const;

    // The bytes the queue's buffers and its lanes' hold now, used or not
    // (tests, diagnostics). Takes the queue's locks.
    std::size_t Room();

    // One thread's own buffer of entries (OpenLane). It holds at most the
    // queue's capacity in entries and bytes; what does not fit is counted
    // as lost, as in the queue.
    class Lane;
    // A lane for the calling thread, installed on it: the entries it logs
    // through AddToLane wait there. Null (nothing installed) when the
    // thread has a lane already or the queue has no writer thread (it could
    // not be started, or the process is a fork's child).
    std::shared_ptr<Lane> OpenLane();
    // Uninstalls the lane from the calling thread, which opened it, and
    // hands what it holds on.
    void CloseLane(const std::shared_ptr<Lane>& lane);
    // The entry into the calling thread's lane of this queue, made now;
    // false (nothing done) when the thread has none, or the queue writes
    // directly (after Close): the caller writes the entry as usual then.
    // Takes no lock but the lane's own.
    bool AddToLane(std::string_view text, LogLevel level);
    // Hands what every lane holds to the client buffer and the queue. Any
    // thread but the writer's own, which does this in every pass.
    void CollectLanes();

    // Marks (or unmarks) the calling thread as one that must never wait: its
    // entries into any queue go into that queue's wait-free ring. Never
    // blocks, allocates nothing.
    static void SetWaitFreeThread(bool waitFree);
    static bool IsWaitFreeThread();
    // The entry of a marked thread, made now, into the ring (the client
    // buffer and the queue get it when it is collected); false (nothing
    // done) on a thread not marked, or while no writer thread collects (not
    // started yet, closed, a fork's child): the caller writes the entry as
    // usual then. Never blocks, allocates nothing, takes no lock.
    bool AddWaitFree(std::string_view text, LogLevel level);

private:
    // Tests hold the queue's lock from a thread of their own.
    friend struct LogQueueTestAccess;

    // An entry in the queue's buffer: this head, its text, then padding up
    // to the next head.
    struct EntryHead {
        std::chrono::steady_clock::rep time; // when it was logged
        std::uint32_t length;                // of the text
        LogLevel level;
    };
    static std::size_t RecordSize(std::size_t textLength);

    void Run();
    // Whether a lane or the wait-free ring holds entries (the writer's check
    // before it sleeps).
    bool LanesHoldEntries();
    // Appends what the wait-free ring holds to m_Collected; returns the
    // entries it lost (m_LanesMutex held, which makes its taker one at a time).
    std::uint64_t TakeWaitFree();
    // Appends what lane holds to m_Collected and empties it; returns the
    // entries the lane lost (m_LanesMutex held; m_Mutex may be).
    std::uint64_t TakeLane(Lane& lane);
    // Sorts m_Collected by time and hands its entries to the client buffer
    // (m_LanesMutex held).
    void CollectedToClients();
    // CollectedToClients, then the entries and the count of the lost ones
    // to the queue; m_Collected is left empty (m_LanesMutex held, m_Mutex
    // not).
    void DeliverCollected(std::uint64_t lost);
    // Sorts records by their entries' times, keeping the order of equal
    // times; order and sorted are room for it.
    static void SortByTime(std::vector<char>& records,
                           std::vector<std::pair<std::chrono::steady_clock::rep, std::size_t>>& order,
                           std::vector<char>& sorted);
    // Writer thread, no lock held: when nothing waits in the queue, lets go
    // of every buffer grown past ROOM_KEPT (batch is the writer's own; a
    // lane's only while it holds no entries) and, when that was much, hands
    // the heap's free memory back to the system; true then. False, and
    // nothing released, while entries wait in the queue.
    bool ReleaseRoom(std::vector<char>& batch);
    // Calls visit(buffer, lane) for every buffer of the queue (lane null)
    // and of its lanes but the writer's own batch, each lane's under its
    // lock (m_LanesMutex, m_WriteMutex and m_Mutex held).
    template <typename Visit>
    void ForEachBuffer(Visit visit);
    // Whether a buffer of the writer or the lanes grew past ROOM_KEPT
    // (m_LanesMutex, m_WriteMutex and m_Mutex held).
    bool RoomGrown(const std::vector<char>& batch);
    // Starts the thread; false when it could not be started (m_Mutex held).
    bool StartThread();
    // The lines of the entries in records, then the line about lost ones,
    // to the file and the console (m_WriteMutex held).
    void WriteRecords(const std::vector<char>& records, std::uint64_t lost);
    // Appends the line of one entry to m_Block (m_WriteMutex held).
    void AddLine(std::chrono::steady_clock::rep time, LogLevel level, std::string_view text);
    // Writes m_Block to the file and the console and empties it (m_WriteMutex held).
    void WriteLines();

    // Fork: the child gets no writer thread; the queue's mutexes are held
    // across the fork so that the child finds them free.
    static void PrepareFork();
    static void ParentAfterFork();
    static void ChildAfterFork();

    const std::shared_ptr<CommandLineLogWriter> m_Console;
    const std::shared_ptr<FileLogWriter> m_File;
    const std::shared_ptr<CriLogWriter> m_Cri;
    const std::size_t m_Capacity;
    const std::size_t m_ByteCapacity;

    // Held while lines are written: by the writer thread for a batch, by a
    // thread that writes its own line when there is no writer thread.
    std::mutex m_WriteMutex;
    // The lines of the entries being written, and where each ends (m_WriteMutex).
    std::string m_Block;
    std::vector<std::size_t> m_Ends;
    std::vector<LogLevel> m_Levels;

    mutable std::mutex m_Mutex; // everything below
    std::condition_variable m_Wake;    // the writer: entries, or the end
    std::condition_variable m_Written; // Flush: m_WrittenUpTo moved
    std::vector<char> m_Pending;    // the entries queued, as records
    std::size_t m_PendingEntries = 0;
    std::size_t m_PendingBytes = 0; // of their texts
    std::uint64_t m_PendingLost = 0; // lost since the writer last took the queue
    std::uint64_t m_Queued = 0;      // entries written, queued or lost so far
    std::uint64_t m_WrittenUpTo = 0; // of which written (or said lost)
    std::uint64_t m_LostTotal = 0;
    bool m_WriterWaiting = false;
    int m_Flushers = 0; // threads in Flush: the writer lingers for none
    bool m_Stop = false;
    // No writer thread: never started, could not start, or a fork's child.
    bool m_Direct = false;
    std::thread m_Thread;
    std::thread::id m_ThreadId;
    // A lane's first entry found the writer asleep (m_Mutex).
    bool m_LaneWake = false;

    // The lanes open. Locks are taken in the order m_LanesMutex,
    // m_WriteMutex, m_Mutex, a lane's; a lane's thread takes its lane's
    // alone.
    std::mutex m_LanesMutex;
    std::vector<std::shared_ptr<Lane>> m_Lanes;
    // m_LanesMutex: the lanes' records taken, and room for sorting them.
    std::vector<char> m_Collected;
    std::vector<char> m_CollectedSorted;
    std::vector<std::pair<std::chrono::steady_clock::rep, std::size_t>> m_CollectedOrder;
    // m_WriteMutex: room for sorting a batch.
    std::vector<char> m_Sorted;
    std::vector<std::pair<std::chrono::steady_clock::rep, std::size_t>> m_Order;
    // Set (seq_cst) by the writer before it looks at the lanes to sleep; a
    // lane whose first entry finds it set wakes the writer.
    std::atomic<bool> m_WriterAsleep { false };
    // The room of the writer thread's own batch buffer, for Room().
    std::atomic<std::size_t> m_WriterRoom { 0 };
    // Mirrors m_Direct for AddToLane, which takes no lock of the queue.
    std::atomic<bool> m_Bypass { false };

    // The wait-free thread's entries (AddWaitFree), taken under m_LanesMutex.
    struct WaitFreeRecord {
        std::chrono::steady_clock::rep time = 0;
        LogLevel level = INFO;
        std::uint32_t length = 0;
        char text[WAIT_FREE_TEXT];
    };
    HandOverRing<WaitFreeRecord, WAIT_FREE_CAPACITY> m_WaitFree;
    // A writer thread runs and collects the ring (set once it is started).
    std::atomic<bool> m_WriterRuns { false };
    // The ring has had an entry: the writer looks at it while it sleeps.
    std::atomic<bool> m_WaitFreeUsed { false };
};

} // namespace Velkor::Logging
