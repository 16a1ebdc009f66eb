// The cloud's telemetry snapshot from a master in simulation with a protocol
// whose reports the test chooses, and its program list as a loader leaves it.

#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/StateSingleton.h"
#include "hardware/HardwareProtocolSimulation.h"
#include "master/RobotMaster.h"
#include "plant/TelemetryData.h"
#include "programs/RobotProgram.h"
#include "support/LogCapture.h"
#include "support/ThreadHold.h"

namespace {

using Velkor::Cloud::TelemetryData;
namespace Hw = Velkor::Hardware;

// Reports chosen by the test; with throwOnTemperatures its temperature report fails.
class ReportingProtocol : public Hw::HardwareProtocolSimulation {
public:
    void GetError(std::string& text, std::string& shortText) override
    {
        text = errorText;
        shortText = shortError;
    }
    void GetErrors(std::array<std::string, REPORT_SIZE>& texts) override { texts = errors; }
    void GetTemperatures(std::array<float, REPORT_SIZE>& board, std::array<float, REPORT_SIZE>& motor) override
    {
        // Thrown before either array is written, so a collection fails midway: after the error
        // texts, before any temperature.
        if (throwOnTemperatures)
            throw std::runtime_error("sensor gone");
        board = temperatures;
        // A value no test expects, so motor temperatures mistaken for board temperatures would
        // show in the text.
        motor.fill(99);
    }
    std::string errorText;
    std::string shortError;
    std::array<std::string, REPORT_SIZE> errors{};
    std::array<float, REPORT_SIZE> temperatures{};
    bool throwOnTemperatures = false;
};

class TelemetryDataTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The state singleton is shared by the whole process; resetting it before and after each
        // test keeps counters such as ProgramStarts from leaking between tests.
        Velkor::StateSingleton::m_Instance.ResetForTest();
        auto owned = std::make_unique<ReportingProtocol>();
        // Taken before the move, as `owned` is null afterwards. The master owns the protocol, and
        // this pointer is valid only as long as the master keeps it.
        protocol = owned.get();
        master->m_protocol = std::move(owned);
    }
    void TearDown() override { Velkor::StateSingleton::m_Instance.ResetForTest(); }

    // Replaces the motion interpreter's list as a loader leaves it.
    void Load(const std::string& mainFile, const std::vector<std::pair<std::string, int>>& programs)
    {
        Velkor::Programs::IPO& ipo = master->m_ipo;
        // Held until Load returns. A collection that finds this mutex taken keeps its old program
        // texts, so Load must not be called while another thread holds it.
        const std::unique_lock list(ipo.m_ProgramMutex);
        ipo.m_Programs.clear();
        for (const auto& [file, commands] : programs) {
            Velkor::Programs::RobotProgram program;
            program.fileName = file;
            // Only the number of commands matters here, so they stay default-constructed. The
            // active program and current command are not reset; tests set those themselves.
            program.commands.resize(static_cast<std::size_t>(commands));
            ipo.m_Programs.push_back(std::move(program));
        }
        ipo.m_MainProgramFile = mainFile;
    }

    std::shared_ptr<Velkor::RobotMaster> master = std::make_shared<Velkor::RobotMaster>(0, true);
    ReportingProtocol* protocol = nullptr;
};

TEST_F(TelemetryDataTest, TextsOfAnIdleRobot)
{
    TelemetryData data;
    data.CollectData(master);
    // An empty error text is shown as "n/a", and the sixteen entries are joined by hyphens.
    std::string sixteen = "n/a";
    for (int i = 1; i < 16; ++i)
        sixteen += "-n/a";
    EXPECT_EQ(data.ErrorCodes, sixteen);
    EXPECT_EQ(data.CurrentCommand, "Cmd 0 of 0 in Prog 0");
    EXPECT_EQ(data.ProgramRunning, "");
    EXPECT_EQ(data.SubPrograms, "");
    EXPECT_EQ(data.TemperaturesPCB, "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
    EXPECT_EQ(data.UpTimeComplete, "0");
    EXPECT_EQ(data.ProgramStarts, "0");
}

TEST_F(TelemetryDataTest, TextsOfTheReportsAndThePrograms)
{
    protocol->errorText = "Status: MNE";
    protocol->shortError = "MNE";
    protocol->errors[0] = "na";
    protocol->errors[1] = "EStop";
    // The entries not listed are zero. The texts carry three significant digits: 37.25 becomes
    // 37.2 and 1234 becomes 1.23e+03.
    protocol->temperatures = {0, 25.5f, 37.25f, 100, 1234};
    Load("Data/Programs/abc.xml", {{"abc.xml", 4}, {"sub1.xml", 2}, {"sub2.xml", 7}});
    // Index 2 is sub2.xml with its 7 commands. The command index 3 is shown counted from one, as
    // 4, while the program number stays the plain index.
    master->m_ipo.m_ActiveProgram = 2;
    master->m_ipo.m_CurrentCommand = 3;
    Velkor::StateSingleton::m_Instance.IncreaseSystemVariables(Velkor::SystemVar::ProgramStarts, 12);

    TelemetryData data;
    data.CollectData(master);
    EXPECT_EQ(data.LastMessage, "Motors not enabled");
    EXPECT_EQ(data.ErrorString, "MNE");
    // The 14 characters cover three entries: "na" becomes "n/a", "EStop" passes through, and the
    // empty third is "n/a" again.
    EXPECT_EQ(data.ErrorCodes.substr(0, 14), "n/a-EStop-n/a-");
    EXPECT_EQ(data.TemperaturesPCB, "0 25.5 37.2 100 1.23e+03 0 0 0 0 0 0 0 0 0 0 0");
    EXPECT_EQ(data.ProgramRunning, "abc.xml");
    EXPECT_EQ(data.SubPrograms, "sub1.xml;sub2.xml");
    EXPECT_EQ(data.CurrentCommand, "Cmd 4 of 7 in Prog 2");
    EXPECT_EQ(data.ProgramStarts, "12");

    // Both placeholders become "none", and a path is cut after its last separator, slash or
    // backslash, so "dir/" leaves nothing.
    for (const auto& [name, shown] : std::vector<std::pair<std::string, std::string>>{
             {"n/a", "none"}, {"na", "none"}, {"Robots\\Arm\\p.xml", "p.xml"}, {"dir/", ""}}) {
        Load(name, {{name, 1}});
        data.CollectData(master);
        EXPECT_EQ(data.ProgramRunning, shown) << name;
    }
}

TEST_F(TelemetryDataTest, ComparisonSwapAndAFailingCollection)
{
    TelemetryData published;
    published.CollectData(master);
    TelemetryData fresh = published;
    fresh.CollectData(master);
    // Two collections of an unchanged robot must compare equal, or the comparison could not tell
    // whether anything is new.
    EXPECT_TRUE(fresh == published);

    protocol->errorText = "VLAG";
    protocol->throwOnTemperatures = true;
    Load("main.xml", {{"main.xml", 3}});
    VelkorTest::LogCapture log;
    // The exception does not leave CollectData: it is logged, and the fields filled so far keep
    // their new values.
    fresh.CollectData(master);
    EXPECT_EQ(log.Texts(Velkor::Logging::ERROR),
              std::vector<std::string>{"Cloud: Exception while collecting data: sensor gone"});
    EXPECT_EQ(fresh.LastMessage, "Velocity lag"); // filled before the failure
    EXPECT_EQ(fresh.ProgramRunning, "");          // not reached
    EXPECT_FALSE(fresh == published);

    fresh.swap(published);
    // Both sides are checked, since a plain assignment would pass the first line but leave
    // "Velocity lag" in `fresh` too.
    EXPECT_EQ(published.LastMessage, "Velocity lag");
    EXPECT_EQ(fresh.LastMessage, "");
}

TEST_F(TelemetryDataTest, WhileALoaderHoldsTheListTheProgramTextsStay)
{
    Load("one.xml", {{"one.xml", 2}});
    TelemetryData data;
    data.CollectData(master);
    ASSERT_EQ(data.ProgramRunning, "one.xml");
    {
        // The other thread keeps the mutex until the end of this block, so a collection that
        // waited for it would never return.
        VelkorTest::ThreadHold loader([this](const VelkorTest::ThreadHold::Keep& keep) {
            const std::unique_lock list(master->m_ipo.m_ProgramMutex);
            keep();
        });
        // Changed during the hold, so that a text rebuilt without the list would show Prog 5
        // instead of the kept Prog 0.
        master->m_ipo.m_ActiveProgram = 5;
        data.CollectData(master);
        EXPECT_EQ(data.ProgramRunning, "one.xml");
        EXPECT_EQ(data.CurrentCommand, "Cmd 0 of 2 in Prog 0");
    }
    data.CollectData(master);
    // Index 5 lies past the one-entry list: the number is still shown, with a command count of 0.
    EXPECT_EQ(data.CurrentCommand, "Cmd 0 of 0 in Prog 5");
}

} // namespace
