/*
 * Checks the process library's path joining, shell quoting, working directory and environment
 * access, and its search for programs along PATH. The plain string functions are compared row by
 * row with expected text. The search tests lay out small folders in a temporary directory, point
 * PATH at them for the length of a scope and compare the path that comes back. Found programs stay
 * in a process-wide cache, so a test that repeats a search after changing PATH or the files
 * empties the cache first, unless it checks the caching itself.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SubprocessTestSupport.h"
#include "apps/subprocess/ProcessBuilder.h"
#include "apps/subprocess/shell_utils.h"
#include "support/TempDir.h"

using namespace subprocess;
using namespace VelkorTest;

TEST(SubprocessShellUtils, PathAndQuotingFunctions)
{
    struct Case {
        std::string got, expected;
    };
    // Joining drops doubled slashes and leading "./" parts and turns backslashes into slashes,
    // while clean_path keeps one trailing slash. A relative base is itself taken from the working
    // directory, as in the "rel" row. Inside quotes a backslash or quote gets a backslash before
    // it. An empty argument becomes nothing, so the windows_args row ends in the bare separator.
    const std::vector<Case> cases = {
        {details::join_path("a", "b"), "a/b"},
        {details::join_path("a/", "/b"), "a/b"},
        {details::join_path("a/", "b"), "a/b"},
        {details::join_path("a", "/b"), "a/b"},
        {details::join_path("a", "./b"), "a/b"},
        {details::join_path("a", "././b"), "a/b"},
        {details::join_path("a", "."), "a"},
        {details::join_path("a", ""), "a"},
        {details::join_path("a\\b", "c"), "a/b/c"},
        {details::clean_path("x///"), "x/"},
        {details::clean_path("x/"), "x/"},
        {details::clean_path("/"), "/"},
        {details::clean_path("//"), "/"},
        {abspath("b", "/a"), "/a/b"},
        {abspath("/x//", "/a"), "/x/"},
        {abspath("./b", "rel"), getcwd() + "/rel/b"},
        {escape_shell_arg("abc-1.2/x_y+z"), "abc-1.2/x_y+z"},
        {escape_shell_arg(""), ""},
        {escape_shell_arg("a b"), "\"a b\""},
        {escape_shell_arg("a\\b c"), "\"a\\\\b c\""},
        {escape_shell_arg("say \"hi\""), "\"say \\\"hi\\\"\""},
        {escape_shell_arg("\xC3\xA9"), "\"\xC3\xA9\""},
        {ProcessBuilder().windows_args({"run", "a b", ""}), "run \"a b\" "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected);

    using Parts = std::vector<std::string>;
    // An empty part counts only when a separator ends it: ":" gives one empty part, "a:" gives
    // just "a", and "" gives none.
    EXPECT_EQ(details::split("a::b"), (Parts{"a", "", "b"}));
    EXPECT_EQ(details::split("a:"), (Parts{"a"}));
    EXPECT_EQ(details::split(":"), (Parts{""}));
    EXPECT_EQ(details::split(""), (Parts{}));
}

TEST(SubprocessShellUtils, WorkingDirectoryAndEnvironment)
{
    TempDir tmp;
    const std::string ours = getcwd();
    // getcwd() reports a path with symbolic links resolved, so the expected path must be resolved
    // as well.
    const std::string other = std::filesystem::canonical(tmp.Path()).string();
    setcwd(other);
    EXPECT_EQ(getcwd(), other);
    // Go back before tmp ends, so that later tests don't run inside its directory.
    setcwd(ours);
    EXPECT_THROW(setcwd(other + "/missing"), std::filesystem::filesystem_error);
    EXPECT_EQ(getcwd(), ours);

    ScopedEnv set("VELKOR_SHELL_UTILS", std::string("v"));
    EXPECT_EQ(subprocess::getenv("VELKOR_SHELL_UTILS"), "v");
    // The guards nest: this one ends first and puts "v" back, then the outer one restores what was
    // there before the test.
    ScopedEnv unset("VELKOR_SHELL_UTILS", std::nullopt);
    EXPECT_EQ(subprocess::getenv("VELKOR_SHELL_UTILS"), "");
}

// The cache is process-wide: every search test starts and ends with it empty.
class SubprocessFindProgram : public TempDirTest {
protected:
    void SetUp() override { find_program_clear_cache(); }
    void TearDown() override { find_program_clear_cache(); }

    // Returns the folder as text for use in PATH. A folder that already exists is left as it is,
    // so this also works after files were written into it.
    std::string Dir(const std::string& name) const
    {
        std::filesystem::create_directories(tmp / name);
        return (tmp / name).string();
    }
};

TEST_F(SubprocessFindProgram, ExplicitAndRelativeNames)
{
    tmp.Write("cwd/tool", "");
    tmp.Write("cwd/bin/tool", "");
    tmp.Write("path/bin/tool", "");
    tmp.Write("path/x/elsewhere", "");
    tmp.Write("cwd/rel/reltool", "");
    const std::string path = Dir("path");
    ScopedCwd cwd(tmp / "cwd");

    // Two empty entries, an absolute and a relative one. The empty ones don't stand for the
    // working directory: cwd/bin/tool exists, yet "bin/tool" is found under path.
    ScopedEnv env("PATH", "::" + path + ":rel");
    EXPECT_EQ(find_program("./tool"), getcwd() + "/tool");
    EXPECT_EQ(find_program("bin/tool"), path + "/bin/tool");
    // An explicit path that is no file is tried as PATH entry, "/" and the whole path.
    EXPECT_EQ(find_program("/x/elsewhere"), path + "//x/elsewhere");
    // Found through the relative entry "rel", and the result stays relative too.
    EXPECT_EQ(find_program("reltool"), "rel/reltool");
    EXPECT_EQ(find_program("nosuch"), "");
    EXPECT_EQ(find_program(""), "");

    // Without this, "bin/tool" would be answered from the search above.
    find_program_clear_cache();
    ScopedEnv other("PATH", Dir("empty"));
    EXPECT_EQ(find_program("bin/tool"), "") << "not looked up in the current directory";
    EXPECT_EQ(find_program("./tool"), getcwd() + "/tool");
}

TEST_F(SubprocessFindProgram, FirstEntryWinsAndStaysCached)
{
    const std::filesystem::path first = tmp.Write("a/tool", "");
    tmp.Write("b/tool", "");
    ScopedEnv env("PATH", Dir("a") + ":" + Dir("b"));
    EXPECT_EQ(find_program("tool"), first.string());
    std::filesystem::remove(first);
    EXPECT_EQ(find_program("tool"), first.string()) << "the cache is never checked again";
    find_program_clear_cache();
    EXPECT_EQ(find_program("tool"), (tmp / "b/tool").string());

    ScopedEnv unset("PATH", std::nullopt);
    // "tool" was cached a moment ago and must not be served from there. With PATH unset, no
    // default folders are searched, so even "sh" is not found.
    find_program_clear_cache();
    EXPECT_EQ(find_program("sh"), "");
    EXPECT_EQ(find_program("tool"), "");
}

TEST_F(SubprocessFindProgram, Python3FallsBackToAPythonOfVersion3)
{
    // None of the folders has a python3, so the output of each python decides: "v3" is not in the
    // expected form, 2.7.18 is too old, and 3.9.2 in the last folder is taken.
    WriteScript(tmp, "old/python", "echo 'Python 2.7.18' >&2");
    const std::filesystem::path three = WriteScript(tmp, "new/python", "echo 'Python 3.9.2'");
    WriteScript(tmp, "odd/python", "echo 'v3'");
    ScopedEnv env("PATH", Dir("odd") + ":" + Dir("old") + ":" + Dir("new"));
    EXPECT_EQ(find_program("python3"), three.string());

    // Not cached: the next search runs them again.
    WriteScript(tmp, "new/python", "echo 'Python 2.7.18'");
    EXPECT_EQ(find_program("python3"), "");

    // A program really named python3 is taken by its name, though it prints no version. The cache
    // is not emptied here, so this also shows that the failed search before left nothing behind.
    const std::filesystem::path real = WriteScript(tmp, "first/python3", "exit 0");
    ScopedEnv withPython3("PATH", Dir("first") + ":" + Dir("new"));
    EXPECT_EQ(find_program("python3"), real.string());
}
