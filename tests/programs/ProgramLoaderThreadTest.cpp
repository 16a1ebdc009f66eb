#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProgramLoaderTestSupport.h"
#include "support/BlockedCall.h"
#include "support/Gate.h"
#include "support/ThrownText.h"
#include "support/WaitUntil.h"
#include "support/ThreadHold.h"

namespace {

using namespace ProgramsTest;
using Velkor::EXECACK;
using Velkor::EXECPAUSE;
using Velkor::Logging::ERROR;
using VelkorTest::LogCapture;
using VelkorTest::ThrownText;
using VelkorTest::WaitUntil;

// Holds a load inside a command's ReadXML until opened.
using VelkorTest::Gate;

class GatedCommand : public VelkorTest::FakeCommand {
public:
    explicit GatedCommand(Gate& gate) : FakeCommand("CommandGated"), m_Gate(gate) {}
    void ReadXML(tinyxml2::XMLElement*, bool) override
    {
        m_Gate.Pass();
        m_Valid = true;
    }

private:
    Gate& m_Gate;
};

// "Comment" elements wait at the gate while they are read.
class LoaderThreadTest : public LoaderTest {
protected:
    void SetUp() override
    {
        LoaderTest::SetUp();
        WriteProgram("main.xml", Program(Joint(1) + Joint(2) + Joint(3)));
        WriteProgram("gated.xml", Program(Joint(1) + "<Comment Nr=\"2\"/>"));
    }

    // Waits until the loader has released the list.
    void WaitForLoader() { const std::unique_lock list(ipo->m_ProgramMutex); }

    Gate gate;
    ScopedCreator gated{"Comment", [this](IPO&) -> std::shared_ptr<Command> {
                            return std::make_shared<GatedCommand>(gate);
                        }};
};

TEST_F(LoaderThreadTest, TheAnswerComesBeforeTheLoad)
{
    ipo->m_LoadWait = std::chrono::milliseconds(100);
    ASSERT_EQ(ipo->LoadProgramAsync("gated.xml", true), 0);
    ASSERT_TRUE(gate.WaitArrived());

    // The second of two quick requests finds the first at work past its wait.
    EXPECT_EQ(ipo->LoadProgramAsync("main.xml", true), 1);
    // Meanwhile readers get their busy answers, also the cycle's try.
    EXPECT_FALSE(ipo->IsProgramLoaded());
    EXPECT_FALSE(std::shared_lock(ipo->m_ProgramMutex, std::try_to_lock).owns_lock());
    ipo->Start();
    ipo->DeleteAll();
    EXPECT_EQ(log.Texts(ERROR), (std::vector<std::string>{
                                    "IPO: Tried to load program main.xml but another program is still being loaded",
                                    "IPO: Cannot start while loading!",
                                    "IPO: Could not delete programs, another program is being loaded",
                                }));

    gate.Open();
    WaitForLoader();
    EXPECT_TRUE(ipo->IsProgramLoaded());
    EXPECT_EQ(ipo->getMainProgramFile(), "gated.xml");
    EXPECT_EQ(ipo->getActiveProgramCommandCount(), 2);

    // A blank in the name: answer 2, the loaded program stays.
    EXPECT_EQ(ipo->LoadProgramAsync("a b.xml", true), 2);
    WaitForLoader(); // the loader answers before it lets go of the list
    EXPECT_EQ(log.Texts(ERROR),
              std::vector<std::string>{"IPO: Cannot load \"a b.xml\" program, whitespace in filename not allowed!"});
    EXPECT_EQ(ipo->getMainProgramFile(), "gated.xml");

    // Another changer holding the list (a builder, a start-at) also gives 1.
    VelkorTest::ThreadHold holder([this](const VelkorTest::ThreadHold::Keep& keep) {
        const std::unique_lock list(ipo->m_ProgramMutex);
        keep();
    });
    EXPECT_EQ(ipo->LoadProgramAsync("main.xml", true), 1);
    holder.Release();
    EXPECT_EQ(ipo->getMainProgramFile(), "gated.xml");
}

// Loads wait for the loads asked for before them and run in that order; a
// start waits for the loads asked for before it. Each load's outcome tells
// what it came to.
TEST_F(LoaderThreadTest, LoadsRunInTheOrderAskedForAndAStartWaitsForThoseBeforeIt)
{
    WriteProgram("other.xml", Program(Joint(5)));
    ASSERT_EQ(ipo->LoadProgramAsync("gated.xml", true), 0);
    ASSERT_TRUE(gate.WaitArrived());
    const std::shared_future<IPO::LoadOutcome> second = ipo->RequestLoad("main.xml", true, false);
    const std::shared_future<IPO::LoadOutcome> third = ipo->RequestLoad("other.xml", true, false);
    std::atomic<bool> startable{false};
    VelkorTest::BlockedCall start(
        [&] { startable = ipo->AwaitStartable(std::chrono::steady_clock::now() + std::chrono::minutes(1)); });
    EXPECT_TRUE(start.Waits());
    EXPECT_FALSE(second.valid() && second.wait_for(std::chrono::seconds(0)) == std::future_status::ready);

    gate.Open();
    EXPECT_EQ(second.get(), IPO::LOADED);
    EXPECT_EQ(third.get(), IPO::LOADED);
    start.Get();
    EXPECT_TRUE(startable.load());
    EXPECT_EQ(ipo->getMainProgramFile(), "other.xml");
    EXPECT_EQ(ipo->Start(), IPO::STARTED);

    // A replacing load stops the program and resets the offsets on its turn.
    ipo->OffsetSet({1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(ipo->RequestLoad("main.xml", true, true).get(), IPO::LOADED);
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(ipo->m_Offsets.Get(), Velkor::Programs::ProgramOffsets::Values{});

    // Failures: nothing loaded, or nothing changed.
    EXPECT_EQ(ipo->RequestLoad("a b.xml", true, false).get(), IPO::LOAD_BAD_NAME);
    EXPECT_EQ(ipo->getMainProgramFile(), "main.xml");
    EXPECT_EQ(ipo->RequestLoad("missing.xml", true, false).get(), IPO::LOAD_FAILED);
    EXPECT_FALSE(ipo->IsProgramLoaded());
}

TEST_F(LoaderThreadTest, ReadersNeverMakeALoadAnswerBusy)
{
    WriteProgram("other.xml", Program(Joint(5)));
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!done) {
            ipo->IsProgramLoaded();
            ipo->getMainProgramFile();
            ipo->getActiveProgramCommandCount();
            ipo->GetRunState();
            ++reads;
        }
    });
    while (reads == 0) // the reader is at work before the loads begin
        std::this_thread::yield();
    int busy = 0;
    for (int pass = 0; pass < 100; ++pass) {
        busy += ipo->LoadProgramAsync(pass % 2 == 0 ? "main.xml" : "other.xml", true) != 0 ? 1 : 0;
        WaitForLoader();
    }
    done = true;
    reader.join();
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(LogCapture::Count(log.Take(), ERROR, "IPO: Tried to load program main.xml but another program is still "
                                                   "being loaded"),
              0);
}

TEST_F(LoaderThreadTest, StartAtLoadsTheFileFirst)
{
    ipo->StartAt("main.xml", 2);
    // The start-at thread pauses first and sets the start command last.
    ASSERT_TRUE(WaitUntil([&] { return ipo->GetRunState() == IPO::PAUSED && ipo->getCurrentCommand() == 2; }));
    WaitForLoader(); // it sets the command while it still holds the list
    EXPECT_EQ(ipo->getMainProgramFile(), "main.xml");
    EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{EXECACK, 0, 0, "main.xml", ""},
                                                   {EXECPAUSE, 0, 0, "main.xml", "USER"}}));

    EXPECT_EQ(ThrownText<std::runtime_error>([&] { ipo->StartAt("a b.xml", 0); }), "could not load program");

    ipo->Stop(IPO::USER, "");
    log.Take();
    ipo->StartAt("missing.xml", 0);
    ASSERT_TRUE(WaitUntil([&] {
        return LogCapture::Contains(log.Take(), ERROR, "could not set start command, program not loaded");
    }));
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
}

TEST_F(LoaderThreadTest, DestroyingTheInterpreterWaitsForItsLoader)
{
    ASSERT_EQ(ipo->LoadProgramAsync("gated.xml", true), 0);
    ASSERT_TRUE(gate.WaitArrived());
    VelkorTest::BlockedCall destroyer([&] { ipo.reset(); });
    EXPECT_TRUE(destroyer.Waits());
    gate.Open();
    destroyer.Get();
    EXPECT_EQ(ipo, nullptr);
}

} // namespace
