/*
 * Takes the persistent counters of StateSingleton through their XML file in a temporary folder,
 * with a clock the tests move by hand. A read has to come first, for nothing is written until one
 * was tried, even if it found no file. After that the first write goes out at once, later ones
 * wait 300 s, and a forced one skips the wait. A restart is played by ResetForTest, setting the
 * root path again and a second read. The tests judge by the file text, the counters and the
 * captured log lines; the last one kills real writer processes.
 */
#include "foundation/StateSingleton.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "StateSingletonTestSupport.h"
#include "support/SpecialFiles.h"
#include "support/TestSeed.h"
#include "support/WaitUntil.h"

using namespace std::chrono_literals;
using Velkor::StateSingleton;
using Velkor::SystemVar;
using Velkor::Logging::LogLevel;
using VelkorTest::LogCapture;

namespace {

// The exact text of a file whose stored counters are all zero. Tests compare it byte for byte, so
// a change to the order, the spacing or the header line of the writer has to be made here too.
const std::string ALL_ZERO_FILE = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                  "<!-- Storage for Velkor persistent system and user variable -->\n"
                                  "<Data>\n"
                                  "<SystemVariables UpTimeComplete=\"0\" UpTimeLast=\"0\" UpTimeEnabled=\"0\" "
                                  "UpTimeMotion=\"0\" ProgramStarts=\"0\"/>\n"
                                  "<JointDirChanges J1=\"0\" J2=\"0\" J3=\"0\" J4=\"0\" J5=\"0\" J6=\"0\" J7=\"0\" "
                                  "J8=\"0\" J9=\"0\"/>\n"
                                  "<UserVariables PartsGood=\"0\" PartsBad=\"0\"/>\n"
                                  "</Data>\n";

// Adds the storage paths to the shared fixture. A file that cannot be used is expected to move
// from File() to BadFile().
class StateSingletonStorage : public VelkorTest::StateSingletonTest {
protected:
    std::filesystem::path File() const { return tmp / "variableStorage.xml"; }
    std::filesystem::path BadFile() const { return tmp / "variableStorage.xml.bad"; }
    std::string FileText() const { return VelkorTest::TempDir::Read(File()); }

    // Covers the 16 counters that are stored: seven single ones and nine joints.
    // m_ProgramStartsSinceStartup is left out because it never reaches the file.
    void SetAllCounters(int value)
    {
        for (auto* counter : {&state.m_UpTimeComplete, &state.m_UpTimeLast, &state.m_UpTimeEnabled,
                              &state.m_UpTimeMotion, &state.m_ProgramStarts, &state.m_PartsGood, &state.m_PartsBad})
            counter->store(value);
        for (auto& joint : state.m_JointDirChanges)
            joint.store(value);
    }

    // Puts content in place as the storage file, reads it and returns the lines logged meanwhile.
    // Counters are not reset first, so callers preset them to see what a read leaves alone.
    std::vector<LogCapture::Entry> ReadFile(const std::string& content)
    {
        tmp.Write("variableStorage.xml", content);
        LogCapture capture;
        state.ReadVariablesFromStorage();
        return capture.Take();
    }
};

// Without this rule a controller that never loaded its counters would replace the stored ones by
// its start values. Force does not lift it.
TEST_F(StateSingletonStorage, NothingIsWrittenBeforeTheFileWasRead)
{
    LogCapture capture;
    state.WriteVariablesToStorage();
    state.WriteVariablesToStorage(true);
    EXPECT_FALSE(std::filesystem::exists(File()));
    // A refused write leaves the time empty, so it does not start the interval.
    EXPECT_FALSE(state.m_LastStorageWrite.has_value());
    const auto entries = capture.Take();
    EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::INFO,
                                     "StateSingleton: persistent variables were not read - " + File().string() +
                                         " is not written"));
    EXPECT_FALSE(state.m_StorageRead.load());
}

TEST_F(StateSingletonStorage, WriteFollowsTheIntervalAndForceSkipsIt)
{
    LogCapture capture;
    // No file exists yet. The read reports that as an ERROR but still counts as done, which opens
    // the way for writes.
    state.ReadVariablesFromStorage();
    EXPECT_TRUE(LogCapture::Contains(capture.Take(), LogLevel::ERROR,
                                     "ERROR - variable Storage file not found - reseting persistent variables!"));
    ASSERT_TRUE(state.m_StorageRead.load());

    state.IncreaseSystemVariables(SystemVar::ProgramStartsSinceStartup, 1); // never stored
    // A minute takes 60000 ms, so 59000 leave the counter at 0 and the file all zero.
    state.IncreaseSystemVariables(SystemVar::UpTimeComplete, 59000);        // remainder never stored
    state.WriteVariablesToStorage();
    EXPECT_EQ(FileText(), ALL_ZERO_FILE);
    const auto firstWrite = state.m_LastStorageWrite;
    EXPECT_EQ(firstWrite, FakeNow());

    state.IncreaseSystemVariables(SystemVar::ProgramStarts, 1);
    Advance(10s);
    // Only 10 s have passed, so the call does nothing. It must not move the time of the last write
    // either, or frequent calls would put off the next write for ever.
    state.WriteVariablesToStorage();
    EXPECT_EQ(FileText(), ALL_ZERO_FILE);
    EXPECT_EQ(state.m_LastStorageWrite, firstWrite);

    Advance(289999ms); // 299.999 s after the first write
    state.WriteVariablesToStorage();
    EXPECT_EQ(FileText(), ALL_ZERO_FILE);
    // 10 s + 289.999 s + 1 ms make exactly 300 s, and at that point the write is already due.
    Advance(1ms);
    state.WriteVariablesToStorage();
    EXPECT_NE(FileText().find("ProgramStarts=\"1\""), std::string::npos);

    state.m_PartsBad = 12;
    // One second after a write the interval is far from over; only force gets this one through.
    Advance(1s);
    state.WriteVariablesToStorage(true);
    EXPECT_NE(FileText().find("<UserVariables PartsGood=\"0\" PartsBad=\"12\"/>\n"), std::string::npos);
}

TEST_F(StateSingletonStorage, TheFirstPeriodicWriteComesAtOnceEvenJustAfterTheClocksEpoch)
{
    // The steady clock starts at the machine's boot: a controller started
    // right after it must not wait out the interval before its first write.
    s_Now = Clock::time_point{} + 1s;
    state.ReadVariablesFromStorage();
    state.m_PartsGood = 4;
    // No write has been recorded, so this one is due whatever the clock shows. If the epoch stood
    // for "never", the last write would seem 1 s old and this one would be held back.
    state.WriteVariablesToStorage();
    EXPECT_NE(FileText().find("PartsGood=\"4\""), std::string::npos);
    EXPECT_EQ(state.m_LastStorageWrite, FakeNow());

    state.m_PartsGood = 5;
    Advance(299s);
    state.WriteVariablesToStorage();
    EXPECT_NE(FileText().find("PartsGood=\"4\""), std::string::npos);
    // 299 s still held the 5 back; the 300th second lets it out.
    Advance(1s);
    state.WriteVariablesToStorage();
    EXPECT_NE(FileText().find("PartsGood=\"5\""), std::string::npos);
}

TEST_F(StateSingletonStorage, FailedWriteAlsoWaitsForTheInterval)
{
    // The read runs while the folder is still good, since writing is closed before it. Then the
    // path is turned to a folder that does not exist.
    state.ReadVariablesFromStorage();
    state.m_RootPath = tmp / "missing-folder";
    LogCapture capture;
    EXPECT_NO_THROW(state.WriteVariablesToStorage());
    // The failed attempt is recorded like a successful one, so a broken disk is not tried again at
    // every call. It also logs no ERROR.
    EXPECT_EQ(state.m_LastStorageWrite, FakeNow());
    EXPECT_TRUE(capture.Texts(LogLevel::ERROR).empty());
    // The forced write of the shutdown is the last chance: its failure is reported.
    EXPECT_NO_THROW(state.WriteVariablesToStorage(true));
    const auto errors = capture.Texts(LogLevel::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    const std::string path = (tmp / "missing-folder/variableStorage.xml").string();
    // Finding the text at position 0 means the line starts with it; the reason after the colon
    // comes from the system and is left open.
    EXPECT_EQ(errors[0].rfind("StateSingleton: could not write " + path + ": ", 0), 0u) << errors[0];

    // With the folder in place a write could now succeed, so a missing file 10 s later shows that
    // the interval held it back.
    std::filesystem::create_directory(tmp / "missing-folder");
    Advance(10s);
    state.WriteVariablesToStorage();
    EXPECT_FALSE(std::filesystem::exists(tmp / "missing-folder" / "variableStorage.xml"));
}

TEST_F(StateSingletonStorage, CountersSurviveARestart)
{
    state.ReadVariablesFromStorage();
    // The values differ from each other, so two attributes swapped in the writer or the reader
    // would be noticed.
    state.m_UpTimeComplete = 1500;
    state.m_UpTimeLast = 59;
    state.m_UpTimeEnabled = 60;
    state.m_UpTimeMotion = 3;
    state.m_ProgramStarts = 77;
    for (int i = 0; i < StateSingleton::JOINT_COUNT; ++i)
        state.m_JointDirChanges[i] = 100 + i;
    state.m_PartsGood = -5;
    state.m_PartsBad = 2147483647;
    // Goes on top of the 77 set above, so 78 is expected after the restart.
    state.IncreaseSystemVariables(SystemVar::ProgramStarts, 1);
    state.WriteVariablesToStorage();
    // The count since start-up must not appear in the file under any name; it begins at 0 again
    // after the restart.
    EXPECT_EQ(FileText().find("Startup"), std::string::npos);

    // Stands for the restart: the counters expected below can then come only from the file.
    state.ResetForTest();
    state.m_RootPath = tmp.Path();
    LogCapture capture;
    state.ReadVariablesFromStorage();
    const auto entries = capture.Take();

    EXPECT_EQ(state.m_UpTimeComplete.load(), 1500);
    EXPECT_EQ(state.m_UpTimeLast.load(), 59);
    EXPECT_EQ(state.m_UpTimeEnabled.load(), 60);
    EXPECT_EQ(state.m_UpTimeMotion.load(), 3);
    EXPECT_EQ(state.m_ProgramStarts.load(), 78);
    EXPECT_EQ(state.m_ProgramStartsSinceStartup.load(), 0);
    for (int i = 0; i < StateSingleton::JOINT_COUNT; ++i)
        EXPECT_EQ(state.m_JointDirChanges[i].load(), 100 + i);
    EXPECT_EQ(state.m_PartsGood.load(), -5);
    EXPECT_EQ(state.m_PartsBad.load(), 2147483647);

    EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::INFO, "Reading persistent variables from " + File().string()));
    // Up times are kept in minutes: 1500 is 1440 for one day plus 60 for one hour.
    for (const char* text : {"System Variable: UpTimeComplete =   1 days   01 h   00 min",
                             "System Variable: UpTimeLast =   0 days   00 h   59 min",
                             "System Variable: UpTimeEnabled =   0 days   01 h   00 min",
                             "System Variable: UpTimeMotion =   0 days   00 h   03 min",
                             "System Variable: ProgramStarts = 78",
                             "System Variable: DirectionChanges = 100 101 102 103 104 105 106 107 108"})
        EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::INFO, text)) << text;
    for (const auto& entry : entries)
        EXPECT_NE(entry.level, LogLevel::ERROR) << entry.text;
}

// Four ways a file can be useless as a whole: cut off, empty, with another root element, or
// without SystemVariables. Each time it is moved aside under the .bad name with its content
// unchanged, and no counter is touched.
TEST_F(StateSingletonStorage, UnusableFilesAreLoggedAndKeptAsBad)
{
    struct Case {
        const char* content;
        const char* error;
    };
    const Case cases[] = {
        {"<Data><SystemVariables", "Could not read file storage file correctly! Reseting persistent variables!"},
        {"", "Could not read file storage file correctly! Reseting persistent variables!"},
        {"<Other><SystemVariables UpTimeComplete=\"9\"/></Other>",
         "StateSingleton: line Data not found in variableStorage file!"},
        {"<Data><UserVariables PartsGood=\"9\" PartsBad=\"9\"/><JointDirChanges J1=\"9\"/></Data>",
         "StateSingleton: line SystemVariables not found in variableStorage file!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        state.ResetForTest();
        state.SetClock(&FakeNow);
        state.m_RootPath = tmp.Path();
        SetAllCounters(5);
        // Removed so that a .bad file found afterwards comes from this case and not from the one
        // before.
        std::filesystem::remove(BadFile());

        const auto entries = ReadFile(c.content);
        EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::ERROR, c.error));
        EXPECT_EQ(VelkorTest::TempDir::Read(BadFile()), c.content);
        // The file is moved and not copied, which leaves the name free for the next write.
        EXPECT_FALSE(std::filesystem::exists(File()));
        // The last two files contain readable 9s. The 5s show that nothing is taken from them, not
        // even from sections that are present and well formed.
        EXPECT_EQ(state.m_PartsGood.load(), 5);
        EXPECT_EQ(state.m_JointDirChanges[0].load(), 5);
        EXPECT_EQ(state.m_UpTimeComplete.load(), 5);

        // The next write starts a fresh file; the old one stays aside.
        state.WriteVariablesToStorage();
        EXPECT_NE(FileText().find("UpTimeComplete=\"5\""), std::string::npos);
        EXPECT_EQ(VelkorTest::TempDir::Read(BadFile()), c.content);
    }
}

TEST_F(StateSingletonStorage, MissingPartsOfAReadableFile)
{
    // A preset of 3 tells the two rules apart: a system counter that is missing or invalid becomes
    // 0, while part and joint counters keep the 3.
    SetAllCounters(3);
    auto entries = ReadFile("<Data><SystemVariables UpTimeComplete=\"10\" UpTimeEnabled=\"11\" UpTimeMotion=\"12\" "
                            "ProgramStarts=\"13\"/><UserVariables PartsGood=\"x1\" PartsBad=\"14\"/>"
                            "<JointDirChanges J4=\"9\"/></Data>");
    EXPECT_EQ(state.m_UpTimeComplete.load(), 10);
    EXPECT_EQ(state.m_UpTimeLast.load(), 0);
    EXPECT_EQ(state.m_UpTimeEnabled.load(), 11);
    EXPECT_EQ(state.m_UpTimeMotion.load(), 12);
    EXPECT_EQ(state.m_ProgramStarts.load(), 13);
    EXPECT_EQ(state.m_PartsGood.load(), 3);
    EXPECT_EQ(state.m_PartsBad.load(), 14);
    // J4 is index 3, the only joint in the file; the others keep their value.
    for (int i = 0; i < StateSingleton::JOINT_COUNT; ++i)
        EXPECT_EQ(state.m_JointDirChanges[i].load(), i == 3 ? 9 : 3);
    std::vector<std::string> errors;
    for (const auto& entry : entries)
        if (entry.level == LogLevel::ERROR)
            errors.push_back(entry.text);
    // The whole list is compared, so the eight absent joint attributes must not cause an ERROR of
    // their own.
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "SystemVariable UpTimeLast not found: reset to 0!",
                          "StateSingleton: PartsGood=\"x1\" in variableStorage file is not a whole number of 32 bits: "
                          "kept at 3"}));
    EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::INFO, "System Variable: DirectionChanges = 3 3 3 9 3 3 3 3 3"));
    // Single missing or invalid values do not make the file bad; it stays where it is.
    EXPECT_FALSE(std::filesystem::exists(BadFile()));

    SetAllCounters(3);
    // This time the user and joint sections are absent altogether, which is logged but still
    // leaves the file usable.
    entries = ReadFile("<Data><SystemVariables UpTimeComplete=\"a\" UpTimeLast=\"1\" UpTimeEnabled=\"1\" "
                       "UpTimeMotion=\"1\"/></Data>");
    // The text "a" is refused, and a refused system counter goes to 0 instead of keeping the 3.
    EXPECT_EQ(state.m_UpTimeComplete.load(), 0);
    EXPECT_EQ(state.m_ProgramStarts.load(), 0);
    EXPECT_EQ(state.m_PartsGood.load(), 3);
    for (const char* error : {"StateSingleton: UpTimeComplete=\"a\" in variableStorage file is not a whole number of "
                              "32 bits: reset to 0!",
                              "SystemVariable ProgramStarts not found: reset to 0!",
                              "LogSingleton: line UserVariables not found in variableStorage file!",
                              "StateSingleton: line JointDirChanges not found in variableStorage file!"})
        EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::ERROR, error)) << error;
}

// Stored counters are whole decimal numbers of 32 bits. Anything else is refused
// with an ERROR line naming the attribute: a system counter is reset to 0, the
// others keep their value.
TEST_F(StateSingletonStorage, StoredValuesOutsideTheTypeAreRefused)
{
    struct Case {
        const char* text;
        bool accepted;
        int value;
    };
    // The last column counts for accepted rows only; a refused text gives 0 or the preset 3,
    // depending on the counter it was meant for.
    const Case cases[] = {
        {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483647 - 1}, {"+7", true, 7},
        {"007", true, 7},                 {"99999999999", false, 0},             {"2147483648", false, 0},
        {"-2147483649", false, 0},        {"1e3", false, 0},                     {"12x", false, 0},
        {"", false, 0},                   {" 5 ", true, 5},                      {"5.0", false, 0},
        {"+-5", false, 0},                {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetAllCounters(3);
        const std::string v = c.text;
        // The same text goes into four attributes at once, two system counters, one part counter
        // and one joint. Their neighbours hold a plain 1.
        const auto entries = ReadFile("<Data><SystemVariables UpTimeComplete=\"1\" UpTimeLast=\"" + v +
                                      "\" UpTimeEnabled=\"1\" UpTimeMotion=\"1\" ProgramStarts=\"" + v +
                                      "\"/><UserVariables PartsGood=\"" + v + "\" PartsBad=\"1\"/><JointDirChanges J2=\"" +
                                      v + "\"/></Data>");
        for (const int member : {state.m_UpTimeLast.load(), state.m_ProgramStarts.load()})
            EXPECT_EQ(member, c.accepted ? c.value : 0);
        EXPECT_EQ(state.m_PartsGood.load(), c.accepted ? c.value : 3);
        EXPECT_EQ(state.m_JointDirChanges[1].load(), c.accepted ? c.value : 3);
        EXPECT_EQ(state.m_UpTimeComplete.load(), 1);
        const std::vector<std::string> errors = LogCapture::Texts(entries, LogLevel::ERROR);
        const std::string refused = "=\"" + v + "\" in variableStorage file is not a whole number of 32 bits: ";
        // Comparing the whole list also fixes the order of the lines, system counters before parts
        // before joints, and demands silence for an accepted text.
        const std::vector<std::string> expected =
            c.accepted ? std::vector<std::string>{}
                       : std::vector<std::string>{"StateSingleton: UpTimeLast" + refused + "reset to 0!",
                                                  "StateSingleton: ProgramStarts" + refused + "reset to 0!",
                                                  "StateSingleton: PartsGood" + refused + "kept at 3",
                                                  "StateSingleton: J2" + refused + "kept at 3"};
        EXPECT_EQ(errors, expected);
    }
}

// The counters stop at the largest int instead of wrapping, and the forced
// write stores that value, which reads back.
TEST_F(StateSingletonStorage, CountersSaturateInsteadOfWrapping)
{
    // Needed for the forced write further down, which would do nothing without an earlier read.
    state.ReadVariablesFromStorage();
    state.m_UpTimeComplete = 2147483647;
    // Starts one below the limit and is never increased by name below: it rises along with
    // UpTimeComplete, reaching the limit in the first round and staying there in the second.
    state.m_UpTimeLast = 2147483646;
    state.m_UpTimeEnabled = 2147483647;
    state.m_UpTimeMotion = 2147483647;
    state.m_ProgramStarts = 2147483646;
    state.m_ProgramStartsSinceStartup = 2147483647;
    state.m_JointDirChanges[2] = 2147483647;
    for (int minute = 0; minute < 2; ++minute) {
        state.IncreaseSystemVariables(SystemVar::UpTimeComplete, 60000);
        state.IncreaseSystemVariables(SystemVar::UpTimeEnabled, 60000);
        state.IncreaseSystemVariables(SystemVar::UpTimeMotion, 60000);
        state.IncreaseSystemVariables(SystemVar::ProgramStarts, 1);
        state.IncreaseSystemVariables(SystemVar::JointDirChangesJ3, 1);
    }
    // A step as large as the type allows, on a counter already at the top, must not overflow
    // either.
    state.IncreaseSystemVariables(SystemVar::ProgramStarts, 2147483647);
    for (const SystemVar var : {SystemVar::UpTimeComplete, SystemVar::UpTimeLast, SystemVar::UpTimeEnabled,
                                SystemVar::UpTimeMotion, SystemVar::ProgramStarts,
                                SystemVar::ProgramStartsSinceStartup, SystemVar::JointDirChangesJ3})
        EXPECT_EQ(state.GetSystemVar(var), 2147483647) << static_cast<int>(var);
    // The lower end holds in the same way: -2147483647 - 5 stops at -2147483648.
    state.m_ProgramStarts = -2147483647;
    state.IncreaseSystemVariables(SystemVar::ProgramStarts, -5);
    EXPECT_EQ(state.m_ProgramStarts.load(), -2147483647 - 1);
    // Put back to the top after the check of the lower end, so that the file gets the largest
    // value.
    state.m_ProgramStarts = 2147483647;

    state.WriteVariablesToStorage(true);
    EXPECT_NE(FileText().find("UpTimeComplete=\"2147483647\" UpTimeLast=\"2147483647\""), std::string::npos);
    state.ResetForTest();
    state.m_RootPath = tmp.Path();
    state.ReadVariablesFromStorage();
    EXPECT_EQ(state.m_UpTimeComplete.load(), 2147483647);
    EXPECT_EQ(state.m_JointDirChanges[2].load(), 2147483647);
}

// Random counters of the whole 32-bit range come back unchanged through the
// writer and the reader.
TEST_F(StateSingletonStorage, RandomCountersReadBackUnchanged)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    // Adds the seed to each failure message, so that a failing run can be repeated.
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> any(-2147483647 - 1, 2147483647);
    for (int round = 0; round < 20; ++round) {
        state.ReadVariablesFromStorage();
        // Pointers to the stored counters let one loop fill, clear and compare them all; the index
        // ties each to its entry in written.
        std::vector<std::atomic<int>*> members = {&state.m_UpTimeComplete, &state.m_UpTimeLast, &state.m_UpTimeEnabled,
                                                  &state.m_UpTimeMotion,   &state.m_ProgramStarts, &state.m_PartsGood,
                                                  &state.m_PartsBad};
        for (auto& joint : state.m_JointDirChanges)
            members.push_back(&joint);
        std::vector<int> written;
        for (std::atomic<int>* member : members) {
            written.push_back(any(rng));
            member->store(written.back());
        }
        // Force is needed because the fake clock stands still: after the first round a periodic
        // write would be skipped.
        state.WriteVariablesToStorage(true);
        // Cleared so that only the file can bring the numbers back.
        for (std::atomic<int>* member : members)
            member->store(0);
        state.ReadVariablesFromStorage();
        for (std::size_t i = 0; i < members.size(); ++i)
            EXPECT_EQ(members[i]->load(), written[i]) << i;
    }
}

// A FIFO, a folder or a link to /dev/zero as "variableStorage.xml": the
// start-up read returns at once, keeps it aside and the counters stay.
TEST_F(StateSingletonStorage, SpecialFilesAreRefusedAtOnce)
{
    for (const VelkorTest::SpecialFile kind : VelkorTest::SpecialFiles()) {
        SCOPED_TRACE(VelkorTest::SpecialFileName(kind));
        state.ResetForTest();
        state.SetClock(&FakeNow);
        state.m_RootPath = tmp.Path();
        SetAllCounters(5);
        // A folder may have been moved here in an earlier round, so the whole tree is removed.
        std::filesystem::remove_all(BadFile());
        VelkorTest::MakeSpecialFile(File(), kind);
        LogCapture capture;

        // Opening a FIFO nobody writes to would block and /dev/zero never ends, so the kind of
        // file has to be checked before its content is read.
        state.ReadVariablesFromStorage();
        const auto entries = capture.Take();
        EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::ERROR, File().string() + " is not a regular file"));
        EXPECT_TRUE(LogCapture::Contains(entries, LogLevel::ERROR,
                                         "ERROR - variable Storage file not found - reseting persistent variables!"));
        EXPECT_EQ(state.m_UpTimeComplete.load(), 5);
        // Looks at the entry itself without following a link, so the moved link counts and not the
        // device it points to.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(BadFile())));
        // With the special file out of the way, the write creates an ordinary one holding the 5s.
        state.WriteVariablesToStorage();
        EXPECT_NE(FileText().find("UpTimeComplete=\"5\""), std::string::npos);
    }
}

TEST(StateSingletonHourString, Formats)
{
    struct Case {
        int minutes;
        const char* text;
    };
    // 1439 and 1440 lie on both sides of a full day. Days are padded to three places and simply
    // grow wider from 1000 on.
    const Case cases[] = {
        {0, "  0 days   00 h   00 min"},      {59, "  0 days   00 h   59 min"},
        {60, "  0 days   01 h   00 min"},     {1500, "  1 days   01 h   00 min"},
        {1439, "  0 days   23 h   59 min"},   {1440, "  1 days   00 h   00 min"},
        {1440000, "1000 days   00 h   00 min"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Velkor::GetHourString(c.minutes), c.text) << c.minutes;
    // At both ends of int only some text is asked for; its wording is not fixed.
    EXPECT_FALSE(Velkor::GetHourString(2147483647).empty());
    EXPECT_FALSE(Velkor::GetHourString(-2147483647 - 1).empty());
}

// Parses a stored file and returns its 16 numbers, or an empty list when it does not parse.
std::vector<int> StoredNumbers(const std::string& content)
{
    tinyxml2::XMLDocument document;
    // An empty or half-written text does not parse and gives the empty list, which callers take
    // for "no complete file".
    if (document.Parse(content.data(), content.size()) != tinyxml2::XML_SUCCESS)
        return {};
    auto* data = document.FirstChildElement("Data");
    if (data == nullptr)
        return {};
    std::vector<int> numbers;
    // Appends the named attributes of one element and stops with false at the first that is
    // missing. Numbers gathered up to then are dropped, since the caller returns an empty list in
    // that case.
    auto read = [&](const char* element, std::vector<std::string> names) {
        auto* node = data->FirstChildElement(element);
        for (const auto& name : names) {
            int value = 0;
            if (node == nullptr || node->QueryIntAttribute(name.c_str(), &value) != tinyxml2::XML_SUCCESS)
                return false;
            numbers.push_back(value);
        }
        return true;
    };
    if (!read("SystemVariables", {"UpTimeComplete", "UpTimeLast", "UpTimeEnabled", "UpTimeMotion", "ProgramStarts"}) ||
        !read("JointDirChanges", {"J1", "J2", "J3", "J4", "J5", "J6", "J7", "J8", "J9"}) ||
        !read("UserVariables", {"PartsGood", "PartsBad"}))
        return {};
    // Reached only with all 5 + 9 + 2 = 16 numbers present.
    return numbers;
}

// Kills a process that keeps storing counters and checks that a whole file is left each time. It
// rests on the writer giving all 16 counters the same number, so that unequal numbers mean a mix
// of two versions.
TEST_F(StateSingletonStorage, KilledWriterLeavesOneCompleteVersion)
{
    const std::string program = std::string(VELKOR_TEST_PROGRAM_DIR) + "/state_storage_writer";
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    const unsigned seed = std::random_device{}();
    // The seed repeats the delays but not the exact moment of the kill, which also depends on how
    // the system schedules the child.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMs(0, 30);

    int lastSeen = 0;
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child must never return into the test framework: it either becomes the writer or
        // leaves through _exit. The codes 126 and 127 then show up in the status check of the
        // parent.
        if (child == 0) {
            // The writer logs into its own working directory.
            if (chdir(tmp.Path().c_str()) != 0)
                _exit(126);
            // Keeps the writer's own output out of the test's output.
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execl(program.c_str(), program.c_str(), tmp.Path().c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait for the writer to get going (slow to start on a loaded machine),
        // then kill it at a random moment.
        VelkorTest::WaitUntil([&] { return !StoredNumbers(FileText()).empty(); }, 60s);
        // From the second round on, the file left by the round before can satisfy the wait above
        // at once. Then the kill may hit at any point from the start of the child on, after 0 to
        // 30 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        kill(child, SIGKILL);
        int status = 0;
        // Collects the child, so that it has surely ended before the file is examined and no
        // zombie remains.
        waitpid(child, &status, 0);
        // An end other than by the signal means that the writer did not start or gave up, and the
        // round would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;

        const std::vector<int> numbers = StoredNumbers(FileText());
        ASSERT_EQ(numbers.size(), 16u) << "round " << round << ":\n" << FileText();
        for (int value : numbers)
            ASSERT_EQ(value, numbers.front()) << "round " << round << ": torn file\n" << FileText();
        lastSeen = numbers.front();
    }
    // Files full of zeros would pass every round, so a positive number has to show that the writer
    // really counted.
    EXPECT_GT(lastSeen, 0);
    // No start of the writer may have found a file it had to put aside.
    EXPECT_FALSE(std::filesystem::exists(BadFile()));
}

} // namespace
