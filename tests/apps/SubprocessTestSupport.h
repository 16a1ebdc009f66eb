#pragma once

// Helpers of the process library's tests: descriptor and child counts from the
// system, scripts in a temporary directory, and scoped changes of the
// environment. Change the environment only while no other test thread runs.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "apps/subprocess/shell_utils.h"
#include "support/TempDir.h"

namespace VelkorTest {

// The descriptors open in a process ("self" or a pid), from /proc.
inline std::set<int> OpenDescriptors(const std::string& process = "self")
{
    std::set<int> descriptors;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + process + "/fd"))
        descriptors.insert(std::stoi(entry.path().filename().string()));
    return descriptors;
}

// The descriptors of a started child once they settle: the program's own
// start-up (loader, locale) may hold one for a moment, an inherited one stays.
// Waits at most 10 s for only 0, 1 and 2; returns the last set seen.
inline std::set<int> SettledChildDescriptors(int pid)
{
    const std::set<int> standardStreams { 0, 1, 2 };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::set<int> now = OpenDescriptors(std::to_string(pid));
    while (now != standardStreams && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        now = OpenDescriptors(std::to_string(pid));
    }
    return now;
}

// Number of descriptors open in this process (the one /proc's listing itself
// uses is not counted).
inline std::size_t OpenDescriptorCount() { return OpenDescriptors().size() - 1; }

// Waits (at most 10 s) until the number of open descriptors is back to count,
// e.g. once detached copier threads closed theirs; returns the last count.
inline std::size_t WaitForDescriptorCount(std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t now = OpenDescriptorCount();
    while (now != count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        now = OpenDescriptorCount();
    }
    return now;
}

// Whether this process has no child at all, running or unreaped.
inline bool HasNoChild() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// An executable shell script "#!/bin/sh\n<body>" in the directory.
inline std::filesystem::path WriteScript(const TempDir& directory, const std::string& name, const std::string& body)
{
    const std::filesystem::path path = directory.Write(name, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
    return path;
}

// Sets (or, with nullopt, removes) an environment variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : m_Name(std::move(name))
    {
        if (const char* old = std::getenv(m_Name.c_str()))
            m_Old = old;
        if (value)
            ::setenv(m_Name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(m_Name.c_str());
    }
    ~ScopedEnv()
    {
        if (m_Old)
            ::setenv(m_Name.c_str(), m_Old->c_str(), 1);
        else
            ::unsetenv(m_Name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_Name;
    std::optional<std::string> m_Old;
};

// Makes a directory the process's working directory until the end of the scope.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& directory) : m_Old(std::filesystem::current_path())
    {
        std::filesystem::current_path(directory);
    }
    ~ScopedCwd() { std::filesystem::current_path(m_Old); }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path m_Old;
};

// PATH set to one folder of the test's own until the end of the scope; the
// program search's cache is emptied on the way in and out.
class ScopedPath {
public:
    explicit ScopedPath(const std::filesystem::path& folder) : m_Path("PATH", folder.string())
    {
        subprocess::find_program_clear_cache();
    }
    ~ScopedPath() { subprocess::find_program_clear_cache(); }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    ScopedEnv m_Path;
};

} // namespace VelkorTest
