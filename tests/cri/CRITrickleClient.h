#pragma once

// A CRI client that never finishes: one byte of its text every period, from
// the start again at the end, on a thread of its own, until it is destroyed
// or the server closes the connection.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include <sys/socket.h>

namespace VelkorTest {

class CRITrickleClient {
public:
    CRITrickleClient(int socket, std::string text, std::chrono::milliseconds period) :
        m_Thread([this, socket, text = std::move(text), period] {
            std::unique_lock lock(m_Mutex);
            for (std::size_t next = 0; !m_Stop; next = (next + 1) % text.size()) {
                if (::send(socket, &text[next], 1, MSG_NOSIGNAL) != 1)
                    return;
                m_Wake.wait_for(lock, period, [this] { return m_Stop; });
            }
        })
    {
    }
    ~CRITrickleClient()
    {
        {
            const std::lock_guard lock(m_Mutex);
            m_Stop = true;
        }
        m_Wake.notify_all();
        m_Thread.join();
    }
    CRITrickleClient(const CRITrickleClient&) = delete;
    CRITrickleClient& operator=(const CRITrickleClient&) = delete;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    bool m_Stop = false;
    std::thread m_Thread;
};

} // namespace VelkorTest
