// The frames a CANopen drive's owner keeps ready for a crash, by the
// profile its drive is set up for, and as its mapping and node change.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "canopen/AxisModuleCanOpen.h"
#include "canopen/CanOpenDrive.h"
#include "hardware/CrashStop.h"

namespace {

using Velkor::Hardware::AxisModuleCanOpen;
using Velkor::Hardware::CanId;
using Velkor::Hardware::CrashStop;
using Frame = CrashStop::Frame;
using Profile = AxisModuleCanOpen::CANopenProfile;

Frame Make(std::uint32_t id, std::vector<std::uint8_t> bytes)
{
    Frame frame{id, static_cast<std::uint8_t>(bytes.size()), {}};
    std::copy(bytes.begin(), bytes.end(), frame.data.begin());
    return frame;
}

// The ready frames of node `node`, in the handler's order (the SYNC counted
// as its own when the table holds no other).
std::vector<Frame> FramesOf(int node)
{
    std::vector<Frame> frames;
    for (const Frame& frame : CrashStop::ReadyFrames()) {
        const bool nmtStop = frame.id == 0 && frame.length == 2 && frame.data[1] == node;
        if (frame.id == 0x080 || nmtStop || frame.id == 0x200u + static_cast<unsigned>(node) ||
            frame.id == 0x600u + static_cast<unsigned>(node))
            frames.push_back(frame);
    }
    return frames;
}

Frame QuickStop(int node)
{
    return Make(0x600 + static_cast<std::uint32_t>(node), {0x2B, 0x40, 0x60, 0x00, 0x02, 0x00, 0x00, 0x00});
}
Frame NmtStop(int node) { return Make(0x000, {0x02, static_cast<std::uint8_t>(node)}); }
const Frame SYNC = Make(0x080, {});

} // namespace

// By profile: a velocity drive's receive PDO with 0; a position drive's
// with the set-point it took (none before it took one); the SYNC only
// where a receive PDO applies at it; the quick stop and the NMT stop always.
TEST(CanOpenCrashStopTest, EachProfileKeepsTheFramesThatStopItsDrive)
{
    const struct {
        const char* name;
        Profile profile;
        bool pdos;
        std::vector<Frame> frames;
    } cases[] = {
        {"IPO by PDO, no set-point taken", Profile::IPO, true, {QuickStop(5), SYNC, NmtStop(5)}},
        {"CSP by PDO, no set-point taken", Profile::CSP, true, {QuickStop(5), SYNC, NmtStop(5)}},
        {"profile velocity by PDO", Profile::Velocity, true, {Make(0x205, {0, 0, 0, 0}), QuickStop(5), SYNC, NmtStop(5)}},
        {"CSV by PDO", Profile::CSV, true, {Make(0x205, {0, 0, 0, 0}), QuickStop(5), SYNC, NmtStop(5)}},
        {"profile position", Profile::Position, true, {QuickStop(5), NmtStop(5)}},
        {"IPO by SDO", Profile::IPO, false, {QuickStop(5), NmtStop(5)}},
        {"not set up", Profile::None, true, {QuickStop(5), NmtStop(5)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AxisModuleCanOpen drive(CanId(5));
        drive.profile = c.profile;
        EXPECT_EQ(FramesOf(5), std::vector<Frame>{}); // nothing before the cycle kept them
        drive.Owner().KeepCrashStop(c.pdos);
        EXPECT_EQ(FramesOf(5), c.frames);
    }
    EXPECT_EQ(FramesOf(5), std::vector<Frame>{}); // gone with their drives
}

// A new mapping, a new node, no node: the frames follow at the next tick.
TEST(CanOpenCrashStopTest, TheFramesFollowTheMappingAndTheNode)
{
    auto drive = std::make_unique<AxisModuleCanOpen>(CanId(5));
    drive->profile = Profile::IPO;
    drive->Owner().KeepCrashStop(true);
    ASSERT_EQ(FramesOf(5), (std::vector<Frame>{QuickStop(5), SYNC, NmtStop(5)}));

    drive->profile = Profile::Velocity;
    drive->Owner().KeepCrashStop(true);
    EXPECT_EQ(FramesOf(5), (std::vector<Frame>{Make(0x205, {0, 0, 0, 0}), QuickStop(5), SYNC, NmtStop(5)}));

    drive->m_CanId = CanId(6);
    drive->Owner().KeepCrashStop(true);
    EXPECT_EQ(FramesOf(5), std::vector<Frame>{SYNC});
    EXPECT_EQ(FramesOf(6), (std::vector<Frame>{Make(0x206, {0, 0, 0, 0}), QuickStop(6), SYNC, NmtStop(6)}));

    // Driven by SDO now: no PDO, no SYNC.
    drive->Owner().KeepCrashStop(false);
    EXPECT_EQ(FramesOf(6), (std::vector<Frame>{QuickStop(6), NmtStop(6)}));

    drive->m_CanId = CanId(0);
    drive->Owner().KeepCrashStop(false);
    EXPECT_EQ(FramesOf(6), std::vector<Frame>{});
    EXPECT_EQ(FramesOf(0), std::vector<Frame>{});
}
