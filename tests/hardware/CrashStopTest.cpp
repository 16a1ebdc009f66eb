// The crash stop: the frames the drive owners keep ready, the order the
// handler sends them in, and the handler itself in a process that crashes.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hardware/AxisModuleCanV2.h"
#include "hardware/CrashStop.h"
#include "hardware/CrashStopSlot.h"
#include "support/TempDir.h"

namespace {

using Velkor::Hardware::AxisModuleCanV2;
using Velkor::Hardware::CanId;
using Velkor::Hardware::CrashStop;
using Velkor::Hardware::CrashStopSlot;
using Frame = CrashStop::Frame;

Frame Make(std::uint32_t id, std::vector<std::uint8_t> bytes)
{
    Frame frame{id, static_cast<std::uint8_t>(bytes.size()), {}};
    std::copy(bytes.begin(), bytes.end(), frame.data.begin());
    return frame;
}

// The ready frames of these identifiers, in the handler's order.
std::vector<Frame> ReadyOf(std::initializer_list<std::uint32_t> ids)
{
    std::vector<Frame> frames;
    for (const Frame& frame : CrashStop::ReadyFrames())
        if (std::find(ids.begin(), ids.end(), frame.id) != ids.end())
            frames.push_back(frame);
    return frames;
}

// Every frame that waits on the bus end, as CrashStop::Frame.
std::vector<Frame> ReadAll(int bus)
{
    std::vector<Frame> frames;
    for (;;) {
        pollfd entry{bus, POLLIN, 0};
        if (::poll(&entry, 1, 0) <= 0)
            return frames;
        can_frame frame{};
        if (::read(bus, &frame, sizeof frame) != static_cast<ssize_t>(sizeof frame))
            return frames;
        Frame read{frame.can_id, frame.can_dlc, {}};
        std::copy(frame.data, frame.data + frame.can_dlc, read.data.begin());
        frames.push_back(read);
    }
}

const Frame KELM_DISABLE_0x20 = Make(0x20, {0x01, 0x0A});
const Frame SET_POINT_1 = Make(0x201, {0x04, 0x03, 0x02, 0x01});
const Frame QUICK_STOP_1 = Make(0x601, {0x2B, 0x40, 0x60, 0x00, 0x02, 0x00, 0x00, 0x00});
const Frame SYNC = Make(0x080, {});
const Frame NMT_STOP_1 = Make(0x000, {0x02, 0x01});

} // namespace

// The maker's module keeps its own disable frame for the identifier it has
// now, and takes it along when it goes.
TEST(CrashStopTest, AMakersModuleKeepsItsDisableFrameForItsIdentifier)
{
    {
        AxisModuleCanV2 module(CanId(0x20));
        EXPECT_EQ(ReadyOf({0x20}), std::vector<Frame>{}); // none before the cycle kept it
        module.KeepCrashStop();
        EXPECT_EQ(ReadyOf({0x20, 0x30}), std::vector<Frame>{KELM_DISABLE_0x20});
        module.m_CanId = CanId(0x30);
        module.KeepCrashStop();
        EXPECT_EQ(ReadyOf({0x20, 0x30}), std::vector<Frame>{Make(0x30, {0x01, 0x0A})});
    }
    EXPECT_EQ(ReadyOf({0x20, 0x30}), std::vector<Frame>{});
}

// Step by step over the drives: set-points, commands, one SYNC however many
// drives want one, NMT stops; a set-point changed in place goes out as it
// is now; without an open link nothing is written.
TEST(CrashStopTest, TheFramesGoOutStepByStepOverAllDrivesWithOneSync)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    {
        AxisModuleCanV2 module(CanId(0x20));
        module.KeepCrashStop();
        CrashStopSlot first;
        CrashStopSlot second;
        const std::uint8_t old[4] = {9, 9, 9, 9};
        first.Set(CrashStop::SET_POINT, 0x201, 4, old);
        first.SetData(CrashStop::SET_POINT, 0x01020304);
        first.Set(CrashStop::COMMAND, 0x601, 8, QUICK_STOP_1.data.data());
        first.Set(CrashStop::SYNC, 0x080, 0, nullptr);
        first.Set(CrashStop::NMT_STOP, 0x000, 2, NMT_STOP_1.data.data());
        second.Set(CrashStop::SYNC, 0x080, 0, nullptr);
        second.Set(CrashStop::NMT_STOP, 0x000, 2, Make(0, {0x02, 0x02}).data.data());
        // A set-point the drive no longer has.
        second.Set(CrashStop::SET_POINT, 0x202, 4, old);
        second.Clear(CrashStop::SET_POINT);

        EXPECT_EQ(CrashStop::SendFrames(), 0); // no link open
        CrashStop::LinkOpened(ends[0]);
        const std::vector<Frame> expected{SET_POINT_1, KELM_DISABLE_0x20, QUICK_STOP_1, SYNC, NMT_STOP_1,
                                          Make(0x000, {0x02, 0x02})};
        EXPECT_EQ(CrashStop::SendFrames(), 6);
        EXPECT_EQ(ReadAll(ends[1]), expected);
        CrashStop::LinkClosed(ends[0]);
        EXPECT_EQ(CrashStop::SendFrames(), 0);
        EXPECT_EQ(ReadAll(ends[1]), std::vector<Frame>{});
    }
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(CrashStopTest, TheLogLineNamesTheSignalAndTheFramesSent)
{
    char line[CrashStop::LINE_ROOM];
    const std::int64_t elapsed = ((25LL * 3600 + 2 * 60 + 3) * 1000 + 45) * 1000000LL;
    const int length = CrashStop::FormatLine(line, SIGSEGV, 11, 12, elapsed);
    EXPECT_EQ(std::string(line, static_cast<std::size_t>(length)),
              "1d 01:02:03.045\tFATAL:\tCrash (SIGSEGV): the drives' stop frames went out, 11 of 12\n");
}

// Each crash signal, in a process of its own: the frames reach the bus in
// the handler's order, the log file says so in one line, and the process
// ends by the signal (ASan's own SIGSEGV handler gives way to it).
TEST(CrashStopTest, EveryCrashSignalSendsTheFramesWritesOneLineAndEndsTheProcessByTheSignal)
{
    const struct {
        const char* how;
        int signal;
        const char* name;
    } cases[] = {
        {"segv", SIGSEGV, "SIGSEGV"}, {"abort", SIGABRT, "SIGABRT"}, {"bus", SIGBUS, "SIGBUS"},
        {"fpe", SIGFPE, "SIGFPE"},    {"ill", SIGILL, "SIGILL"},
    };
    const std::string program = std::string(VELKOR_TEST_PROGRAM_DIR) + "/crash_stop_child";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        VelkorTest::TempDir folder;
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        const std::string dir = folder.Path().string();
        const pid_t child = ::fork();
        if (child == 0) {
            // (dup2 onto itself would keep close-on-exec.)
            if ((ends[0] == 3 ? ::fcntl(3, F_SETFD, 0) : ::dup2(ends[0], 3)) < 0 || ::chdir(dir.c_str()) != 0)
                ::_exit(126);
            ::execl(program.c_str(), program.c_str(), c.how, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(child, 0);
        ::close(ends[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), c.signal);
        EXPECT_EQ(ReadAll(ends[1]),
                  (std::vector<Frame>{SET_POINT_1, KELM_DISABLE_0x20, QUICK_STOP_1, SYNC, NMT_STOP_1}));
        ::close(ends[1]);
        const std::string log = VelkorTest::TempDir::Read(folder.Path() / "log01.txt");
        EXPECT_NE(log.find(std::string("\tFATAL:\tCrash (") + c.name + "): the drives' stop frames went out, 5 of 5\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}
