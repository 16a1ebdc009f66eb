// The deferred save of the project file: when it writes, what a failed save
// leaves, which saves never happen, saves from several threads, and a writer
// killed at any moment.
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/StateSingleton.h"
#include "master/ProjectManager.h"
#include "support/BoundedThread.h"
#include "support/LogCapture.h"
#include "support/TestSeed.h"
#include "support/ThreadHold.h"
#include "support/WaitUntil.h"
#include "ProjectTestSupport.h"

namespace {

using namespace VelkorTest;
using namespace std::chrono_literals;
using Velkor::ProjectManager;
using Velkor::StateSingleton;
using Velkor::operationMode;
using Velkor::Logging::ERROR;
using Velkor::Logging::FATAL;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;

// Takes the "updated" log line as the sign of a completed write, so a test can count saves even
// when the file content would not change.
class ProjectSaveTest : public ProjectTest {
protected:
    std::string UpdatedLine() const { return "ProjectManager: Project file " + ProjectPath().string() + " updated"; }
    int Writes(const std::vector<LogCapture::Entry>& entries) const
    {
        return LogCapture::Count(entries, INFO, UpdatedLine());
    }
    // The periodic check at that time; whether it wrote.
    bool CheckAt(LogCapture& log, std::chrono::milliseconds now)
    {
        // The clock is set first because the check measures against it. Take then empties the log,
        // so the next call counts only its own lines; a caller must also drain lines from earlier
        // saves. Two writes in one check would return false as well.
        SetNow(now);
        manager->UpdateConfiguration(master, false);
        return Writes(log.Take()) == 1;
    }
};

// Runs the periodic check against a clock the test sets itself, so the delays of 3 s and 15 s are
// tested at their exact limits without waiting.
TEST_F(ProjectSaveTest, ASaveWaitsForQuietOrForTheLongestDelay)
{
    ASSERT_EQ(Read(ROBOT), 0);
    LogCapture log;
    // One request, checked every 4 s: written at the first check more than 3 s after it.
    SetNow(0s);
    // A request is measured from the clock time at which it is queued, so the clock must be set
    // before this call.
    manager->QueueUpdateProjectFile();
    EXPECT_FALSE(CheckAt(log, 0s));
    EXPECT_FALSE(CheckAt(log, 3s)); // not more than 3 s
    EXPECT_TRUE(CheckAt(log, 4s));
    // Reading the notification also clears it: the first call reports the save and the second
    // finds nothing.
    EXPECT_TRUE(manager->IsProjectFileUpdateNotificationScheduled());
    EXPECT_FALSE(manager->IsProjectFileUpdateNotificationScheduled());
    // The write used up the request, so later checks stay idle however much time passes.
    EXPECT_FALSE(CheckAt(log, 8s));

    // Requests every second: written at the first check more than 15 s after the first.
    std::vector<int> writtenAt;
    // The request comes before the check in the same second, so the quiet time is always 0 and
    // only the longest delay can trigger. The first request is at 100: at 112 it is 12 s old, at
    // 116 it is 16 s old and is written. The request at 117 starts a new wait, which is only 7 s
    // old at 124.
    for (int second = 100; second <= 124; ++second) {
        SetNow(std::chrono::seconds(second));
        manager->QueueUpdateProjectFile();
        if (second % 4 == 0 && CheckAt(log, std::chrono::seconds(second)))
            writtenAt.push_back(second);
    }
    EXPECT_EQ(writtenAt, std::vector<int>{116});

    // A forced check with nothing pending writes nothing and schedules no notification.
    SetNow(200s);
    // The last request was at 124, so at 200 it is long due. This write, the notification and the
    // log are cleared away here so that the forced check below starts with nothing pending.
    manager->UpdateConfiguration(master, false); // the last requests
    manager->IsProjectFileUpdateNotificationScheduled();
    log.Take();
    manager->UpdateConfiguration(master, true);
    EXPECT_EQ(Writes(log.Take()), 0);
    EXPECT_FALSE(manager->IsProjectFileUpdateNotificationScheduled());
}

// A forced check writes only when something is pending, so it serves here as a probe for whether a
// setter queued a save.
TEST_F(ProjectSaveTest, SettersQueueASaveOnlyWhenTheyChangeSomething)
{
    ASSERT_EQ(Read("<Info Name=\"Cell\"/>\n" + std::string(ROBOT)), 0);
    LogCapture log;
    // These three calls set what the project already holds: the name from the file, no author and
    // hidden gripper buttons.
    manager->SetRobotName("Cell");
    manager->SetConfigAuthor("");
    manager->SetShowGripperButtons(false);
    manager->UpdateConfiguration(master, true);
    // The log must be empty at all levels, so the setters may not announce a change that did not
    // happen either.
    EXPECT_TRUE(log.Take().empty());

    std::vector<std::string> names;
    for (int i = 0; i < 70; ++i)
        names.push_back("in" + std::to_string(i));
    // The index in the list is the input number, so the name at 63 is in63.
    manager->SetInputNames(names);
    EXPECT_EQ(manager->GetInputNames()[63], "in63");
    manager->UpdateConfiguration(master, true);
    EXPECT_EQ(Writes(log.Take()), 1);

    // A shorter list does not leave old names behind: inputs 3 and up were in3, in4 and so on, and
    // must now be empty.
    manager->SetInputNames({"a", "b", "c"});
    const auto inputs = manager->GetInputNames();
    EXPECT_EQ(inputs[2], "c");
    for (std::size_t i = 3; i < inputs.size(); ++i)
        EXPECT_EQ(inputs[i], "") << i;
    // Names queue a save even when they do not change.
    manager->UpdateConfiguration(master, true);
    manager->SetInputNames({"a", "b", "c"});
    manager->UpdateConfiguration(master, true);
    // The log was last emptied after the 70 names, so this counts one write for the new list and
    // one for the same list set again.
    EXPECT_EQ(Writes(log.Take()), 2);
    // The last DIn element is input 2. The elements the earlier save wrote for higher inputs have
    // to be gone from the file too.
    EXPECT_EQ(Saved()->FirstChildElement("ProjectFile")->LastChildElement("DIn")->Attribute("Name"),
              std::string("c"));
}

TEST_F(ProjectSaveTest, AStaleTemporaryFileIsReplaced)
{
    ASSERT_EQ(Read(ROBOT), 0);
    // Written after Read and not before it, because reading the project removes such leftovers and
    // the save would then have nothing to replace.
    tmp.Write(std::string(PROJECT) + "_tmp", "left by a save that was interrupted");
    LogCapture log;
    Save();
    EXPECT_EQ(Writes(log.Take()), 1);
    EXPECT_FALSE(std::filesystem::exists(tmp / (std::string(PROJECT) + "_tmp")));
    // The project was read with only a Robot element, so the Apps section shows that the new
    // content arrived and not just that the temporary file vanished.
    EXPECT_NE(Saved()->FirstChildElement("ProjectFile")->FirstChildElement("Apps"), nullptr);
}

// Cleaning up is part of reading the project, and it covers the folder of the robot file as well
// as the one of the project file.
TEST_F(ProjectSaveTest, TemporariesLeftBesideTheFilesAreRemovedAtTheNextStart)
{
    // Two forms of names are recognised: the fixed ending "_tmp", and ".tmp." followed by six
    // characters.
    const std::string stale[] = {std::string(PROJECT) + "_tmp", std::string(PROJECT) + ".tmp.Ab12Cd",
                                 "Data/Robots/Robot/Robot.xml.tmp.Zz09yY"};
    for (const std::string& name : stale)
        tmp.Write(name, "left by a writer that was killed");
    // Capturing has to begin before Read, since the removals are logged while the project is being
    // read.
    LogCapture log;
    ASSERT_EQ(Read(ROBOT), 0);
    const auto entries = log.Take();
    for (const std::string& name : stale) {
        EXPECT_FALSE(std::filesystem::exists(tmp / name)) << name;
        EXPECT_TRUE(LogCapture::Contains(entries, INFO,
                                         "Filesystem: removed stale temporary file '" + (tmp / name).string() + "'"))
            << name;
    }
}

// Two cases in a row: first the project path is a link, then nothing is there at all. In both a
// save has to end with a complete project.
TEST_F(ProjectSaveTest, ASaveThroughALinkWritesItsTargetAndAMissingFileIsWrittenAnew)
{
    // The project is a link to a file in another folder.
    const std::string text = ProjectText(std::string(ROBOT) + "<OperationModes Active=\"true\"/>\n");
    // OperationModes is a section the writer does not produce itself, so it shows later whether
    // the content from reading was kept.
    tmp.Write("Shared/cell.prj", text);
    std::filesystem::create_directories(ProjectPath().parent_path());
    std::filesystem::create_symlink(tmp / "Shared" / "cell.prj", ProjectPath());
    // Reads through the path directly, so the link set up above is what gets opened.
    ASSERT_EQ(manager->ReadProjectFile(master), 0);
    manager->SetRobotName("Linked");
    LogCapture log;
    Save();
    EXPECT_EQ(Writes(log.Take()), 1);
    // Renaming a finished file over the link would replace the link itself and leave the shared
    // file old, so the save has to resolve the link and replace its target.
    EXPECT_TRUE(std::filesystem::is_symlink(ProjectPath()));
    EXPECT_NE(TempDir::Read(tmp / "Shared" / "cell.prj").find("Name=\"Linked\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(tmp / "Shared" / "cell.prj_tmp"));

    // Deleted while running: written anew, with what the writer does not write kept.
    std::filesystem::remove(ProjectPath());
    // Removing a link does not touch its target, so the shared file still exists but the project
    // path now leads nowhere.
    manager->SetRobotName("Anew");
    Save();
    const auto entries = log.Take();
    EXPECT_TRUE(LogCapture::Contains(entries, WARN,
                                     "ProjectManager: project file " + ProjectPath().string() +
                                         " is missing, writing it anew"));
    EXPECT_EQ(Writes(entries), 1);
    // A missing file is only worth a warning. It does not put the controller into the serious fail
    // state, unlike a file that is there but damaged.
    EXPECT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), operationMode::Normal);
    const auto saved = Saved();
    const tinyxml2::XMLElement* root = saved->FirstChildElement("ProjectFile");
    EXPECT_STREQ(root->FirstChildElement("Info")->Attribute("Name"), "Anew");
    EXPECT_STREQ(root->FirstChildElement("Robot")->Attribute("Type"), "Robot");
    // There was no file to take this from, so it must come from what the manager kept in memory.
    EXPECT_STREQ(root->FirstChildElement("OperationModes")->Attribute("Active"), "true");
    // ... and it reads again.
    SetUp();
    EXPECT_EQ(ReadText(ProjectFileText()), 0);
}

// A save that cannot write must leave the old file whole and the request pending, so that no
// change is lost once the obstacle is gone.
TEST_F(ProjectSaveTest, AFailedWriteKeepsTheOldFileAndIsTriedAgain)
{
    ASSERT_EQ(Read(ROBOT), 0);
    const std::string old = ProjectFileText();
    // A folder that cannot be removed stands where the temporary file goes.
    const auto blocker = tmp / (std::string(PROJECT) + "_tmp");
    std::filesystem::create_directories(blocker);
    // The file inside makes the folder non-empty, so a plain remove fails, and a folder cannot be
    // opened for writing as a file.
    tmp.Write(std::string(PROJECT) + "_tmp/inside", "x");
    LogCapture log;
    // Fixes the time of the request at 0, which the checks at 3 s, 4 s and 8 s are measured from.
    SetNow(0s);
    Save();
    auto entries = log.Take();
    EXPECT_TRUE(LogCapture::Contains(entries, WARN, "Could not remove temporary project file"));
    EXPECT_TRUE(LogCapture::Contains(entries, ERROR,
                                     "ProjectManager: Error while updating project file: Could not write temporary file"));
    EXPECT_EQ(Writes(entries), 0);
    EXPECT_EQ(ProjectFileText(), old);
    // A recursive removal would have got past the obstacle by deleting a folder the save did not
    // create.
    EXPECT_TRUE(std::filesystem::exists(blocker / "inside"));

    // The save stays pending: the next due check tries again, and writes once it can.
    EXPECT_FALSE(CheckAt(log, 3s));
    // Done by hand and not through CheckAt, because that helper empties the log and the error line
    // is needed here.
    SetNow(4s);
    manager->UpdateConfiguration(master, false);
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR,
                                     "ProjectManager: Error while updating project file: Could not write temporary file"));
    std::filesystem::remove_all(blocker);
    // Nothing was queued since the first attempt, so this write can only come from the request
    // that the two failures left pending.
    EXPECT_TRUE(CheckAt(log, 8s));
    EXPECT_NE(ProjectFileText(), old);
}

// The file is damaged after the project was read well, so it is the save that finds the damage. It
// must stop with a serious fail and leave the content for someone to look at.
TEST_F(ProjectSaveTest, AFileThatNoLongerParsesIsNotOverwritten)
{
    // Each case holds what the file is replaced with, the FATAL line expected in the log and the
    // reason shown for the serious fail.
    struct Case {
        std::string content;
        std::string line;
        std::string reason;
    };
    tinyxml2::XMLDocument broken;
    std::string parseError;
    // The expected error text is produced by the same translation the manager offers, so the test
    // does not depend on the wording of the XML library.
    ProjectManager::TranslateXmlError(broken.Parse("<ProjectFile><Robot"), parseError);
    // With an empty error text the line expected below would lose the part that tells why parsing
    // failed.
    ASSERT_FALSE(parseError.empty());
    // The first content does not parse at all. The second is valid XML with the wrong root
    // element, so it passes the parser and is caught by the search for ProjectFile.
    const std::vector<Case> cases = {
        {"<ProjectFile><Robot",
         "Updating project: Could not parse project file '" + ProjectPath().string() + "' correctly: " + parseError,
         "10 .prj file corrupt"},
        {"<Other/>", "ProjectManager: Line ProjectFile not found in project file!", "11 .prj file corrupt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // Starts each case afresh, since the case before it ended in a serious fail.
        SetUp();
        ASSERT_EQ(Read(ROBOT), 0);
        tmp.Write(PROJECT, c.content);
        LogCapture log;
        Save();
        EXPECT_TRUE(LogCapture::Contains(log.Take(), FATAL, c.line));
        EXPECT_EQ(StateSingleton::m_Instance.GetSeriousFailReason(), c.reason);
        EXPECT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), operationMode::SeriousFail);
        EXPECT_EQ(ProjectFileText(), c.content);
    }
}

// The updated document is read back before it replaces the file. Here that trial fails, so nothing
// is written.
TEST_F(ProjectSaveTest, AProjectThatWouldNotReadBackIsLeftAsItIs)
{
    // The parser takes text and a closing tag after the root, but cannot read them printed.
    const std::string text = "<ProjectFile>" + std::string(ROBOT) + "</ProjectFile>stray</ProjectFile>";
    // The text is accepted when it is first read, so the manager has no reason to refuse the save
    // before it has built the new document.
    ASSERT_EQ(ReadText(text), 0);
    LogCapture log;
    Save();
    const auto entries = log.Take();
    EXPECT_EQ(Writes(entries), 0);
    EXPECT_EQ(TextsWithPrefix(entries, ERROR, "ProjectManager: "),
              std::vector<std::string>{"ProjectManager: Error while updating project file: the updated project would "
                                       "not read back (error parsing text); the file is left as it is"});
    EXPECT_EQ(ProjectFileText(), text);
    // The existing file can still be read, so this stays an error in the log and does not become a
    // serious fail.
    EXPECT_EQ(StateSingleton::m_Instance.m_OperationMode.load(), operationMode::Normal);
}

// When reading stops halfway, the manager holds only part of the project. Saving that part could
// drop sections the user still has in the file, so such a project is not written at all.
TEST_F(ProjectSaveTest, AProjectThatWasNotReadCompletelyIsNeverWritten)
{
    // The axis has no Type, which stops the reading. The output after it stands for the content a
    // save could lose.
    const std::string text =
        ProjectText(std::string(ROBOT) + "<ExternalAxis Number=\"0\"/>\n<DOut Number=\"1\" Name=\"kept\"/>\n");
    ASSERT_EQ(ReadText(text), 6);
    LogCapture log;
    Save();
    // The complete list is compared, so neither a second error nor an "updated" line may appear.
    // Lines also empties the log, which the last check relies on.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR ProjectManager: project was not read completely, not saving"});
    EXPECT_EQ(ProjectFileText(), text);
    EXPECT_FALSE(manager->IsProjectFileUpdateNotificationScheduled());
    // The request was dropped.
    manager->UpdateConfiguration(master, true);
    EXPECT_TRUE(log.Lines().empty());
}

// A save must not wait for a program that is being loaded, and must not write an empty name
// because it could not look at the list.
TEST_F(ProjectSaveTest, TheProgramStaysWhileALoadHoldsTheProgramList)
{
    ASSERT_EQ(Read(std::string(ROBOT) + "<Program File=\"demo.xml\" Override=\"50\" FileLogic=\"logic.xml\"/>\n"), 0);
    // The lock belongs to the helper thread and is held until keep returns, which is after Release
    // is called below.
    VelkorTest::ThreadHold loader([this](const VelkorTest::ThreadHold::Keep& keep) {
        const std::lock_guard list(master->m_ipo.m_ProgramMutex);
        keep();
    });
    // Release comes only after this call, so a save that waited for the program mutex would never
    // return.
    Save();
    loader.Release();
    const auto saved = Saved();
    const tinyxml2::XMLElement* program = saved->FirstChildElement("ProjectFile")->FirstChildElement("Program");
    EXPECT_STREQ(program->Attribute("File"), "demo.xml");
    // Free, and no load has happened: the project keeps what it names.
    EXPECT_STREQ(program->Attribute("FileLogic"), "logic.xml");

    // The same save with the mutex free: the list is empty because nothing was loaded, and that
    // alone must not clear the name.
    Save();
    EXPECT_STREQ(Saved()->FirstChildElement("ProjectFile")->FirstChildElement("Program")->Attribute("File"),
                 "demo.xml");
    // Removed: gone from the project.
    master->m_ipo.DeleteAll();
    Save();
    EXPECT_STREQ(Saved()->FirstChildElement("ProjectFile")->FirstChildElement("Program")->Attribute("File"), "");
}

// A program file that is missing or broken at start may be back later, so the project keeps naming
// it. Only an explicit removal clears the name.
TEST_F(ProjectSaveTest, AProgramThatDidNotLoadKeepsItsNameForTheNextStart)
{
    const std::string project =
        std::string(ROBOT) + "<Program File=\"cell/demo.xml\" Override=\"50\" FileLogic=\"logic.xml\"/>\n";
    // Plays one start and one save, and returns the File and FileLogic names found in the saved
    // project. The names are copied into strings before the parsed document goes away.
    auto startAndSave = [&] {
        EXPECT_EQ(Read(project), 0);
        // As at start: both programs are loaded before anything else happens.
        EXPECT_EQ(master->m_ipo.LoadProgramSynchronous(manager->m_programFile, true), 0);
        // Loading returns 0 even when the file is missing or cannot be parsed, so the result says
        // nothing about success; IsProgramLoaded does.
        EXPECT_EQ(master->m_logicIpo.LoadProgramSynchronous(manager->m_logicFile, true), 0);
        Save();
        const auto saved = Saved();
        const tinyxml2::XMLElement* program = saved->FirstChildElement("ProjectFile")->FirstChildElement("Program");
        return std::pair<std::string, std::string>(program->Attribute("File"), program->Attribute("FileLogic"));
    };
    // A program with a single timed wait, enough to count as loaded.
    const std::string wait = "<?xml version=\"1.0\"?>\n<Program>\n<Wait Nr=\"1\" Type=\"Time\" Seconds=\"1\"/>\n</Program>\n";

    // Missing at the first start, one of them unreadable at the second.
    EXPECT_EQ(startAndSave(), std::make_pair(std::string("cell/demo.xml"), std::string("logic.xml")));
    EXPECT_FALSE(master->m_ipo.IsProgramLoaded());
    tmp.Write("Data/Programs/cell/demo.xml", wait);
    tmp.Write("Data/Programs/logic.xml", "<Program><Wait");
    // Begins the second start. The motion program now exists and the logic program is cut off in
    // the middle of an element, so one loads and the other does not.
    SetUp();
    EXPECT_EQ(startAndSave(), std::make_pair(std::string("cell/demo.xml"), std::string("logic.xml")));
    EXPECT_TRUE(master->m_ipo.IsProgramLoaded());

    // Programs the user removes are gone from the project.
    master->m_ipo.DeleteAll();
    // Both lists are emptied, since each interpreter supplies its own name to the Program element.
    master->m_logicIpo.DeleteAll();
    Save();
    const auto saved = Saved();
    const tinyxml2::XMLElement* program = saved->FirstChildElement("ProjectFile")->FirstChildElement("Program");
    EXPECT_STREQ(program->Attribute("File"), "");
    EXPECT_STREQ(program->Attribute("FileLogic"), "");
}

// A failed load empties the program list, but the project must go on naming the last program that
// did load.
TEST_F(ProjectSaveTest, ALoadThatFailsLeavesTheProjectAsItWas)
{
    ASSERT_EQ(Read(std::string(ROBOT) + "<Program File=\"cell/demo.xml\" Override=\"50\"/>\n"), 0);
    tmp.Write("Data/Programs/cell/demo.xml",
              "<?xml version=\"1.0\"?>\n<Program>\n<Wait Nr=\"1\" Type=\"Time\" Seconds=\"1\"/>\n</Program>\n");
    tmp.Write("Data/Programs/broken.xml", "<Program><Wait");
    ASSERT_EQ(master->m_ipo.LoadProgramSynchronous("cell/demo.xml", true), 0);
    ASSERT_TRUE(master->m_ipo.IsProgramLoaded());
    // One file does not parse and the other does not exist. The second round begins with no
    // program loaded, so the good name also has to survive two failures in a row.
    for (const char* failing : {"broken.xml", "nosuch.xml"}) {
        EXPECT_EQ(master->m_ipo.LoadProgramSynchronous(failing, true), 0);
        EXPECT_FALSE(master->m_ipo.IsProgramLoaded());
        Save();
        EXPECT_STREQ(Saved()->FirstChildElement("ProjectFile")->FirstChildElement("Program")->Attribute("File"),
                     "cell/demo.xml")
            << failing;
    }
}

// Two periodic checks find the same due request. One must write it, and the other must neither
// write it again nor disturb the notification.
TEST_F(ProjectSaveTest, OfTwoChecksAtOnceExactlyOneWrites)
{
    ASSERT_EQ(Read(ROBOT), 0);
    // A longer stay inside the save makes it likely that the second check arrives while the first
    // is still at work.
    manager->m_saveSettleTime = 50ms;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // The rounds lie 100 s apart. In round 2 the request is queued at 200 and checked at 204,
        // which is more than the 3 s of quiet a save needs.
        SetNow(std::chrono::seconds(100 * round));
        manager->QueueUpdateProjectFile();
        SetNow(std::chrono::seconds(100 * round + 4));
        LogCapture log;
        std::atomic<int> ready{0};
        auto check = [&] {
            // Each thread counts itself in and spins until both are there, so the checks begin as
            // close together as possible. The counter is new in every round.
            ++ready;
            while (ready.load() < 2) {
            }
            manager->UpdateConfiguration(master, false);
        };
        VelkorTest::BoundedThread first(check);
        VelkorTest::BoundedThread second(check);
        first.join();
        second.join();
        EXPECT_EQ(Writes(log.Take()), 1);
        // Reading the notification also clears it, so every round proves its own.
        EXPECT_TRUE(manager->IsProjectFileUpdateNotificationScheduled());
    }
}

// Shows the two ways of meeting a running save: periodic checks and setters carry on at once,
// while a forced save waits its turn.
TEST_F(ProjectSaveTest, AForcedSaveWaitsForARunningOneAndRequestsNever)
{
    ASSERT_EQ(Read(ROBOT), 0);
    // Keeps the periodic save busy for a second, which leaves time for the calls below to run
    // while it holds the save.
    manager->m_saveSettleTime = 1s;
    LogCapture log;
    SetNow(0s);
    manager->QueueUpdateProjectFile();
    SetNow(10s);
    // The periodic check reads the clock once it holds the save.
    const int before = s_nowCalls.load();
    std::atomic<bool> periodicDone{false};
    VelkorTest::BoundedThread periodic([&] {
        manager->UpdateConfiguration(master, false);
        periodicDone = true;
    });
    // The count goes up once the other thread has read the clock, and by then it holds the save.
    // Without this wait the calls below could get there first.
    while (s_nowCalls.load() == before)
        std::this_thread::yield();
    // While it saves: a change is queued at once, a periodic check returns at once.
    manager->SetRobotName("During the save");
    manager->UpdateConfiguration(master, false);
    // If the check above had waited for the running save, the periodic thread would probably be
    // done by now.
    EXPECT_FALSE(periodicDone.load());
    // A forced save (shutdown) waits for it and then writes the change.
    manager->UpdateConfiguration(master, true);
    periodic.join();
    // One write comes from the periodic check and one from the forced save. A single write would
    // mean that the change made during the save was lost or not waited for.
    EXPECT_EQ(Writes(log.Take()), 2);
    EXPECT_STREQ(Saved()->FirstChildElement("ProjectFile")->FirstChildElement("Info")->Attribute("Name"),
                 "During the save");
}

// Saves have to read settings that other threads are changing. Names, lists and the ground plate
// change as fast as two threads can set them while 20 saves run.
TEST_F(ProjectSaveTest, ClientsChangeSettingsWhileSavesRun)
{
    ASSERT_EQ(Read(ROBOT), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    // The client number is captured by value because the loop variable changes and ends while the
    // threads still run.
    for (int c = 0; c < 2; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; !stop.load(); ++i) {
                const std::string name = "client" + std::to_string(c) + " " + std::to_string(i);
                manager->SetRobotName(name);
                // Both outputs get the same name in one call, so a list is always replaced as a
                // whole.
                manager->SetOutputNames({name, name});
                manager->SetGSigNames({name});
                manager->SetGroundPlate(-i, i, -c, c);
                manager->m_modbusEnabled = i % 2 == 0;
            }
        });
    for (int save = 0; save < 20; ++save) {
        Save();
        EXPECT_TRUE(manager->IsProjectFileUpdateNotificationScheduled());
    }
    stop = true;
    // The clients must have ended before the last save, otherwise the getters below could already
    // return newer values than the file holds.
    for (std::thread& client : clients)
        client.join();
    // The last save wrote one client's settings, each section whole.
    Save();
    const auto saved = Saved();
    const tinyxml2::XMLElement* root = saved->FirstChildElement("ProjectFile");
    // Which client came last is left open, so the file is compared with what the manager holds and
    // not with a fixed name.
    EXPECT_STREQ(root->FirstChildElement("Info")->Attribute("Name"), manager->GetProjectRobotName().c_str());
    EXPECT_STREQ(root->FirstChildElement("DOut")->Attribute("Name"), manager->GetOutputNames()[0].c_str());
}

// Runs a separate program that keeps saving the project, kills it at a random point and checks
// that the file is one complete version, neither cut off nor mixed.
TEST_F(ProjectSaveTest, AWriterKilledAtAnyMomentLeavesOneCompleteVersion)
{
    ASSERT_EQ(Read(std::string(ROBOT) + "<Environment><GroundPlate xMin=\"0\"/></Environment>\n"), 0);
    const std::string program = std::string(VELKOR_TEST_PROGRAM_DIR) + "/project_writer";
    // The seed goes into the failure message, so the same series of delays can be run again.
    const std::uint32_t seed = TestSeed();
    SCOPED_TRACE(SeedText(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMs(0, 40);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Taken before the fork, so that even the writer's very first replacement counts as a
        // change.
        const auto started = std::filesystem::last_write_time(ProjectPath());
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Between fork and exec the child makes only plain system calls. It leaves with _exit,
            // so that it does not run the exit handlers or flush the buffers it shares with the
            // test process.
            if (::chdir(tmp.Path().c_str()) != 0)
                ::_exit(126);
            const int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            ::execl(program.c_str(), program.c_str(), tmp.Path().c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Once the writer has replaced the file, kill it at a random moment.
        EXPECT_TRUE(WaitUntil([&] { return std::filesystem::last_write_time(ProjectPath()) != started; }, 30s))
            << "the writer never replaced the file";
        // A delay of 0 to 40 ms spreads the kills over different steps of the saves that follow.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        // Waiting makes sure the writer is gone before the file is read, and also clears away its
        // process entry.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A writer that had ended by itself, for example with 127 because it could not be started,
        // would not have been interrupted, and the round would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;

        const auto saved = Saved();
        const tinyxml2::XMLElement* root = saved->FirstChildElement("ProjectFile");
        ASSERT_NE(root, nullptr);
        const tinyxml2::XMLElement* plate = root->FirstChildElement("Environment")->FirstChildElement("GroundPlate");
        ASSERT_NE(plate, nullptr);
        // The default -1 makes a missing attribute fail. The starting file has no xMax, so 100 or
        // 200 must come from the writer.
        const double xMax = plate->DoubleAttribute("xMax", -1.0);
        EXPECT_TRUE(xMax == 100.0 || xMax == 200.0) << Print(plate);
        // The writer's versions have matching limits, such as -100 and 100. A file with -200 and
        // 100 would be a mix of two versions.
        EXPECT_EQ(plate->DoubleAttribute("xMin", -1.0), -xMax);
    }
}

} // namespace
