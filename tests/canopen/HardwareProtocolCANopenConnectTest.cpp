// Bus start-up, network management and the parameter file.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CanOpenTestSupport.h"
#include "support/CanOpenNodeEmulator.h"

namespace VelkorTest {
namespace {

using namespace std::chrono_literals;
using Velkor::Hardware::CanMessage;
using Velkor::Hardware::DigitalIOModuleCanOpen;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;

// Drives the protocol's start-up paths over a fake link and judges them by the frames written, the
// log lines and the object states left behind. For a whole connect, an emulator on the same link
// answers the SDO requests, and a replaced sleep function gives it time to do so. The remaining
// tests run without an emulator and look only at what the master sends. Reading the written frames
// drains them, so each check covers what was sent since the last read. The root path sits in a
// process-wide singleton, so fixtures point it at their temporary directory before a file is read.
constexpr int IO_NODE = 9;

// Compares the whole triple of index, subindex and value, so the same object written with another
// value is not counted.
long Count(const std::vector<Write>& writes, const Write& w)
{
    return std::count(writes.begin(), writes.end(), w);
}

// A value of -1 marks a read request. The subindex is ignored, so a text fetched character by
// character counts once per character.
long Requests(const std::vector<Write>& writes, int index)
{
    return std::count_if(writes.begin(), writes.end(),
                         [index](const Write& w) { return w.index == index && w.value == -1; });
}

// Two drives and an I/O node answered by the emulator; every pause first
// lets the emulator deliver its answers, then is recorded.
class StartUpTest : public DriveTest {
protected:
    // Everything Connect needs must be in place before a test calls it: an empty parameter file
    // for type Arm under the temporary root, the I/O node, the sleep function and the emulated
    // nodes with their texts.
    void SetUp() override
    {
        DriveTest::SetUp();
        Velkor::StateSingleton::m_Instance.m_RootPath = tmp.Path();
        tmp.Write("Data/Robots/Arm/CANopenParameter.xml", "<CANopenParameter/>");
        protocol->Init("Robot", "Arm", tmp.Write("robot.xml", CanOpenConfigXml(2)).string());
        protocol->AddDIOModule(IO_NODE, -1);
        // The wait ends early once nothing is in flight, and at the latest after the pause or 50
        // ms, whichever is longer: a 10 ms pause may take 50 ms, a long one usually far less than
        // its length. What is recorded is the pause asked for, not the time spent.
        protocol->SetSleepFunction([this](std::chrono::microseconds pause) {
            // Quiet once the requests held back for their node's spacing went out and were answered too.
            WaitUntil([&] { return emulator.Flush() && protocol->sdo.Idle(); },
                      std::max(std::chrono::duration_cast<std::chrono::milliseconds>(pause),
                               std::chrono::milliseconds(50)));
            // Taken only after the wait, so the lock is not held while the emulator delivers its
            // answers.
            std::lock_guard lock(pauseMutex);
            pauses.push_back(pause);
        });
        for (int node : {1, 2, IO_NODE})
            emulator.AddNode(node, CanOpenNodeEmulator::SWITCH_ON_DISABLED);
        // Texts are served one character per subindex, starting at 1: 'D' at 1, 'r' at 2, 'v' at
        // 3. Node 1 gets a name but no firmware text, node 2 the reverse, so both the text and the
        // silent case occur for each object.
        const std::string name = "Drv";
        for (std::size_t c = 0; c < name.size(); ++c)
            emulator.SetValue(1, 0x1008, static_cast<int>(c) + 1, static_cast<std::uint8_t>(name[c]));
        const std::string version = "FIR-v1650";
        for (std::size_t c = 0; c < version.size(); ++c)
            emulator.SetValue(2, 0x100A, static_cast<int>(c) + 1, static_cast<std::uint8_t>(version[c]));
        // Subindex 0 carries the number of groups: one input group and two output groups, which
        // decide how many mapping entries the tests expect.
        emulator.SetValue(IO_NODE, 0x6000, 0, 1);
        emulator.SetValue(IO_NODE, 0x6200, 0, 2);
        // Drops what the set-up itself sent, so that the first frames a test reads belong to its
        // own calls.
        link->TakeWritten();
        TickSdoQueues();
    }
    // Module 0 is the one SetUp added. The cast would give null for another module type, and the
    // tests dereference the result directly.
    std::shared_ptr<DigitalIOModuleCanOpen> IoNode()
    {
        return std::dynamic_pointer_cast<DigitalIOModuleCanOpen>(protocol->GetDigitalIOModule(0));
    }

    // Shares the link inherited from the base fixture, which is constructed before this member.
    CanOpenNodeEmulator emulator{link};
};

// Connects twice: the first run has to map the I/O node, the second has to repeat the requests
// without mapping it again.
TEST_F(StartUpTest, ConnectStartsTheBusSetsUpTheDrivesAndMapsTheIoNodeOnce)
{
    LogCapture log;
    protocol->Connect();
    const std::vector<CanMessage> frames = SentFrames();
    const auto lines = log.Take();
    EXPECT_TRUE(LogCapture::Contains(lines, INFO, "CANopen: connecting"));
    EXPECT_TRUE(LogCapture::Contains(lines, INFO, "CANopen: Connection succeeded"));
    EXPECT_TRUE(LogCapture::Contains(lines, INFO, "CANopen: Device ID: 0x01 Name: 'Drv' Firmware ''"));
    EXPECT_TRUE(LogCapture::Contains(lines, INFO, "CANopen: Device ID: 0x02 Name: '' Firmware 'FIR-v1650'"));
    EXPECT_TRUE(LogCapture::Contains(lines, INFO, "CANopen: NMT-Request ENTER_OPERATIONAL for all devices"));

    for (int node : {1, 2}) {
        const std::vector<CanMessage> drive = FramesTo(frames, 0x600 + node);
        ASSERT_FALSE(drive.empty());
        // The very first frame to each drive sets its heartbeat: a two-byte download to 0x1017
        // with E8 03, low byte first, which is 1000 ms.
        EXPECT_EQ(Data(drive.front()), (Bytes{0x2B, 0x17, 0x10, 0x00, 0xE8, 0x03, 0x00, 0x00}));
        const std::vector<Write> writes = Writes(drive);
        EXPECT_EQ(Count(writes, {0x3202, 0, -1}), 1);
        EXPECT_GE(Count(writes, {0x6041, 0, -1}), 1) << node;
        EXPECT_EQ(Count(writes, {0x6040, 0, -1}), 1) << node;
        // Only the newer firmware is asked for these.
        EXPECT_EQ(Count(writes, {0x3701, 0, -1}), node == 1 ? 1 : 0);
        EXPECT_EQ(Count(writes, {0x3243, 1, -1}), node == 1 ? 1 : 0);
    }
    // Text requests until the terminating 0 byte arrived; a silent text once.
    const std::vector<Write> first = Writes(FramesTo(frames, 0x601));
    // Three characters of 'Drv' and the terminator make four requests. The nine characters of
    // 'FIR-v1650' make ten in the same way.
    EXPECT_EQ(Requests(first, 0x1008), 4);
    EXPECT_EQ(Requests(first, 0x100A), 1);
    EXPECT_EQ(Requests(Writes(FramesTo(frames, 0x602)), 0x100A), 10);
    EXPECT_EQ(Requests(Writes(FramesTo(frames, 0x600 + IO_NODE)), 0x1008), 1);

    // The network start, then two seconds without a frame.
    std::vector<Bytes> nmt;
    // Keeps only commands to all nodes (0) or to the I/O node; commands to a single drive are left
    // out of the comparison.
    for (const CanMessage& f : FramesTo(frames, 0))
        if (f.GetByte(1) == 0 || f.GetByte(1) == IO_NODE)
            nmt.push_back(Data(f));
    // All nodes are started first, then the I/O node alone is taken back to pre-operational (0x80)
    // for its mapping and started again (0x01). The order is part of the check.
    EXPECT_EQ(nmt, (std::vector<Bytes>{{0x01, 0x00}, {0x80, IO_NODE}, {0x01, IO_NODE}}));
    // (In slices, each of which looks whether the link is closing.)
    const std::vector<std::chrono::microseconds> pauses = TakePauses();
    // 200 slices of 10 ms make the two seconds. It is a lower bound because other steps may pause
    // for 10 ms too.
    EXPECT_GE(std::count(pauses.begin(), pauses.end(), 10ms), 200);

    const std::vector<CanMessage> io = FramesTo(frames, 0x600 + IO_NODE);
    const std::vector<Write> ioWrites = Writes(io);
    std::vector<Bytes> mappings;
    // Bytes 1 and 2 hold the index low byte first, so 00 16 is 0x1600. Subindex 0 is the entry
    // count and is checked separately below.
    for (const CanMessage& f : io)
        if (f.GetByte(1) == 0x00 && f.GetByte(2) == 0x16 && f.GetByte(3) != 0)
            mappings.push_back(Data(f));
    // An entry packs index, subindex and bit length: 08 01 00 62 is 0x62000108, object 0x6200,
    // subindex 1, 8 bits. The second entry differs only in its subindex.
    EXPECT_EQ(mappings, (std::vector<Bytes>{{0x23, 0x00, 0x16, 0x01, 0x08, 0x01, 0x00, 0x62},
                                            {0x23, 0x00, 0x16, 0x02, 0x08, 0x02, 0x00, 0x62}}));
    // For node 9 the PDO identifiers come to 0x209 for receive and 0x189 for transmit.
    // Transmission type 1 ties the transmit PDO to every SYNC. Each write must occur exactly once,
    // but their order is not checked here.
    const std::vector<Write> expected = {{0x1600, 0, 2}, {0x1400, 1, 0x200 + IO_NODE}, {0x1A00, 1, 0x60000108},
                                         {0x1A00, 0, 1}, {0x1800, 2, 1},   {0x1800, 1, 0x180 + IO_NODE}};
    for (const Write& w : expected)
        EXPECT_EQ(Count(ioWrites, w), 1) << w;
    EXPECT_TRUE(IoNode()->pdosInitialised.load());
    EXPECT_TRUE(protocol->GetConnectionStatus());

    // Again: everything but the mapping.
    protocol->Connect();
    const std::vector<CanMessage> again = SentFrames();
    // The output count is read again, yet the mapping count is not written a second time, while
    // the heartbeat time is.
    EXPECT_EQ(Requests(Writes(FramesTo(again, 0x600 + IO_NODE)), 0x6200), 1);
    EXPECT_EQ(Count(Writes(FramesTo(again, 0x600 + IO_NODE)), {0x1600, 0, 2}), 0);
    EXPECT_EQ(Count(Writes(FramesTo(again, 0)), {0, 0x80, IO_NODE}), 0);
    EXPECT_EQ(Count(Writes(FramesTo(again, 0x601)), {0x1017, 0, 1000}), 1);
}

// Mapping needs both counts and PDO use switched on. The three calls cover PDOs off, one count
// refused, and more groups than fit.
TEST_F(StartUpTest, AnIoNodeIsMappedOnlyOnceItsCountsArrivedAndWithoutPdosNever)
{
    protocol->UsePDOs = false;
    CanOpenProtocolTestSeam::InitProfileIO(*protocol);
    // With PDOs off both counts are still requested, but nothing is written.
    EXPECT_EQ(Writes(SentFrames()), (std::vector<Write>{{0x6000, 0, -1}, {0x6200, 0, -1}}));
    EXPECT_FALSE(IoNode()->pdosInitialised.load());

    protocol->UsePDOs = true;
    // 0x06020000 is the SDO abort for an object that does not exist. The flag is cleared next so
    // that a count received by the earlier call cannot stand in for the refused one.
    emulator.SetAbort(IO_NODE, 0x6200, 0, 0x06020000);
    IoNode()->outputCountReceived = false;
    LogCapture log;
    CanOpenProtocolTestSeam::InitProfileIO(*protocol);
    EXPECT_FALSE(IoNode()->pdosInitialised.load());
    EXPECT_TRUE(LogCapture::Contains(
        log.Take(), ERROR, "CANopen: IO module 0x09 did not report its input and output groups, PDOs not mapped"));
    // No network command went out either: the node is not taken out of its state for a mapping
    // that cannot be done.
    EXPECT_EQ(FramesTo(SentFrames(), 0).size(), 0u);

    // More groups than one frame carries: eight are mapped, each entry an explicit download.
    IoNode()->outputCountReceived = true;
    // Set by hand because the emulator still refuses 0x6200. The input count of 1 in the log line
    // is the one answered earlier.
    IoNode()->outputByteCount = 12;
    CanOpenProtocolTestSeam::InitProfileIO(*protocol);
    EXPECT_TRUE(IoNode()->pdosInitialised.load());
    EXPECT_TRUE(LogCapture::Contains(
        log.Take(), INFO, "CANopen: IO module 0x09 reports 1 input and 12 output groups, only the first 8 of each are used"));
    const std::vector<CanMessage> frames = FramesTo(SentFrames(), 0x600 + IO_NODE);
    long entries = 0;
    for (const CanMessage& f : frames)
        if (f.GetByte(0) == 0x23 && f.GetByte(1) == 0x00 && f.GetByte(2) == 0x16 && f.GetByte(3) != 0)
            ++entries;
    // Eight groups of 8 bits fill the 8 data bytes of a CAN frame. The count written at subindex 0
    // must match the entries, 8 and not 12.
    EXPECT_EQ(entries, 8);
    EXPECT_EQ(Count(Writes(frames), {0x1600, 0, 8}), 1);
}

TEST_F(DriveTest, WithoutALinkConnectSendsNothingAndNmtAddressesOneNode)
{
    ReadJoints(2);
    // Set before the link is dropped, so the attempt made by Connect fails rather than bringing
    // the link back up.
    link->SetConnectResult(false);
    link->Disconnect();
    LogCapture log;
    protocol->Connect();
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "CANopen: No connection!"));
    EXPECT_TRUE(link->TakeWritten().empty());
    EXPECT_FALSE(protocol->GetConnectionStatus());

    link->SetConnectResult(true);
    link->Connect();
    CanOpenProtocolTestSeam::SendNMT(*protocol, Velkor::Hardware::CanId(5),
                                     HardwareProtocolCANopen::ENTER_PREOPERATIONAL);
    const std::vector<CanMessage> frames = link->TakeWritten();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].GetId().GetId(), 0);
    // An NMT command is two bytes on identifier 0: the command, then the node it is meant for.
    EXPECT_EQ(Data(frames[0]), (Bytes{0x80, 0x05}));
    EXPECT_TRUE(LogCapture::Contains(log.Take(), INFO, "CANopen: NMT-Request ENTER_PREOPERATIONAL for device 0x05"));
}

// ---- parameter file ----

class ParameterFileTest : public DriveTest {
protected:
    void SetUp() override
    {
        DriveTest::SetUp();
        ReadJoints(2);
        Velkor::StateSingleton::m_Instance.m_RootPath = tmp.Path();
    }
    // Only places the file; the tests start the reading themselves. With empty content nothing is
    // written, and the returned path is still where the file would be looked for.
    std::string Load(const std::string& type, const std::string& content)
    {
        if (!content.empty())
            tmp.Write("Data/Robots/" + type + "/CANopenParameter.xml", content);
        return (tmp.Path() / "Data/Robots" / type / "CANopenParameter.xml").string();
    }
};

// Covers an index with and without the 0x prefix, a missing value, and node ids beyond the two
// joints. Size 3, node 0 and a missing index each make an entry invalid without stopping the
// others.
TEST_F(ParameterFileTest, ValidEntriesAreWrittenWithTheirSizeAndInvalidOnesSkipped)
{
    Load("Arm", R"(<CANopenParameter>
  <Parameter NodeID="3" Name="Offset" AdressHex="0x607C" SubAdressHex="0" SizeInByte="4" ValueDec="200"/>
  <Parameter NodeID="1" Name="Offset" AdressHex="607C" SubAdressHex="0" SizeInByte="4" ValueDec="-300"/>
  <Parameter NodeID="2" Name="Method" AdressHex="6098" SubAdressHex="0" SizeInByte="1"/>
  <Parameter NodeID="130" Name="Far" AdressHex="2000" SubAdressHex="1" SizeInByte="2" ValueDec="7"/>
  <Parameter NodeID="1" Name="Odd" AdressHex="2000" SubAdressHex="0" SizeInByte="3" ValueDec="1"/>
  <Parameter NodeID="0" Name="NoNode" AdressHex="2000" SubAdressHex="0" SizeInByte="1" ValueDec="1"/>
  <Parameter NodeID="1" Name="NoIndex" SubAdressHex="0" SizeInByte="1" ValueDec="1"/>
</CANopenParameter>)");
    LogCapture log;
    CanOpenProtocolTestSeam::InitCANopenParameterFile(*protocol, "Arm");
    const auto lines = log.Take();
    EXPECT_TRUE(LogCapture::Contains(lines, INFO, "Parameter - ID: 3 Adr: 0x607C:0x00 Size: 4 Name: Offset Value: 200"));
    EXPECT_TRUE(
        LogCapture::Contains(lines, INFO, "INVALID Parameter - ID: 1 Adr: 0x2000:0x00 Size: 3 Name: Odd Value: 1"));
    EXPECT_TRUE(LogCapture::Contains(lines, INFO,
                                     "INVALID Parameter - ID: 0 Adr: 0x2000:0x00 Size: 1 Name: NoNode Value: 1"));
    EXPECT_TRUE(LogCapture::Contains(lines, INFO,
                                     "INVALID Parameter - ID: 1 Adr: 0xFFFFFFFF:0x00 Size: 1 Name: NoIndex Value: 1"));

    const std::vector<CanMessage> frames = link->TakeWritten();
    std::vector<std::pair<int, Bytes>> downloads;
    // Command 0x40 is a read request; what remains are the downloads made from the file.
    for (const CanMessage& f : frames)
        if (f.GetByte(0) != 0x40)
            downloads.emplace_back(f.GetId().GetId(), Data(f));
    // The command byte follows the size: 0x23 for four bytes, 0x2B for two, 0x2F for one. Values
    // go out low byte first, so -300 becomes D4 FE FF FF. A missing value counts as -1 and, at
    // size 1, is sent as a single FF.
    EXPECT_EQ(downloads, (std::vector<std::pair<int, Bytes>>{
                             {0x603, {0x23, 0x7C, 0x60, 0x00, 0xC8, 0x00, 0x00, 0x00}},
                             {0x601, {0x23, 0x7C, 0x60, 0x00, 0xD4, 0xFE, 0xFF, 0xFF}},
                             {0x602, {0x2F, 0x98, 0x60, 0x00, 0xFF, 0x00, 0x00, 0x00}},
                             {0x600 + 130, {0x2B, 0x00, 0x20, 0x01, 0x07, 0x00, 0x00, 0x00}},
                         }));
    // Kept until the drive's answer replaces it.
    EXPECT_EQ(Drive(0)->homeOffset.load(), -300);
    EXPECT_EQ(Drive(1)->homingMethod.load(), -1);
    EXPECT_EQ(Requests(Writes(FramesTo(frames, 0x601)), 0x607D), 2);
    // Skipped entries are only logged and must not put the controller into the serious failure
    // state.
    EXPECT_NE(Velkor::StateSingleton::m_Instance.m_OperationMode.load(), Velkor::operationMode::SeriousFail);
}

TEST_F(ParameterFileTest, NumbersThatAreNoNumbersAreRefusedNamingTheAttribute)
{
    // An empty error means no message is checked, only that nothing is written.
    struct Case {
        std::string attributes;
        std::string error;
    };
    // The values are chosen to catch lenient parsing: 4294967297 is 2^32 + 1 and would wrap to
    // node 1 in 32 bits, '2junk' starts with a valid number, and hexadecimal 10000 is one more
    // than a 16-bit index can hold.
    const std::vector<Case> cases = {
        {R"(NodeID="4294967297" AdressHex="2000" SubAdressHex="1" SizeInByte="1" ValueDec="1")",
         R"(NodeID="4294967297" is no decimal number)"},
        {R"(NodeID="2junk" AdressHex="2000" SubAdressHex="1" SizeInByte="1" ValueDec="1")",
         R"(NodeID="2junk" is no decimal number)"},
        {R"(NodeID="1" AdressHex="607Czz" SubAdressHex="0" SizeInByte="4" ValueDec="1")",
         R"(AdressHex="607Czz" is no hexadecimal number)"},
        {R"(NodeID="1" AdressHex="10000" SubAdressHex="0" SizeInByte="4" ValueDec="1")",
         R"(AdressHex="10000" is no hexadecimal number in range)"},
        {R"(NodeID="1" AdressHex="2000" SubAdressHex="-1" SizeInByte="4" ValueDec="1")",
         R"(SubAdressHex="-1" is no hexadecimal number)"},
        {R"(NodeID="1" AdressHex="2000" SubAdressHex="1" SizeInByte="4.0" ValueDec="1")",
         R"(SizeInByte="4.0" is no decimal number)"},
        {R"(NodeID="1" AdressHex="2000" SubAdressHex="1" SizeInByte="4" ValueDec="12abc")",
         R"(ValueDec="12abc" is no decimal number)"},
        {R"(NodeID="1" AdressHex="2000" SubAdressHex="1" SizeInByte="4" ValueDec="99999999999")",
         R"(ValueDec="99999999999" is no decimal number in range)"},
        // The SDO request of node 600 would leave the standard identifiers.
        {R"(NodeID="600" AdressHex="2000" SubAdressHex="1" SizeInByte="4" ValueDec="1")", ""},
    };
    for (const Case& c : cases) {
        Load("Arm", "<CANopenParameter><Parameter Name=\"P\" " + c.attributes + "/></CANopenParameter>");
        LogCapture log;
        CanOpenProtocolTestSeam::InitCANopenParameterFile(*protocol, "Arm");
        const auto lines = log.Take();
        // Comparing the whole list of errors also proves that each bad entry is reported exactly
        // once. Node 600 is exempt: 0x600 + 600 is 2136, above the highest standard identifier
        // 2047.
        if (!c.error.empty()) {
            EXPECT_EQ(LogCapture::Texts(lines, ERROR),
                      std::vector<std::string>{"CANopen parameter file: INVALID Parameter 'P': " + c.error})
                << c.attributes;
        }
        for (const CanMessage& f : link->TakeWritten())
            EXPECT_EQ(f.GetByte(0), 0x40) << c.attributes; // the drives are asked, nothing is written
    }

    // Values of unsigned objects up to 2^32 - 1 and addresses in either case are numbers.
    Load("Arm", R"(<CANopenParameter>
  <Parameter NodeID=" 2 " Name="Mask" AdressHex="0x2a0b" SubAdressHex="0A" SizeInByte="4" ValueDec="4294967295"/>
</CANopenParameter>)");
    CanOpenProtocolTestSeam::InitCANopenParameterFile(*protocol, "Arm");
    std::vector<Bytes> downloads;
    for (const CanMessage& f : link->TakeWritten())
        if (f.GetByte(0) != 0x40)
            downloads.push_back(Data(f));
    // Spaces around the node id are accepted, 0x2a0b goes out as 0B 2A, subindex 0A is ten, and
    // 4294967295 fills all four bytes.
    EXPECT_EQ(downloads, (std::vector<Bytes>{{0x23, 0x0B, 0x2A, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF}}));
}

// Separates a file that cannot be found, which is only logged, from one that exists but cannot be
// parsed, which also raises the serious failure.
TEST_F(ParameterFileTest, AMissingOrBrokenFileIsReportedAndStartUpGoesOn)
{
    struct Case {
        std::string type;
        std::string content;
        std::string error;
        bool seriousFail;
    };
    const std::string missing = (tmp.Path() / "Data/Robots/None/CANopenParameter.xml").string();
    // The type is joined into the path as it is, so '../Arm' leads to Data/Arm, where nothing was
    // written, although Data/Robots/Arm has a file. The message names the path unresolved.
    const std::string outside = (tmp.Path() / "Data/Robots/../Arm/CANopenParameter.xml").string();
    const std::string broken = (tmp.Path() / "Data/Robots/Broken/CANopenParameter.xml").string();
    Load("Arm", "<CANopenParameter/>");
    for (const Case& c : std::vector<Case>{
             {"None", "", "File " + missing + " not available! Aborting read()", false},
             {"../Arm", "", "File " + outside + " not available! Aborting read()", false},
             {"", "", "CANopen ERROR: Trying to load parameter file but robot type is empty!", false},
             {"Broken", "<CANopenParameter", "ProtocolCANopen: could not read parameter file correctly: " + broken,
              true},
         }) {
        // Each case starts from a fresh state, or a failure raised by one would be seen by the
        // next. The root path is set after the reset so that it holds for the call below.
        Velkor::StateSingleton::m_Instance.ResetForTest();
        Velkor::StateSingleton::m_Instance.m_RootPath = tmp.Path();
        if (!c.content.empty())
            Load(c.type, c.content);
        LogCapture log;
        CanOpenProtocolTestSeam::InitCANopenParameterFile(*protocol, c.type);
        EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, c.error)) << c.type;
        // Compared in both directions: the failure must be raised for the broken file and must
        // stay away in the other cases.
        EXPECT_EQ(Velkor::StateSingleton::m_Instance.m_OperationMode.load() == Velkor::operationMode::SeriousFail,
                  c.seriousFail)
            << c.type;
        if (c.seriousFail) {
            EXPECT_EQ(Velkor::StateSingleton::m_Instance.GetSeriousFailReason(), "80 Could not read CANopen parameters");
        }
    }
}

} // namespace
} // namespace VelkorTest
