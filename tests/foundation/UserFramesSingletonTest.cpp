/*
 * Exercises the process-wide registry of named frames together with its XML file, its log, its
 * change notifier and its threads. The fixture points the one registry at a fresh folder before
 * each test, which makes it read or create the file there, and resets what outlives a test. The
 * plain calls change memory and then write the file before they return. TryCopyUserFrame changes
 * memory and leaves file and notification to a writer thread, so tests call FlushStorage before
 * they look at the file. A hook inside the file step lets tests stop a write halfway and watch
 * what other threads can still do.
 */
#include "foundation/UserFramesSingleton.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "foundation/CannotOverwriteBuiltInUserFrameException.h"
#include "foundation/UserFrameNotFoundException.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/SpecialFiles.h"
#include "support/TempDir.h"
#include "support/TestSeed.h"
#include "support/ThrownText.h"

using DataTypes::Matrix44;
using DataTypes::UserFrame;
using DataTypes::Vector3;
using Velkor::CannotOverwriteBuiltInUserFrameException;
using Velkor::UserFrameNotFoundException;
using Velkor::UserFramesSingleton;
using VelkorTest::LogCapture;
using VelkorTest::TempDir;
using Velkor::Logging::LogLevel;
namespace fs = std::filesystem;

namespace {

using LogLines = std::vector<LogCapture::Entry>;

// Whether an entry of the level holds part in its text.
bool HasLevel(const LogLines& lines, LogLevel level, const std::string& part)
{
    // An empty part is found in every text, so HasLevel(lines, level, "") asks whether there is an
    // entry of that level at all.
    for (const LogCapture::Entry& entry : lines)
        if (entry.level == level && entry.text.find(part) != std::string::npos)
            return true;
    return false;
}

void ExpectPoint(const Vector3& actual, const Vector3& expected, float tolerance = 1e-4f)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

void ExpectSameFrame(const UserFrame& actual, const UserFrame& expected)
{
    // Compares the three defining points exactly and not the matrices: two frames with the same
    // axes but another point C count as different.
    ExpectPoint(actual.PointA(), expected.PointA(), 0.0f);
    ExpectPoint(actual.PointB(), expected.PointB(), 0.0f);
    ExpectPoint(actual.PointC(), expected.PointC(), 0.0f);
}

// A frame whose three points show the number n.
UserFrame Numbered(float n)
{
    // For n = 2 the points are (2,0,0), (3,0,0) and (2,1,0). They span a plane as long as n + 1 is
    // still a different float from n. Whole numbers are stored exactly, so tests can compare with
    // zero tolerance.
    return UserFrame({n, 0, 0}, {n + 1, 0, 0}, {n, 1, 0});
}

// Stands in for the robot as the source of "#tool". The pose is a plain member without a lock, so
// a test may change it only while no other thread looks up "#tool".
class FakeToolPose : public Velkor::IToolPoseSource {
public:
    Matrix44 GetCurrentToolPose() override
    {
        ++calls;
        return pose;
    }
    Matrix44 pose;
    // Counts the lookups that reached the source. It is atomic because lookups may come from
    // several threads.
    std::atomic<int> calls{0};
};

// Holds the first file write after Install inside the file step hook until
// Release.
class HeldWrite {
public:
    void Install(UserFramesSingleton& registry)
    {
        // The hook keeps a pointer to this object, so it has to be replaced or cleared before the
        // object is destroyed.
        registry.SetFileStepHook([this] {
            // The exchange returns true to one caller only. Later writes run through unhindered,
            // and m_Entered is not set a second time, which would throw.
            if (m_First.exchange(false)) {
                m_Entered.set_value();
                m_Released.wait();
            }
        });
    }
    // True once the write is held (a deadlock guard gives up after 20 s).
    bool WaitUntilHeld()
    {
        // A promise hands out its future once, so this may be called once per object.
        return m_Entered.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    // May be called once. The shared future stays ready afterwards, so a write that reaches the
    // wait later does not block.
    void Release() { m_Release.set_value(); }

private:
    std::promise<void> m_Entered;
    std::promise<void> m_Release;
    // Initialised from m_Release and therefore declared after it; members are initialised in the
    // order of their declaration.
    std::shared_future<void> m_Released = m_Release.get_future().share();
    std::atomic<bool> m_First{true};
};

ino_t Inode(const fs::path& path)
{
    // Gives 0 if the path cannot be examined. A changed number shows that the file was replaced,
    // even when the new one holds the same text.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Shared ground of the registry tests. The registry is a singleton and survives each test, so
// anything a test leaves in it would reach the next one unless SetUp or TearDown takes it out.
class UserFramesSingletonTest : public VelkorTest::TempDirTest {
protected:
    void SetUp() override
    {
        // Notifier and hook go first: the steps below write files, and callbacks from an earlier
        // test could refer to locals that no longer exist.
        registry.SetChangeNotifier({});
        registry.SetFileStepHook({});
        // Has to be done by hand, since reading a frames file keeps the active name.
        registry.SetActiveFrame("#base");
        data = tmp / "Data";
        fs::create_directories(data);
        // Reads the frames file of the new folder. There is none yet, so the registry drops the
        // frames of the previous test and writes an empty file.
        UserFramesSingleton::SetRootPath(data);
        // Throws away the log lines of the set-up, so that tests count just their own.
        capture.Take();
    }

    void TearDown() override
    {
        // The tool source is a member of the fixture and dies with it, so the registry must let go
        // of it here.
        registry.UnlinkRobotMaster(tool);
        registry.SetChangeNotifier({});
        registry.SetFileStepHook({});
    }

    fs::path File() const { return data / "userFrames.xml"; }

    // Writes the frames file and loads it as start-up does.
    void Load(const std::string& content)
    {
        tmp.Write("Data/userFrames.xml", content);
        // Setting the same folder again makes the registry read the file anew.
        UserFramesSingleton::SetRootPath(data);
    }

    UserFramesSingleton& registry = UserFramesSingleton::Instance();
    FakeToolPose tool;
    fs::path data;
    LogCapture capture;
};

TEST_F(UserFramesSingletonTest, NamesAreLowerCasedKeys)
{
    registry.DefineUserFrame("MyFrame", UserFrame({1, 2, 3}, {4, 2, 3}, {1, 5, 3}));
    ExpectSameFrame(registry.GetUserFrame("MYFRAME"), UserFrame({1, 2, 3}, {4, 2, 3}, {1, 5, 3}));
    EXPECT_TRUE(registry.IsUserFrameDefined("myFRAME"));
    // The built-in frame can be looked up but does not count as defined.
    EXPECT_FALSE(registry.IsUserFrameDefined("#base"));

    const auto frames = registry.CloneFrames();
    ASSERT_EQ(frames.size(), 1u);
    // The stored key is lower case, which is why the differently spelled lookups above all find
    // the same entry.
    EXPECT_EQ(frames.begin()->first, "myframe");
    EXPECT_NE(TempDir::Read(File()).find("Name=\"myframe\""), std::string::npos);

    registry.SetActiveFrame("MyFrame");
    EXPECT_EQ(registry.GetActiveFrame(), "myframe");
    std::string active;
    ExpectSameFrame(registry.GetActiveUserFrame(active), UserFrame({1, 2, 3}, {4, 2, 3}, {1, 5, 3}));
    EXPECT_EQ(active, "myframe");

    // The define message keeps the spelling of the caller, while the activation message shows the
    // lower-cased key.
    const LogLines log = capture.Take();
    EXPECT_EQ(LogCapture::Count(log, LogLevel::INFO,
                                "Defining new user frame: A=(1.000000,2.000000,3.000000), B=(4.000000,2.000000,3.000000), "
                                "C=(1.000000,5.000000,3.000000) with name \"MyFrame\""),
              1);
    EXPECT_EQ(LogCapture::Count(log, LogLevel::INFO, "Setting active user frame: \"myframe\""), 1);
}

TEST_F(UserFramesSingletonTest, BuiltInFrames)
{
    ExpectSameFrame(registry.GetUserFrame("#BASE"), UserFramesSingleton::m_EmptyFrame);
    EXPECT_TRUE(registry.GetUserFrame("#Base").GetMatrixUserToBase().Equals(Matrix44(), 0.0f));

    // Without a tool-pose source every "#tool" lookup fails.
    registry.SetActiveFrame("#TOOL");
    // Activating "#tool" succeeds even without a source; the failure comes with the first lookup
    // of the frame itself.
    EXPECT_EQ(registry.GetActiveFrame(), "#tool");
    std::string active;
    // Serves as the output argument of TryGetActiveUserFrame and just needs some valid frame to
    // start with.
    UserFrame frame = UserFramesSingleton::m_EmptyFrame;
    const std::vector<std::pair<const char*, std::function<void()>>> lookups = {
        {"GetUserFrame", [&] { registry.GetUserFrame("#Tool"); }},
        {"GetActiveUserFrame", [&] { registry.GetActiveUserFrame(active); }},
        {"TryGetActiveUserFrame", [&] { registry.TryGetActiveUserFrame(frame); }},
        {"CopyUserFrame", [&] { registry.CopyUserFrame("#TOOL", "fromtool"); }},
    };
    for (const auto& [what, lookup] : lookups) {
        SCOPED_TRACE(what);
        try {
            lookup();
            ADD_FAILURE() << "no exception";
        } catch (const UserFrameNotFoundException& ex) {
            // The text names the lower-cased "#tool" whatever spelling was asked for. For ordinary
            // unknown frames the caller's spelling is kept, as ErrorsChangeNothing shows.
            EXPECT_STREQ(ex.what(), "User-defined reference frame \"#tool\" was not found.");
        }
    }
    // The failed copy must not leave a target behind.
    EXPECT_FALSE(registry.IsUserFrameDefined("fromtool"));

    // With one, "#tool" has its origin at the tool centre point and the tool's axes.
    tool.pose.SetRotationABCDeg(90, 0, 0);
    tool.pose.SetTranslation(10, 20, 30);
    // The registry refers to the source rather than to its present pose, so the pose set later in
    // this test shows up without linking again.
    registry.SetRobotMaster(tool);
    for (const UserFrame& toolFrame : {registry.GetUserFrame("#Tool"), registry.GetActiveUserFrame(active)}) {
        EXPECT_TRUE(toolFrame.GetMatrixUserToBase().Equals(tool.pose, 1e-5f));
        ExpectPoint(toolFrame.PointA(), {10, 20, 30});
        // A turn of 90 degrees about z takes the x axis to +y and the y axis to -x. From the
        // origin (10, 20, 30) one unit along each gives B = (10, 21, 30) and C = (9, 20, 30).
        ExpectPoint(toolFrame.PointB(), {10, 21, 30});
        ExpectPoint(toolFrame.PointC(), {9, 20, 30});
    }
    ASSERT_TRUE(registry.TryGetActiveUserFrame(frame));
    ExpectPoint(frame.PointA(), {10, 20, 30});

    // The copy stores the pose of this moment as an ordinary frame under "fromtool".
    registry.CopyUserFrame("#tool", "FromTool");
    ExpectPoint(registry.GetUserFrame("fromtool").PointB(), {10, 21, 30});

    // A later pose is seen at once; an unlinked source is no longer called.
    tool.pose.SetTranslation(0, 0, 5);
    ExpectPoint(registry.GetUserFrame("#tool").PointA(), {0, 0, 5});
    registry.UnlinkRobotMaster(tool);
    const int calls = tool.calls;
    EXPECT_THROW(registry.GetUserFrame("#tool"), UserFrameNotFoundException);
    // An equal count proves that the lookup failed without touching the unlinked source.
    EXPECT_EQ(tool.calls, calls);
}

TEST_F(UserFramesSingletonTest, ErrorsChangeNothing)
{
    registry.DefineUserFrame("Keep", Numbered(7));
    registry.SetActiveFrame("keep");
    int notified = 0;
    registry.SetChangeNotifier([&] { ++notified; });
    const std::string content = TempDir::Read(File());
    // Content alone would not reveal a rewrite with the same text, so the inode is remembered too.
    const ino_t inode = Inode(File());
    capture.Take();

    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message; // nullptr: no exception
    };
    // The cases run one after another on the same registry. Copies onto a built-in name and
    // lookups of unknown names throw, while deleting a built-in name is silently ignored.
    const std::vector<Case> cases = {
        {"delete unknown", [&] { registry.DeleteUserFrame("Foo"); },
         "User-defined reference frame \"Foo\" was not found."},
        {"copy onto base", [&] { registry.CopyUserFrame("#base", "#BASE"); },
         "Built-in reference frame \"#base\" cannot be overwritten."},
        {"copy onto tool", [&] { registry.CopyUserFrame("Keep", "#Tool"); },
         "Built-in reference frame \"#tool\" cannot be overwritten."},
        {"copy from unknown", [&] { registry.CopyUserFrame("NoSuch", "x"); },
         "User-defined reference frame \"NoSuch\" was not found."},
        {"get unknown", [&] { registry.GetUserFrame("Other"); },
         "User-defined reference frame \"Other\" was not found."},
        {"activate unknown", [&] { registry.SetActiveFrame("Unknown"); },
         "User-defined reference frame \"Unknown\" was not found."},
        {"delete #tool", [&] { registry.DeleteUserFrame("#tool"); }, nullptr},
        {"delete #BASE", [&] { registry.DeleteUserFrame("#BASE"); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string message;
        try {
            c.call();
        } catch (const std::exception& ex) {
            message = ex.what();
        }
        // Without an exception the message stays empty, which is what a case with nullptr expects.
        EXPECT_EQ(message, c.message ? c.message : "");
        EXPECT_EQ(registry.CloneFrames().size(), 1u);
        EXPECT_EQ(registry.GetActiveFrame(), "keep");
        EXPECT_EQ(TempDir::Read(File()), content);
        EXPECT_EQ(Inode(File()), inode) << "the file was rewritten";
        EXPECT_EQ(notified, 0);
        // Refused calls add no log line of any level; reporting is left to the exception.
        EXPECT_TRUE(capture.Take().empty());
    }
    // The loop catches std::exception and compares texts; this checks the exact type once.
    EXPECT_THROW(registry.CopyUserFrame("#base", "#Tool"), CannotOverwriteBuiltInUserFrameException);
}

TEST_F(UserFramesSingletonTest, DeleteAndCopy)
{
    registry.DefineUserFrame("MyFrame", Numbered(1));
    registry.SetActiveFrame("MYFRAME");
    registry.DeleteUserFrame("MyFrame");
    // Deleting the active frame makes "#base" active again, so the active name does not point to a
    // missing entry.
    EXPECT_EQ(registry.GetActiveFrame(), "#base");
    EXPECT_FALSE(registry.IsUserFrameDefined("myframe"));

    registry.CopyUserFrame("#base", "Copy");
    ExpectSameFrame(registry.GetUserFrame("copy"), UserFramesSingleton::m_EmptyFrame);
    registry.DefineUserFrame("A", Numbered(2));
    registry.DefineUserFrame("b", Numbered(3));
    // "b" exists already and is overwritten; the target's old points are lost and the source "a"
    // stays as it was.
    registry.CopyUserFrame("A", "B");
    ExpectSameFrame(registry.GetUserFrame("b"), Numbered(2));
    ExpectSameFrame(registry.GetUserFrame("a"), Numbered(2));

    const LogLines log = capture.Take();
    // The delete message keeps the spelling of the caller, the two copy messages show lower-cased
    // names.
    EXPECT_EQ(LogCapture::Count(log, LogLevel::INFO, "Deleted user frame: \"MyFrame\""), 1);
    EXPECT_EQ(LogCapture::Count(log, LogLevel::INFO, "Created user frame \"copy\" as clone of \"#base\""), 1);
    EXPECT_EQ(LogCapture::Count(log, LogLevel::INFO, "Copied user frame \"a\" to \"b\""), 1);

    // The file follows every change.
    const std::string file = TempDir::Read(File());
    EXPECT_EQ(file.find("myframe"), std::string::npos);
    EXPECT_NE(file.find("Name=\"copy\""), std::string::npos);
}

TEST_F(UserFramesSingletonTest, BuiltInNamesCanBeStoredButNotLookedUp)
{
    // Defining does not refuse the built-in name. The entry lands in the map and in the file, but
    // lookups of "#base" keep returning the fixed frame.
    registry.DefineUserFrame("#Base", Numbered(5));
    ASSERT_TRUE(registry.CloneFrames().contains("#base"));
    ExpectSameFrame(registry.GetUserFrame("#base"), UserFramesSingleton::m_EmptyFrame);
    registry.SetActiveFrame("#base");
    std::string active;
    ExpectSameFrame(registry.GetActiveUserFrame(active), UserFramesSingleton::m_EmptyFrame);

    registry.CopyUserFrame("#base", "x"); // the stored entry is the source
    ExpectSameFrame(registry.GetUserFrame("x"), Numbered(5));
    registry.DefineUserFrame("y", Numbered(9));
    registry.CopyUserFrame("y", "#BASE"); // and can be overwritten
    ExpectSameFrame(registry.CloneFrames().at("#base"), Numbered(9));
    // Deleting a built-in name does nothing, even when an entry of that name is stored.
    registry.DeleteUserFrame("#base");
    EXPECT_TRUE(registry.CloneFrames().contains("#base"));
    EXPECT_NE(TempDir::Read(File()).find("Name=\"#base\""), std::string::npos);
}

TEST_F(UserFramesSingletonTest, FileLayout)
{
    // This is the file that SetUp caused to be created. Without frames the root element is written
    // in its short form.
    EXPECT_EQ(TempDir::Read(File()),
              "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
              "<!--Storage for Velkor user defined frames-->\n"
              "<UserFrames/>\n");

    registry.DefineUserFrame("Zeta", UserFrame({0, 0, 0}, {100.5f, 0, 0}, {0, -2.25f, 1e-7f}));
    registry.DefineUserFrame("alpha", UserFrame({1234.5678f, -0.001f, 3}, {2000, 0, 3}, {1234.5678f, 7, 3}));
    // Elements are sorted by key, so "alpha" comes first although it was defined second. Numbers
    // use the shortest text that reads back as the same float: 1234.5678f is stored as
    // 1234.5677490..., for which 1234.5677 is enough.
    EXPECT_EQ(TempDir::Read(File()),
              "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
              "<!--Storage for Velkor user defined frames-->\n"
              "<UserFrames>\n"
              "    <UserFrame Name=\"alpha\">\n"
              "        <PointA X=\"1234.5677\" Y=\"-0.001\" Z=\"3\"/>\n"
              "        <PointB X=\"2000\" Y=\"0\" Z=\"3\"/>\n"
              "        <PointC X=\"1234.5677\" Y=\"7\" Z=\"3\"/>\n"
              "    </UserFrame>\n"
              "    <UserFrame Name=\"zeta\">\n"
              "        <PointA X=\"0\" Y=\"0\" Z=\"0\"/>\n"
              "        <PointB X=\"100.5\" Y=\"0\" Z=\"0\"/>\n"
              "        <PointC X=\"0\" Y=\"-2.25\" Z=\"1e-07\"/>\n"
              "    </UserFrame>\n"
              "</UserFrames>\n");
    const LogLines log = capture.Take();
    // Two definitions cause two writes, one for each change.
    EXPECT_EQ(LogCapture::Count(log, LogLevel::INFO, "Writing user frames to " + File().string()), 2);
}

// Every coordinate is written as its shortest exact text and reads back bit
// for bit: 100.000015 (eight digits would store 100.00002, one step off),
// subnormal-range and signed-zero values, and random floats of any magnitude.
TEST_F(UserFramesSingletonTest, WriteAndReadBackKeepEveryBit)
{
    const std::uint32_t seed = VelkorTest::TestSeed();
    // Shows the seed with every failure, so that a failing set of random frames can be produced
    // again.
    SCOPED_TRACE(VelkorTest::SeedText(seed));
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(-5000.0f, 5000.0f);
    std::uniform_int_distribution<int> exponent(-30, 30);
    // The fixed frame covers awkward values: the smallest normal float, a negative zero, and
    // 16777217, which a float cannot hold and rounds to 16777216.
    std::vector<std::pair<std::string, UserFrame>> defined = {
        {"table", UserFrame({100.000015f, 1.17549435e-38f, -0.0f}, {16777217.0f, 0, 0}, {100.000015f, 1e3f, 7})},
    };
    // Random points may be refused by the constructor. Nothing is appended then and the loop tries
    // again, and since names come from the current size they run from "f1" to "f39" without gaps.
    while (defined.size() < 40) {
        Vector3 p[3];
        for (Vector3& point : p)
            for (unsigned i = 0; i < 3; ++i)
                point[i] = std::ldexp(coordinate(random), exponent(random) / 3);
        try {
            defined.emplace_back("f" + std::to_string(defined.size()), UserFrame(p[0], p[1], p[2]));
        } catch (const std::runtime_error&) {
        }
    }
    for (const auto& [name, frame] : defined)
        registry.DefineUserFrame(name, frame);
    EXPECT_NE(TempDir::Read(File()).find("X=\"100.000015\""), std::string::npos);

    // Replaces the frames in memory with those parsed from the file; without it the comparison
    // would look at values that never left memory.
    registry.ReadFromStorage();
    const auto frames = registry.CloneFrames();
    ASSERT_EQ(frames.size(), defined.size());
    // Compares bit patterns, because == treats 0.0 and -0.0 as equal and would miss a lost sign.
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    for (const auto& [name, frame] : defined) {
        SCOPED_TRACE(name);
        const UserFrame& read = frames.at(name);
        const Vector3* want[3] = {&frame.PointA(), &frame.PointB(), &frame.PointC()};
        const Vector3* got[3] = {&read.PointA(), &read.PointB(), &read.PointC()};
        for (int i = 0; i < 3; ++i)
            for (unsigned c = 0; c < 3; ++c)
                EXPECT_EQ(bits((*got[i])[c]), bits((*want[i])[c])) << (*got[i])[c] << " " << (*want[i])[c];
    }
}

// A FIFO, a folder or a link to /dev/zero as "userFrames.xml": the start-up
// read returns at once, keeps the thing aside and writes a fresh file.
TEST_F(UserFramesSingletonTest, SpecialFilesAreRefusedAtOnce)
{
    for (const VelkorTest::SpecialFile kind : VelkorTest::SpecialFiles()) {
        SCOPED_TRACE(VelkorTest::SpecialFileName(kind));
        // Gives the registry a frame, so that the empty result below shows a real reset, and puts
        // a regular file in place again.
        registry.DefineUserFrame("old", Numbered(1));
        // Clears what the previous round kept aside, so that the check below sees the result of
        // this round.
        fs::remove_all(data / "userFrames.xml.bad");
        VelkorTest::MakeSpecialFile(File(), kind);
        capture.Take();

        UserFramesSingleton::SetRootPath(data);
        const LogLines log = capture.Take();
        EXPECT_EQ(LogCapture::Count(log, LogLevel::ERROR, File().string() + " is not a regular file"), 1);
        EXPECT_EQ(LogCapture::Count(log, LogLevel::ERROR, "ERROR - user frames file not found - resetting user frames!"),
                  1);
        EXPECT_TRUE(registry.CloneFrames().empty());
        // symlink_status looks at the link itself. Following it would judge the target, and a link
        // to /dev/zero left in place could not be told from the device.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(File())));
        // The thing itself is kept, whatever kind it is; for a link the check again does not
        // depend on its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(data / "userFrames.xml.bad")));
    }
}

TEST_F(UserFramesSingletonTest, NotifierRunsOnceAfterEachChangeWithoutLock)
{
    std::vector<std::pair<std::string, size_t>> seen;
    // The notifier calls back into the registry. If it ran while the registry still held a
    // non-recursive lock, these calls would hang.
    registry.SetChangeNotifier([&] {
        // reads the registry back, as the CRI server does
        seen.emplace_back(registry.GetActiveFrame(), registry.CloneFrames().size());
    });
    registry.DefineUserFrame("one", Numbered(1));
    registry.CopyUserFrame("one", "two");
    registry.SetActiveFrame("two");
    registry.DeleteUserFrame("two");
    // Four calls give three entries, as activating a frame does not notify. The last entry shows
    // that the notifier already sees the finished state: "two" is gone and "#base" is active
    // again.
    const std::vector<std::pair<std::string, size_t>> expected = {{"#base", 1}, {"#base", 2}, {"#base", 1}};
    EXPECT_EQ(seen, expected);

    // A notifier that throws is logged; the change stands.
    registry.SetChangeNotifier([] { throw std::runtime_error("client gone"); });
    // The exception stays inside the registry. The caller of DefineUserFrame has made a valid
    // change and must not see it fail because of a listener.
    EXPECT_NO_THROW(registry.DefineUserFrame("three", Numbered(3)));
    EXPECT_TRUE(HasLevel(capture.Take(), LogLevel::ERROR, "client gone"));

    registry.SetChangeNotifier({});
    registry.DefineUserFrame("four", Numbered(4));
    EXPECT_NE(TempDir::Read(File()).find("Name=\"four\""), std::string::npos);
}

TEST_F(UserFramesSingletonTest, StartUpRewritesTheFileInNormalForm)
{
    registry.DefineUserFrame("gone", Numbered(1));
    // Activates a frame that the loaded file does not contain, to see below what a read does with
    // the active name.
    registry.SetActiveFrame("gone");
    capture.Take();
    // The text mixes missing coordinates, an unreadable number, two names that differ only in case
    // and a foreign element. None of them makes the file unusable.
    Load("<UserFrames>\n"
         "  <UserFrame Name=\"a\"><PointA/><PointB X=\"1\"/><PointC Y=\"1\"/></UserFrame>\n"
         "  <UserFrame Name=\"Big\"><PointA X=\"100\" Y=\"0.25\" Z=\"1234567\"/>"
         "<PointB X=\"200\" Z=\"1234567\" Y=\"oops\"/><PointC X=\"100\" Y=\"10\" Z=\"1234567\"/></UserFrame>\n"
         "  <UserFrame Name=\"A\"><PointA X=\"5\"/><PointB X=\"6\"/><PointC X=\"5\" Y=\"1\"/></UserFrame>\n"
         "  <Other/>\n"
         "</UserFrames>\n");

    const LogLines log = capture.Take();
    EXPECT_EQ(LogCapture::Count(log, LogLevel::INFO, "Reading user frames from " + File().string()), 1);
    // Both "a" and "A" are logged as they are read, although the second one is dropped afterwards.
    EXPECT_EQ(LogCapture::Count(log, LogLevel::INFO,
                                "  UserFrame: Name = \"a\", A = (0, 0, 0), B = (1, 0, 0), C = (0, 1, 0)"),
              1);
    EXPECT_EQ(LogCapture::Count(log, LogLevel::INFO,
                                "  UserFrame: Name = \"a\", A = (5, 0, 0), B = (6, 0, 0), C = (5, 1, 0)"),
              1);
    // The log shows numbers with six significant digits, so 1234567 appears as 1.23457e+06. The
    // stored value is exact, as the check of PointB below shows.
    EXPECT_EQ(LogCapture::Count(log, LogLevel::INFO,
                                "  UserFrame: Name = \"big\", A = (100, 0.25, 1.23457e+06), B = (200, 0, 1.23457e+06), "
                                "C = (100, 10, 1.23457e+06)"),
              1);
    // Neither the unreadable number nor the repeated name counts as an error.
    EXPECT_FALSE(HasLevel(log, LogLevel::ERROR, ""));

    const auto frames = registry.CloneFrames();
    ASSERT_EQ(frames.size(), 2u);
    // The missing coordinates of "a" were read as 0, which gives the points (0,0,0), (1,0,0) and
    // (0,1,0) of the empty frame.
    ExpectSameFrame(frames.at("a"), UserFramesSingleton::m_EmptyFrame); // the first of "a" and "A"
    ExpectPoint(frames.at("big").PointB(), {200, 0, 1234567}, 0.0f);  // "Y" unreadable: 0
    EXPECT_EQ(registry.GetActiveFrame(), "gone");                        // a read keeps the active name
    std::string active;
    // The active name now has no entry, and the lookup throws instead of quietly falling back to
    // "#base".
    EXPECT_THROW(registry.GetActiveUserFrame(active), UserFrameNotFoundException);

    const std::string file = TempDir::Read(File());
    EXPECT_NE(file.find("<UserFrame Name=\"big\">"), std::string::npos);
    EXPECT_EQ(file.find("Name=\"A\""), std::string::npos);
    EXPECT_EQ(file.find("Other"), std::string::npos);
    // No element was refused, so the original is replaced without keeping a copy.
    EXPECT_FALSE(fs::exists(data / "userFrames.xml.bad"));
}

TEST_F(UserFramesSingletonTest, UnusableFilesAreKeptAsideAndReplaced)
{
    const std::string empty = "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
                              "<!--Storage for Velkor user defined frames-->\n"
                              "<UserFrames/>\n";
    const std::string notFound = "ERROR - user frames file not found - resetting user frames!";
    // One way to spoil the file, the error it must cause, and whether there is something to keep
    // as "userFrames.xml.bad".
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string error;
        bool keptAside;
    };
    // The folder case puts an entry inside, so that the test can tell whether the whole folder was
    // moved. A missing file and an unreadable one give the same message; they differ in what is
    // kept.
    const std::vector<Case> cases = {
        {"missing", [&] { fs::remove(File()); }, notFound, false},
        {"cannot be read", [&] { fs::remove(File()); fs::create_directories(File() / "inside"); }, notFound, true},
        {"not XML", [&] { tmp.Write("Data/userFrames.xml", "<UserFrames><UserFrame"); },
         "Could not read file user frames file correctly! Resetting user frames!", true},
        {"empty", [&] { tmp.Write("Data/userFrames.xml", ""); },
         "Could not read file user frames file correctly! Resetting user frames!", true},
        {"wrong root", [&] { tmp.Write("Data/userFrames.xml", "<Frames><UserFrame Name=\"x\"/></Frames>"); },
         "UserFramesSingleton: UserFrames tag not found in user frames file!", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fills the registry and writes a good file again, so each case starts from the same state
        // and the empty registry below is the result of this case.
        registry.DefineUserFrame("old", Numbered(1));
        // A leftover from the round before would make the check of keptAside meaningless.
        fs::remove_all(data / "userFrames.xml.bad");
        c.prepare();
        const bool wasDirectory = fs::is_directory(File());
        // Must be read before SetRootPath, which moves the file away and puts a new one in its
        // place.
        const std::string original = wasDirectory ? "" : TempDir::Read(File());
        capture.Take();

        UserFramesSingleton::SetRootPath(data);
        const LogLines log = capture.Take();
        EXPECT_EQ(LogCapture::Count(log, LogLevel::ERROR, c.error), 1);
        EXPECT_TRUE(registry.CloneFrames().empty());
        // After the failure a fresh, empty file stands under the normal name, so the next start
        // reads without error.
        EXPECT_EQ(TempDir::Read(File()), empty);
        EXPECT_EQ(fs::exists(data / "userFrames.xml.bad"), c.keptAside);
        if (c.keptAside && wasDirectory) {
            EXPECT_TRUE(fs::exists(data / "userFrames.xml.bad" / "inside"));
        } else if (c.keptAside) {
            EXPECT_EQ(TempDir::Read(data / "userFrames.xml.bad"), original);
        }
    }
}

TEST_F(UserFramesSingletonTest, NothingIsWrittenWhenTheBadFileCannotBeKept)
{
    fs::remove(File());
    fs::create_directories(File() / "inside");
    // A folder that is not empty cannot be replaced by a rename, so the unreadable one has nowhere
    // to go.
    fs::create_directories(data / "userFrames.xml.bad" / "older");
    UserFramesSingleton::SetRootPath(data);
    EXPECT_TRUE(fs::is_directory(File() / "inside"));
    EXPECT_TRUE(fs::is_directory(data / "userFrames.xml.bad" / "older"));
    EXPECT_TRUE(registry.CloneFrames().empty());
    // Writing now would have to destroy the old content, so the registry starts empty in memory
    // and leaves the disk alone.
    EXPECT_EQ(LogCapture::Count(capture.Take(), LogLevel::INFO, "Writing user frames to " + File().string()), 0);
}

TEST_F(UserFramesSingletonTest, BadElementsAreSkippedAndTheRestLoads)
{
    // Between the good frames "g1" and "g2" stand three points on a line, A equal to B, values
    // that are not finite, an element without a name and one without PointC. 1e39 belongs to them
    // because it is beyond the float range of about 3.4e38.
    const std::string original =
        "<?xml version=\"1.0\"?>\n<UserFrames>\n"
        "  <UserFrame Name=\"g1\"><PointA/><PointB X=\"1\"/><PointC Y=\"1\"/></UserFrame>\n"
        "  <UserFrame Name=\"Line\"><PointA/><PointB X=\"1\"/><PointC X=\"2\"/></UserFrame>\n"
        "  <UserFrame Name=\"Same\"><PointA X=\"3\"/><PointB X=\"3\"/><PointC Y=\"1\"/></UserFrame>\n"
        "  <UserFrame Name=\"Inf\"><PointA/><PointB X=\"inf\"/><PointC Y=\"1\"/></UserFrame>\n"
        "  <UserFrame Name=\"Huge\"><PointA/><PointB X=\"1e39\"/><PointC Y=\"1\"/></UserFrame>\n"
        "  <UserFrame Name=\"NaN\"><PointA Z=\"nan\"/><PointB X=\"1\"/><PointC Y=\"1\"/></UserFrame>\n"
        "  <UserFrame><PointA/><PointB X=\"1\"/><PointC Y=\"1\"/></UserFrame>\n"
        "  <UserFrame Name=\"NoC\"><PointA/><PointB X=\"1\"/></UserFrame>\n"
        "  <UserFrame Name=\"g2\"><PointA Z=\"1\"/><PointB X=\"1\" Z=\"1\"/><PointC Y=\"1\" Z=\"1\"/></UserFrame>\n"
        "</UserFrames>\n";
    Load(original);

    const auto frames = registry.CloneFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames.contains("g1"));
    EXPECT_TRUE(frames.contains("g2"));

    const LogLines log = capture.Take();
    for (const char* name : {"\"line\"", "\"same\"", "\"inf\"", "\"huge\"", "\"nan\"", "\"noc\"", "line 9"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(HasLevel(log, LogLevel::ERROR, name));
    }
    // One refused element is enough to keep the original text, since the rewritten file no longer
    // contains it.
    EXPECT_EQ(TempDir::Read(data / "userFrames.xml.bad"), original);
    const std::string file = TempDir::Read(File());
    EXPECT_NE(file.find("Name=\"g1\""), std::string::npos);
    EXPECT_NE(file.find("Name=\"g2\""), std::string::npos);
    EXPECT_EQ(file.find("line"), std::string::npos);
}

TEST_F(UserFramesSingletonTest, FailedWriteKeepsTheChangeInMemory)
{
    // A regular file used as the data folder: no file can be created below it, so each write
    // fails.
    const fs::path notAFolder = tmp.Write("NotAFolder", "x");
    UserFramesSingleton::SetRootPath(notAFolder);
    // The start-up read has logged its own errors already; they must not satisfy the check below.
    capture.Take();
    registry.DefineUserFrame("kept", Numbered(4));
    EXPECT_TRUE(HasLevel(capture.Take(), LogLevel::ERROR, "could not write user frames file"));
    // The definition itself succeeds. Only the log tells that it has not reached the disk.
    ExpectSameFrame(registry.GetUserFrame("kept"), Numbered(4));
    EXPECT_EQ(TempDir::Read(notAFolder), "x");
}

TEST_F(UserFramesSingletonTest, LookupsDoNotWaitForTheFile)
{
    registry.DefineUserFrame("held", Numbered(2));
    registry.SetActiveFrame("held");
    HeldWrite held;
    // Installed after the two set-up calls, because the hook holds the first write that comes
    // along and this must be the writer's.
    held.Install(registry);
    std::thread writer([&] { registry.DefineUserFrame("new", Numbered(3)); });
    ASSERT_TRUE(held.WaitUntilHeld());

    auto lookups = std::async(std::launch::async, [&] {
        std::string active;
        UserFrame frame = UserFramesSingleton::m_EmptyFrame;
        ExpectSameFrame(registry.GetUserFrame("held"), Numbered(2));
        ExpectSameFrame(registry.GetActiveUserFrame(active), Numbered(2));
        // The second frame is the writer's "new": a change is visible in memory while its file is
        // still being written.
        EXPECT_EQ(registry.CloneFrames().size(), 2u);
        EXPECT_TRUE(registry.TryGetActiveUserFrame(frame));
        ExpectSameFrame(frame, Numbered(2));
    });
    // Only a deadlock guard: the lookups must not wait for the held write.
    const bool done = lookups.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Does not end the test on failure, because the held write must still be released and the
    // writer joined. Destroying a joinable thread would end the whole program.
    EXPECT_TRUE(done) << "lookups waited for the file write";
    held.Release();
    writer.join();
    lookups.get();
    // The hook points to the local object held, so it must go before this scope ends.
    registry.SetFileStepHook({});
    EXPECT_NE(TempDir::Read(File()).find("Name=\"new\""), std::string::npos);
}

TEST_F(UserFramesSingletonTest, FileEndsWithTheLatestStateUnderConcurrentChanges)
{
    tool.pose.SetTranslation(1, 2, 3);
    registry.SetRobotMaster(tool);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&, r] {
            std::string active;
            UserFrame frame = UserFramesSingleton::m_EmptyFrame;
            while (!stop) {
                try {
                    registry.GetUserFrame(r == 0 ? "#tool" : "w0_0");
                } catch (const UserFrameNotFoundException&) {
                }
                registry.CloneFrames();
                registry.TryGetActiveUserFrame(frame);
                registry.GetActiveUserFrame(active);
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 30; ++i) {
                // Four names per writer are used again and again. The writer's number is part of
                // the name, so no thread deletes or overwrites the frames of another.
                const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i % 4);
                registry.DefineUserFrame(name, Numbered(static_cast<float>(i)));
                // Odd rounds copy from "#tool" and so take the path through the tool source, even
                // rounds copy a stored frame. The copy is deleted at once and must not remain in
                // the end.
                registry.CopyUserFrame(i % 2 ? "#tool" : name, name + "c");
                registry.DeleteUserFrame(name + "c");
            }
        });
    for (auto& t : writers)
        t.join();
    stop = true;
    for (auto& t : readers)
        t.join();

    // The file holds exactly the final registry.
    const auto frames = registry.CloneFrames();
    // Reads the file back into the registry, so the next clone holds what was on disk and can be
    // compared with the clone taken before.
    UserFramesSingleton::SetRootPath(data);
    const auto reread = registry.CloneFrames();
    ASSERT_EQ(reread.size(), frames.size());
    // 3 writers x 4 names = 12 frames; a leftover copy would raise the number.
    EXPECT_EQ(frames.size(), 12u);
    for (const auto& [name, frame] : frames)
        ExpectSameFrame(reread.at(name), frame);
}

TEST_F(UserFramesSingletonTest, UnlinkWaitsForARunningPoseCall)
{
    // A tool source that reports when it has been entered and then blocks until the test releases
    // it. It serves a single call, since setting the promise a second time would throw.
    class SlowTool : public Velkor::IToolPoseSource {
    public:
        Matrix44 GetCurrentToolPose() override
        {
            entered.set_value();
            released.wait();
            return Matrix44();
        }
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    } slow;
    registry.SetRobotMaster(slow);
    auto lookup = std::async(std::launch::async, [&] { return registry.GetUserFrame("#tool"); });
    // From here on the lookup is certain to be inside the source, so the unlink below meets a
    // running call.
    slow.entered.get_future().wait();
    std::atomic<bool> unlinked{false};
    std::thread unlinker([&] {
        registry.UnlinkRobotMaster(slow);
        unlinked = true;
    });
    // Gives the unlinker time to return too early. A slow machine cannot make the test fail
    // without cause, because a correct unlink stays blocked until the release below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(unlinked) << "unlinked while the source was still in use";
    slow.release.set_value();
    unlinker.join();
    // The running lookup still gets its result: the identity pose has its origin at 0 and unit
    // axes, which are the points of the empty frame.
    ExpectSameFrame(lookup.get(), UserFramesSingleton::m_EmptyFrame);
    EXPECT_THROW(registry.GetUserFrame("#tool"), UserFrameNotFoundException);
}

// Checks that a frames file parses and holds one complete version written by
// the child program: frames "n0" … "n9", each with its loop number in all points.
void ExpectCompleteVersion(const fs::path& file)
{
    // Reads the file with the XML library itself and not through the registry, which would repair
    // or replace a damaged file and hide the damage.
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.LoadFile(file.c_str()), tinyxml2::XML_SUCCESS) << VelkorTest::TempDir::Read(file);
    const tinyxml2::XMLElement* root = doc.FirstChildElement("UserFrames");
    ASSERT_NE(root, nullptr);
    int count = 0;
    for (const auto* e = root->FirstChildElement("UserFrame"); e; e = e->NextSiblingElement("UserFrame")) {
        ++count;
        const auto* a = e->FirstChildElement("PointA");
        const auto* b = e->FirstChildElement("PointB");
        const auto* c = e->FirstChildElement("PointC");
        ASSERT_TRUE(a && b && c);
        // A missing attribute reads as -1 and fails the comparisons below. In loop 23, for
        // instance, frame "n3" must have X = 23 in A and C and X = 24 in B, so points from
        // different loops would be noticed.
        const float n = a->FloatAttribute("X", -1);
        const int loop = static_cast<int>(n);
        EXPECT_EQ(std::string(e->Attribute("Name")), "n" + std::to_string(loop % 10));
        EXPECT_EQ(b->FloatAttribute("X", -1), n + 1);
        EXPECT_EQ(c->FloatAttribute("X", -1), n);
        EXPECT_EQ(c->FloatAttribute("Y", -1), 1);
    }
    EXPECT_GE(count, 1);
    // The names use the loop number modulo 10, so there can be at most ten frames.
    EXPECT_LE(count, 10);
}

TEST_F(UserFramesSingletonTest, KilledWriterLeavesACompleteFile)
{
    const std::string program = std::string(VELKOR_TEST_PROGRAM_DIR) + "/userframes_writer";
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMs(0, 60);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Between fork and exec the child makes plain system calls and leaves with _exit. A
            // normal exit would run the exit handlers and flush the buffers copied from the test
            // process.
            if (::chdir(tmp.Path().c_str()) != 0)
                ::_exit(126);
            const int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            ::execl(program.c_str(), program.c_str(), data.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Wait until the child has stored at least one frame, then kill it at a random moment.
        for (int i = 0; i < 2000 && TempDir::Read(File()).find("<UserFrame ") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // In the first round the loop above waits up to 2000 x 5 ms = 10 s for a stored frame.
        // Later rounds find the file of the round before, so there the kill comes 0 to 60 ms after
        // that check.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that could not be started ends by itself with 126 or 127; its round must not
        // pass as a survived kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
        // Checked after waitpid, when the child is gone and can no longer change the file.
        ExpectCompleteVersion(File());
    }
}

} // namespace

namespace {

// TryCopyUserFrame as the control cycle uses it: tried again while the
// registry is busy (its writer thread takes the registry lock for a moment).
bool CopyAsTheCycle(UserFramesSingleton& registry, const std::string& source, const std::string& target)
{
    // A result of false means busy and is worth another try. Exceptions pass straight through to
    // the caller, which the refusal test relies on.
    for (int i = 0; i < 100000; ++i)
        if (registry.TryCopyUserFrame(source, target))
            return true;
    return false;
}

TEST_F(UserFramesSingletonTest, CycleCopyNeverWaitsAndLeavesFileAndNotificationToTheWriter)
{
    // Records on which thread the notifier ran and what the file held at that moment.
    struct Notification {
        std::thread::id thread;
        std::string file;
    };
    std::promise<Notification> notified;
    std::atomic<bool> once{true};
    registry.SetChangeNotifier([&] {
        // The promise can be set once, so further notifications are ignored.
        if (once.exchange(false))
            notified.set_value({std::this_thread::get_id(), TempDir::Read(File())});
    });
    const std::string before = TempDir::Read(File());
    {
        // The returned guard keeps the registry busy until the end of this block.
        const auto held = registry.HoldRegistryForTest();
        EXPECT_FALSE(registry.TryCopyUserFrame("#base", "MyFrame"));
    }
    // The refused try left neither a frame nor a log line, so it can simply be repeated.
    EXPECT_FALSE(registry.IsUserFrameDefined("myframe"));
    EXPECT_TRUE(capture.Take().empty());

    ASSERT_TRUE(CopyAsTheCycle(registry, "#base", "MyFrame"));
    // Memory is up to date as soon as the call returns; just the file and the notification come
    // later.
    ExpectSameFrame(registry.GetUserFrame("myframe"), UserFramesSingleton::m_EmptyFrame);
    EXPECT_TRUE(LogCapture::Contains(capture.Take(), LogLevel::INFO,
                                     "Created user frame \"myframe\" as clone of \"#base\""));
    auto notification = notified.get_future();
    ASSERT_EQ(notification.wait_for(std::chrono::seconds(20)), std::future_status::ready); // deadlock guard
    const Notification n = notification.get();
    EXPECT_NE(n.thread, std::this_thread::get_id());
    // The notifier itself read the file, so finding the frame in that text proves the order: first
    // the write, then the notification.
    EXPECT_NE(n.file.find("Name=\"myframe\""), std::string::npos) << "notified before the write";
    EXPECT_TRUE(registry.FlushStorage(std::chrono::seconds(30)));
    EXPECT_NE(TempDir::Read(File()).find("Name=\"myframe\""), std::string::npos);
    // The notifier refers to locals of this test and must not outlive them.
    registry.SetChangeNotifier({});
}

TEST_F(UserFramesSingletonTest, CycleCopyOfTheToolFrameAndItsRefusals)
{
    tool.pose.SetTranslation(10, 20, 30);
    registry.SetRobotMaster(tool);
    {
        // Here the link to the tool source is busy instead of the registry. The copy must give up
        // in this case too instead of waiting for a pose.
        const auto held = registry.HoldToolLinkForTest();
        EXPECT_FALSE(registry.TryCopyUserFrame("#TOOL", "Snap"));
    }
    EXPECT_FALSE(registry.IsUserFrameDefined("snap"));
    ASSERT_TRUE(CopyAsTheCycle(registry, "#TOOL", "Snap"));
    tool.pose.SetTranslation(0, 0, 0); // the copy keeps the pose of its moment
    ExpectPoint(registry.GetUserFrame("snap").PointA(), {10, 20, 30});

    // Both names become "snap", so source and target are the same entry.
    ASSERT_TRUE(CopyAsTheCycle(registry, "snap", "SNAP")); // onto itself: stays
    ExpectPoint(registry.GetUserFrame("snap").PointA(), {10, 20, 30});
    // The writer thread may still be at work. Without the flush the text kept for the later
    // comparison could be an older state.
    ASSERT_TRUE(registry.FlushStorage(std::chrono::seconds(30)));
    const std::string file = TempDir::Read(File());

    // Without a source the copy from "#Tool" below must fail; the stored "snap" does not need the
    // tool any more.
    registry.UnlinkRobotMaster(tool);
    const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
        {[&] { CopyAsTheCycle(registry, "snap", "#TOOL"); },
         "Built-in reference frame \"#tool\" cannot be overwritten."},
        {[&] { CopyAsTheCycle(registry, "#base", "#Base"); },
         "Built-in reference frame \"#base\" cannot be overwritten."},
        {[&] { CopyAsTheCycle(registry, "NoSuch", "x"); }, "User-defined reference frame \"NoSuch\" was not found."},
        {[&] { CopyAsTheCycle(registry, "#Tool", "x"); }, "User-defined reference frame \"#tool\" was not found."},
    };
    for (const auto& [call, text] : refusals) {
        SCOPED_TRACE(text);
        EXPECT_EQ(VelkorTest::ThrownText(call), text);
        EXPECT_EQ(registry.CloneFrames().size(), 1u);
        ExpectPoint(registry.GetUserFrame("snap").PointA(), {10, 20, 30});
    }
    // Gives a write wrongly queued by a refused copy the time to reach the file, where the next
    // line would show it.
    EXPECT_TRUE(registry.FlushStorage(std::chrono::seconds(30)));
    EXPECT_EQ(TempDir::Read(File()), file);
}

TEST_F(UserFramesSingletonTest, FlushWaitsForTheHeldWriteAndTheLaterStateWins)
{
    HeldWrite held;
    held.Install(registry);
    ASSERT_TRUE(CopyAsTheCycle(registry, "#base", "fromProgram"));
    ASSERT_TRUE(held.WaitUntilHeld()); // the writer thread holds its write
    // The flush gives up after its time limit and reports false, as the write of "fromProgram" has
    // not finished.
    EXPECT_FALSE(registry.FlushStorage(std::chrono::milliseconds(50)));

    // A client's define waits for the file behind the held write.
    std::thread client([&] { registry.DefineUserFrame("fromClient", Numbered(5)); });
    EXPECT_FALSE(registry.FlushStorage(std::chrono::milliseconds(50)));
    held.Release();
    // The client's definition must have returned before the flush below, otherwise the flush might
    // not cover it.
    client.join();
    EXPECT_TRUE(registry.FlushStorage(std::chrono::seconds(30)));
    registry.SetFileStepHook({});
    const std::string file = TempDir::Read(File());
    // Both names in the file show that the held, older write did not replace the later state that
    // includes the client's frame.
    EXPECT_NE(file.find("Name=\"fromprogram\""), std::string::npos);
    EXPECT_NE(file.find("Name=\"fromclient\""), std::string::npos);
}

TEST_F(UserFramesSingletonTest, UnreadFileIsNeverOverwrittenWhileItCannotBeMovedAside)
{
    fs::remove(File());
    fs::create_directories(File() / "inside");
    // Blocks the way out, as in NothingIsWrittenWhenTheBadFileCannotBeKept. This test goes on to
    // see what later changes do with the unread file.
    fs::create_directories(data / "userFrames.xml.bad" / "older");
    UserFramesSingleton::SetRootPath(data);
    capture.Take();

    // This write is made by the calling thread, the copy below leaves its write to the writer
    // thread. Both must spare the old content.
    registry.DefineUserFrame("x", Numbered(1));
    ASSERT_TRUE(CopyAsTheCycle(registry, "x", "y"));
    ASSERT_TRUE(registry.FlushStorage(std::chrono::seconds(30)));
    EXPECT_TRUE(fs::is_directory(File() / "inside"));
    EXPECT_TRUE(HasLevel(capture.Take(), LogLevel::ERROR, "the unreadable file could not be moved aside"));
    EXPECT_EQ(registry.CloneFrames().size(), 2u); // the changes stay in memory

    // Once the way is free, the next write moves the old file aside first.
    fs::remove(data / "userFrames.xml.bad" / "older");
    // The target folder still exists but is empty now, and a rename may replace an empty folder.
    // The copy triggers the write that tries this again.
    ASSERT_TRUE(CopyAsTheCycle(registry, "x", "z"));
    ASSERT_TRUE(registry.FlushStorage(std::chrono::seconds(30)));
    EXPECT_TRUE(fs::is_directory(data / "userFrames.xml.bad" / "inside"));
    const std::string file = TempDir::Read(File());
    // The file is written from the whole registry, so the changes whose own writes had failed are
    // in it too.
    for (const char* name : {"Name=\"x\"", "Name=\"y\"", "Name=\"z\""})
        EXPECT_NE(file.find(name), std::string::npos) << name;
}

TEST_F(UserFramesSingletonTest, ProcessEndWaitsForTheLastCycleCopy)
{
    // Runs a separate program, because the end of a process cannot be observed from within it. The
    // data folder is its argument, and the file it leaves there is the evidence.
    const VelkorTest::ProgramResult result =
        VelkorTest::RunProgram("userframes_copy_at_exit", {data.string()}, tmp.Path());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Read directly from disk: the registry of this process has not seen the other program's
    // change.
    EXPECT_NE(TempDir::Read(File()).find("Name=\"copied\""), std::string::npos);
}

} // namespace
