#pragma once

// A real CRI connection for the tests: a robot master in simulation (timer not
// started), a client on 127.0.0.1 and the connection's own reader and writer
// threads on the accepted socket. The test is the client.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cri/CRIFrameReader.h"
#include "cri/CRIServer.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "master/RobotMaster.h"
#include "support/LogCapture.h"
#include "support/LoopbackTcp.h"
#include "support/WaitUntil.h"

namespace VelkorTest {

// The bytes of one frame as the server sends it.
inline std::string ServerFrame(int counter, const std::string& text)
{
    return "CRISTART " + std::to_string(counter) + " " + text + " CRIEND\n";
}

// The text of a frame that the server sent, without "CRISTART <counter> " and
// " CRIEND\n" (the server's counter differs from the client's); the line
// itself when it is no such frame.
inline std::string FramePayload(const std::string& line)
{
    const std::string head = "CRISTART ";
    const std::string tail = " CRIEND\n";
    if (!line.starts_with(head) || !line.ends_with(tail))
        return line;
    const std::size_t begin = line.find(' ', head.size());
    const std::size_t end = line.size() - tail.size();
    return begin < end ? line.substr(begin + 1, end - begin - 1) : line;
}

// The interpreters report through a plain function pointer: install
// IpoEventForwarder::Forward as their result callback, and the events reach
// the connection set with Attach (none: they are dropped).
class IpoEventForwarder {
public:
    static void Attach(Velkor::CRIServer* connection)
    {
        const std::lock_guard lock(s_Mutex);
        s_Connection = connection;
    }

    static void Forward(Velkor::CRIEventType event, int command, int program, const std::string& file,
                        const std::string& text)
    {
        const std::lock_guard lock(s_Mutex);
        if (s_Connection != nullptr)
            s_Connection->ProcessIPOResults(event, command, program, file, text);
    }

private:
    static inline std::mutex s_Mutex;
    static inline Velkor::CRIServer* s_Connection = nullptr;
};

class CRIConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Velkor::StateSingleton::m_Instance.ResetForTest();
        master = std::make_shared<Velkor::RobotMaster>(0, true);
    }

    void TearDown() override
    {
        // As the server manager does: the reader has ended (and called back
        // into this test) before the connection is let go; a download's
        // thread may still hold it a moment.
        if (connection)
            connection->StopServer();
        connection.reset();
        client.reset();
        master.reset();
        Velkor::StateSingleton::m_Instance.ResetForTest();
    }

    // Connects a client (receiveBuffer > 0: a small receive buffer) and
    // starts a connection on the accepted socket; returns when it runs.
    void Connect(int receiveBuffer = 0)
    {
        client = std::make_unique<LoopbackClient>(listener.Port(), receiveBuffer);
        serverSocket = listener.Accept();
        connection = std::make_shared<Velkor::CRIServer>(master, projectManager, cloud, serverSocket);
        connection->SetFrameTimeLimit(frameTimeLimit);
        connection->SetRefusalLogInterval(refusalLogInterval);
        connection->SetDrainLimit(drainLimit);
        connection->SetConnectionClosedCallback([this](Velkor::CRIServer* closedConnection) {
            closedBy = closedConnection;
            closedCount.fetch_add(1);
        });
        connection->StartServer();
        ASSERT_TRUE(WaitUntil([this] { return connection->IsRunning(); }));
    }

    // The next line from the server, "<nothing>" when none comes in time.
    std::string Line() { return client->ReadLine().value_or("<nothing>"); }

    // Sends the frames, then "CMD GetVersion", whose answer shows that they
    // have run: the payloads of the messages before it, in order ("<nothing>"
    // last when the version never comes, for example because the connection
    // ended).
    std::vector<std::string> RepliesTo(const std::string& frames)
    {
        std::vector<std::string> payloads;
        if (!client->Send(frames + "CRISTART 0 CMD GetVersion CRIEND"))
            return { "<nothing>" };
        for (;;) {
            const std::string payload = FramePayload(Line());
            if (payload.starts_with("INFO Version "))
                return payloads;
            payloads.push_back(payload);
            if (payload == "<nothing>")
                return payloads;
        }
    }

    // One main-loop publication pass of server as the test drives it (the
    // state, then PublishData) and the payloads the reader receives, in
    // order; a message may span several lines. A line that is no frame
    // fails the test.
    static std::vector<std::string> PublishPass(Velkor::CRIServer& server, LoopbackClient& reader,
                                                const DataTypes::RobotState& state)
    {
        server.SetCurrentPos(state);
        server.PublishData();
        // A VARIABLES round leaves after what was queued before it, but may
        // leave after what is queued later: it is awaited first.
        EXPECT_TRUE(WaitUntil([&server] { return !server.VariablesPending(); }));
        server.SendToClient("END");
        std::vector<std::string> payloads;
        for (;;) {
            std::string frame = reader.ReadLine().value_or("<nothing>");
            while (frame.starts_with("CRISTART ") && !frame.ends_with(" CRIEND\n"))
                frame += reader.ReadLine().value_or("<nothing>");
            if (!frame.starts_with("CRISTART ") || !frame.ends_with(" CRIEND\n")) {
                ADD_FAILURE() << "<not a frame: " << frame << ">";
                break;
            }
            const std::string payload = FramePayload(frame);
            if (payload == "END")
                break;
            payloads.push_back(payload);
        }
        return payloads;
    }

    // True once the reader has ended the connection (callback called).
    bool WaitClosed()
    {
        return WaitUntil([this] { return closedCount.load() > 0; });
    }

    std::shared_ptr<Velkor::RobotMaster> master;
    // The frame time limit of the next connection that Connect makes.
    std::chrono::milliseconds frameTimeLimit = Velkor::CRIFrameReader::FRAME_TIME_LIMIT;
    // Tests of single requests see every line they log; the test of the
    // refusal lines' limit sets the controller's interval.
    std::chrono::nanoseconds refusalLogInterval { 0 };
    // The drain limit of the next connection that Connect makes.
    std::chrono::milliseconds drainLimit { Velkor::CRIServer::DRAIN_LIMIT };
    // Handed to the next connection that Connect makes; none by default.
    std::weak_ptr<Velkor::ProjectManager> projectManager;
    // Handed to the next connection that Connect makes; none by default.
    std::weak_ptr<Velkor::Cloud::ICloudClient> cloud;
    LoopbackListener listener;
    std::unique_ptr<LoopbackClient> client;
    int serverSocket = -1;
    std::shared_ptr<Velkor::CRIServer> connection;
    std::atomic<int> closedCount { 0 };
    std::atomic<Velkor::CRIServer*> closedBy { nullptr };
};

} // namespace VelkorTest
