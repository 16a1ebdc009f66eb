#pragma once

// A client of a server under benchmark that runs in a child process, forked
// before the parent makes anything of gRPC (whose threads a fork would not
// take along), and talks to the parent through two pipes. Header-only.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace VelkorBench {

// The environment variable as a number of at least 1, else fallback.
inline int EnvOr(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr ? std::max(1, std::atoi(text)) : fallback;
}

inline bool WriteByte(int descriptor, char byte) { return ::write(descriptor, &byte, 1) == 1; }

inline bool ReadExactly(int descriptor, void* data, std::size_t size)
{
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(descriptor, bytes, size);
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Writes root/Data/Apps/<name>/vkapp.xml of an app without executables.
inline void WriteBareApp(const std::string& root, const std::string& name)
{
    const std::filesystem::path app = std::filesystem::path(root) / "Data" / "Apps" / name;
    std::filesystem::create_directories(app);
    FILE* file = std::fopen((app / "vkapp.xml").c_str(), "w");
    std::fputs(("<App name=\"" + name + "\"/>").c_str(), file);
    std::fclose(file);
}

class ChildClient {
public:
    // Forks; the child runs body(fromParent, toParent), which must end the
    // child with _exit. Ok() tells whether the child runs.
    template <typename Body>
    explicit ChildClient(Body body)
    {
        int down[2];
        int up[2];
        if (::pipe(down) != 0)
            return;
        if (::pipe(up) != 0) {
            ::close(down[0]);
            ::close(down[1]);
            return;
        }
        m_Child = ::fork();
        if (m_Child == 0) {
            ::close(down[1]);
            ::close(up[0]);
            body(down[0], up[1]);
            _exit(1);
        }
        ::close(down[0]);
        ::close(up[1]);
        m_ToChild = down[1];
        m_FromChild = up[0];
    }
    ChildClient(const ChildClient&) = delete;
    ChildClient& operator=(const ChildClient&) = delete;
    // Waits for the child to end.
    ~ChildClient() { Wait(); }

    bool Ok() const { return m_Child > 0; }
    int ToChild() const { return m_ToChild; }
    int FromChild() const { return m_FromChild; }

    // Closes the pipes and waits for the child to end. Later calls do nothing.
    void Wait()
    {
        if (m_ToChild >= 0)
            ::close(m_ToChild);
        if (m_FromChild >= 0)
            ::close(m_FromChild);
        m_ToChild = m_FromChild = -1;
        if (m_Child > 0)
            ::waitpid(m_Child, nullptr, 0);
        m_Child = -1;
    }

private:
    pid_t m_Child = -1;
    int m_ToChild = -1;
    int m_FromChild = -1;
};

} // namespace VelkorBench
