// The queue that takes the console and log-file lines off the threads that
// log: what they wait for, order, a full queue, the wait for the written
// lines, lanes of threads of their own, a fork, and the process logger on a
// console that does not read.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/CommandLineLogWriter.h"
#include "foundation/CriLogWriter.h"
#include "foundation/FileLogWriter.h"
#include "foundation/Log.h"
#include "foundation/LogQueue.h"
#include "support/BoundedThread.h"
#include "support/Gate.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using namespace Velkor::Logging;
using VelkorTest::Gate;
using VelkorTest::TempDir;

// A console stream that keeps what it is given and which threads gave it;
// with a gate, the first line waits there until the test opens it.
class RecordingConsole : public std::streambuf {
public:
    explicit RecordingConsole(Gate* gate = nullptr) : m_Gate(gate) {}

    std::string Text()
    {
        const std::lock_guard lock(m_Mutex);
        return m_Text;
    }
    std::set<std::thread::id> Writers()
    {
        const std::lock_guard lock(m_Mutex);
        return m_Writers;
    }

protected:
    std::streamsize xsputn(const char* text, std::streamsize size) override
    {
        if (m_Gate != nullptr && !m_Held.exchange(true))
            m_Gate->Pass();
        const std::lock_guard lock(m_Mutex);
        m_Text.append(text, static_cast<std::size_t>(size));
        m_Writers.insert(std::this_thread::get_id());
        return size;
    }
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof()) {
            const char ch = traits_type::to_char_type(c);
            xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
    }

private:
    Gate* m_Gate;
    std::atomic<bool> m_Held { false };
    std::mutex m_Mutex;
    std::string m_Text;
    std::set<std::thread::id> m_Writers;
};

// The texts of "<time>\t<LEVEL>:\t<text>" lines, "LEVEL text" each.
std::vector<std::string> Entries(const std::string& lines)
{
    static const std::regex line(R"(^\d\d:\d\d:\d\d\.\d{3}\t([A-Z_]+):\t(.*)$)");
    std::vector<std::string> entries;
    std::istringstream in(lines);
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line))
            entries.push_back(match[1].str() + " " + match[2].str());
        else if (!text.empty() && !text.starts_with("Velkor log file") && text.find(" time: ") == std::string::npos
                 && !text.starts_with("Software version") && !text.starts_with("****"))
            entries.push_back("? " + text);
    }
    return entries;
}

struct QueueFixture {
    explicit QueueFixture(Gate* gate = nullptr, std::size_t capacity = LogQueue::CAPACITY,
                          std::size_t byteCapacity = LogQueue::BYTE_CAPACITY)
        : out(gate),
          outStream(&out),
          errStream(&err),
          file(std::make_shared<FileLogWriter>(tmp.Path().string())),
          cri(std::make_shared<CriLogWriter>()),
          queue(std::make_shared<CommandLineLogWriter>(outStream, errStream), file, capacity, byteCapacity, cri)
    {
    }
    std::vector<std::string> FileEntries() { return Entries(TempDir::Read(tmp / "log01.txt")); }

    TempDir tmp;
    RecordingConsole out;
    RecordingConsole err;
    std::ostream outStream;
    std::ostream errStream;
    std::shared_ptr<FileLogWriter> file;
    std::shared_ptr<CriLogWriter> cri; // gets the lanes' entries
    LogQueue queue;
};

// Logs texts through a lane of a thread of its own, as a CRI connection's
// reader does, and closes the lane.
void LogInLane(LogQueue& queue, const std::vector<std::string>& texts)
{
    std::async(std::launch::async, [&] {
        const std::shared_ptr<LogQueue::Lane> lane = queue.OpenLane();
        ASSERT_NE(lane, nullptr);
        for (const std::string& text : texts)
            ASSERT_TRUE(queue.AddToLane(text, INFO));
        queue.CloseLane(lane);
    }).get();
}

// Five threads log while the writer is held inside the console: none of them
// waits for it, and once it goes on every line reaches the file and the
// console in each thread's order, written by the queue's thread alone.
TEST(LogQueueTest, ThreadsThatLogNeverWaitForTheConsoleAndEveryLineArrivesInOrder)
{
    Gate console;
    QueueFixture f(&console);
    f.queue.Write("first", INFO);
    ASSERT_TRUE(console.WaitArrived());

    constexpr int THREADS = 5;
    constexpr int LINES = 200;
    std::set<std::thread::id> loggers;
    std::mutex loggersMutex;
    std::vector<std::future<void>> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.push_back(std::async(std::launch::async, [&, t] {
            {
                const std::lock_guard lock(loggersMutex);
                loggers.insert(std::this_thread::get_id());
            }
            for (int i = 0; i < LINES; ++i)
                f.queue.Write("client " + std::to_string(t) + " command " + std::to_string(i), INFO);
        }));
    // Ends only because no thread waits for the held console.
    for (std::future<void>& thread : threads)
        VelkorTest::GetWithin(thread);
    loggers.insert(std::this_thread::get_id());
    EXPECT_EQ(f.out.Text(), "");

    console.Open();
    ASSERT_TRUE(f.queue.Flush());
    for (const std::vector<std::string>& written : { Entries(f.out.Text()), f.FileEntries() }) {
        ASSERT_EQ(written.size(), 1u + THREADS * LINES);
        EXPECT_EQ(written[0], "INFO first");
        std::vector<int> next(THREADS, 0);
        for (std::size_t n = 1; n < written.size(); ++n) {
            int t = -1;
            int i = -1;
            ASSERT_EQ(std::sscanf(written[n].c_str(), "INFO client %d command %d", &t, &i), 2) << written[n];
            EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << written[n];
        }
    }
    const std::set<std::thread::id> writers = f.out.Writers();
    ASSERT_EQ(writers.size(), 1u);
    EXPECT_EQ(loggers.count(*writers.begin()), 0u);
    EXPECT_EQ(f.queue.Lost(), 0u);
}

// Lines beyond the queue's bound, in entries or in bytes, are counted, and
// the count is said after the lines that were kept, on the console's error
// stream and in the file.
TEST(LogQueueTest, AFullQueueCountsWhatItLosesAndSaysSo)
{
    struct Case {
        std::size_t capacity;
        std::size_t bytes;
        bool lane; // the lines come through a thread's lane
        std::vector<std::string> kept; // after "held"
    };
    const std::vector<Case> cases = {
        { 4, LogQueue::BYTE_CAPACITY, false, { "line 1", "line 2", "line 3", "line 4" } },
        { 100, 13, false, { "line 1", "line 2" } },
        { 4, LogQueue::BYTE_CAPACITY, true, { "line 1", "line 2", "line 3", "line 4" } },
        { 100, 13, true, { "line 1", "line 2" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << (c.lane ? " lane" : ""));
        Gate console;
        QueueFixture f(&console, c.capacity, c.bytes);
        f.queue.Write("held", INFO);
        ASSERT_TRUE(console.WaitArrived());
        std::vector<std::string> lines;
        for (int i = 1; i <= 9; ++i)
            lines.push_back("line " + std::to_string(i));
        if (c.lane) {
            LogInLane(f.queue, lines);
        } else {
            for (const std::string& line : lines)
                f.queue.Write(line, INFO);
        }
        console.Open();
        ASSERT_TRUE(f.queue.Flush());

        const std::size_t lost = 9 - c.kept.size();
        EXPECT_EQ(f.queue.Lost(), lost);
        const std::string said = "ERROR Log: " + std::to_string(lost)
            + " lines were lost, the queue to the console and the log file was full";
        std::vector<std::string> expected { "INFO held" };
        for (const std::string& text : c.kept)
            expected.push_back("INFO " + text);
        EXPECT_EQ(Entries(f.out.Text()), expected);
        EXPECT_EQ(Entries(f.err.Text()), std::vector<std::string> { said });
        expected.push_back(said);
        EXPECT_EQ(f.FileEntries(), expected);
    }
}

// A thread with a lane of its own (a CRI connection's reader) shares no
// lock with the others that log: its lines reach the console and the file
// without anyone collecting them, and the console, the file and the client
// buffer get every line in the order the lines were made, however the
// lane's lines and the other threads' alternate.
TEST(LogQueueTest, ALanesLinesArriveOnTheirOwnInTheOrderTheyWereMade)
{
    QueueFixture f;
    constexpr int STEPS = 300;
    // Turn 2i: the lane logs "lane i"; turn 2i+1: another thread "other i".
    std::atomic<int> turn { -1 };
    const auto waitTurn = [&](int wanted) {
        return VelkorTest::WaitUntil([&] { return turn.load() == wanted; }, VelkorTest::HANG_BOUND);
    };
    std::future<void> laneThread = std::async(std::launch::async, [&] {
        const std::shared_ptr<LogQueue::Lane> lane = f.queue.OpenLane();
        ASSERT_NE(lane, nullptr);
        ASSERT_TRUE(f.queue.AddToLane("lane alone", INFO));
        turn = 0;
        for (int i = 0; i < STEPS; ++i) {
            ASSERT_TRUE(waitTurn(2 * i));
            ASSERT_TRUE(f.queue.AddToLane("lane " + std::to_string(i), INFO));
            turn = 2 * i + 1;
        }
        ASSERT_TRUE(waitTurn(2 * STEPS + 1));
        f.queue.CloseLane(lane);
    });
    // Nothing collects the lane but the writer itself.
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return f.out.Text().find("lane alone") != std::string::npos; },
                                      VelkorTest::HANG_BOUND));
    std::vector<std::string> expected { "INFO lane alone" };
    for (int i = 0; i < STEPS; ++i) {
        ASSERT_TRUE(waitTurn(2 * i + 1));
        const std::string text = "other " + std::to_string(i);
        // As the process logger writes another thread's entry.
        f.queue.Write(text, INFO);
        f.cri->Write(text, INFO);
        expected.push_back("INFO lane " + std::to_string(i));
        expected.push_back("INFO " + text);
        turn = 2 * i + 2;
    }
    EXPECT_TRUE(VelkorTest::WaitUntil(
        [&] { return f.out.Text().find("lane " + std::to_string(STEPS - 1) + "\n") != std::string::npos; },
        VelkorTest::HANG_BOUND));
    turn = 2 * STEPS + 1;
    VelkorTest::GetWithin(laneThread);
    ASSERT_TRUE(f.queue.Flush());

    EXPECT_EQ(Entries(f.out.Text()), expected);
    EXPECT_EQ(f.FileEntries(), expected);
    std::vector<std::string> fetched;
    std::chrono::steady_clock::time_point stamp;
    LogLevel level = INFO;
    for (std::string text; f.cri->FetchEntry(stamp, level, text);)
        fetched.push_back("INFO " + text);
    EXPECT_EQ(fetched, expected);
    EXPECT_EQ(f.queue.Lost(), 0u);
}

// A burst of lines, queued while the writer is held and through a lane that
// stays open (a CRI connection's reader), grows the buffers far beyond what
// ordinary lines need: once it is written and nothing more comes for a
// while, that room goes back, so a controller that a client flooded once
// does not keep the flood's memory for good.
TEST(LogQueueTest, TheRoomABurstGrewGoesBackOnceItIsWritten)
{
    constexpr int LINES = 6000; // of 200 bytes each way
    const std::string text(200, 'x');
    Gate console;
    QueueFixture f(&console);
    f.queue.Write("held", INFO);
    ASSERT_TRUE(console.WaitArrived());
    std::promise<void> laneFilled;
    std::promise<void> closeLane;
    std::future<void> laneThread = std::async(std::launch::async, [&] {
        const std::shared_ptr<LogQueue::Lane> lane = f.queue.OpenLane();
        for (int i = 0; i < LINES; ++i)
            f.queue.AddToLane(text, INFO);
        laneFilled.set_value();
        closeLane.get_future().wait();
        f.queue.CloseLane(lane);
    });
    for (int i = 0; i < LINES; ++i)
        f.queue.Write(text, INFO);
    laneFilled.get_future().wait();
    console.Open();
    ASSERT_TRUE(f.queue.Flush());

    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return f.queue.Room() < 2 * LINES * text.size() / 4; },
                                      VelkorTest::HANG_BOUND))
        << f.queue.Room() << " bytes kept";
    closeLane.set_value();
    VelkorTest::GetWithin(laneThread);
    EXPECT_EQ(f.queue.Lost(), 0u);
}

// A fork's child has no writer thread: it writes its own lines, and finds
// the queue free however busy the parent's writer was.
TEST(LogQueueTest, AForkedChildWritesItsOwnLines)
{
    QueueFixture f;
    std::atomic<bool> stop { false };
    std::thread busy([&] {
        for (int i = 0; i < 3000 && !stop.load(); ++i)
            f.queue.Write("parent " + std::to_string(i), INFO);
    });
    std::vector<pid_t> children;
    for (int n = 0; n < 20; ++n) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            f.queue.Write("child " + std::to_string(n), WARN);
            ::_exit(f.queue.Flush(std::chrono::seconds(0)) ? 0 : 3);
        }
        children.push_back(child);
    }
    stop = true;
    busy.join();
    for (const pid_t child : children) {
        int status = -1;
        ASSERT_TRUE(VelkorTest::WaitForChild(child, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_TRUE(f.queue.Flush());
    const std::vector<std::string> written = f.FileEntries();
    for (int n = 0; n < 20; ++n)
        EXPECT_EQ(std::count(written.begin(), written.end(), "WARN child " + std::to_string(n)), 1) << n;
}

// The process logger on a console that does not read (a terminal on hold, a
// pipe nobody drains): the thread that logs goes on, and the lines follow
// once the console reads again.
TEST(LogQueueTest, TheProcessLoggerDoesNotWaitForAConsoleThatDoesNotRead)
{
    ASSERT_TRUE(VelkorTest::WaitForLogWritten());
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const int savedOut = ::dup(STDOUT_FILENO);
    ASSERT_GE(savedOut, 0);
    std::fflush(stdout);
    ASSERT_EQ(::dup2(pipeEnds[1], STDOUT_FILENO), STDOUT_FILENO);
    // Fill the pipe, then let writes to it block again.
    const int flags = ::fcntl(pipeEnds[1], F_GETFL);
    ::fcntl(pipeEnds[1], F_SETFL, flags | O_NONBLOCK);
    std::string filled(65536, 'x');
    std::size_t full = 0;
    for (ssize_t n; (n = ::write(pipeEnds[1], filled.data(), filled.size())) > 0;)
        full += static_cast<std::size_t>(n);
    ::fcntl(pipeEnds[1], F_SETFL, flags);

    std::future<void> logging = std::async(std::launch::async, [] {
        for (int i = 0; i < 50; ++i)
            Velkor::Log::instance()->addInternal(INFO, "command %d acknowledged", i);
    });
    const bool returned = logging.wait_for(std::chrono::seconds(20)) == std::future_status::ready;

    // The console reads again: the lines follow the filling.
    std::string read;
    std::future<void> drain = std::async(std::launch::async, [&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
            read.append(buffer, static_cast<std::size_t>(n));
    });
    VelkorTest::GetWithin(logging);
    EXPECT_TRUE(VelkorTest::WaitForLogWritten());
    ::dup2(savedOut, STDOUT_FILENO);
    ::close(savedOut);
    ::close(pipeEnds[1]);
    VelkorTest::GetWithin(drain);
    ::close(pipeEnds[0]);

    EXPECT_TRUE(returned) << "the thread that logged waited for the console";
    ASSERT_GE(read.size(), full);
    EXPECT_EQ(read.find_first_not_of('x'), full);
    for (int i = 0; i < 50; ++i)
        EXPECT_NE(read.find("INFO:\tcommand " + std::to_string(i) + " acknowledged\n", full), std::string::npos) << i;
}

} // namespace

namespace Velkor::Logging {
// Holds a queue's lock from a test's thread, as a thread that logs holds it
// for a moment, and may be kept off the processor by the machine's load
// while it does.
struct LogQueueTestAccess {
    static std::mutex& Lock(LogQueue& queue) { return queue.m_Mutex; }
};
} // namespace Velkor::Logging

namespace {

// The control cycle's thread logs while another thread holds the process
// logger's queue: none of its entries waits for it, a FATAL one neither, and
// every entry reaches the client buffer, in order, once it is collected.
TEST(LogQueueTest, TheCyclesEntriesNeverWaitForAThreadThatHoldsTheQueue)
{
    Velkor::Log& log = *Velkor::Log::instance();
    Velkor::Log::addInfo("the writer thread runs");
    ASSERT_TRUE(log.Flush());
    VelkorTest::LogCapture capture;
    std::unique_lock held(LogQueueTestAccess::Lock(*log.GetQueue()));
    std::future<void> cycle = std::async(std::launch::async, [&] {
        LogQueue::SetWaitFreeThread(true);
        for (int i = 0; i < 20; ++i)
            log.addInternal(WARN, "cycle line %d", i);
        Velkor::Log::addError("cycle error");
        log.addInternal(FATAL, "cycle fatal %s", "entry");
        LogQueue::SetWaitFreeThread(false);
    });
    // Ends only because the cycle's thread takes no lock of the queue.
    VelkorTest::GetWithin(cycle);
    held.unlock();

    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back("WARN cycle line " + std::to_string(i));
    expected.push_back("ERROR cycle error");
    expected.push_back("FATAL cycle fatal entry");
    EXPECT_EQ(capture.Lines(), expected);
    ASSERT_TRUE(log.Flush());
}

// The wait-free ring, full while nothing collects it: what does not fit is
// counted and said as a full queue's loss is, a text longer than a record
// is cut at its end, and a thread that is not marked logs as usual.
TEST(LogQueueTest, TheWaitFreeRingCutsLongTextsAndCountsWhatItLoses)
{
    QueueFixture f;
    f.queue.Write("start", INFO);
    ASSERT_TRUE(f.queue.Flush());
    constexpr std::size_t LINES = LogQueue::WAIT_FREE_CAPACITY + 9;
    std::unique_lock held(LogQueueTestAccess::Lock(f.queue));
    std::future<void> cycle = std::async(std::launch::async, [&] {
        EXPECT_FALSE(f.queue.AddWaitFree("not marked", INFO));
        LogQueue::SetWaitFreeThread(true);
        EXPECT_TRUE(f.queue.AddWaitFree(std::string(LogQueue::WAIT_FREE_TEXT + 100, 'x'), INFO));
        for (std::size_t i = 0; i < LINES; ++i)
            EXPECT_TRUE(f.queue.AddWaitFree("line " + std::to_string(i), INFO));
        LogQueue::SetWaitFreeThread(false);
    });
    VelkorTest::GetWithin(cycle);
    held.unlock();
    ASSERT_TRUE(f.queue.Flush());

    std::vector<std::string> expected { "INFO start", "INFO " + std::string(LogQueue::WAIT_FREE_TEXT - 1, 'x') };
    const std::size_t kept = LogQueue::WAIT_FREE_CAPACITY - 1;
    for (std::size_t i = 0; i < kept; ++i)
        expected.push_back("INFO line " + std::to_string(i));
    expected.push_back("ERROR Log: " + std::to_string(LINES - kept)
                       + " lines were lost, the queue to the console and the log file was full");
    EXPECT_EQ(f.FileEntries(), expected);
    EXPECT_EQ(f.queue.Lost(), LINES - kept);
}

} // namespace
