/*
 * Tests how the KelmCANv2 protocol turns received CAN frames and stored module codes into log
 * lines, operation mode changes, status texts and shutdown requests. Frames go in through the link
 * or the module responder, usually with a chosen receive time, so rate limits spanning seconds are
 * tested without waiting. Results are read back from the captured log, the sent event frames and
 * the protocol's getters. Reading the log also consumes it, so each check sees just what was
 * logged since the previous one, and the order of checks matters. The shutdown tests depend on
 * real frame age and therefore retry, and the last test runs everything from several threads.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "KelmCANV2TestSupport.h"
#include "hardware/SystemShutdownHook.h"
#include "support/KelmModuleResponder.h"

namespace {

using namespace Velkor::Hardware;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Velkor::operationMode;
using Velkor::StateSingleton;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using VelkorTest::KelmConfigXml;
using VelkorTest::KelmModuleResponder;
using VelkorTest::LogCapture;

// Fixture with a connected three-module robot. Tests either feed frames through the responder and
// the link, or write the module codes directly and ask for a report.
class KelmCANV2StatusTest : public VelkorTest::KelmCANV2Test {
protected:
    void SetUp() override
    {
        KelmCANV2Test::SetUp();
        Configure(KelmConfigXml(3, "0"));
        link->Connect();
        // Drops whatever configuring and connecting logged; the tests compare complete lists of
        // lines and would otherwise trip over it.
        log.Take();
    }

    // Long and short status text as one value. The comparison lets a test check both at once, and
    // the stream operator makes a mismatch readable in the test output.
    struct Report {
        std::string text;
        std::string shortText;
        bool operator==(const Report&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Report& r)
        {
            return out << '"' << r.text << "\" / \"" << r.shortText << '"';
        }
    };

    Report GetError()
    {
        Report report;
        protocol->GetError(report.text, report.shortText);
        return report;
    }

    // Module codes as the responses would leave them.
    void SetCodes(std::initializer_list<JointErrorCode> codes)
    {
        // Writes codes in robot order, starting with axis 1. Modules beyond the end of the list
        // keep their old code, so an empty list changes nothing, and at() throws if there are more
        // codes than modules.
        const auto lists = protocol->GetModuleLists();
        std::size_t i = 0;
        for (const JointErrorCode code : codes)
            lists->robot.at(i++)->m_ErrorCode = code;
    }

    // Five reports with these codes after a clean one; the last report's texts.
    Report AfterFiveReports(std::initializer_list<JointErrorCode> codes)
    {
        SetCodes({});
        // Clears each module explicitly, because SetCodes touches only as many modules as it is
        // given codes.
        for (const auto& axis : protocol->GetModuleLists()->robot)
            axis->m_ErrorCode = JointErrorCode{};
        GetError();
        SetCodes(codes);
        Report last;
        // Four error reports in a row are still answered with "no error"; the fifth is the first
        // to show the real text, hence five calls.
        for (int call = 0; call < 5; ++call)
            last = GetError();
        return last;
    }

    // Initialised while the fixture is constructed, before SetUp runs, so link must already be set
    // when the base class constructor has finished.
    KelmModuleResponder responder{*link};
};

// ---- received frames ----

TEST_F(KelmCANV2StatusTest, CommandsOfAnotherMasterAreASeriousFailure)
{
    // 0x21 is the command identifier 0x20 plus one. The same command byte 0x14 counts as foreign
    // further down, where it arrives on 0x20 itself.
    EXPECT_TRUE(link->Receive(CanId(0x21), {0x14, 0, 0, 0, 0, 0, 0, 0})); // on a response identifier: fine
    link->Receive(CanId(0x30), {0x01, 0x09});                           // not a set-point
    EXPECT_EQ(OperationMode(), 0);

    // In bridge mode and after a serious failure, frames on a command identifier raise no alarm.
    StateSingleton::m_Instance.m_OperationMode = operationMode::CANBridge;
    link->Receive(CanId(0x20), {0xBB});
    StateSingleton::m_Instance.m_OperationMode = operationMode::SeriousFail;
    link->Receive(CanId(0x20), {0xFE});
    EXPECT_THAT(log.Texts(ERROR), IsEmpty());

    // The mode is global state, so it has to be put back to Normal by hand before the frame that
    // is meant to trigger the abort.
    StateSingleton::m_Instance.m_OperationMode = operationMode::Normal;
    EXPECT_TRUE(link->Receive(CanId(0x20), {0x14, 0x80, 0, 0, 0, 0, 1, 0}));
    EXPECT_THAT(log.Texts(ERROR), ElementsAre("ERROR - alien CAN command detected - ABORT!"));
    EXPECT_EQ(Reason(), "79 alien CAN msg");
    EXPECT_EQ(OperationMode(), 1);
}

TEST_F(KelmCANV2StatusTest, StartUpMessagesAndEventsAreLogged)
{
    // The axis in the log is the identifier divided by 16: 0x21 gives 2 and 0x33 gives 3. Hardware
    // 66 is printed as 0x42, and version 1.2 as 0x102, the major number in the high byte.
    responder.StartUp(0x21, 66, 1, 2);
    responder.StartUp(0x33, 200, 0, 9);
    EXPECT_THAT(log.Texts(INFO),
                ElementsAre("KelmCANv2: Received startup message on ID 0x21 (axis 2?): HW-ID '0x42' 'motor controller "
                            "A', version 1.2 (0x102)",
                            "KelmCANv2: Received startup message on ID 0x33 (axis 3?): HW-ID '0xC8' 'unknown', "
                            "version 0.9 (0x9)"));

    // The event code selects both the name and the labels of the two data words; 0x76 has no
    // meaningful labels, so "0" is printed for each.
    responder.Event(0x21, 0x75, 5000, 4000);
    responder.Event(0x11, 0x76, 0, 1);
    EXPECT_THAT(log.Texts(ERROR),
                ElementsAre("KelmCANv2: OvercurrentEvent on ID 0x21 (axis 2)! MeasuredCurrent: 5000 mA - "
                            "AllowedCurrent: 4000 mA",
                            "KelmCANv2: ComWDT on ID 0x11 (axis 1)! 0: 0 - 0: 1"));
}

TEST_F(KelmCANV2StatusTest, UnknownEventsAreLoggedInSeries)
{
    // All receive times are derived from this one point, 1 ms apart, so the 250 frames fall well
    // within one series however fast the loop runs.
    const auto start = std::chrono::steady_clock::now();
    for (int frame = 0; frame < 250; ++frame)
        responder.Event(0x21, 0x55, 0xFFFF, static_cast<std::uint16_t>(frame), start + std::chrono::milliseconds(frame));
    const auto lines = log.Texts(ERROR);
    // One full line plus 19 repeat lines. ASSERT stops the test here on a mismatch, so the
    // indexing below cannot run past the end.
    ASSERT_EQ(lines.size(), 20u);
    // The two formats differ: the first line prints the code in hex and the words as signed, so
    // 0xFFFF becomes -1, while a repeat line prints 85 and 65535.
    EXPECT_EQ(lines[0], "KelmCANv2: unknown error message 0x55 from ID 0x21 (axis 2)! word1: -1 - word2: 0");
    EXPECT_EQ(lines[1], "KelmCANv2: unknown error message 85 from ID 0x21 (axis 2)! word1: 65535 - word2: 1 "
                        "(repeated 2 times, omitting further messages)");
    std::vector<int> counts;
    // Starts at 1 because the first line carries no count. The offset 10 is the length of
    // "(repeated ", which leaves stoi at the digits.
    for (std::size_t i = 1; i < lines.size(); ++i)
        counts.push_back(std::stoi(lines[i].substr(lines[i].find("(repeated ") + 10)));
    // The step grows with the count: every frame up to 10, every tenth up to 100, then every
    // hundredth. With 250 frames the last line is therefore the one for 200.
    EXPECT_THAT(counts, ElementsAre(2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 200));

    // More than 10 s after the first frame of the series, or another code: a new series.
    responder.Event(0x21, 0x55, 1, 2, start + 10001ms);
    // The frame at 10,001 ms came only 9,752 ms after the last one of the series, so the series'
    // age is measured from its first frame and not from its latest.
    responder.Event(0x21, 0x56, 3, 4, start + 10002ms);
    responder.Event(0x31, 0x56, 3, 4, start + 10003ms);
    EXPECT_THAT(log.Texts(ERROR),
                ElementsAre("KelmCANv2: unknown error message 0x55 from ID 0x21 (axis 2)! word1: 1 - word2: 2",
                            "KelmCANv2: unknown error message 0x56 from ID 0x21 (axis 2)! word1: 3 - word2: 4",
                            "KelmCANv2: unknown error message 0x56 from ID 0x31 (axis 3)! word1: 3 - word2: 4"));
}

// Known events are rate-limited per identifier and code: the first line as
// it stands, then the count at most once a second.
TEST_F(KelmCANV2StatusTest, EventFloodsGiveABoundedNumberOfLines)
{
    const auto start = std::chrono::steady_clock::now();
    // 20,000 events over 2 s, the ten known codes in turn: 2,000 of each.
    for (int frame = 0; frame < 20000; ++frame)
        responder.Event(0x21, static_cast<std::uint8_t>(0x70 + frame % 10), 7, 9,
                        start + std::chrono::microseconds(100 * frame));
    const auto lines = log.Texts(ERROR);
    // Ten codes with two lines each: the full line at the first occurrence and one count about a
    // second later.
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[0], "KelmCANv2: I2TEvent on ID 0x21 (axis 2)! actIntegrator: 7 - Max: 9");
    // Each code recurs every 1 ms. Code 0x70 is logged at 0 ms, its frames from 1 to 999 ms are
    // counted, and the frame at 1,000 ms releases "repeated 999 times" and starts the next count.
    EXPECT_EQ(lines[9], "KelmCANv2: DriverLowAlign on ID 0x21 (axis 2)! actCurrent : 7 - threshold: 9");
    // Counted until a frame one second after each kind's line.
    EXPECT_EQ(lines[10], "KelmCANv2: I2TEvent on ID 0x21 (axis 2): repeated 999 times");
    EXPECT_EQ(lines[19], "KelmCANv2: DriverLowAlign on ID 0x21 (axis 2): repeated 999 times");

    // The rest goes out with a later frame of any kind; nothing is lost.
    responder.StartUp(0x31, 66, 1, 2);
    // This frame is no event at all; its receive time of 3 s is what lets the pending counts out.
    link->Receive(CanId(0x40), {0x00}, start + 3s);
    const auto rest = log.Texts(ERROR);
    ASSERT_EQ(rest.size(), 10u);
    // The frames from 1,000 to 1,999 ms. Together with the first line and the 999 already
    // reported, that accounts for all 2,000.
    EXPECT_EQ(rest[0], "KelmCANv2: I2TEvent on ID 0x21 (axis 2): repeated 1000 times");

    // Another identifier is another kind; a quiet kind is logged in full again.
    responder.Event(0x31, 0x70, 1, 2, start + 3s);
    // Two seconds after its last count was written, with nothing pending, the kind is treated as
    // new and gets its full text instead of a count.
    responder.Event(0x21, 0x70, 3, 4, start + 5s);
    EXPECT_THAT(log.Texts(ERROR), ElementsAre("KelmCANv2: I2TEvent on ID 0x31 (axis 3)! actIntegrator: 1 - Max: 2",
                                              "KelmCANv2: I2TEvent on ID 0x21 (axis 2)! actIntegrator: 3 - Max: 4"));
}

TEST_F(KelmCANV2StatusTest, ToggledExtendedErrorBitsAreRateLimited)
{
    const auto start = std::chrono::steady_clock::now();
    // Byte 1 alternates between 0 and 1, so the motor bit is newly set in every odd frame. Without
    // a limit, each of those 1,000 changes would give a line.
    for (int frame = 0; frame < 2000; ++frame)
        link->Receive(CanId(0x22), {0xE0, static_cast<std::uint8_t>(frame % 2), 0, 0, 0, 0, 0, 0},
                      start + std::chrono::microseconds(400 * frame));
    // 1,000 times set within 0.8 s: one line; the count goes out with a later frame.
    EXPECT_THAT(log.Texts(ERROR), ElementsAre("Extended motor error on axis 2 (0x 1): Motor not connected"));
    // Clears the bit, which logs no error itself but releases the count. It also makes the bit new
    // again for the frame at 7 s.
    link->Receive(CanId(0x22), {0xE0, 0x00, 0, 0, 0, 0, 0, 0}, start + 5s);
    EXPECT_THAT(log.Texts(ERROR), ElementsAre("Extended motor error on axis 2: Motor not connected: repeated 999 times"));
    link->Receive(CanId(0x22), {0xE0, 0x01, 0, 0, 0, 0, 0, 0}, start + 7s);
    EXPECT_THAT(log.Texts(ERROR), ElementsAre("Extended motor error on axis 2 (0x 1): Motor not connected"));

    // Too short for its bytes 1-4: dropped, the stored bytes unchanged.
    link->Receive(CanId(0x22), {0xE0, 0x00, 0x01}, start + 5s);
    EXPECT_THAT(log.Texts(Velkor::Logging::WARN),
                ElementsAre("KelmCANv2: extended error information on ID 0x22 dropped: length 3, expected 5 to 8"));
    // Still the value from the frame at 7 s: byte 0 (0xE0) in the low byte and byte 1 (0x01) above
    // it. Had the short frame been stored, byte 1 would be 0.
    EXPECT_EQ(protocol->GetModuleLists()->robot[1]->m_LastExtendedError.load(), 0x01E0u);
}

// The series of unknown events keep a fixed record: identifiers outside the
// CAN range share one series, and an identifier that never sent an event has
// none (an event of code 0 near the clock's start is a first occurrence).
TEST_F(KelmCANV2StatusTest, UnknownEventSeriesAreBoundedAndStartEmpty)
{
    const auto epoch = std::chrono::steady_clock::time_point{};
    // Built by hand to control code and time: byte 3 is the event code, bytes 4-5 and 6-7 are the
    // two words, high byte first. Code 0 one second after the clock's zero would pass for a repeat
    // if an unused record were taken for a series with code 0 at time zero.
    link->ConsumeReceivedMessage(VelkorTest::FakeCanInterface::Frame(CanId(0x21), {0x07, 0, 0, 0x00, 0, 1, 0, 2},
                                                                     epoch + 1s));
    EXPECT_THAT(log.Texts(ERROR),
                ElementsAre("KelmCANv2: unknown error message 0x00 from ID 0x21 (axis 2)! word1: 1 - word2: 2"));

    const auto start = std::chrono::steady_clock::now();
    // Standard CAN identifiers end at 2047, so all 3,000 of these lie outside. Had each its own
    // series, there would be 3,000 first lines.
    for (int id = 2048; id < 5048; ++id)
        responder.Event(id, 0x55, 0, 0, start);
    const auto lines = log.Texts(ERROR);
    // One series of 3,000: its first line and the repeats at 2-9, 10-90, 100-3000.
    ASSERT_EQ(lines.size(), 1u + 8u + 9u + 30u);
    // A shared series still names the identifier of the frame that caused the line: 0x800 / 16 is
    // axis 128, and the last one, 5047 or 0x13B7, is axis 315.
    EXPECT_EQ(lines[0], "KelmCANv2: unknown error message 0x55 from ID 0x800 (axis 128)! word1: 0 - word2: 0");
    EXPECT_EQ(lines.back(), "KelmCANv2: unknown error message 85 from ID 0x13B7 (axis 315)! word1: 0 - word2: 0 "
                            "(repeated 3000 times, omitting further messages)");
}

TEST_F(KelmCANV2StatusTest, ExtendedErrorsLogOnlyNewBits)
{
    // The four values are the motor, ADC, Daxon and control error bytes. Each set bit gives its
    // own line, with the whole byte in brackets: 0xC0 has two bits and gives two lines.
    responder.ExtendedError(0x20, 0x01, 0x00, 0xC0, 0x00);
    EXPECT_THAT(log.Texts(ERROR),
                ElementsAre("Extended motor error on axis 2 (0x 1): Motor not connected",
                            "Extended Daxon error on axis 2 (0xc0): Absolute encoder contact A failed",
                            "Extended Daxon error on axis 2 (0xc0): Absolute encoder contact B failed"));
    responder.ExtendedError(0x20, 0x01, 0x00, 0xC0, 0x00);
    EXPECT_THAT(log.Texts(ERROR), IsEmpty());
    // Compared with the previous frame, the motor byte gains only bit 1, and the Daxon byte goes
    // from 0xC0 to 0x40, which only clears a bit and so logs nothing. All four control bits are
    // new.
    responder.ExtendedError(0x20, 0x03, 0x01, 0x40, 0x0F);
    EXPECT_THAT(log.Texts(ERROR),
                ElementsAre("Extended motor error on axis 2 (0x 3): Over current in single phase",
                            "Extended ADC error on axis 2 (0x 1): ADC offset",
                            "Extended control error on axis 2 (0x f): Max velocity exceeded",
                            "Extended control error on axis 2 (0x f): Could not read all parameters",
                            "Extended control error on axis 2 (0x f): Could not reach alignment current",
                            "Extended control error on axis 2 (0x f): No free rotation after alignment"));
    responder.ExtendedError(0x70, 0xFF, 0xFF, 0xFF, 0xFF); // no axis answers on 0x72
    EXPECT_THAT(log.Texts(ERROR), IsEmpty());
}

// ---- status report ----

TEST_F(KelmCANV2StatusTest, ShortErrorBurstsAreToleratedFourTimes)
{
    link->SetCanDumpSize(0); // the requested dump then writes no lines
    log.Take();
    for (const auto& axis : protocol->GetModuleLists()->robot)
        axis->m_ErrorCode = JointErrorCode{};
    // Even a clean report counts as a change the first time, so it logs a line and sends the LED
    // frame once.
    EXPECT_EQ(GetError(), (Report{"Status: no error", "NoError"}));
    EXPECT_THAT(log.Texts(INFO), ElementsAre("CAN status changed: no error, cntHWError: 0"));
    EXPECT_THAT(Events(), ElementsAre("0x01: 01 30 00 00 96 00 00 00"));
    EXPECT_FALSE(link->WriteRequestedCanDump());

    // Only the middle module fails, which later appears as "codes: 0 512 0".
    SetCodes({JointErrorCode{}, ModuleDead, JointErrorCode{}});
    for (int call = 1; call <= 4; ++call) {
        EXPECT_EQ(GetError(), (Report{"Status: no error", "NoError"})) << call;
        EXPECT_THAT(log.Texts(INFO), ElementsAre("KelmCANv2: allowing NoError, cntHWError: " + std::to_string(call) +
                                                 "/5 - Error:  - module dead"));
        EXPECT_EQ(link->WriteRequestedCanDump(), call == 1) << "the dump is requested once, written by the main loop";
    }
    // While the error is tolerated, the LED keeps its colour: no frame goes out until the reported
    // status really changes.
    EXPECT_THAT(Events(), IsEmpty());
    EXPECT_EQ(GetError(), (Report{"Status:  - module dead", "_DEAD"}));
    EXPECT_THAT(log.Texts(INFO), ElementsAre("KelmCANv2: allowing NoError, cntHWError: 5/5 - Error:  - module dead",
                                             "CAN status changed:  - module dead, cntHWError: 5, codes: 0 512 0"));
    EXPECT_THAT(Events(), ElementsAre("0x01: 01 30 00 96 00 00 00 00"));
    // An unchanged status is returned again but neither logged nor sent a second time.
    EXPECT_EQ(GetError(), (Report{"Status:  - module dead", "_DEAD"}));
    EXPECT_THAT(log.Take(), IsEmpty());
    EXPECT_EQ(protocol->GetErrorShort(), "_DEAD");
}

TEST_F(KelmCANV2StatusTest, StatusTextsAndLedColours)
{
    // Codes are bit flags, so one module can carry several, and their texts are joined in both the
    // long and the short form.
    EXPECT_EQ(AfterFiveReports({MotorNotEnabled | BusDead}), (Report{"Status:  - motor not enabled - bus dead", "_MNE_BUS"}));
    // Contains, not ElementsAre, because the reports leading up to the error may have sent an LED
    // frame of their own.
    EXPECT_THAT(Events(), testing::Contains("0x01: 01 30 00 DC 5F 00 00 00")) << "orange: bus dead aside";

    // With all module codes zero, the protocol's own flags alone must produce the error. Each is
    // restored afterwards so that it does not mix into the next case.
    protocol->m_EStopBits = 1;
    EXPECT_EQ(AfterFiveReports({}), (Report{"Status:  - estop / low supply", "_ESTOP"}));
    EXPECT_THAT(Events(), testing::Contains("0x01: 01 30 00 96 00 00 00 00"));
    protocol->m_EStopBits = 3;

    protocol->m_AxesReady = false;
    EXPECT_EQ(AfterFiveReports({}), (Report{"Status:  - motor not enabled", "_MNE"}));
    protocol->m_AxesReady = true;

    std::string longText, shortText;
    // The same two strings are reused without clearing, so each call must replace their content
    // rather than append to it.
    HardwareProtocolKelmCANV2::DecodeErrorCode(0x0006, longText, shortText);
    EXPECT_EQ(longText, " - estop / low supply - motor not enabled");
    EXPECT_EQ(shortText, "_ESTOP_MNE");
    HardwareProtocolKelmCANV2::DecodeErrorCode(0x1001, longText, shortText);
    EXPECT_EQ(longText, " - temp - not ready");
    EXPECT_EQ(shortText, "TEMP_NOTREADY");
    // Bits 10 and 11 have no text of their own; a code made up only of such bits reads as no
    // error.
    HardwareProtocolKelmCANV2::DecodeErrorCode(0x0C00, longText, shortText);
    EXPECT_EQ(longText, "no error");
    EXPECT_EQ(shortText, "NoError");

    // Not connected: at once, without tolerance or codes.
    link->Disconnect();
    log.Take();
    // A single call is enough here, unlike the module errors above, which need five.
    EXPECT_EQ(GetError(), (Report{"Status: not connected", "NotConnected"}));
    EXPECT_THAT(log.Texts(INFO), ElementsAre("CAN status changed: not connected, cntHWError: 5"));
}

TEST_F(KelmCANV2StatusTest, LowSupplyIsLoggedAtMostEveryTenSeconds)
{
    SetCodes({JointErrorCode{}, EStop, EStop});
    GetError();
    GetError();
    // Checked as a subset because the same reports also log the tolerance count and possibly a
    // status change.
    EXPECT_THAT(log.Texts(INFO), testing::IsSupersetOf({"KelmCANv2: low supply in module 2",
                                                        "KelmCANv2: low supply in module 3"}));
    // Comes right after the others, well inside the ten seconds, so neither module may be named
    // again.
    GetError();
    for (const std::string& line : log.Texts(INFO))
        EXPECT_EQ(line.find("low supply in module"), std::string::npos) << line;
}

// ---- shutdown request ----

class KelmCANV2ShutdownTest : public KelmCANV2StatusTest {
protected:
    void SetUp() override
    {
        KelmCANV2StatusTest::SetUp();
        // The hook only counts, so a test can tell how often a shutdown would have been requested
        // without one taking place.
        SystemShutdownHook::Install([this] { ++requests; });
    }
    void TearDown() override
    {
        // The installed lambda holds a pointer to this fixture and the hook outlives it, so it
        // must be removed before the fixture is destroyed.
        SystemShutdownHook::Install(nullptr);
        KelmCANV2StatusTest::TearDown();
    }

    // n cycles; the modules answer so that the bus stays connected.
    void Cycles(int n)
    {
        responder.AllFine({0x10, 0x20, 0x30});
        for (int i = 0; i < n; ++i)
            protocol->SetJoints(state);
    }

    // Sends a fresh shutdown frame of that stage and cycles once; sends it
    // again when the frame grew older than 50 ms before the cycle read it (a
    // loaded machine). The shutdown lines of the cycle that read it.
    std::vector<std::string> ReadFresh(std::uint8_t stage)
    {
        std::vector<std::string> lines;
        // Stops at the first logged line. After 20 stale attempts the list stays empty, and the
        // caller's comparison fails instead of looping forever.
        for (int tries = 0; tries < 20 && lines.empty(); ++tries) {
            responder.Shutdown(stage);
            Cycles(1);
            lines = ShutdownLines();
        }
        return lines;
    }

    void ReadStageOne() { EXPECT_THAT(ReadFresh(0x0C), ElementsAre("KelmCANv2: Shutdown request stage 1")); }

    // The shutdown lines logged since the last call.
    std::vector<std::string> ShutdownLines()
    {
        std::vector<std::string> lines;
        for (const std::string& line : log.Texts(INFO))
            if (line.find("Shutdown request") != std::string::npos)
                lines.push_back(line);
        return lines;
    }

    DataTypes::RobotState state;
    std::atomic<int> requests{0};
};

TEST_F(KelmCANV2ShutdownTest, StageTwoWithinNinetyNineCyclesCallsTheHook)
{
    // Stage one, 98 cycles, stage two read by the 99th. Stage two cannot be
    // sent again within those cycles, so the whole sequence runs again when
    // its frame grew older than 50 ms before that cycle read it.
    std::vector<std::string> lines;
    for (int tries = 0; tries < 20 && lines.empty(); ++tries) {
        ReadStageOne();
        std::this_thread::sleep_for(60ms); // the stage-1 frame is stale now
        // Reading stage one starts the count; these 98 cycles and the one below make 99, the last
        // cycle in which stage two is accepted.
        Cycles(98);
        EXPECT_THAT(ShutdownLines(), IsEmpty()) << "a frame older than 50 ms is ignored";
        responder.Shutdown(0x29);
        Cycles(1);
        lines = ShutdownLines();
    }
    EXPECT_THAT(lines, ElementsAre("KelmCANv2: Shutdown request stage 2 final"));
    // Retries cannot raise this: an attempt whose stage-2 frame went stale logs nothing, and the
    // loop ends with the first one that was read.
    EXPECT_EQ(requests.load(), 1);

    // Stage two once more: out of sequence now.
    EXPECT_THAT(ReadFresh(0x29), ElementsAre("KelmCANv2: Shutdown request - error in sequence"));
    EXPECT_EQ(requests.load(), 1);
}

TEST_F(KelmCANV2ShutdownTest, StageTwoTooLateOrAloneIsOutOfSequence)
{
    EXPECT_THAT(ReadFresh(0x29), ElementsAre("KelmCANv2: Shutdown request - error in sequence"));

    ReadStageOne();
    std::this_thread::sleep_for(60ms);
    // One cycle more than in the test above, so the earliest cycle that can read stage two is the
    // 100th. Retrying in ReadFresh only makes it later still.
    Cycles(99);
    log.Take();
    EXPECT_THAT(ReadFresh(0x29), ElementsAre("KelmCANv2: Shutdown request - error in sequence"));
    EXPECT_EQ(requests.load(), 0);

    // Without an installed handler the request is only logged.
    SystemShutdownHook::Install(nullptr);
    SystemShutdownHook::Request();
    EXPECT_THAT(log.Texts(ERROR),
                ElementsAre("Hardware: a system shutdown was requested, but no shutdown handler is installed"));
}

// ---- everything at once ----

TEST_F(KelmCANV2StatusTest, TheCycleMeetsCommandsFramesAndReports)
{
    // Replaces the protocol's waits with nothing, so the threads meet as often as possible.
    protocol->SetSleepFunction([](std::chrono::microseconds) {});
    std::atomic<bool> stop{false};
    // Plays the main loop, while the thread below changes the joints and modules it works on and a
    // third one delivers frames.
    std::thread cycle([&] {
        DataTypes::RobotState state;
        std::array<bool, HardwareProtocol::DIGITAL_IO_COUNT> io{};
        while (!stop.load()) {
            protocol->SetJoints(state);
            protocol->GetJoints(&state);
            protocol->SetDigitalOutputs(io);
            protocol->GetDigitalInputs(io);
            protocol->GetErrorShort();
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread changer([&] {
        for (int round = 0; !stop.load(); ++round) {
            ExternalAxis external;
            external.ID = 0x90;
            external.GearScale = 1.0;
            protocol->AddExternalJoint(external, -1);
            // Cycles through the identifiers 0x100, 0x110 and 0x120, so the IO frames sent to
            // 0x100 sometimes find a module and sometimes do not.
            protocol->AddDIOModule(CanId(0x100 + round % 3 * 0x10), -1);
            protocol->EnableMotors(true);
            protocol->ResetError();
            protocol->RemoveExternalJoint(-1);
            protocol->RemoveDIOModule(-1);
            protocol->SendDigitalOutputsNow();
        }
    });
    std::thread frames([&] {
        for (int round = 0; !stop.load(); ++round) {
            responder.AllFine({0x10, 0x20, 0x30, 0x90});
            responder.IO(0x100, 0, static_cast<std::uint8_t>(round));
            // Codes run from 0x50 to 0x77: 32 unknown ones and 8 known ones, so both kinds of log
            // limiting are exercised.
            responder.Event(0x21, static_cast<std::uint8_t>(0x50 + round % 40), 1, 2);
            responder.ExtendedError(0x90, static_cast<std::uint8_t>(round), 0, 0, 0);
            link->Receive(CanId(0x90), {0x14, 0, 0, 0, 0, 0, 0, 0});
            // The set-point frame above may have been taken for a foreign command; without this
            // reset, the mode would stay at serious failure and later rounds would skip that path.
            StateSingleton::m_Instance.m_OperationMode = operationMode::Normal;
        }
    });
    std::string text, shortText;
    const auto end = std::chrono::steady_clock::now() + 700ms;
    while (std::chrono::steady_clock::now() < end) {
        text.clear();
        shortText.clear();
        protocol->GetError(text, shortText);
        // Only the prefix is fixed, since the rest depends on how the threads interleave. EXPECT
        // is needed here: an ASSERT would return with the threads still joinable, and destroying
        // them then terminates the program.
        EXPECT_EQ(text.rfind("Status: ", 0), 0u) << text;
    }
    // Must come before the joins, as the threads loop until they see it. They use locals of this
    // test by reference, so all of them have to end before it returns.
    stop = true;
    cycle.join();
    changer.join();
    frames.join();
}

} // namespace
