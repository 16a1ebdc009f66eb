// Every file the controller opens is close-on-exec: a program it starts (an
// app, a script) holds none of them.

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/CSVLogger.h"
#include "foundation/FileLogWriter.h"
#include "foundation/Filesystem.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using VelkorTest::RunProgram;

class CloseOnExecTest : public VelkorTest::TempDirTest {
protected:
    // The descriptors of a started program that refer to this test's folder.
    std::string InheritedFromTest()
    {
        const fs::path workDir = tmp / "child";
        fs::create_directories(workDir);
        const VelkorTest::ProgramResult listed = RunProgram("open_files_lister", {}, workDir);
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        std::string inherited;
        std::size_t start = 0;
        while (start < listed.out.size()) {
            const std::size_t end = listed.out.find('\n', start);
            const std::string line = listed.out.substr(start, end - start);
            if (line.find(tmp.Path().string()) != std::string::npos && line.find("/child") == std::string::npos)
                inherited += line + "\n";
            start = end == std::string::npos ? listed.out.size() : end + 1;
        }
        return inherited;
    }
};

TEST_F(CloseOnExecTest, StartedProgramsInheritNoFileOfTheController)
{
    // Files that stay open: the log files, a CSV recording, a file being read.
    fs::create_directories(tmp / "log");
    Velkor::Logging::FileLogWriter log((tmp / "log").string());
    log.Write("entry", Velkor::Logging::INFO);
    Velkor::Logging::CSVLogger csv({"%d"}, {"n"}, ';', false);
    csv.Open((tmp / "data.csv").string());
    Filesystem::ReadStatus status = Filesystem::ReadStatus::Ok;
    const int reading = Filesystem::OpenRegularFile(tmp.Write("config.xml", "<Robot/>").string(), status);
    ASSERT_GE(reading, 0);
    ASSERT_TRUE(fs::exists(tmp / "log" / "log01.txt"));

    // Atomic writes go on all the time on another thread while programs start.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::string content(1 << 20, 'x');
        while (!stop.load())
            Filesystem::WriteFileAtomic((tmp / "storage.xml").string(), content);
    });
    std::string inherited;
    for (int start = 0; start < 20 && inherited.empty(); ++start)
        inherited = InheritedFromTest();
    stop = true;
    writer.join();
    ::close(reading);

    EXPECT_EQ(inherited, "");
}

} // namespace
