/*
 * Drives the program browser of an interpreter over a temporary folder tree: listing, changing
 * folders, moving the selection, loading and deleting. The current folder, the selection, the
 * entry count of the last listing and the history of parent folders form one shared state, and the
 * methods under test are checked by how they change it together. Entering a folder answers -1,
 * while a load answers 0 and goes on in another thread, so a test must call WaitForLoader before
 * it looks at the outcome. Two tests let a second thread use the same browser to check that this
 * state stays consistent.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProgramLoaderTestSupport.h"
#include "support/WaitUntil.h"
#include "foundation/StateSingleton.h"

namespace {

using namespace ProgramsTest;
using Velkor::StateSingleton;
using VelkorTest::LogCapture;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Logging::WARN;
namespace fs = std::filesystem;

// A programs folder with two files, a hidden file and a folder with a
// sub-folder and a file.
class BrowserTest : public LoaderTest {
protected:
    void SetUp() override
    {
        LoaderTest::SetUp();
        WriteProgram("b.xml", Program(Joint(1)));
        // The only file with two commands, so the command count shows that it was the one loaded.
        WriteProgram("A.xml", Program(Joint(1) + Joint(2)));
        WriteProgram(".hidden.xml", Program(Joint(1)));
        WriteProgram("sub/p.xml", Program(Joint(1)));
        fs::create_directories(tmp / "Data/Programs/sub/inner");
    }

    // The whole listing of the current folder.
    std::vector<std::string> Listing()
    {
        std::vector<std::string> entries;
        std::string entry;
        // The count is returned whatever the index, so asking for entry 0 first gives the size of
        // the listing; an empty folder gives an empty result.
        const int count = ipo->GetFilename(0, &entry);
        for (int i = 0; i < count; ++i) {
            ipo->GetFilename(i, &entry);
            entries.push_back(entry);
        }
        return entries;
    }

    std::string DisplayedName()
    {
        // This text remains if the call writes nothing, which keeps "nothing displayed" apart from
        // an empty name.
        std::string name = "<none>";
        StateSingleton::m_Instance.DisplayGetFilename(&name);
        return name;
    }

    // Loads take their place in line and run on a loader thread: waits until
    // none waits or runs any more.
    void WaitForLoader() { ASSERT_TRUE(VelkorTest::WaitUntil([this] { return !ipo->IsStartHeldUp(); })); }
};

// Entries carry their path from the programs folder, not just their name, and a sub-folder begins
// with "../".
TEST_F(BrowserTest, ListsFoldersFirstThenFilesWithoutHiddenOnes)
{
    EXPECT_EQ(Listing(), (std::vector<std::string>{"sub/", "A.xml", "b.xml"}));
    EXPECT_EQ(ipo->m_BrowserEntryCount, 3);
    std::string entry;
    // An index past the end or below zero answers "n/a" but still gives the right count.
    EXPECT_EQ(ipo->GetFilename(3, &entry), 3);
    EXPECT_EQ(entry, "n/a");
    EXPECT_EQ(ipo->GetFilename(-1, &entry), 3);
    EXPECT_EQ(entry, "n/a");

    ipo->SetProgPath("sub/");
    EXPECT_EQ(Listing(), (std::vector<std::string>{"../", "sub/inner/", "sub/p.xml"}));

    // A folder that cannot be opened: count 0, the name stays.
    ipo->SetProgPath("gone/");
    entry = "kept";
    EXPECT_EQ(ipo->GetFilename(0, &entry), 0);
    EXPECT_EQ(entry, "kept");
    EXPECT_EQ(ipo->m_BrowserEntryCount, 0);
    // With nothing listed, a fixed name stands in for the selected entry.
    EXPECT_EQ(ipo->GetCurrentProgShowName(), "storage01.xml");
}

// Every step down stores the folder and selection it leaves, every step up takes the last pair
// back: entering with 2 and then 1 gives 1 in sub/ and 2 at the top.
TEST_F(BrowserTest, LeavingAFolderRestoresTheSelection)
{
    ipo->m_BrowserSelection = 2;
    ipo->SetProgPath("sub/");
    ipo->m_BrowserSelection = 1;
    ipo->SetProgPath("sub/inner/");
    ipo->m_BrowserSelection = 0;

    ipo->SetProgPath("../");
    EXPECT_EQ(ipo->m_BrowserDirectory, "sub/");
    EXPECT_EQ(ipo->m_BrowserSelection, 1);
    // The parent step works without its slash too.
    ipo->SetProgPath("..");
    EXPECT_EQ(ipo->m_BrowserDirectory, "");
    EXPECT_EQ(ipo->m_BrowserSelection, 2);
    // Leaving the programs folder itself changes nothing.
    ipo->SetProgPath("../");
    EXPECT_EQ(ipo->m_BrowserDirectory, "");
    EXPECT_EQ(ipo->m_BrowserSelection, 2);
    EXPECT_TRUE(log.Texts(WARN).empty());
}

// Only a plain "../" may go up. Absolute paths and paths with a parent step among other elements
// are refused even when they would end inside the programs folder, as "x/../" does, and folder and
// history stay as they were.
TEST_F(BrowserTest, PathsThatLeaveTheProgramsFolderAreRefused)
{
    ipo->SetProgPath("sub/");
    log.Take();
    for (const std::string path : {"/etc/", "/", "../../", "sub/../../", "sub/../", "../x/", "x/../"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ipo->LoadDirectoryOrProgram(path), -1);
        EXPECT_EQ(ipo->m_BrowserDirectory, "sub/");
        EXPECT_EQ(ipo->m_BrowserHistory.size(), 1u);
        // Texts hands out the lines and removes them, so every round sees exactly its own warning.
        EXPECT_EQ(log.Texts(WARN), std::vector<std::string>{"IPO: Changing to a relative path is not supported!"});
    }
    // Two dots inside a name are no parent step.
    ipo->SetProgPath("v1..2/");
    // The name replaces "sub/" instead of being added to it: a folder name counts from the
    // programs folder. Whether the folder exists is not checked at this point.
    EXPECT_EQ(ipo->m_BrowserDirectory, "v1..2/");
    EXPECT_TRUE(log.Texts(WARN).empty());
}

// Selection 0 is "sub/" at the top and "../" inside sub/. Any other name would mean that the
// lister saw the folder of one moment with the listing of another.
TEST_F(BrowserTest, AnotherThreadMayListWhileTheFolderChanges)
{
    std::atomic<bool> done{false};
    std::atomic<int> strayNames{0};
    std::thread lister([&] {
        while (!done.load()) {
            const std::string name = ipo->GetCurrentProgShowName();
            // The || binds tighter than the ?:, so this adds 1 only when the name is neither of
            // the two.
            strayNames += name == "sub/" || name == "../" ? 0 : 1;
        }
    });
    for (int i = 0; i < 300; ++i) {
        ipo->LoadDirectoryOrProgram("sub/");
        ipo->LoadDirectoryOrProgram("../");
    }
    // The flag ends the lister's loop, and the join comes before the results are read.
    done = true;
    lister.join();
    EXPECT_EQ(strayNames.load(), 0);
    EXPECT_EQ(ipo->m_BrowserDirectory, "");
}

TEST_F(BrowserTest, AFolderNameChangesTheFolderAndShowsTheSelection)
{
    // The selection index is kept when the folder changes, so entry 1 of the new folder is shown.
    ipo->m_BrowserSelection = 1;
    EXPECT_EQ(ipo->LoadDirectoryOrProgram("sub/"), -1);
    EXPECT_EQ(ipo->m_BrowserDirectory, "sub/");
    EXPECT_EQ(ipo->m_BrowserEntryCount, 3);
    // Entry 1 of sub/ is sub/inner/: its last element is shown.
    EXPECT_EQ(DisplayedName(), "inner/");
    EXPECT_EQ(log.Texts(INFO), (std::vector<std::string>{"IPO: Changing program directory sub/",
                                                         "IPO:     Sending selected filename 1: inner/"}));

    ipo->m_BrowserSelection = 2;
    ipo->SendCurrentProgShowName();
    EXPECT_EQ(DisplayedName(), "p.xml");
    // The display gets the last element only, while the name used for loading keeps its folder.
    EXPECT_EQ(ipo->GetCurrentProgShowName(), "sub/p.xml");
}

// Loading by name stops the running program, resets the offsets to zero and then loads. A folder
// answers -1, a name with a space 2, and 0 means only that the load was accepted.
TEST_F(BrowserTest, AProgramNameStopsClearsAndLoads)
{
    AddFakeProgram(*ipo, "old.xml", 2);
    ipo->SetReplayRunning(true);
    // Offsets other than zero, so that the reset can be seen.
    ipo->OffsetSet({1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14, 15});
    log.Take();

    ASSERT_EQ(ipo->LoadDirectoryOrProgram("A.xml"), 0);
    WaitForLoader();
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(ipo->m_Offsets.Get().joint, (std::array<float, 9>{}));
    EXPECT_EQ(ipo->m_Offsets.Get().cart, (std::array<float, 6>{}));
    EXPECT_EQ(ipo->getMainProgramFile(), "A.xml");
    EXPECT_EQ(ipo->getActiveProgramCommandCount(), 2);
    const std::vector<LogCapture::Entry> entries = log.Take();
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "IPO: Loading program A.xml"));
    EXPECT_TRUE(LogCapture::Contains(entries, INFO, "IPO: Offset reset: joint 0.0 0.0 0.0   0.0 0.0 0.0   0.0 0.0 0.0 "
                                                    "  cart 0.0 0.0 0.0   0.0 0.0 0.0 "));
    // The browser folder does not change what a name means.
    EXPECT_TRUE(ipo->m_BrowserDirectory.empty());

    EXPECT_EQ(ipo->LoadDirectoryOrProgram("a b.xml"), 2);
    // Refused by the loader: a load that fails changes nothing.
    ipo->Start();
    // The empty name is accepted with 0 and refused later by the loader, so A.xml must still be
    // loaded and running.
    EXPECT_EQ(ipo->LoadDirectoryOrProgram(""), 0);
    WaitForLoader();
    EXPECT_EQ(ipo->getMainProgramFile(), "A.xml");
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNNING);
}

TEST_F(BrowserTest, OffsetsAreSetAndOnlyTheMotionInterpreterLogsThem)
{
    ipo->OffsetSet({1, 2, 3, 4, 5, 6, 7, 8, 9.25f}, {10, 11, 12, 13, 14, -15});
    // The log line shows one decimal: 9.25 lies exactly halfway and is printed as 9.2.
    EXPECT_EQ(ipo->m_Offsets.Get().joint, (std::array<float, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9.25f}));
    EXPECT_EQ(ipo->m_Offsets.Get().cart, (std::array<float, 6>{10, 11, 12, 13, 14, -15}));
    EXPECT_EQ(log.Texts(INFO), std::vector<std::string>{"IPO: Offset defined: joint 1.0 2.0 3.0   4.0 5.0 6.0   7.0 "
                                                        "8.0 9.2   cart 10.0 11.0 12.0   13.0 14.0 -15.0 "});

    // An interpreter of another kind stores the offsets in the same way but logs nothing.
    const std::unique_ptr<IPO> moveTo = MakeIpo(IPO::MOVE_TO);
    moveTo->OffsetSet({1, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 2, 0, 0, 0});
    EXPECT_EQ(moveTo->m_Offsets.Get().joint[0], 1.0f);
    EXPECT_EQ(moveTo->m_Offsets.Get().cart[2], 2.0f);
    EXPECT_TRUE(log.Take().empty());
}

// Deleting is tried with names that leave the programs folder by a parent step, an absolute path
// or a link, and with names that are no regular file. Each attempt, done or refused, gives the
// same text as a log line and as a message.
TEST_F(BrowserTest, DeletesOnlyRegularFilesBelowTheProgramsFolder)
{
    VelkorTest::TempDir outside;
    outside.Write("victim.xml", "keep");
    tmp.Write("Data/x.prj", "keep");
    tmp.Write("x", "keep");
    fs::create_symlink(outside / "victim.xml", tmp / "Data/Programs/link.xml");
    fs::create_directory_symlink(outside.Path(), tmp / "Data/Programs/away");
    TakeMessages();
    log.Take();

    // The order counts: the second "A.xml" fails because the first one deleted it. "sub/../b.xml"
    // would reach an existing program but is refused for its parent step, and "away/victim.xml"
    // for passing through a linked folder.
    const struct {
        std::string name;
        bool deleted;
    } cases[] = {
        {"A.xml", true},
        {"sub/p.xml", true},
        {"A.xml", false}, // now missing
        {"missing.xml", false},
        {"../x.prj", false},
        {"sub/../../x", false},
        {"sub/../b.xml", false},
        {(outside / "victim.xml").string(), false},
        {"away/victim.xml", false},
        {"link.xml", false},
        {"sub", false},
        {"sub/inner/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ipo->DeleteProgramFile(c.name), c.deleted);
        const std::string text = (c.deleted ? "Deleted program " : "Could not delete program ") + c.name;
        EXPECT_EQ(log.Texts(c.deleted ? INFO : ERROR), std::vector<std::string>{text});
        EXPECT_EQ(TakeMessages(), std::vector<std::string>{text});
    }
    // Looks at the disk itself: just the two programs reported as deleted may be gone, and the
    // link and the files outside must still be there.
    EXPECT_FALSE(fs::exists(tmp / "Data/Programs/A.xml"));
    EXPECT_FALSE(fs::exists(tmp / "Data/Programs/sub/p.xml"));
    EXPECT_TRUE(fs::exists(tmp / "Data/Programs/b.xml"));
    EXPECT_TRUE(fs::is_symlink(tmp / "Data/Programs/link.xml"));
    EXPECT_TRUE(fs::is_directory(tmp / "Data/Programs/sub/inner"));
    EXPECT_EQ(VelkorTest::TempDir::Read(outside / "victim.xml"), "keep");
    EXPECT_EQ(VelkorTest::TempDir::Read(tmp / "Data/x.prj"), "keep");
    EXPECT_EQ(VelkorTest::TempDir::Read(tmp / "x"), "keep");
}

TEST_F(BrowserTest, TheSelectionMovesWithinTheLastListing)
{
    ipo->m_BrowserSelection = 2;
    ipo->SetProgPath("sub/");
    // Unlike a step up, this does not restore the stored selection 2 but starts at 0, empties the
    // history and lists the folder again.
    ipo->GotoBasedir();
    EXPECT_EQ(ipo->m_BrowserDirectory, "");
    EXPECT_EQ(ipo->m_BrowserSelection, 0);
    EXPECT_TRUE(ipo->m_BrowserHistory.empty());
    EXPECT_EQ(ipo->m_BrowserEntryCount, 3);

    // Already at the first entry, so the selection stays at 0.
    ipo->ProgShowCntDecrease();
    EXPECT_EQ(ipo->m_BrowserSelection, 0);
    // A file added meanwhile counts only after the next listing.
    WriteProgram("c.xml", Program(Joint(1)));
    // The last listing had three entries, so the selection stops at index 2 although a fourth file
    // now exists.
    for (const int expected : {1, 2, 2, 2}) {
        ipo->ProgShowCntIncrease();
        EXPECT_EQ(ipo->m_BrowserSelection, expected);
    }
    EXPECT_EQ(ipo->m_BrowserEntryCount, 3);
    ipo->ProgShowCntDecrease();
    EXPECT_EQ(ipo->m_BrowserSelection, 1);
    ipo->GotoBasedir();
    // The new listing includes c.xml.
    EXPECT_EQ(ipo->m_BrowserEntryCount, 4);
    EXPECT_TRUE(log.Take().empty());
}

// The selection decides what happens: a folder is entered and its entry displayed, a file is
// loaded under its full path.
TEST_F(BrowserTest, LoadingTheSelectedEntryEntersAFolderOrLoadsAProgram)
{
    ipo->GotoBasedir();
    // Entry 0 is the folder sub/: entered, its own entry 0 ("../") shown.
    EXPECT_EQ(ipo->LoadCurrentDirectoryOrProgram(), -1);
    EXPECT_EQ(ipo->m_BrowserDirectory, "sub/");
    EXPECT_EQ(DisplayedName(), "../");
    ipo->ProgShowCntIncrease();
    ipo->SendCurrentProgShowName();
    EXPECT_EQ(DisplayedName(), "inner/");
    ipo->ProgShowCntIncrease();
    ipo->SendCurrentProgShowName();
    EXPECT_EQ(DisplayedName(), "p.xml");

    // A running program with offsets, so that loading has something to stop and to reset. The
    // events of the start are dropped before the check.
    AddFakeProgram(*ipo, "old.xml", 2);
    ipo->Start();
    ipo->OffsetSet({1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14, 15});
    TakeEvents();
    EXPECT_EQ(ipo->LoadCurrentDirectoryOrProgram(), 0);
    WaitForLoader();
    EXPECT_EQ(TakeEvents(), (std::vector<IpoEvent>{{Velkor::EXECEND, 0, 0, "old.xml", "USER"}}));
    EXPECT_EQ(ipo->m_LastStopReason.load(), IPO::USER);
    EXPECT_EQ(ipo->m_Offsets.Get(), Velkor::Programs::ProgramOffsets::Values{});
    // Comes from the folder and the selected entry together, although the display showed only
    // "p.xml".
    EXPECT_EQ(ipo->getMainProgramFile(), "sub/p.xml");
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);

    // The folder is gone: the name that stands for no listing is loaded.
    fs::remove_all(tmp / "Data/Programs/sub");
    log.Take();
    // The answer is 0 here too, since the file is missed only by the loader thread. The program
    // loaded before stays.
    EXPECT_EQ(ipo->LoadCurrentDirectoryOrProgram(), 0);
    WaitForLoader();
    EXPECT_TRUE(LogCapture::Contains(log.Take(), ERROR, "IPO - Program not found: storage01.xml"));
    EXPECT_EQ(ipo->getMainProgramFile(), "sub/p.xml");
}

// Links are followed: one to a file counts as a file, one to a folder or to a missing target does
// not. Such links are listed without a slash, so the name alone cannot tell.
TEST_F(BrowserTest, OnlyAFileOrALinkToOneIsASelectedFile)
{
    VelkorTest::TempDir outside;
    outside.Write("target.xml", "x");
    fs::create_symlink(outside / "target.xml", tmp / "Data/Programs/link.xml");
    fs::create_directory_symlink(outside.Path(), tmp / "Data/Programs/away");
    fs::create_symlink(outside / "missing.xml", tmp / "Data/Programs/dangling.xml");
    const std::map<std::string, bool> expected = {
        {"sub/", false}, {"A.xml", true},         {"away", false},
        {"b.xml", true}, {"dangling.xml", false}, {"link.xml", true},
    };
    const std::vector<std::string> listing = Listing();
    // Must hold before the loop, because at() throws for a name that the map does not have.
    ASSERT_EQ(listing.size(), expected.size());
    for (int i = 0; i < static_cast<int>(listing.size()); ++i) {
        SCOPED_TRACE(listing[static_cast<std::size_t>(i)]);
        ipo->m_BrowserSelection = i;
        EXPECT_EQ(ipo->IsSelectedEntryAFile(), expected.at(listing[static_cast<std::size_t>(i)]));
    }
    ipo->m_BrowserSelection = 99; // "n/a"
    EXPECT_FALSE(ipo->IsSelectedEntryAFile());
    ipo->m_BrowserSelection = 0;
    ipo->SetProgPath("sub/");
    EXPECT_FALSE(ipo->IsSelectedEntryAFile()); // "../"
    ipo->m_BrowserSelection = 2;
    EXPECT_TRUE(ipo->IsSelectedEntryAFile()); // sub/p.xml
}

TEST_F(BrowserTest, TheProgramsDirectoryIsBelowTheRoot)
{
    // Joining the paths keeps the slash at the end, which callers can rely on when they append a
    // name.
    EXPECT_EQ(ipo->GetProgramsDirectoryAbsolute(), (tmp.Path() / "Data/Programs/").string());
    EXPECT_EQ(ipo->GetProgramsDirectoryAbsolute().back(), '/');
    // Takes effect at once, so the path is put together on each call.
    ipo->m_ProgramsDirectory = "Other/";
    EXPECT_EQ(ipo->GetProgramsDirectoryAbsolute(), (tmp.Path() / "Other/").string());
}

// Both threads move the selection and change the folder, so no exact end state can be expected,
// only its limits.
TEST_F(BrowserTest, BrowsingFromTwoThreadsAtOnce)
{
    std::atomic<bool> done{false};
    std::thread panel([&] {
        while (!done.load()) {
            ipo->ProgShowCntIncrease();
            ipo->IsSelectedEntryAFile();
            ipo->ProgShowCntDecrease();
            ipo->GotoBasedir();
        }
    });
    for (int i = 0; i < 200; ++i) {
        ipo->LoadDirectoryOrProgram("sub/");
        ipo->ProgShowCntIncrease();
        ipo->GetCurrentProgShowName();
        ipo->LoadDirectoryOrProgram("../");
    }
    done = true;
    panel.join();
    // The fields are read directly here, so the test takes the mutex that guards them.
    const std::lock_guard browser(ipo->m_BrowserMutex);
    EXPECT_GE(ipo->m_BrowserSelection, 0);
    // Both folders have three entries, so any selection from 0 to 2 is valid, whichever folder was
    // left open.
    EXPECT_LT(ipo->m_BrowserSelection, 3);
    // The tree is entered one level deep at most, and going back to the top empties the history,
    // so more than one stored folder would mean a lost step.
    EXPECT_LE(ipo->m_BrowserHistory.size(), 1u);
}

} // namespace
