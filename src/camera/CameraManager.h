#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <tinyxml2.h>

#include "camera/CameraInterface.h"
#include "master/ICameraManager.h"

namespace Velkor {
class ProjectManager;
} // namespace Velkor

namespace Velkor::Camera {

// A copy of text with every character passed through tolower.
std::string toLower(const std::string& text);

// The process-wide registry of cameras, keyed by the lower-cased name (names
// compare without regard to letter case; texts show the name as configured).
//
// Changes (Add, Remove, Clear) only queue a request; the updater thread
// applies the queue every 250 ms, starts and stops the cameras without the
// registry lock, and after a cycle that changed the registry asks the project
// manager for one deferred save and publishes the camera list to the CRI
// clients once. Readers look cameras up directly and keep their own shared
// pointer, so a camera removed meanwhile stays valid for them.
//
// Threads: the updater (all Start and Stop calls), the CRI server threads,
// the interpreter (TryGet only: the control cycle never waits), the cloud
// link, the main loop (GetCLIStateString) and the project manager (Read,
// Write). The registry lock is held while the texts are built, so the calls
// into the cameras made then must not wait for the manager. An exception of a
// camera or handler, of whatever type, is logged by the updater, which goes on.
class CameraManager : public ICameraManager {
public:
    // One queued change.
    struct ActionRequest {
        enum Kind : int { CLEAR = 0, REMOVE = 1, ADD = 2 };
        int kind = CLEAR;
        std::string name;                       // REMOVE: the name as passed
        std::shared_ptr<CameraInterface> camera; // ADD: the new camera
    };

    // The one manager, created on the first call (safe against concurrent
    // first calls) and never destroyed, so process exit joins no thread here.
    static CameraManager* Instance();

    // Empty registry and queue; starts the updater.
    CameraManager();
    // Ends the updater (waits at most one cycle), then drops the cameras.
    ~CameraManager() override;
    CameraManager(const CameraManager&) = delete;
    CameraManager& operator=(const CameraManager&) = delete;

    // The project manager asked for saves; set by the start-up (and tests)
    // while the updater may run.
    void SetProjectManager(std::weak_ptr<ProjectManager> projectManager);
    // Replaces the steady clock that paces the result and image texts
    // (tests); nullptr restores it.
    using ClockFunction = CameraInterface::Clock::time_point (*)();
    void SetClock(ClockFunction clock);

    // The camera registered under toLower(name), or empty. Takes the registry lock.
    std::shared_ptr<CameraInterface> Get(const std::string& name);
    // The control cycle's form: key is already lower-cased. False, out
    // unchanged, while another thread holds the registry lock; otherwise out
    // is the camera or empty. Never waits, never allocates.
    bool TryGet(const std::string& key, std::shared_ptr<CameraInterface>& out);

    // Queue a change; applied by the updater's next cycle. A null camera is ignored.
    void Add(std::shared_ptr<CameraInterface> camera);
    // Builds a camera of the settings' kind (one a client may configure),
    // takes the settings' fields into it and queues it as Add does. A kind a
    // client may not configure, or one not built here, is logged and nothing
    // is queued. CRI reader threads; allocates, does not wait for the updater.
    void Add(const CameraSettings& settings) override;
    void Remove(const std::string& name) override;
    void Clear() override;

    // TriggerImageRecognition of the camera Get finds; false without one.
    bool TriggerCamera(const std::string& name) override;

    // ---- project file ----
    // Queues a clear, then a camera per usable element: the first "HwCamera"
    // child and every sibling after it, whatever its name. Unusable entries
    // are logged and skipped; elements of kinds not built here are kept and
    // written back by Write after the cameras.
    void Read(tinyxml2::XMLElement* camerasElement) override;
    // A new "Cameras" element with each camera's element in registry order.
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) override;

    // ---- texts ----
    // Each camera's "CONFIG Camera ..." line with the number of cameras, in registry order.
    std::list<std::string> GetCRIConfigStrings() override;
    // "CAMINFO CameraResult ..." of every camera with a new result or none
    // sent for more than 5 s; "CAMINFO CameraImage ..." of every camera with
    // a new encoding pass and none sent for more than 1 s. Registry order.
    std::list<std::string> GetCRIResultStrings() override;
    std::list<std::string> GetCRIImageStrings() override;
    // Per camera "   Cam: <status> Pos (x, y, z), Ori (a, b, c) Mod <n>"; "" without cameras.
    std::string GetCLIStateString() override;

    // "INACTIVE", "NOTCONNECTED", "CONNECTED" or "ERROR" for a status code.
    static const char* StatusText(int status);

private:
    using Registry = std::map<std::string, std::shared_ptr<CameraInterface>>;

    void Updater();
    // One updater cycle: every queued request; then the save and publication
    // when the registry changed.
    void RunCycle();
    bool HandleActionAdd(const ActionRequest& request);
    bool HandleActionRemove(const ActionRequest& request);
    bool HandleActionClear();
    void Push(ActionRequest request);

    std::mutex m_ProjectManagerLock;
    std::weak_ptr<ProjectManager> m_ProjectManager;

    std::recursive_mutex m_RegistryLock;
    Registry m_Registry;

    std::mutex m_QueueLock;
    std::deque<ActionRequest> m_Queue;

    // Elements of kinds not built here, as last read.
    std::mutex m_KeptLock;
    tinyxml2::XMLDocument m_Kept;

    std::atomic<ClockFunction> m_Clock{nullptr};

    std::atomic<bool> m_Running{true};
    std::mutex m_WakeLock;
    std::condition_variable m_Wake;
    std::thread m_Updater;
};

} // namespace Velkor::Camera
