// The program commands on a real connection: a real robot master in
// simulation with its interpreters and loader, program files in a temporary
// "Data/Programs", and a project manager whose clock tells when a save is
// queued.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConnectionFixture.h"
#include "cri/CRIFieldScan.h"
#include "foundation/StateSingleton.h"
#include "master/ProjectManager.h"
#include "programs/IPO.h"
#include "support/TempDir.h"
#include "support/ThreadHold.h"
#include "support/WaitUntil.h"
#include "support/LogCapture.h"

namespace VelkorTest {
namespace {

namespace fs = std::filesystem;
using Velkor::CRIEventType;
using Velkor::CRIServer;
using Velkor::ProjectManager;
using Velkor::Programs::IPO;
using Velkor::Logging::WARN;

constexpr std::chrono::milliseconds NO_REPLY_WAIT { 300 };

// A load that fails, and the reason of its CMDERROR.
const std::vector<std::pair<std::string, std::string>> FAILED_LOADS {
    { "nosuch.xml", "Error in loading: Program file nosuch.xml not found!" },
    { "broken.xml", "Error in loading: XML parsing failed!" },
};
const std::string BEHIND_FAILED_LOAD = "Not starting, the program load asked for before the start failed";

// Every queued project save reads the manager's clock once.
std::atomic<int> g_SaveRequests { 0 };
ProjectManager::Clock::time_point CountingClock()
{
    g_SaveRequests.fetch_add(1);
    return ProjectManager::Clock::now();
}

std::string Program(int joints)
{
    std::string elements;
    for (int nr = 1; nr <= joints; ++nr)
        elements += "  <Joint Nr=\"" + std::to_string(nr) + "\" AbortCondition=\"false\" velPercent=\"20\" a1=\"" +
            std::to_string(nr) + "\"/>\n";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Program>\n" + elements + "</Program>\n";
}

class ProgramCommandsTest : public CRIConnectionTest {
protected:
    void SetUp() override
    {
        CRIConnectionTest::SetUp();
        Velkor::StateSingleton::m_Instance.m_RootPath = tmp.Path();
        tmp.Write("Data/Programs/main.xml", Program(3));
        tmp.Write("Data/Programs/sub/other.xml", Program(2));
        tmp.Write("Data/Programs/logic.xml", Program(1));
        projectOwner->SetClock(&CountingClock);
        projectManager = projectOwner;
        master->m_ipo.m_ResultCallback = &IpoEventForwarder::Forward;
        Connect();
        IpoEventForwarder::Attach(connection.get());
    }

    void TearDown() override
    {
        Velkor::StateSingleton::m_Instance.SetServerMessageCallback({});
        IpoEventForwarder::Attach(nullptr);
        WaitForLoader(master->m_ipo);
        WaitForLoader(master->m_logicIpo);
        CRIConnectionTest::TearDown();
    }

    // Sends "CRISTART <counter> CMD <command> CRIEND".
    void Send(int counter, const std::string& command)
    {
        ASSERT_TRUE(client->Send("CRISTART " + std::to_string(counter) + " CMD " + command + " CRIEND"));
    }

    // The next message without its frame, "<nothing>" when none comes.
    std::string Reply(std::chrono::milliseconds wait = std::chrono::seconds(10))
    {
        return FramePayload(client->ReadLine(wait).value_or("<nothing>"));
    }

    // The messages up to and including the first that begins with last.
    std::vector<std::string> RepliesUntil(const std::string& last)
    {
        std::vector<std::string> replies;
        do
            replies.push_back(Reply());
        while (replies.back() != "<nothing>" && !replies.back().starts_with(last));
        return replies;
    }

    // Sends a command and returns its messages up to the program information
    // asked for after it, which shows that the command has run.
    std::vector<std::string> Run(int counter, const std::string& command)
    {
        Send(counter, command);
        Send(counter + 1, "GetProgramInfo");
        return RepliesUntil("INFO ProgramInfo");
    }

    // The motion interpreter's "RUNSTATE MAIN ..." line.
    std::string RunState()
    {
        connection->SendRunState();
        const std::string main = Reply();
        Reply(); // LOGIC
        return main;
    }

    // Shows the display and server messages to this connection from now on.
    void ShowMessages()
    {
        Velkor::StateSingleton::m_Instance.SetServerMessageCallback(
            [this](const std::string& text) { connection->OnServerMessage(text); });
    }

    // The messages shown since the last call, as the client gets them.
    std::vector<std::string> Shown()
    {
        connection->SendServerMessage();
        connection->SendToClient("END");
        std::vector<std::string> messages;
        for (std::string reply = Reply(); reply != "END" && reply != "<nothing>"; reply = Reply())
            messages.push_back(reply);
        return messages;
    }

    // Returns once the loader has let go of the program list.
    static void WaitForLoader(IPO& ipo) { const std::unique_lock list(ipo.m_ProgramMutex); }

    void LoadMain()
    {
        Send(1, "LoadProgram main.xml");
        ASSERT_EQ(Reply(), "CMDACK 1");
        WaitForLoader(master->m_ipo);
        ASSERT_TRUE(master->m_ipo.IsProgramLoaded());
    }

    TempDir tmp;
    std::shared_ptr<ProjectManager> projectOwner = std::make_shared<ProjectManager>("Data/Projects/test.prj");
};

TEST_F(ProgramCommandsTest, ProgramInfoLoadAndDelete)
{
    Send(1, "GetProgramInfo");
    EXPECT_EQ(Reply(), "INFO ProgramInfo none none 0 -1");
    Send(2, "GetLogicProgramInfo");
    EXPECT_EQ(Reply(), "INFO LogicProgramInfo none none 0 -1");

    g_SaveRequests = 0;
    LoadMain();
    EXPECT_EQ(g_SaveRequests.load(), 1);
    Send(3, "GetProgramInfo");
    EXPECT_EQ(Reply(), "INFO ProgramInfo main.xml main.xml 3 -1");

    EXPECT_EQ(Run(4, "DeleteProgram"), (std::vector<std::string> { "CMDACK 4", "INFO ProgramInfo none none 0 -1" }));
    EXPECT_EQ(g_SaveRequests.load(), 2);

    // The name ends at the first blank; a name longer than a word may be is no name.
    // The loader may have taken the file before the information is asked for.
    EXPECT_EQ(Run(6, "LoadProgram sub/other.xml and more").front(), "CMDACK 6");
    WaitForLoader(master->m_ipo);
    Send(8, "GetProgramInfo");
    EXPECT_EQ(Reply(), "INFO ProgramInfo sub/other.xml sub/other.xml 2 -1");
    EXPECT_EQ(Run(9, "LoadProgram " + std::string(Velkor::CRIFieldScan::MAX_WORD_LENGTH + 1, 'x')),
              (std::vector<std::string> { "CMDERROR 9 invalid command",
                                          "INFO ProgramInfo sub/other.xml sub/other.xml 2 -1" }));
    EXPECT_EQ(g_SaveRequests.load(), 3);

    // The logic program is loaded and started on a loader thread.
    Send(11, "LoadLogicProgram logic.xml");
    EXPECT_EQ(Reply(), "CMDACK 11");
    EXPECT_EQ(g_SaveRequests.load(), 4);
    ASSERT_TRUE(WaitUntil([this] { return master->m_logicIpo.GetRunState() == IPO::RUNNING; }));
    Send(12, "GetLogicProgramInfo");
    EXPECT_EQ(Reply(), "INFO LogicProgramInfo logic.xml logic.xml 1 0");
    Send(13, "DeleteLogicProgram");
    EXPECT_EQ(Reply(), "CMDACK 13");
    EXPECT_EQ(g_SaveRequests.load(), 5);
    EXPECT_FALSE(master->m_logicIpo.IsProgramLoaded());
}

TEST_F(ProgramCommandsTest, StartPauseAndStopReportEventsAndRunState)
{
    LoadMain();
    EXPECT_EQ(RunState(), "RUNSTATE MAIN main.xml main.xml 3 -1 0 1");

    Send(2, "StartProgram");
    EXPECT_EQ(RepliesUntil("CMDACK"), (std::vector<std::string> { "EXECACK 0 0 main.xml", "CMDACK 2" }));
    EXPECT_EQ(RunState(), "RUNSTATE MAIN main.xml main.xml 3 0 2 1");

    Send(3, "PauseProgram");
    EXPECT_EQ(RepliesUntil("CMDACK"), (std::vector<std::string> { "EXECPAUSE 0 0 main.xml", "CMDACK 3" }));
    EXPECT_EQ(RunState(), "RUNSTATE MAIN main.xml main.xml 3 0 1 1");

    Send(4, "StopProgram");
    EXPECT_EQ(RepliesUntil("CMDACK"), (std::vector<std::string> { "EXECEND 0 0 main.xml USER", "CMDACK 4" }));
    EXPECT_EQ(RunState(), "RUNSTATE MAIN main.xml main.xml 3 -1 0 1");

}

// An integrator's first script: the load and the start in one write. The
// start waits for the load it follows, so the program runs every time, and
// CMDACK comes once it runs.
TEST_F(ProgramCommandsTest, LoadAndStartInOneWriteRunTheProgramEveryTime)
{
    tmp.Write("Data/Programs/long.xml", Program(1000));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string start = round % 2 == 0 ? "StartProgram" : "StartProgramWithOffset 1 2 3";
        ASSERT_TRUE(client->Send("CRISTART 1 CMD LoadProgram long.xml CRIEND CRISTART 2 CMD " + start + " CRIEND"));
        const std::vector<std::string> replies = RepliesUntil("CMDACK 2");
        EXPECT_EQ(replies.back(), "CMDACK 2");
        EXPECT_NE(std::find(replies.begin(), replies.end(), "EXECACK 0 0 long.xml"), replies.end());
        EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
        EXPECT_EQ(master->m_ipo.getMainProgramFile(), "long.xml");
    }
}

// A refused start is answered with CMDERROR and the reason its message gives
// every client: no program, the checks of the master, a load that outlasts
// the wait.
TEST_F(ProgramCommandsTest, ARefusedStartIsAnsweredWithItsReason)
{
    ShowMessages();
    const auto shown = [this] { return Shown(); };
    // The answers to the start up to the program information asked for after
    // it, then the messages shown meanwhile.
    const auto start = [&](int counter) {
        std::vector<std::string> replies = Run(counter, "StartProgram");
        for (const std::string& message : shown())
            replies.push_back(message);
        return replies;
    };

    EXPECT_EQ(start(1), (std::vector<std::string> { "CMDERROR 1 No Program loaded", "INFO ProgramInfo none none 0 -1",
                                                    "MESSAGE No Program loaded" }));

    LoadMain();
    shown();
    master->m_referencingAll = Velkor::RobotMaster::REFERENCING_ALL_RUNNING;
    EXPECT_EQ(start(3), (std::vector<std::string> { "CMDERROR 3 Cannot start, referencing!",
                                                    "INFO ProgramInfo main.xml main.xml 3 -1",
                                                    "MESSAGE Cannot start, referencing!" }));
    master->m_referencingAll = Velkor::RobotMaster::REFERENCING_ALL_IDLE;

    // A changer that keeps the program list past the wait.
    master->m_ipo.m_LoadWait = std::chrono::milliseconds(50);
    {
        ThreadHold loader([this](const ThreadHold::Keep& keep) {
            const std::unique_lock list(master->m_ipo.m_ProgramMutex);
            keep();
        });
        EXPECT_EQ(start(5), (std::vector<std::string> { "CMDERROR 5 Cannot start while loading!",
                                                        "INFO ProgramInfo none none 0 -1",
                                                        "MESSAGE Cannot start while loading!" }));
    }
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
    Send(7, "StartProgram");
    EXPECT_EQ(RepliesUntil("CMDACK").back(), "CMDACK 7");
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
}

// Loads in one write run one after the other, each answered once it has
// ended, and the start after them starts the last.
TEST_F(ProgramCommandsTest, LoadsRunInTheOrderSentAndAreAnsweredAsTheyEnded)
{
    tmp.Write("Data/Programs/long.xml", Program(5000));
    g_SaveRequests = 0;
    ASSERT_TRUE(client->Send("CRISTART 1 CMD LoadProgram long.xml CRIEND CRISTART 2 CMD LoadProgram main.xml CRIEND "
                             "CRISTART 3 CMD StartProgram CRIEND"));
    const std::vector<std::string> replies = RepliesUntil("CMDACK 3");
    std::vector<std::string> acks;
    std::copy_if(replies.begin(), replies.end(), std::back_inserter(acks),
                 [](const std::string& reply) { return reply.starts_with("CMD"); });
    EXPECT_EQ(acks, (std::vector<std::string> { "CMDACK 1", "CMDACK 2", "CMDACK 3" }));
    EXPECT_NE(std::find(replies.begin(), replies.end(), "EXECACK 0 0 main.xml"), replies.end());
    EXPECT_EQ(master->m_ipo.getMainProgramFile(), "main.xml");
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
    EXPECT_EQ(g_SaveRequests.load(), 2);
}

// Two clients each loading their program and starting it at the same time:
// both loads run, one after the other, and every answer is true to what ran.
TEST_F(ProgramCommandsTest, TwoClientsLoadingAndStartingAreEachAnsweredTrueToWhatRan)
{
    tmp.Write("Data/Programs/pa.xml", Program(2000));
    tmp.Write("Data/Programs/pb.xml", Program(2000));
    LoopbackClient secondClient(listener.Port());
    const auto second = std::make_shared<CRIServer>(master, projectManager, cloud, listener.Accept());
    second->StartServer();
    ASSERT_TRUE(WaitUntil([&] { return second->IsRunning(); }));
    // The CMD answers up to the version asked for last.
    const auto answers = [](LoopbackClient& reader) {
        std::vector<std::string> acks;
        for (;;) {
            const std::string reply = FramePayload(reader.ReadLine(std::chrono::seconds(30)).value_or("<nothing>"));
            if (reply == "<nothing>" || reply.starts_with("INFO Version"))
                return acks;
            if (reply.starts_with("CMD"))
                acks.push_back(reply);
        }
    };
    const std::string write = " CRIEND CRISTART 2 CMD StartProgram CRIEND CRISTART 3 CMD GetVersion CRIEND";
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE(trial);
        LogCapture log;
        ASSERT_TRUE(client->Send("CRISTART 1 CMD LoadProgram pa.xml" + write));
        ASSERT_TRUE(secondClient.Send("CRISTART 1 CMD LoadProgram pb.xml" + write));
        // Both loads ran; a start is acknowledged when it started the program
        // (one the other client's load stopped at that moment says so in its
        // message instead).
        for (const std::vector<std::string>& acks : { answers(*client), answers(secondClient) }) {
            ASSERT_FALSE(acks.empty());
            EXPECT_EQ(acks.front(), "CMDACK 1");
            EXPECT_LE(acks.size(), 2u);
        }
        for (const std::string& line : log.Texts(Velkor::Logging::ERROR))
            EXPECT_EQ(line, "IPO: Cannot start while the program is being stopped");
        const std::string loaded = master->m_ipo.getMainProgramFile();
        EXPECT_TRUE(loaded == "pa.xml" || loaded == "pb.xml") << loaded;
        Send(3, "StopProgram");
        EXPECT_EQ(RepliesUntil("CMDACK").back(), "CMDACK 3");
    }
    second->StopServer();
}

// A load that fails changes nothing: the program that runs goes on, is
// still loaded and named by the project; the load is answered with CMDERROR
// and why, every client gets its failure's messages, and the start sent
// behind it is refused; the start after a stop runs the program again.
TEST_F(ProgramCommandsTest, AFailedLoadLeavesTheRunningProgramRunning)
{
    ShowMessages();
    LoadMain();
    Send(2, "StartProgram");
    ASSERT_EQ(RepliesUntil("CMDACK").back(), "CMDACK 2");
    tmp.Write("Data/Programs/broken.xml", "<Program><Joint");
    g_SaveRequests = 0;
    for (const auto& [name, why] : FAILED_LOADS) {
        SCOPED_TRACE(name);
        Shown();
        ASSERT_TRUE(client->Send("CRISTART 3 CMD LoadProgram " + name + " CRIEND CRISTART 4 CMD StartProgram CRIEND"));
        const std::vector<std::string> replies = Run(5, "GetVersion");
        EXPECT_EQ(replies.back(), "INFO ProgramInfo main.xml main.xml 3 0");
        std::vector<std::string> acks;
        std::copy_if(replies.begin(), replies.end(), std::back_inserter(acks),
                     [](const std::string& reply) { return reply.starts_with("CMD"); });
        EXPECT_EQ(acks, (std::vector<std::string> { "CMDERROR 3 " + why, "CMDERROR 4 " + BEHIND_FAILED_LOAD }));
        const std::vector<std::string> shown = Shown();
        EXPECT_NE(std::find(shown.begin(), shown.end(), "MESSAGE Error in loading"), shown.end())
            << testing::PrintToString(shown);
        EXPECT_EQ(std::find(shown.begin(), shown.end(), "MESSAGE Starting Program"), shown.end());
        EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
    }
    EXPECT_EQ(g_SaveRequests.load(), 0);
    {
        const std::unique_lock list(master->m_ipo.m_ProgramMutex);
        EXPECT_EQ(master->m_ipo.m_ProjectProgramFile, std::optional<std::string>("main.xml"));
    }

    Send(6, "StopProgram");
    EXPECT_EQ(RepliesUntil("CMDACK").back(), "CMDACK 6");
    Shown();
    Send(7, "StartProgram");
    EXPECT_EQ(RepliesUntil("CMDACK"), (std::vector<std::string> { "EXECACK 0 0 main.xml", "CMDACK 7" }));
    const std::vector<std::string> shown = Shown();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "MESSAGE Starting Program"), 1)
        << testing::PrintToString(shown);
}

// A start sent behind a load, in the same write, is a start of that load's
// program: when the load fails (a missing file, one that does not parse) the
// start is refused with CMDERROR, without "Starting Program", and the
// program still loaded does not run. A start sent once the failure is known
// starts it.
TEST_F(ProgramCommandsTest, AStartBehindAFailedLoadRunsNothing)
{
    ShowMessages();
    LoadMain();
    tmp.Write("Data/Programs/broken.xml", "<Program><Joint");
    for (const auto& [name, why] : FAILED_LOADS) {
        SCOPED_TRACE(name);
        Shown();
        ASSERT_TRUE(client->Send("CRISTART 3 CMD LoadProgram " + name + " CRIEND CRISTART 4 CMD StartProgram CRIEND"));
        const std::vector<std::string> replies = Run(5, "GetVersion");
        EXPECT_EQ(replies, (std::vector<std::string> { "CMDERROR 3 " + why, "CMDERROR 4 " + BEHIND_FAILED_LOAD,
                                                       "INFO Version Velkor 17",
                                                       "INFO ProgramInfo main.xml main.xml 3 -1" }));
        const std::vector<std::string> shown = Shown();
        EXPECT_NE(std::find(shown.begin(), shown.end(), "MESSAGE Error in loading"), shown.end())
            << testing::PrintToString(shown);
        EXPECT_EQ(std::find(shown.begin(), shown.end(), "MESSAGE Starting Program"), shown.end());
        EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
    }
    Send(7, "StartProgram");
    EXPECT_EQ(RepliesUntil("CMDACK"), (std::vector<std::string> { "EXECACK 0 0 main.xml", "CMDACK 7" }));
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
}

// A client that hears of another's failed load and then asks for a start
// runs the program still loaded: its start is judged by when its bytes came,
// not by when its connection began to wait for them, and a load's outcome
// counts for starts before any client hears of it.
TEST_F(ProgramCommandsTest, AStartSentOnceAFailedLoadIsHeardRunsTheProgramStillLoaded)
{
    LoadMain();
    tmp.Write("Data/Programs/broken.xml", "<Program><Joint");
    LoopbackClient otherClient(listener.Port());
    const auto other = std::make_shared<CRIServer>(master, projectManager, cloud, listener.Accept());
    other->StartServer();
    ASSERT_TRUE(WaitUntil([&] { return other->IsRunning(); }));
    // Every message reaches the other client at once.
    std::atomic<int> heardBeforeSettled { 0 };
    Velkor::StateSingleton::m_Instance.SetServerMessageCallback([&](const std::string& text) {
        const IPO::StartAsked asked = master->m_ipo.AskStart();
        if (asked.loadsEnded != asked.loadsAsked)
            heardBeforeSettled.fetch_add(1);
        other->OnServerMessage(text);
        other->SendServerMessage();
    });
    const auto otherReplyTo = [&](const std::string& prefix) {
        for (;;) {
            const std::string reply = FramePayload(otherClient.ReadLine().value_or("<nothing>"));
            if (reply == "<nothing>" || reply.starts_with(prefix))
                return reply;
        }
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& [name, why] : FAILED_LOADS) {
            SCOPED_TRACE(name);
            Send(3, "LoadProgram " + name);
            EXPECT_EQ(Reply(), "CMDERROR 3 " + why);
            // The other client sits in its receive while the load fails; it
            // asks for the start once it has heard of the failure.
            ASSERT_EQ(otherReplyTo("MESSAGE Error in loading"), "MESSAGE Error in loading");
            ASSERT_TRUE(otherClient.Send("CRISTART 1 CMD SetActive true CRIEND CRISTART 2 CMD StartProgram CRIEND"));
            EXPECT_EQ(otherReplyTo("CMD"), "CMD Active true");
            EXPECT_EQ(otherReplyTo("CMD"), "CMDACK 2");
            EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
            EXPECT_EQ(master->m_ipo.getMainProgramFile(), "main.xml");
            Send(4, "StopProgram");
            EXPECT_EQ(RepliesUntil("CMDACK").back(), "CMDACK 4");
        }
    }
    EXPECT_EQ(heardBeforeSettled.load(), 0);
    Velkor::StateSingleton::m_Instance.SetServerMessageCallback({});
    other->StopServer();
}

// A start asked elsewhere (the console, Modbus) while the load before it is
// still waiting for its turn is a start of that load's program too: the load
// fails and nothing runs; the load before it, which loaded, is not started.
TEST_F(ProgramCommandsTest, AStartFromElsewhereBehindAFailedLoadRunsNothing)
{
    ShowMessages();
    LoadMain();
    tmp.Write("Data/Programs/long.xml", Program(50));
    LogCapture log;
    std::future<Velkor::RobotMaster::ProgramLoad> second;
    {
        // The list held: the client's load of long.xml stays under way, the
        // console's load of nosuch.xml waits for its turn behind it.
        ThreadHold changer([this](const ThreadHold::Keep& keep) {
            const std::unique_lock list(master->m_ipo.m_ProgramMutex);
            keep();
        });
        IPO& ipo = master->m_ipo;
        const Velkor::Programs::LoadOrder::Ticket before = ipo.AskStart().loadsAsked;
        Send(1, "LoadProgram long.xml");
        ASSERT_TRUE(WaitUntil([&] { return ipo.AskStart().loadsAsked == before + 1; }));
        second = std::async(std::launch::async, [this] {
            return master->LoadProgram("nosuch.xml", Velkor::RobotMaster::LoadWait::UntilEnded);
        });
        ASSERT_TRUE(WaitUntil([&] { return ipo.AskStart().loadsAsked == before + 2; }));
        master->StartProgramWhenLoaded();
    }
    EXPECT_EQ(second.get(), Velkor::RobotMaster::ProgramLoad::Failed);
    ASSERT_TRUE(WaitUntil([&] {
        return LogCapture::Contains(log.Take(), Velkor::Logging::ERROR,
                                    "RobotMaster: Not starting, the program load asked for before the start failed");
    }));
    const std::vector<std::string> replies = Run(3, "GetVersion");
    EXPECT_EQ(replies.front(), "CMDACK 1");
    EXPECT_EQ(replies.back(), "INFO ProgramInfo long.xml long.xml 50 -1") << testing::PrintToString(replies);
    for (const std::string& reply : replies)
        EXPECT_FALSE(reply.starts_with("EXEC")) << reply;
    const std::vector<std::string> shown = Shown();
    EXPECT_EQ(std::find(shown.begin(), shown.end(), "MESSAGE Starting Program"), shown.end())
        << testing::PrintToString(shown);
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
    // Asked once the failure is known, a start runs the program loaded.
    master->StartProgramWhenLoaded();
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
}

// A logic program that fails to load is answered with CMDERROR and why, and
// the logic program that runs goes on.
TEST_F(ProgramCommandsTest, AFailedLogicLoadLeavesTheLogicProgramRunning)
{
    ShowMessages();
    Send(1, "LoadLogicProgram logic.xml");
    ASSERT_EQ(Reply(), "CMDACK 1");
    ASSERT_EQ(master->m_logicIpo.GetRunState(), IPO::RUNNING);
    Shown();
    g_SaveRequests = 0;
    const std::vector<std::string> replies = Run(2, "LoadLogicProgram nosuch.xml");
    EXPECT_EQ(replies, (std::vector<std::string> { "CMDERROR 2 Error in loading: Program file nosuch.xml not found!",
                                                   "INFO ProgramInfo none none 0 -1" }));
    const std::vector<std::string> shown = Shown();
    EXPECT_NE(std::find(shown.begin(), shown.end(), "MESSAGE LogicIPO - Program not found: nosuch.xml"), shown.end())
        << testing::PrintToString(shown);
    EXPECT_EQ(master->m_logicIpo.GetRunState(), IPO::RUNNING);
    EXPECT_EQ(master->m_logicIpo.getMainProgramFile(), "logic.xml");
    EXPECT_EQ(g_SaveRequests.load(), 0);
}

// The start commands set the offsets only when the program starts from its
// first command; a start that finds it running, or resumes it paused, keeps
// the offsets it runs with (its moves end where they were started to).
TEST_F(ProgramCommandsTest, OffsetsChangeOnlyWhenTheProgramStartsFromItsFirstCommand)
{
    LoadMain();
    IPO& ipo = master->m_ipo;
    ipo.OffsetSet({ 9, 9, 9, 9, 9, 9, 9, 9, 9 }, { 9, 9, 9, 9, 9, 9 });
    // Sends the command and waits for its CMDACK.
    const auto acknowledged = [&](int counter, const std::string& command) {
        Send(counter, command);
        EXPECT_EQ(RepliesUntil("CMDACK").back(), "CMDACK " + std::to_string(counter)) << command;
    };
    const auto fromTheTop = [&](int counter, const std::string& start) {
        acknowledged(counter, "StopProgram");
        acknowledged(counter + 1, start);
        EXPECT_EQ(ipo.GetRunState(), IPO::RUNNING);
    };

    fromTheTop(2, "StartProgramWithOffset 1 2 3");
    EXPECT_EQ(ipo.m_Offsets.Get().joint, (std::array<float, 9> { 1, 2, 3, 0, 0, 0, 0, 0, 0 }));
    EXPECT_EQ(ipo.m_Offsets.Get().cart, (std::array<float, 6> {}));

    fromTheTop(4, "StartProgramWithOffset 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15");
    EXPECT_EQ(ipo.m_Offsets.Get().joint, (std::array<float, 9> { 1, 2, 3, 4, 5, 6, 7, 8, 9 }));
    EXPECT_EQ(ipo.m_Offsets.Get().cart, (std::array<float, 6> { 10, 11, 12, 13, 14, 15 }));

    // Running, then paused: every start is acknowledged and changes nothing.
    const Velkor::Programs::ProgramOffsets::Values running = ipo.m_Offsets.Get();
    int counter = 10;
    for (const std::string start : { "StartProgram", "StartProgramWithOffset 7 7 7" }) {
        acknowledged(counter++, start);
        EXPECT_EQ(ipo.m_Offsets.Get(), running) << start << " while running";
        acknowledged(counter++, "PauseProgram");
        acknowledged(counter++, start);
        EXPECT_EQ(ipo.m_Offsets.Get(), running) << start << " while paused";
        EXPECT_EQ(ipo.GetRunState(), IPO::RUNNING);
    }

    // A value that is no finite number ends the values.
    for (const std::string word : { "nan", "inf", "x" }) {
        fromTheTop(20, "StartProgramWithOffset 1 " + word + " 3");
        EXPECT_EQ(ipo.m_Offsets.Get().joint, (std::array<float, 9> { 1, 0, 0, 0, 0, 0, 0, 0, 0 })) << word;
    }

    fromTheTop(30, "StartProgram");
    EXPECT_EQ(ipo.m_Offsets.Get().joint, (std::array<float, 9> {}));
    EXPECT_EQ(ipo.m_Offsets.Get().cart, (std::array<float, 6> {}));
}

TEST_F(ProgramCommandsTest, LoadProgramWithAFolderOnlyChangesTheFolder)
{
    LoadMain();
    Send(2, "StartProgram");
    EXPECT_EQ(RepliesUntil("CMDACK").back(), "CMDACK 2");
    g_SaveRequests = 0;

    LogCapture log;
    Send(3, "LoadProgram sub/");
    EXPECT_EQ(Reply(), "CMDACK 3");
    EXPECT_EQ(master->m_ipo.m_BrowserDirectory, "sub/");
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
    EXPECT_EQ(g_SaveRequests.load(), 0);

    for (const std::string folder : { "/etc/", "../../", "sub/../../" }) {
        Send(4, "LoadProgram " + folder);
        EXPECT_EQ(Reply(), "CMDACK 4");
        EXPECT_EQ(master->m_ipo.m_BrowserDirectory, "sub/") << folder;
    }
    EXPECT_EQ(log.Texts(WARN), std::vector<std::string>(3, "IPO: Changing to a relative path is not supported!"));
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
    EXPECT_EQ(g_SaveRequests.load(), 0);

    // A file stops the program and queues a save once the loader took it.
    Send(5, "LoadProgram main.xml");
    EXPECT_EQ(RepliesUntil("CMDACK").back(), "CMDACK 5");
    EXPECT_EQ(g_SaveRequests.load(), 1);
    WaitForLoader(master->m_ipo);
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);

    // While another changer holds the list past the load's wait the load
    // changes nothing and is refused, without a save: the loaded program
    // stays and runs on.
    Send(6, "StartProgram");
    EXPECT_EQ(RepliesUntil("CMDACK").back(), "CMDACK 6");
    master->m_ipo.m_LoadWait = std::chrono::milliseconds(50);
    {
        const std::unique_lock busy(master->m_ipo.m_ProgramMutex);
        EXPECT_EQ(Run(7, "LoadProgram main.xml"), (std::vector<std::string> { "CMDERROR 7 Cannot load while loading!",
                                                                               "INFO ProgramInfo none none 0 0" }));
    }
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::RUNNING);
    EXPECT_TRUE(master->m_ipo.IsProgramLoaded());
    EXPECT_EQ(g_SaveRequests.load(), 1);
}

TEST_F(ProgramCommandsTest, StartAt)
{
    LoadMain();
    Send(2, "StartAt main.xml 2");
    EXPECT_EQ(RepliesUntil("CMDACK").back(), "CMDACK 2");
    EXPECT_EQ(master->m_ipo.getCurrentCommand(), 2);

    Send(3, "StartProgram");
    EXPECT_EQ(RepliesUntil("CMDACK"), (std::vector<std::string> { "EXECACK 2 0 main.xml", "CMDACK 3" }));
    Send(4, "StartAt main.xml 3");
    EXPECT_EQ(Reply(), "CMDERROR 4 program is running");
    Send(5, "StartAt main.xml");
    EXPECT_EQ(Reply(), "CMDERROR 5 invalid command");
}

TEST_F(ProgramCommandsTest, DeleteProgramFromFileSystemStaysInTheProgramsFolder)
{
    TempDir outside;
    outside.Write("victim.xml", "keep");
    tmp.Write("Data/x.prj", "keep");
    tmp.Write("x", "keep");
    tmp.Write("Data/Programs/a.xml", Program(1));
    fs::create_symlink(outside / "victim.xml", tmp / "Data/Programs/link.xml");
    fs::create_directory_symlink(outside.Path(), tmp / "Data/Programs/away");

    Send(1, "DeleteProgramFromFileSystem a.xml");
    EXPECT_EQ(Reply(), "CMDACK 1");
    EXPECT_FALSE(fs::exists(tmp / "Data/Programs/a.xml"));

    const std::vector<std::string> refused { "a.xml", "missing.xml", "../x.prj", (outside / "victim.xml").string(),
                                             "sub/../../x", "link.xml", "away/victim.xml", "sub" };
    for (const std::string& name : refused) {
        Send(2, "DeleteProgramFromFileSystem " + name);
        EXPECT_EQ(Reply(), "CMDERROR 2 Could not delete program") << name;
    }
    EXPECT_EQ(TempDir::Read(outside / "victim.xml"), "keep");
    EXPECT_EQ(TempDir::Read(tmp / "Data/x.prj"), "keep");
    EXPECT_EQ(TempDir::Read(tmp / "x"), "keep");
    EXPECT_TRUE(fs::exists(tmp / "Data/Programs/sub/other.xml"));
}

TEST_F(ProgramCommandsTest, APassiveClientOnlyAsksForInformation)
{
    LoadMain();
    connection->SetPassive(true);
    for (const std::string command : { "StartProgram", "PauseProgram", "StopProgram", "DeleteProgram",
                                       "LoadProgram sub/", "StartAt main.xml 1", "DeleteProgramFromFileSystem main.xml",
                                       "StartProgramWithOffset 1", "LoadLogicProgram logic.xml",
                                       "DeleteLogicProgram" })
        Send(2, command);
    Send(3, "GetProgramInfo");
    EXPECT_EQ(Reply(), "INFO ProgramInfo main.xml main.xml 3 -1");
    Send(4, "GetLogicProgramInfo");
    EXPECT_EQ(Reply(), "INFO LogicProgramInfo none none 0 -1");
    EXPECT_EQ(Reply(NO_REPLY_WAIT), "<nothing>");
    EXPECT_TRUE(fs::exists(tmp / "Data/Programs/main.xml"));
    EXPECT_TRUE(master->m_ipo.m_BrowserDirectory.empty());
    EXPECT_EQ(master->m_ipo.GetRunState(), IPO::STOPPED);
}

} // namespace
} // namespace VelkorTest
