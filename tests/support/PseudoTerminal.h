#pragma once

// A pseudo-terminal standing in for a serial device: the code under test
// opens SlavePath() as its port, the test holds the master side and plays the
// device. Header-only.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "support/WaitUntil.h"

namespace VelkorTest {

class PseudoTerminal {
public:
    PseudoTerminal()
    {
        m_Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_Master < 0 || ::grantpt(m_Master) != 0 || ::unlockpt(m_Master) != 0)
            throw std::runtime_error("cannot open a pseudo-terminal");
        const char* name = ::ptsname(m_Master);
        if (name == nullptr)
            throw std::runtime_error("pseudo-terminal without a name");
        m_SlavePath = name;
        // Held open so that the master never sees a hang-up while the code
        // under test closes and reopens its side.
        // The terminal keeps its default (cooked) settings: the code under
        // test sets up the line itself.
        m_Slave = ::open(m_SlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PseudoTerminal()
    {
        if (m_Slave >= 0)
            ::close(m_Slave);
        if (m_Master >= 0)
            ::close(m_Master);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& SlavePath() const { return m_SlavePath; }
    int Master() const { return m_Master; }

    // What the device sends to the code under test; returns once the bytes
    // wait in the terminal's input queue, so that a non-blocking read of the
    // port finds them.
    void Write(const std::vector<std::uint8_t>& bytes)
    {
        const int before = InputQueued();
        // A device whose input the code under test never reads fills the
        // queue: the write is bounded, never left waiting for room.
        const auto writeEnd = std::chrono::steady_clock::now() + HANG_BOUND;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(writeEnd -
                                                                                    std::chrono::steady_clock::now());
            pollfd room{m_Master, POLLOUT, 0};
            if (left.count() <= 0 || ::poll(&room, 1, static_cast<int>(left.count())) == 0)
                throw std::runtime_error("the pseudo-terminal's input queue stayed full");
            const ssize_t n = ::write(m_Master, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("write to the pseudo-terminal failed");
            done += static_cast<std::size_t>(n);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (InputQueued() < before + static_cast<int>(bytes.size()) && std::chrono::steady_clock::now() < end)
            ::usleep(1000);
    }

    // Bytes waiting to be read on the device side.
    int InputQueued() const
    {
        int count = 0;
        if (m_Slave < 0 || ::ioctl(m_Slave, FIONREAD, &count) != 0)
            return 0;
        return count;
    }

    // The next `count` bytes the code under test wrote, fewer when the
    // deadline passes first.
    std::vector<std::uint8_t> Read(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(5))
    {
        std::vector<std::uint8_t> bytes;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (bytes.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd fds{m_Master, POLLIN, 0};
            const int ready = ::poll(&fds, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0 || (fds.revents & POLLIN) == 0)
                break;
            std::uint8_t buffer[4096];
            const ssize_t n = ::read(m_Master, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n <= 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

    // What the code under test wrote up to and including `end` (which it
    // must write last); stops early when the deadline passes.
    std::vector<std::uint8_t> ReadUntil(const std::vector<std::uint8_t>& end,
                                        std::chrono::milliseconds deadline = std::chrono::seconds(5))
    {
        std::vector<std::uint8_t> bytes;
        const auto stop = std::chrono::steady_clock::now() + deadline;
        while (bytes.size() < end.size() || !std::equal(end.rbegin(), end.rend(), bytes.rbegin())) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            const std::vector<std::uint8_t> more = Read(1, left);
            if (more.empty())
                break;
            bytes.insert(bytes.end(), more.begin(), more.end());
        }
        return bytes;
    }

    // Everything the code under test wrote: reads until nothing more arrives
    // for `quiet` (bytes written before the call are all at hand by then), or
    // until HANG_BOUND has passed while it keeps writing.
    std::vector<std::uint8_t> Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(100))
    {
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[4096];
        const auto end = std::chrono::steady_clock::now() + HANG_BOUND;
        while (std::chrono::steady_clock::now() < end) {
            pollfd fds{m_Master, POLLIN, 0};
            const int ready = ::poll(&fds, 1, static_cast<int>(quiet.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0 || (fds.revents & POLLIN) == 0)
                return bytes;
            const ssize_t n = ::read(m_Master, buffer, sizeof buffer);
            if (n <= 0)
                return bytes;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

private:
    int m_Master = -1;
    int m_Slave = -1;
    std::string m_SlavePath;
};

} // namespace VelkorTest
