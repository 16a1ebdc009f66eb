#pragma once

// The controller's main loop beside a live cloud link, in one process: a
// simulated robot master from a temporary copy of demo/, the cloud client on
// a test broker as the project's cloud, the CRI server with one client
// counting its STATUS frames, and a loop thread that runs the main loop's
// pass every 25 ms (state copy, CRI publication, and every 160 passes a
// forced project save without its settling pause, which reads the cloud
// settings). A simulated camera "cloudcam" with its picture on (a new one
// about every second) is the link's environment and work-area camera, so
// telemetry and both pictures flow while connected. It records how long each
// pass took. A plain pass (benchmarks' baseline of the same work done
// plainly), when given, runs in the same slot as each pass, before it on even
// passes and after it on odd ones, and is timed apart. Used by the cloud
// tests and bench/cloud_mainloop. Header-only; the process's working folder
// is the copy while the object lives.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "camera/CameraManager.h"
#include "camera/CameraSimulated.h"
#include "cri/CRIServerManager.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "master/ProjectManager.h"
#include "master/RobotMaster.h"
#include "plant/MqttClient.h"
#include "plant/UpdaterClock.h"
#include "support/LoopbackTcp.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace VelkorTest {

class CloudMainLoop {
public:
    static constexpr auto PASS_SLEEP = std::chrono::milliseconds(25);
    static constexpr int SAVE_EVERY = 160;
    // Runs on the loop's thread with the pass number (from 1).
    using PlainPass = std::function<void(CloudMainLoop&, int pass)>;

    // demo: the demo/ folder; caFile: the broker's CA, copied in as the
    // controller's "ISRG_Root_X1.pem"; the link logs in as "user".
    CloudMainLoop(const std::filesystem::path& demo, const std::string& brokerAddress, const std::string& caFile,
                  const std::string& password, std::shared_ptr<Velkor::Cloud::UpdaterClock> clock = nullptr,
                  PlainPass plainPass = {})
        : m_previousFolder(std::filesystem::current_path()), m_plainPass(std::move(plainPass))
    {
        std::filesystem::copy(demo, m_work.Path(), std::filesystem::copy_options::recursive);
        std::filesystem::copy_file(caFile, m_work / "ISRG_Root_X1.pem");
        std::filesystem::current_path(m_work.Path());
        Velkor::StateSingleton::m_Instance.m_RootPath = m_work.Path();

        master = std::make_shared<Velkor::RobotMaster>(0, true);
        cloud = std::make_shared<Velkor::Cloud::MqttClient>(master, brokerAddress, std::move(clock));
        project = std::make_shared<Velkor::ProjectManager>("Data/Projects/Sorvane.prj");
        // The pass measures the save's own work, not its settling pause.
        project->m_saveSettleTime = std::chrono::milliseconds(0);
        project->SetCloud(cloud);
        project->ReadProjectFile(master);
        cloud->SetClientId("robot01");
        cloud->SetCredentials("user", password);
        AddCamera();

        Velkor::CRIServerManager& cri = Velkor::CRIServerManager::Instance();
        cri.Init(master, project, cloud, m_criPort.Port(), false);
        cri.Start();
        WaitUntil([&] {
            try {
                m_client = std::make_unique<LoopbackClient>(m_criPort.Port());
                return true;
            } catch (const std::system_error&) {
                return false;
            }
        });
        if (!m_client)
            throw std::runtime_error("the CRI server does not accept clients");
        m_running = true;
        m_loop = std::thread([this] { Loop(); });
        m_reader = std::thread([this] { Read(); });
    }
    ~CloudMainLoop()
    {
        m_running = false;
        m_loop.join();
        Velkor::CRIServerManager::Instance().Stop(std::chrono::seconds(30));
        m_reading = false;
        m_reader.join();
        cloud->SetEnabled(false);
        // The camera's removal saves the project (the manager holds it weakly).
        Velkor::Camera::CameraManager& manager = *Velkor::Camera::CameraManager::Instance();
        manager.Remove(CAMERA);
        WaitUntil([&] { return manager.Get(CAMERA) == nullptr; });
        std::error_code error;
        std::filesystem::current_path(m_previousFolder, error);
    }
    CloudMainLoop(const CloudMainLoop&) = delete;
    CloudMainLoop& operator=(const CloudMainLoop&) = delete;

    // The longest pass so far, and all pass times.
    std::chrono::microseconds WorstPass() const
    {
        const std::lock_guard lock(m_mutex);
        return m_passes.empty() ? std::chrono::microseconds(0) : *std::max_element(m_passes.begin(), m_passes.end());
    }
    std::vector<std::chrono::microseconds> Passes() const
    {
        const std::lock_guard lock(m_mutex);
        return m_passes;
    }
    // The passes that ran no project save.
    std::vector<std::chrono::microseconds> PassesWithoutSave() const
    {
        const std::lock_guard lock(m_mutex);
        return WithoutSave(m_passes);
    }
    // The same of the plain pass.
    std::vector<std::chrono::microseconds> PlainPasses() const
    {
        const std::lock_guard lock(m_mutex);
        return m_plainPasses;
    }
    std::vector<std::chrono::microseconds> PlainPassesWithoutSave() const
    {
        const std::lock_guard lock(m_mutex);
        return WithoutSave(m_plainPasses);
    }
    int Statuses() const { return m_statuses.load(); }
    int Saves() const { return m_saves.load(); }

    std::shared_ptr<Velkor::RobotMaster> master;
    std::shared_ptr<Velkor::Cloud::MqttClient> cloud;
    std::shared_ptr<Velkor::ProjectManager> project;

private:
    static constexpr const char* CAMERA = "cloudcam";

    void AddCamera()
    {
        tinyxml2::XMLDocument document;
        document.Parse(R"(<HwCamera Type="Sim" Name="cloudcam" ImageEnabled="true"/>)");
        auto camera = std::make_shared<Velkor::Camera::CameraSimulated>(CAMERA);
        camera->Read(*document.RootElement());
        Velkor::Camera::CameraManager& manager = *Velkor::Camera::CameraManager::Instance();
        manager.SetProjectManager(project);
        manager.Add(camera);
        if (!WaitUntil([&] {
                const auto added = manager.Get(CAMERA);
                return added != nullptr && added->GetImage() != nullptr;
            }))
            throw std::runtime_error("the simulated camera gives no picture");
        cloud->SetCameraEnvironment(CAMERA);
        cloud->SetCameraWorkarea(CAMERA);
    }

    static std::vector<std::chrono::microseconds> WithoutSave(const std::vector<std::chrono::microseconds>& all)
    {
        std::vector<std::chrono::microseconds> passes;
        for (std::size_t i = 0; i < all.size(); ++i)
            if ((i + 1) % SAVE_EVERY != 0)
                passes.push_back(all[i]);
        return passes;
    }

    void RunPlainPass(int pass)
    {
        const auto start = std::chrono::steady_clock::now();
        m_plainPass(*this, pass);
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        const std::lock_guard lock(m_mutex);
        m_plainPasses.push_back(took);
    }

    void Loop()
    {
        Velkor::CRIServerManager& cri = Velkor::CRIServerManager::Instance();
        DataTypes::RobotState state;
        for (int pass = 1; m_running.load(); ++pass) {
            const bool plainFirst = m_plainPass && pass % 2 == 0;
            if (plainFirst)
                RunPlainPass(pass);
            const auto start = std::chrono::steady_clock::now();
            master->UpdateRobotState(state);
            cri.CallSetCurrentPos(state);
            cri.CallPublishData();
            cri.CallSendServerMessage();
            cri.CallPublishLogMessage();
            if (pass % SAVE_EVERY == 0) {
                project->QueueUpdateProjectFile();
                project->UpdateConfiguration(master, true);
                ++m_saves;
            }
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
            {
                const std::lock_guard lock(m_mutex);
                m_passes.push_back(took);
            }
            if (m_plainPass && !plainFirst)
                RunPlainPass(pass);
            std::this_thread::sleep_for(PASS_SLEEP);
        }
    }
    // Counts STATUS frames until the server closes the connection or the
    // object ends; a pause of the server (a busy machine) does not end it.
    void Read()
    {
        while (m_reading.load() && !m_client->ClosedByServer()) {
            const std::optional<std::string> line = m_client->ReadLine(std::chrono::milliseconds(100));
            if (line && line->find(" STATUS ") != std::string::npos)
                ++m_statuses;
        }
    }

    TempDir m_work;
    std::filesystem::path m_previousFolder;
    HeldPort m_criPort;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_reading{true};
    std::thread m_loop;
    std::unique_ptr<LoopbackClient> m_client;
    std::thread m_reader;
    std::atomic<int> m_statuses{0};
    std::atomic<int> m_saves{0};
    mutable std::mutex m_mutex;
    std::vector<std::chrono::microseconds> m_passes;
    PlainPass m_plainPass;
    std::vector<std::chrono::microseconds> m_plainPasses;
};

} // namespace VelkorTest
