#pragma once

// The app service on a real gRPC server on 127.0.0.1: a registry on a
// temporary root with the app "demo" (function "f" with an int64 parameter
// "x", a small UI), a publisher thread that stands for the control cycle, and
// a client stub from the generated code.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <algorithm>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "AppTestSupport.h"
#include "apps/AppManager.h"
#include "foundation/RobotState.h"
#include "programs/ProgramMemory.h"
#include "support/LoopbackTcp.h"
#include "support/StatePublisher.h"
#include "support/TempDir.h"
#include "velkorapp.grpc.pb.h"

namespace AppTest {

inline const char* const DEMO_APP_XML = R"(<App name="demo">
  <function name="f"><parameter name="x" type="int64"/></function>
  <function name="g3"><parameter name="v" type="vector3"/></function>
  <function name="d"><parameter name="x" type="double"/></function>
</App>)";

inline const char* const DEMO_UI_XML = R"(<ui>
  <textbox name="speed" value="10"/>
  <checkbox name="flag"/>
</ui>)";

// Writes the app "demo" (or the same app under another name) below root's
// apps directory, with extra "vkapp.xml" content (executables) when given.
inline void WriteDemoApp(const std::filesystem::path& root, const std::string& executables = "",
                         const std::string& name = "demo")
{
    const std::filesystem::path dir = root / "Data" / "Apps" / name;
    std::filesystem::create_directories(dir);
    std::string xml = DEMO_APP_XML;
    xml.replace(xml.find("demo"), 4, name);
    xml.insert(xml.find("\n"), "\n  " + executables);
    std::ofstream(dir / "vkapp.xml", std::ios::binary) << xml;
    std::ofstream(dir / "ui.xml", std::ios::binary) << DEMO_UI_XML;
}

inline std::unique_ptr<velkorapp::VelkorApp::Stub> NewStub(int port)
{
    return velkorapp::VelkorApp::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// A bound on every client call of the tests, so that a hang fails the test.
inline void SetDeadline(grpc::ClientContext& context, std::chrono::seconds bound = std::chrono::seconds(10))
{
    context.set_deadline(std::chrono::system_clock::now() + bound);
}

// The registry with "demo" loaded (enabled unless told otherwise) and its
// server on a held port of 127.0.0.1; the program memory behind the variable
// lookup.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override { Start(true); }

    void Start(bool enable, const std::string& executables = "")
    {
        WriteDemoApp(tmp.Path(), executables);
        registry = std::make_unique<Velkor::Apps::AppManager>(tmp.Path());
        registry->LoadApps();
        if (enable)
            registry->EnableApp("demo");
        if (keepAlive)
            registry->SetKeepAlive(*keepAlive);
        registry->StartGrpcServer(
            "127.0.0.1", held.Port(), [this](DataTypes::RobotState& state) { return publisher.Get(state); },
            [this](std::uint64_t last) { return publisher.Wait(last); },
            [this](std::string_view name) { return memory.GetVariable(name); });
        ASSERT_EQ(registry->GetServicePort(), held.Port());
        stub = NewStub(held.Port());
    }

    void TearDown() override
    {
        if (registry)
            registry->EndProcessSteps();
    }

    std::shared_ptr<Velkor::Apps::App> Demo() { return registry->GetApp("demo"); }

    VelkorTest::TempDir tmp;
    LogCollector log;
    VelkorTest::StatePublisher publisher;
    Velkor::Programs::ProgramMemory memory;
    VelkorTest::HeldPort held;
    std::unique_ptr<Velkor::Apps::AppManager> registry;
    std::unique_ptr<velkorapp::VelkorApp::Stub> stub;
    std::optional<Velkor::Apps::AppManager::KeepAlive> keepAlive; // the server's, when set before Start
};

// An app's side of one action stream, read on a thread of its own: every
// event received is kept in order.
class ActionClient {
public:
    ActionClient(velkorapp::VelkorApp::Stub& stub, const std::string& appName) : m_AppName(appName)
    {
        m_Stream = stub.RecieveActions(&m_Context);
        m_Reader = std::thread([this] {
            velkorapp::Event event;
            while (m_Stream->Read(&event)) {
                const std::lock_guard lock(m_Mutex);
                m_Events.push_back(event);
            }
            m_ReadEnded = true;
        });
    }

    ~ActionClient()
    {
        if (!m_Finished) {
            m_Context.TryCancel();
            m_Reader.join();
            m_Stream->Finish();
        }
    }

    // Sends an action with the client's app name.
    bool Send(velkorapp::AppAction action = {})
    {
        action.set_app_name(m_AppName);
        const std::lock_guard lock(m_WriteMutex);
        return m_Stream->Write(action);
    }

    std::vector<velkorapp::Event> Events(std::size_t first = 0)
    {
        const std::lock_guard lock(m_Mutex);
        return {m_Events.begin() + static_cast<std::ptrdiff_t>(std::min(first, m_Events.size())), m_Events.end()};
    }

    bool WaitForEvents(std::size_t count)
    {
        return WaitUntil([&] {
            const std::lock_guard lock(m_Mutex);
            return m_Events.size() >= count;
        });
    }

    bool ReadEnded() const { return m_ReadEnded; }

    // Closes the app's side and returns the call's status (bounded as WaitForEnd).
    grpc::Status Finish(std::chrono::milliseconds bound = END_BOUND)
    {
        m_Stream->WritesDone();
        return WaitForEnd(bound);
    }

    // Waits until the server ended the call, then returns its status. A call
    // still open after the bound is cancelled and DEADLINE_EXCEEDED returned,
    // so that a server that never ends it fails the test instead of hanging it.
    grpc::Status WaitForEnd(std::chrono::milliseconds bound = END_BOUND)
    {
        const bool ended = WaitUntil([&] { return m_ReadEnded.load(); }, bound);
        if (!ended)
            m_Context.TryCancel();
        m_Reader.join();
        m_Finished = true;
        const grpc::Status status = m_Stream->Finish();
        if (!ended)
            return {grpc::StatusCode::DEADLINE_EXCEEDED, "the server did not end the action stream"};
        return status;
    }

    static constexpr std::chrono::milliseconds END_BOUND{30000};

private:
    std::string m_AppName;
    grpc::ClientContext m_Context;
    std::unique_ptr<grpc::ClientReaderWriter<velkorapp::AppAction, velkorapp::Event>> m_Stream;
    std::thread m_Reader;
    std::mutex m_Mutex;
    std::mutex m_WriteMutex;
    std::vector<velkorapp::Event> m_Events;
    std::atomic<bool> m_ReadEnded{false};
    bool m_Finished = false;
};

} // namespace AppTest
