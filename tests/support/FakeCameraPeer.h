#pragma once

// A fake network camera device on 127.0.0.1 for the camera tests: it accepts
// one connection at a time on an ephemeral port, records the request frames
// it receives with steady-clock stamps, sends what a test gives it, and
// closes the connection on demand. A silent device is one the test sends
// nothing to. Header-only, on LoopbackListener.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/LoopbackTcp.h"
#include "support/WaitUntil.h"

namespace VelkorTest {

class FakeCameraPeer {
public:
    struct Frame {
        std::chrono::steady_clock::time_point stamp;
        std::string text;  // the whole frame, header and body
        int connection;    // 1 for the first accepted connection
    };

    FakeCameraPeer() : m_Thread([this] { Run(); }) {}
    ~FakeCameraPeer()
    {
        m_Stop = true;
        m_Thread.join();
        CloseSocket();
    }
    FakeCameraPeer(const FakeCameraPeer&) = delete;
    FakeCameraPeer& operator=(const FakeCameraPeer&) = delete;

    int Port() const { return m_Listener.Port(); }
    int Connections() const { return m_Connections.load(); }
    bool Connected() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Socket >= 0;
    }

    // Sends every byte on the current connection; false without one or when it failed.
    bool Send(std::string_view bytes)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        while (m_Socket >= 0 && !bytes.empty()) {
            const ssize_t sent = ::send(m_Socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return m_Socket >= 0;
    }

    // Closes the current connection from this side.
    void CloseConnection() { CloseSocket(); }

    std::vector<Frame> Frames() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Frames;
    }
    // The frames whose text is exactly text.
    std::vector<Frame> Frames(const std::string& text) const
    {
        std::vector<Frame> found;
        for (const Frame& frame : Frames())
            if (frame.text == text)
                found.push_back(frame);
        return found;
    }
    // Waits until count frames of this text arrived.
    bool WaitForFrames(const std::string& text, std::size_t count = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        return WaitUntil([&] { return Frames(text).size() >= count; }, timeout);
    }
    bool WaitForConnections(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        return WaitUntil([&] { return Connections() >= count && Connected(); }, timeout);
    }

private:
    void CloseSocket()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Socket >= 0)
            ::close(m_Socket);
        m_Socket = -1;
        m_Pending.clear();
    }

    void Run()
    {
        while (!m_Stop) {
            int socket = -1;
            {
                std::lock_guard<std::mutex> lock(m_Lock);
                socket = m_Socket;
            }
            if (socket < 0) {
                try {
                    const int accepted = m_Listener.Accept(std::chrono::milliseconds(20));
                    std::lock_guard<std::mutex> lock(m_Lock);
                    m_Socket = accepted;
                    ++m_Connections;
                } catch (const std::exception&) {
                }
                continue;
            }
            pollfd descriptor{socket, POLLIN, 0};
            if (::poll(&descriptor, 1, 20) != 1)
                continue;
            char chunk[4096];
            std::lock_guard<std::mutex> lock(m_Lock);
            if (m_Socket != socket)
                continue;  // closed meanwhile
            const ssize_t received = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
            if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR)) {
                ::close(m_Socket);
                m_Socket = -1;
                m_Pending.clear();
                continue;
            }
            if (received > 0) {
                m_Pending.append(chunk, static_cast<std::size_t>(received));
                SplitFrames();
            }
        }
    }

    // Frames: four ticket digits, "L", nine length digits, CR LF, then the body of that length.
    void SplitFrames()
    {
        constexpr std::size_t header = 16;
        while (m_Pending.size() >= header) {
            const std::size_t length = std::strtoul(m_Pending.substr(5, 9).c_str(), nullptr, 10);
            if (m_Pending.size() < header + length)
                return;
            m_Frames.push_back({std::chrono::steady_clock::now(), m_Pending.substr(0, header + length),
                                m_Connections.load()});
            m_Pending.erase(0, header + length);
        }
    }

    LoopbackListener m_Listener;
    mutable std::mutex m_Lock;
    int m_Socket = -1;
    std::string m_Pending;
    std::vector<Frame> m_Frames;
    std::atomic<int> m_Connections{0};
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// A request frame as the vision sensor sends it.
inline std::string SensorFrame(int ticket, const std::string& content)
{
    const std::string body = std::to_string(ticket) + content + "\r\n";
    std::string length = std::to_string(body.size());
    length.insert(0, 9 - length.size(), '0');
    return std::to_string(ticket) + "L" + length + "\r\n" + body;
}

} // namespace VelkorTest
