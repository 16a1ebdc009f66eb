#pragma once

// Runs one test in a network namespace of its own, so that an address or an
// interface the test needs absent (or makes itself) is so whatever the
// machine has: the test's process starts its own executable again, limited to
// that test, and the new process leaves the machine's network before the
// test's body runs. Header-only, for GoogleTest suites.
//
//     TEST(Suite, Name)
//     {
//         if (!VelkorTest::InOwnNetworkNamespace())
//             return; // the body ran in the child, whose result is this test's
//         ... body: only the loopback interface exists, and it is down
//     }
//
// The namespace has only its loopback interface, up. The child is a fresh process: no library the suite used before (gRPC,
// threads) is carried over a fork. Where the kernel refuses a namespace even
// inside a user namespace of its own, the test is skipped with the reason.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace VelkorTest {

inline constexpr const char* NETWORK_NAMESPACE_CHILD = "VELKOR_TEST_NETNS_CHILD";

// True in the child, once it is in a namespace of its own: run the body.
// False in the parent, after the child ended (its failures are reported as
// this test's), or when no namespace can be had (the test is then skipped).
inline bool InOwnNetworkNamespace()
{
    if (std::getenv(NETWORK_NAMESPACE_CHILD) != nullptr) {
        if (::unshare(CLONE_NEWNET) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
            // With its loopback up the namespace is a machine of no other
            // interface: an address of none is refused (in a namespace without
            // any interface up the kernel lets a socket bind any address).
            const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq request{};
            std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
            const bool up = probe >= 0 && ::ioctl(probe, SIOCGIFFLAGS, &request) == 0
                && (request.ifr_flags |= IFF_UP, ::ioctl(probe, SIOCSIFFLAGS, &request) == 0);
            if (probe >= 0)
                ::close(probe);
            if (up)
                return true;
        }
        const int error = errno;
        // Exit code 77 tells the parent to skip.
        std::fprintf(stderr, "no network namespace: %s\n", std::strerror(error));
        std::fflush(stderr);
        std::_Exit(77);
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string self = "/proc/self/exe";
    std::vector<std::string> argStrings{self, filter};
    std::vector<char*> argv;
    for (std::string& argument : argStrings)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentStrings;
    for (char** variable = environ; *variable != nullptr; ++variable)
        environmentStrings.emplace_back(*variable);
    environmentStrings.push_back(std::string(NETWORK_NAMESPACE_CHILD) + "=1");
    std::vector<char*> environment;
    for (std::string& variable : environmentStrings)
        environment.push_back(variable.data());
    environment.push_back(nullptr);

    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), environment.data());
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start the test in a process of its own: " << std::strerror(spawned);
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        [] { GTEST_SKIP() << "the kernel gives no network namespace here"; }();
    else
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the test in its own network namespace failed (output above), status " << status;
    return false;
}

} // namespace VelkorTest
