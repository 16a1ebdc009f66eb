// The node emulator behaves as a standard CANopen stack with a CiA 402
// layer: the tests of the master rely on it refusing what a real drive
// refuses.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CanOpenTestSupport.h"
#include "support/CanOpenCycleWatch.h"
#include "support/CanOpenNodeEmulator.h"
#include "support/FakeCanSocketBackend.h"
#include "support/FakeCanInterface.h"
#include "support/WaitUntil.h"

namespace VelkorTest {
namespace {

using Velkor::Hardware::CanId;
using Velkor::Hardware::CanMessage;

constexpr int NODE = 3;

class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        link->Connect();
        link->SetReceiveCallback(
            [this](const CanMessage& frame) {
                std::lock_guard lock(mutex);
                received.push_back(frame);
                return true;
            },
            this);
        emulator.AddNode(NODE, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
        emulator.SetHeartbeats(false);
    }
    void TearDown() override
    {
        emulator.Stop();
        link->SetReceiveCallback({}, this);
    }

    // Sends a frame as the master and returns what the bus answered.
    std::vector<CanMessage> Exchange(int id, std::initializer_list<std::uint8_t> bytes)
    {
        {
            std::lock_guard lock(mutex);
            received.clear();
        }
        const CanMessage frame = FakeCanInterface::Frame(CanId(id), bytes);
        link->WriteMessage(frame.GetId(), static_cast<int>(frame.GetLength()), frame.GetData().data());
        emulator.Flush();
        std::lock_guard lock(mutex);
        return received;
    }
    // An SDO download of `size` bytes; the answer's command byte and value.
    std::pair<std::uint8_t, std::uint32_t> Download(int index, int sub, int size, std::uint32_t value)
    {
        static constexpr std::uint8_t COMMANDS[] = {0x2F, 0x2B, 0x27, 0x23};
        const auto answers =
            Exchange(0x600 + NODE, {COMMANDS[size - 1], static_cast<std::uint8_t>(index),
                                    static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(sub),
                                    static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                    static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty())
            return {0, 0};
        return {answers[0].GetByte(0), Value(answers[0])};
    }
    std::pair<std::uint8_t, std::uint32_t> Upload(int index, int sub)
    {
        const auto answers = Exchange(0x600 + NODE, {0x40, static_cast<std::uint8_t>(index),
                                                     static_cast<std::uint8_t>(index >> 8),
                                                     static_cast<std::uint8_t>(sub), 0, 0, 0, 0});
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty())
            return {0, 0};
        return {answers[0].GetByte(0), Value(answers[0])};
    }
    static std::uint32_t Value(const CanMessage& frame)
    {
        return frame.GetByte(4) | (frame.GetByte(5) << 8) | (frame.GetByte(6) << 16) |
               (static_cast<std::uint32_t>(frame.GetByte(7)) << 24);
    }
    // Maps receive PDO 1 to one entry, synchronous; the aborts seen.
    void MapReceivePdo(std::uint32_t entry)
    {
        EXPECT_EQ(Download(0x1400, 1, 4, 0x80000200u + NODE).first, 0x60);
        EXPECT_EQ(Download(0x1400, 2, 1, 1).first, 0x60);
        EXPECT_EQ(Download(0x1600, 0, 1, 0).first, 0x60);
        Download(0x1600, 1, 4, entry);
        Download(0x1600, 0, 1, 1);
        EXPECT_EQ(Download(0x1400, 1, 4, 0x200u + NODE).first, 0x60);
    }

    std::shared_ptr<FakeCanInterface> link = std::make_shared<FakeCanInterface>();
    CanOpenNodeEmulator emulator{link};
    std::mutex mutex;
    std::vector<CanMessage> received;
};

TEST_F(EmulatorTest, AnswersSizedToTheObjectAndAbortsWhatAStandardServerRefuses)
{
    struct Case {
        int index;
        int sub;
        std::uint8_t command;
        std::uint32_t value;
    };
    emulator.SetValue(NODE, 0x6064, 0, 90000);
    for (const Case& c : {Case{0x6041, 0, 0x4B, CanOpenNodeEmulator::SWITCH_ON_DISABLED}, Case{0x6064, 0, 0x43, 90000},
                          Case{0x6061, 0, 0x4F, 0}, Case{0x1001, 0, 0x4F, 0},
                          Case{0x1017, 0, 0x4B, 0}, Case{0x1234, 0, 0x80, CanOpenNodeEmulator::ABORT_NO_OBJECT},
                          Case{0x6040, 5, 0x80, CanOpenNodeEmulator::ABORT_NO_SUB_INDEX}}) {
        const auto [command, value] = Upload(c.index, c.sub);
        EXPECT_EQ(command, c.command) << std::hex << c.index;
        EXPECT_EQ(value, c.value) << std::hex << c.index;
    }
    EXPECT_EQ(Download(0x6064, 0, 4, 1).second, CanOpenNodeEmulator::ABORT_READ_ONLY);
    EXPECT_EQ(Download(0x1017, 0, 4, 1000).second, CanOpenNodeEmulator::ABORT_LENGTH);
    EXPECT_EQ(Download(0x1017, 0, 2, 1000).first, 0x60);
    // A mapping is changed only while its PDO is invalid and its count 0.
    EXPECT_EQ(Download(0x1A00, 1, 4, 0x60640020).second, CanOpenNodeEmulator::ABORT_UNSUPPORTED_ACCESS);
    EXPECT_EQ(Download(0x1800, 1, 4, 0x80000180u + NODE).first, 0x60);
    EXPECT_EQ(Download(0x1A00, 1, 4, 0x60640020).second, CanOpenNodeEmulator::ABORT_UNSUPPORTED_ACCESS);
    EXPECT_EQ(Download(0x1A00, 0, 1, 0).first, 0x60);
    EXPECT_EQ(Download(0x1A00, 1, 4, 0x60640010).second, CanOpenNodeEmulator::ABORT_NOT_MAPPABLE); // wrong width
    EXPECT_EQ(Download(0x1A00, 1, 4, 0x60640020).first, 0x60);
    EXPECT_EQ(Download(0x1A00, 0, 1, 2).second, CanOpenNodeEmulator::ABORT_NOT_MAPPABLE); // entry 2 empty
    EXPECT_EQ(Download(0x1A00, 0, 1, 1).first, 0x60);
    // A refused entry, an object never answered.
    emulator.RefuseMapping(NODE, 0x1A00, 0x60410010);
    EXPECT_EQ(Download(0x1A00, 0, 1, 0).first, 0x60);
    EXPECT_EQ(Download(0x1A00, 1, 4, 0x60410010).second, CanOpenNodeEmulator::ABORT_NOT_MAPPABLE);
    emulator.SetUnanswered(NODE, 0x1017, 0);
    EXPECT_TRUE(Exchange(0x600 + NODE, {0x2B, 0x17, 0x10, 0, 0xE8, 0x03, 0, 0}).empty());
}

TEST_F(EmulatorTest, PdosFollowTheMappingWrittenAndOnlyInOperational)
{
    emulator.SetValue(NODE, 0x6064, 0, 1234);
    // Pre-operational: no PDO at a SYNC.
    EXPECT_TRUE(Exchange(0x080, {}).empty());
    Exchange(0x000, {0x01, NODE});
    EXPECT_EQ(emulator.NmtState(NODE), CanOpenNodeEmulator::OPERATIONAL);
    // The default transmit PDO 1 is event-driven: nothing at a SYNC either.
    EXPECT_TRUE(Exchange(0x080, {}).empty());

    Exchange(0x000, {0x80, NODE});
    Download(0x1800, 1, 4, 0x80000180u + NODE);
    Download(0x1800, 2, 1, 1);
    Download(0x1A00, 0, 1, 0);
    Download(0x1A00, 1, 4, 0x60640020);
    Download(0x1A00, 2, 4, 0x60410010);
    Download(0x1A00, 0, 1, 2);
    Download(0x1800, 1, 4, 0x180u + NODE);
    MapReceivePdo(0x607A0020);
    Exchange(0x000, {0x01, 0});
    auto answers = Exchange(0x080, {});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].GetId().GetId(), 0x180 + NODE);
    EXPECT_EQ(Data(answers[0]), (Bytes{0xD2, 0x04, 0, 0, 0x50, 0x02}));

    // Enabled by control words of other bits than the exact ones (bit masks).
    for (const std::uint32_t control : {0x0006u, 0x0047u, 0x004Fu})
        Download(0x6040, 0, 2, control);
    EXPECT_EQ(emulator.StatusWord(NODE), CanOpenNodeEmulator::OPERATION_ENABLED);
    // A receive PDO is taken at the next SYNC, and traced with where the drive stood.
    Exchange(0x200 + NODE, {0xDC, 0x04, 0, 0});
    EXPECT_EQ(emulator.Value(NODE, 0x6064, 0), 1234u);
    Exchange(0x080, {});
    EXPECT_EQ(emulator.Value(NODE, 0x6064, 0), 1244u);
    const auto trace = emulator.SetPointTrace(NODE);
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].target, 1244);
    EXPECT_EQ(trace[0].position, 1234);
    EXPECT_EQ(emulator.LargestStepFromPosition(NODE), 10);
    EXPECT_EQ(emulator.StepsBeyond(NODE, 9),
              "set-point 1 of 1: 1244 at 1234 (status word 0x0637, mode 0, by PDO, followed)\n");
    EXPECT_EQ(emulator.StepsBeyond(NODE, 10), "");
    // Shorter than its mapping: ignored.
    Exchange(0x200 + NODE, {0x10, 0x27});
    Exchange(0x080, {});
    EXPECT_EQ(emulator.SetPoints(NODE).size(), 1u);
    EXPECT_EQ(emulator.ReceivedPdos(NODE), 2);

    // One report of another state: the next transmit PDO 1 only, the drive stays enabled.
    emulator.ReportStatusWordOnce(NODE, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
    EXPECT_EQ(Data(Exchange(0x080, {}).at(0)), (Bytes{0xDC, 0x04, 0, 0, 0x50, 0x02}));
    EXPECT_EQ(Data(Exchange(0x080, {}).at(0)), (Bytes{0xDC, 0x04, 0, 0, 0x37, 0x06}));
    EXPECT_EQ(emulator.StatusWord(NODE), CanOpenNodeEmulator::OPERATION_ENABLED);
}

TEST_F(EmulatorTest, ARefusedReceiveMappingKeepsTheControlWordAndARebootForgetsTheSetUp)
{
    emulator.RefuseMapping(NODE, 0x1600);
    emulator.SetValue(NODE, 0x6064, 0, 500);
    for (const std::uint32_t control : {0x06u, 0x07u, 0x0Fu})
        Download(0x6040, 0, 2, control);
    MapReceivePdo(0x60C10120);
    Exchange(0x000, {0x01, NODE});
    // The set-point 60000 reads as control word 0xEA60: the drive leaves operation enabled.
    Exchange(0x200 + NODE, {0x60, 0xEA, 0x00, 0x00});
    EXPECT_EQ(emulator.StatusWord(NODE), CanOpenNodeEmulator::OPERATION_ENABLED);
    Exchange(0x080, {});
    EXPECT_EQ(emulator.StatusWord(NODE), CanOpenNodeEmulator::SWITCH_ON_DISABLED);
    EXPECT_TRUE(emulator.SetPoints(NODE).empty());

    // A reboot: silent meanwhile, then a boot-up, pre-operational, heartbeat
    // off, mapping and device state as at power-on; the axis stays where it is.
    Download(0x1017, 0, 2, 100);
    emulator.PowerOff(NODE);
    EXPECT_TRUE(Exchange(0x600 + NODE, {0x40, 0x41, 0x60, 0, 0, 0, 0, 0}).empty());
    {
        std::lock_guard lock(mutex);
        received.clear();
    }
    emulator.PowerOn(NODE);
    emulator.Flush();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].GetId().GetId(), 0x700 + NODE);
        EXPECT_EQ(Data(received[0]), Bytes{0x00});
    }
    EXPECT_EQ(emulator.NmtState(NODE), CanOpenNodeEmulator::PRE_OPERATIONAL);
    EXPECT_EQ(emulator.Value(NODE, 0x1017, 0), 0u);
    EXPECT_EQ(emulator.Value(NODE, 0x1400, 2), 255u);
    EXPECT_EQ(emulator.Value(NODE, 0x6064, 0), 500u);
    // NMT reset node: the same, its boot-up answering the command.
    const auto answers = Exchange(0x000, {0x81, NODE});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].GetId().GetId(), 0x700 + NODE);
}

TEST_F(EmulatorTest, AStandardDriveHasNoneOfTheMakersObjects)
{
    constexpr int STANDARD = 4;
    emulator.AddNode(STANDARD, CanOpenNodeEmulator::SWITCH_ON_DISABLED, CanOpenNodeEmulator::DriveKind::Standard);
    const auto request = [this](int node, std::uint8_t command, int index, int sub, std::uint32_t value) {
        const auto answers = Exchange(0x600 + node, {command, static_cast<std::uint8_t>(index),
                                                     static_cast<std::uint8_t>(index >> 8),
                                                     static_cast<std::uint8_t>(sub), static_cast<std::uint8_t>(value),
                                                     static_cast<std::uint8_t>(value >> 8),
                                                     static_cast<std::uint8_t>(value >> 16),
                                                     static_cast<std::uint8_t>(value >> 24)});
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? std::pair<std::uint8_t, std::uint32_t>{0, 0}
                               : std::pair<std::uint8_t, std::uint32_t>{answers[0].GetByte(0), Value(answers[0])};
    };
    struct Case {
        int index;
        int sub;
    };
    for (const Case& c : {Case{0x2039, 1}, Case{0x3202, 0}, Case{0x3243, 1}, Case{0x3701, 0}, Case{0x4014, 1},
                          Case{0x6082, 0}}) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(request(STANDARD, 0x40, c.index, c.sub, 0),
                  (std::pair<std::uint8_t, std::uint32_t>{0x80, CanOpenNodeEmulator::ABORT_NO_OBJECT}));
        EXPECT_EQ(request(STANDARD, 0x23, c.index, c.sub, 0).second, CanOpenNodeEmulator::ABORT_NO_OBJECT);
        EXPECT_EQ(request(NODE, 0x40, c.index, c.sub, 0).first & 0xE0, 0x40); // the maker's drive has it
        EXPECT_FALSE(emulator.HasObject(STANDARD, c.index, c.sub));
    }
    // Mapping the supply voltage into transmit PDO 2 is refused; the profile's objects are mapped.
    EXPECT_EQ(request(STANDARD, 0x23, 0x1801, 1, 0x80000280u + STANDARD).first, 0x60);
    EXPECT_EQ(request(STANDARD, 0x2F, 0x1A01, 0, 0).first, 0x60);
    EXPECT_EQ(request(STANDARD, 0x23, 0x1A01, 1, 0x40140120).second, CanOpenNodeEmulator::ABORT_NO_OBJECT);
    EXPECT_EQ(request(STANDARD, 0x23, 0x1A01, 1, 0x60640020).first, 0x60);
    // The default kind changes what AddNode makes.
    emulator.SetDefaultDriveKind(CanOpenNodeEmulator::DriveKind::Standard);
    emulator.AddNode(5);
    EXPECT_FALSE(emulator.HasObject(5, 0x4014, 1));
    EXPECT_TRUE(emulator.HasObject(5, 0x6064, 0));
}

TEST_F(EmulatorTest, ASlowServerAnswersOneRequestAfterTheOther)
{
    using namespace std::chrono_literals;
    emulator.SetSdoAnswerTime(NODE, 50ms);
    const auto start = std::chrono::steady_clock::now();
    // Two requests at once: the second answer comes a whole answer time after the first.
    const auto answers = [&] {
        {
            std::lock_guard lock(mutex);
            received.clear();
        }
        for (const std::uint8_t sub : {1, 2}) {
            const CanMessage frame = FakeCanInterface::Frame(CanId(0x600 + NODE), {0x40, 0x7D, 0x60, sub, 0, 0, 0, 0});
            link->WriteMessage(frame.GetId(), static_cast<int>(frame.GetLength()), frame.GetData().data());
        }
        emulator.Flush();
        std::lock_guard lock(mutex);
        return received;
    }();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].GetByte(3), 1);
    EXPECT_EQ(answers[1].GetByte(3), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(emulator.SdoRequests(NODE, 0x607D, 1), 1);
    emulator.SetUnanswered(NODE, 0x1017, 0);
    Exchange(0x600 + NODE, {0x2B, 0x17, 0x10, 0, 0xE8, 0x03, 0, 0});
    EXPECT_EQ(emulator.SdoRequests(NODE, 0x1017, 0), 1);
}

TEST_F(EmulatorTest, ADriveDroppingCloseRequestsAnswersNothingToARequestUnderItsGap)
{
    using namespace std::chrono_literals;
    constexpr auto GAP = 200ms;
    emulator.SetSdoRequestGap(NODE, GAP);
    link->TakeWritten();
    // The first request is answered; one right behind it (far under the
    // gap) gets nothing, nor does it act.
    EXPECT_EQ(Upload(0x6041, 0).first, 0x4B);
    EXPECT_TRUE(Exchange(0x600 + NODE, {0x2B, 0x17, 0x10, 0, 0xE8, 0x03, 0, 0}).empty());
    EXPECT_EQ(emulator.Value(NODE, 0x1017, 0), 0u);
    EXPECT_EQ(emulator.CloseSdoRequestsDropped(NODE), 1);
    EXPECT_EQ(emulator.SdoRequests(NODE, 0x1017, 0), 1);
    // A dropped request counts too: the gap runs from it.
    const auto written = link->TakeWritten();
    ASSERT_EQ(written.size(), 2u);
    ASSERT_TRUE(WaitUntil([&] { return std::chrono::steady_clock::now() >= written[1].GetTime() + GAP; }, HANG_BOUND));
    EXPECT_EQ(Download(0x1017, 0, 2, 1000).first, 0x60);
    EXPECT_EQ(emulator.Value(NODE, 0x1017, 0), 1000u);
    EXPECT_EQ(emulator.CloseSdoRequestsDropped(NODE), 1);
}

// A heartbeat consumer watches from the producer's first heartbeat after
// its entry was written or the node reset: a beat heard before counts for
// nothing then. A drive reset from outside and set up again long after the
// master's last heartbeat is not lost before the master's next one.
TEST_F(EmulatorTest, AHeartbeatConsumerWatchesFromTheFirstBeatAfterItsEntryOrAReset)
{
    using namespace std::chrono_literals;
    constexpr int PRODUCER = 0x7F;
    constexpr auto TIME = 50ms;
    constexpr std::uint32_t CONSUMER = (std::uint32_t{PRODUCER} << 16) | TIME.count();
    const auto beat = [&] {
        Exchange(0x700 + PRODUCER, {0x05});
        return std::chrono::steady_clock::now();
    };
    struct Case {
        const char* name;
        std::function<void()> off; // the consumer left without watching
    };
    const Case cases[] = {
        {"entry written 0", [&] { EXPECT_EQ(Download(0x1016, 1, 4, 0).first, 0x60); }},
        {"NMT reset communication", [&] { Exchange(0x000, {0x82, NODE}); }},
        {"NMT reset node", [&] { Exchange(0x000, {0x81, NODE}); }},
    };
    int expiries = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Download(0x1016, 1, 4, CONSUMER).first, 0x60);
        const auto last = beat();
        c.off();
        EXPECT_EQ(emulator.Value(NODE, 0x1016, 1), 0u);
        ASSERT_TRUE(WaitUntil([&] { return std::chrono::steady_clock::now() >= last + TIME; }, HANG_BOUND));
        // Written again: the beat before is past its time, yet nothing runs
        // out (a second request answered shows the consumers looked since).
        EXPECT_EQ(Download(0x1016, 1, 4, CONSUMER).first, 0x60);
        const std::vector<CanMessage> after = Exchange(0x600 + NODE, {0x40, 0x16, 0x10, 1, 0, 0, 0, 0});
        EXPECT_EQ(emulator.ConsumerExpiries(NODE), expiries);
        EXPECT_EQ(after.size(), 1u) << "an emergency came with the answer";
        // The producer's next beat starts it; one missed then runs it out.
        beat();
        EXPECT_TRUE(WaitUntil([&] { return emulator.ConsumerExpiries(NODE) == expiries + 1; }, HANG_BOUND));
        ++expiries;
    }
}

// The invariants every test is watched for: a followed step beyond one
// cycle's motion, a drive enabled while the master says motors off, cycles
// without SYNC. Each is found; one provoked on purpose is expected.
TEST_F(EmulatorTest, TheInvariantsFindAStepADriveEnabledWhileMotorsOffAndCyclesWithoutSync)
{
    using Invariant = CanOpenNodeEmulator::Invariant;
    // (The maker's newer drives stay enabled at Disable by design: a standard one.)
    emulator.AddNode(NODE, CanOpenNodeEmulator::SWITCH_ON_DISABLED, CanOpenNodeEmulator::DriveKind::Standard);
    emulator.SetValue(NODE, 0x6064, 0, 1000);
    MapReceivePdo(0x607A0020);
    Exchange(0x000, {0x01, NODE});
    for (const std::uint32_t control : {0x0006u, 0x0007u, 0x000Fu})
        Download(0x6040, 0, 2, control);
    const auto kinds = [&] {
        std::set<Invariant> found;
        for (const auto& [invariant, text] : emulator.Violations())
            found.insert(invariant);
        return found;
    };
    // One cycle's motion is followed; beyond it, a step (where the drive stood and the target named).
    Exchange(0x200 + NODE, {0xE4, 0x07, 0, 0}); // 2020: 1020 from 1000
    Exchange(0x080, {});
    EXPECT_EQ(kinds(), (std::set<Invariant>{}));
    Exchange(0x200 + NODE, {0xEF, 0x0B, 0, 0}); // 3055: 1035 further
    Exchange(0x080, {});
    ASSERT_EQ(emulator.Violations().size(), 1u);
    EXPECT_NE(emulator.Violations()[0].second.find("2020 -> 3055"), std::string::npos)
        << emulator.Violations()[0].second;
    emulator.SetCycleMotion(1035);
    EXPECT_EQ(kinds(), (std::set<Invariant>{}));
    emulator.SetCycleMotion(CanOpenNodeEmulator::DEFAULT_CYCLE_MOTION);
    // A joint's own bound (one cycle's motion at its limit, 5 % to spare)
    // replaces it for its drive: a slow joint's two-cycle step is one.
    emulator.SetJointCycleMotion(NODE, 1000.0);
    EXPECT_EQ(emulator.StepBound(NODE), 1050);
    EXPECT_EQ(kinds(), (std::set<Invariant>{}));
    emulator.SetJointCycleMotion(NODE, 500.0);
    ASSERT_EQ(emulator.Violations().size(), 1u);
    EXPECT_NE(emulator.Violations()[0].second.find("followed 2 set-point(s) beyond one cycle's motion (525 increments)"),
              std::string::npos)
        << emulator.Violations()[0].second;

    // Enabled while the master says off: judged once it lasted beyond the
    // bound of the master's escalating stop.
    emulator.SetEnabledWhileOffBound(std::chrono::hours(1));
    emulator.MasterSaysMotorsOff(true);
    for (int k = 0; k < 10; ++k)
        Exchange(0x080, {});
    EXPECT_EQ(kinds().count(Invariant::EnabledWhileMotorsOff), 0u);
    emulator.SetEnabledWhileOffBound(std::chrono::milliseconds(0));
    Exchange(0x080, {});
    EXPECT_EQ(kinds().count(Invariant::EnabledWhileMotorsOff), 1u);

    // Two cycles without SYNC pass, a third does not.
    emulator.NoteCyclesWithoutSync(2);
    EXPECT_EQ(kinds().count(Invariant::SyncGap), 0u);
    emulator.NoteCyclesWithoutSync(3);
    EXPECT_EQ(kinds(), (std::set<Invariant>{Invariant::SetPointStep, Invariant::EnabledWhileMotorsOff,
                                            Invariant::SyncGap}));
    for (const Invariant invariant : kinds())
        emulator.ExpectViolation(invariant);
}

// A drive that takes the homing start and never ends its run.
TEST_F(EmulatorTest, AHomingRunThatNeverEndsStaysInProgressUntilTheModeChanges)
{
    emulator.SetHomingNeverEnds(NODE, true);
    Exchange(0x000, {0x01, NODE});
    Download(0x6060, 0, 1, 6);
    for (const std::uint32_t control : {0x0006u, 0x0007u, 0x000Fu, 0x001Fu})
        Download(0x6040, 0, 2, control);
    EXPECT_EQ(emulator.HomingRuns(NODE), 1);
    // In progress: operation enabled, bits 10, 12 and 13 clear.
    EXPECT_EQ(Upload(0x6041, 0).second, CanOpenNodeEmulator::OPERATION_ENABLED & ~0x0400u);
    Download(0x6060, 0, 1, 1);
    EXPECT_EQ(Upload(0x6041, 0).second, CanOpenNodeEmulator::OPERATION_ENABLED);
}

// The cycle's watch counts the cycles that sent no SYNC in a row, only
// while the link is up.
TEST(CanOpenCycleWatchTest, CountsCyclesWithoutSyncWhileTheLinkIsUp)
{
    using Invariant = CanOpenNodeEmulator::Invariant;
    CanOpenNodeEmulator emulator(std::make_shared<FakeCanInterface>());
    FakeCanSocketBackend backend;
    bool up = false;
    CanOpenCycleWatch watch(emulator, backend, [&] { return up; },
                            [] { return CanOpenNodeEmulator::MasterWord::MotorsOff; });
    const DataTypes::RobotState state;
    const auto gapFound = [&] {
        const auto found = emulator.Violations();
        return std::any_of(found.begin(), found.end(), [](const auto& v) { return v.first == Invariant::SyncGap; });
    };
    // Link down: no count, however long.
    for (int cycle = 0; cycle < 5; ++cycle)
        watch.OnPublished(0, state);
    up = true;
    // Two cycles without SYNC, one with, two without: within the bound.
    for (const bool sync : {false, false, true, false, false}) {
        if (sync)
            ++backend.syncWrites;
        watch.OnPublished(0, state);
    }
    EXPECT_FALSE(gapFound());
    watch.OnPublished(0, state);
    EXPECT_TRUE(gapFound());
    emulator.ExpectViolation(Invariant::SyncGap);
}

} // namespace
} // namespace VelkorTest
