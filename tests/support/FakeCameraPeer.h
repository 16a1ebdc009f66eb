#pragma once

// A fake network camera device on 127.0.0.1 for the camera tests: it accepts
// one connection at a time on an ephemeral port, records the request frames
// it receives (in order; when they were sent is the sender's to tell, as
// reads bunch them on a busy machine), sends what a test gives it, and
// closes the connection on demand. A silent device is one the test sends
// nothing to. In request mode (a bin-picking system) it counts the
// "REQUEST" texts instead and answers each with the next queued answer, or
// with the standing one. Header-only, on LoopbackListener.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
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
    // A camera that reads slowly (a loaded machine) lets the socket's 1 s
    // send time-out pass: the peer goes on sending for up to a minute, as a
    // device would while the connection stands.
    bool Send(std::string_view bytes)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (m_Socket >= 0 && !bytes.empty()) {
            const ssize_t sent = ::send(m_Socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                && std::chrono::steady_clock::now() < end)
                continue;
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return m_Socket >= 0;
    }

    // Request mode: every "REQUEST" is answered with answer (empty: not at all).
    void AnswerEveryRequest(const std::string& answer)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_RequestMode = true;
        m_StandingAnswer = answer;
    }
    // Request mode: the next unanswered "REQUEST" gets these pieces, sent
    // apart so that they arrive in separate reads.
    void QueueAnswer(const std::vector<std::string>& pieces)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_RequestMode = true;
        m_Queued.push_back(pieces);
        if (m_Unanswered > 0) { // a request is waiting already
            m_Unanswered = 0;
            SendNextAnswer();
        }
    }
    int Requests() const { return m_Requests.load(); }
    bool QueueEmpty() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Queued.empty();
    }

    // Ends the current connection from this side: the camera reads the end
    // of the stream, and the socket is closed once the camera closed its end.
    void CloseConnection()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Socket >= 0)
            ::shutdown(m_Socket, SHUT_WR);
    }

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
    // The bound allows a reconnection on a loaded machine under ThreadSanitizer.
    bool WaitForConnections(int count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const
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
                    m_Unanswered = 0;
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
                if (m_RequestMode)
                    AnswerRequests();
                else
                    SplitFrames();
            }
        }
    }

    void AnswerRequests()
    {
        static const std::string request = "REQUEST";
        for (std::size_t at = m_Pending.find(request); at != std::string::npos; at = m_Pending.find(request)) {
            m_Pending.erase(0, at + request.size());
            ++m_Requests;
            if (m_Queued.empty() && m_StandingAnswer.empty())
                m_Unanswered = 1;
            else
                SendNextAnswer();
        }
        if (m_Pending.size() > request.size())
            m_Pending.erase(0, m_Pending.size() - request.size());
    }

    // The next queued answer, else the standing one; under the lock.
    void SendNextAnswer()
    {
        std::vector<std::string> pieces;
        if (!m_Queued.empty()) {
            pieces = m_Queued.front();
            m_Queued.pop_front();
        } else {
            pieces.push_back(m_StandingAnswer);
        }
        {
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                std::string_view bytes = pieces[i];
                while (m_Socket >= 0 && !bytes.empty()) {
                    const ssize_t sent = ::send(m_Socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                    if (sent <= 0)
                        break;
                    bytes.remove_prefix(static_cast<std::size_t>(sent));
                }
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
            m_Frames.push_back({m_Pending.substr(0, header + length), m_Connections.load()});
            m_Pending.erase(0, header + length);
        }
    }

    LoopbackListener m_Listener;
    mutable std::mutex m_Lock;
    int m_Socket = -1;
    std::string m_Pending;
    std::vector<Frame> m_Frames;
    std::atomic<int> m_Connections{0};
    bool m_RequestMode = false;
    std::string m_StandingAnswer;
    std::deque<std::vector<std::string>> m_Queued;
    std::atomic<int> m_Requests{0};
    int m_Unanswered = 0; // 1 while a request came that had nothing to answer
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
