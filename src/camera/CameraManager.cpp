/*
 * Keeps the registry of cameras and applies changes to it on one updater thread. Add, Remove,
 * Clear and Read end in requests on a queue; RunCycle takes them out one at a time, changes the
 * map under the registry lock and starts or stops cameras after that lock is released. When a
 * handler reports a change, the cycle ends with one save request and one publication of the camera
 * list. The text builders, Write and Get read the same map under the registry lock. The project
 * manager pointer, the queue and the kept XML elements have locks of their own.
 */
#include "camera/CameraManager.h"

#include <cctype>
#include <chrono>
#include <exception>
#include <sstream>
#include <utility>
#include <vector>

#include "camera/CameraBinPicking.h"
#include "camera/CameraIFMO2D.h"
#include "camera/CameraUSB.h"
#include "camera/CreateCamera.h"
#include "cri/CRIServerManager.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "master/ProjectManager.h"
#include "foundation/ThreadName.h"

namespace Velkor::Camera {

namespace {

constexpr std::chrono::milliseconds UPDATER_PERIOD{250};
constexpr CameraInterface::Clock::duration RESULT_REPEAT = std::chrono::seconds(5);
constexpr CameraInterface::Clock::duration IMAGE_SPACING = std::chrono::seconds(1);

// Logs the exception being handled; call only inside a catch block.
void LogCurrentException()
{
    // A bare throw raises the exception in flight again so that its type can be sorted here; with
    // none in flight it would call std::terminate, hence the rule above.
    try {
        throw;
    } catch (const std::exception& e) {
        Log::addError(std::string("Camera manager: ") + e.what());
    } catch (...) {
        Log::addError("Camera manager: unknown exception");
    }
}

// Runs a call into a camera; its failure, whatever it throws, is logged and
// does not end the caller.
template <class Call>
void Guarded(Call&& call)
{
    // Used around Start, Stop and Read of a camera so that one failing device cannot keep the
    // caller from its remaining steps, such as stopping the other cameras during a clear.
    try {
        call();
    } catch (...) {
        LogCurrentException();
    }
}

// The fields both network camera kinds share.
template <class NetworkCamera>
void ApplyNetworkSettings(NetworkCamera& camera, const CameraSettings& settings)
{
    camera.ip = settings.ip;
    camera.port = settings.port;
    camera.origin = DataTypes::Vector3(settings.originX, settings.originY, settings.originZ);
    camera.look = DataTypes::Vector3(settings.lookX, settings.lookY, settings.lookZ);
    camera.up = DataTypes::Vector3(settings.upX, settings.upY, settings.upZ);
    camera.zDistance = settings.zDistance;
}

// Takes the fields a client gives for the camera's kind into camera.
void ApplySettings(CameraInterface& camera, const CameraSettings& settings)
{
    camera.active.store(settings.active);
    camera.imageEnabled.store(settings.imageEnabled);
    if (auto* sensor = dynamic_cast<CameraIFMO2D*>(&camera)) {
        ApplyNetworkSettings(*sensor, settings);
        sensor->scaleX = settings.scaleX;
        sensor->scaleY = settings.scaleY;
        sensor->coordinateType = settings.robotCoordinates ? 1 : 0;
    } else if (auto* binPicking = dynamic_cast<CameraBinPicking*>(&camera)) {
        ApplyNetworkSettings(*binPicking, settings);
    } else if (auto* usb = dynamic_cast<CameraUSB*>(&camera)) {
        usb->SetDeviceNumber(settings.deviceNumber);
    }
}

} // namespace

std::string toLower(const std::string& text)
{
    // Registry keys are made with this, so "Cam1" and "CAM1" both become "cam1" and name the same
    // entry.
    return StringUtils::ToLower(text);
}

CameraManager* CameraManager::Instance()
{
    // Thread-safe first creation; never destroyed.
    static CameraManager* const created = new CameraManager();
    return created;
}

// The thread starts running while the constructor is still in its initialiser list. This works
// because m_Updater is declared last in the class, so the locks, the queue and m_Running are ready
// by then; a member declared after it would not be.
CameraManager::CameraManager() : m_Updater([this] { Updater(); }) {}

CameraManager::~CameraManager()
{
    {
        // The flag changes under the lock the updater waits with. Otherwise it could fall between
        // the updater's test of m_Running and its going to sleep, the notification would be lost
        // and the join would have to wait out the period.
        const std::lock_guard lock(m_WakeLock);
        m_Running.store(false);
    }
    m_Wake.notify_all();
    if (m_Updater.joinable())
        m_Updater.join();
}

void CameraManager::SetProjectManager(std::weak_ptr<ProjectManager> projectManager)
{
    const std::lock_guard lock(m_ProjectManagerLock);
    m_ProjectManager = std::move(projectManager);
}

void CameraManager::SetClock(ClockFunction clock)
{
    m_Clock = clock;
}

std::shared_ptr<CameraInterface> CameraManager::Get(const std::string& name)
{
    const std::string key = toLower(name);
    const std::lock_guard lock(m_RegistryLock);
    const auto found = m_Registry.find(key);
    return found == m_Registry.end() ? nullptr : found->second;
}

bool CameraManager::TryGet(const std::string& key, std::shared_ptr<CameraInterface>& out)
{
    const std::unique_lock lock(m_RegistryLock, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    const auto found = m_Registry.find(key);
    if (found == m_Registry.end())
        out.reset();
    else
        out = found->second;
    return true;
}

void CameraManager::Push(ActionRequest request)
{
    const std::lock_guard lock(m_QueueLock);
    m_Queue.push_back(std::move(request));
}

void CameraManager::Add(std::shared_ptr<CameraInterface> camera)
{
    if (camera)
        Push({ActionRequest::ADD, {}, std::move(camera)});
}

void CameraManager::Add(const CameraSettings& settings)
{
    std::shared_ptr<CameraInterface> camera = CreateCamera(settings.type, settings.name, CameraSource::SetCamera);
    if (!camera) {
        Log::addError("Camera manager: Could not add camera '" + settings.name + "': unknown type '" +
                      settings.type + "'");
        return;
    }
    ApplySettings(*camera, settings);
    Add(std::move(camera));
}

bool CameraManager::TriggerCamera(const std::string& name)
{
    const std::shared_ptr<CameraInterface> camera = Get(name);
    if (!camera)
        return false;
    camera->TriggerImageRecognition();
    return true;
}

void CameraManager::Remove(const std::string& name)
{
    Push({ActionRequest::REMOVE, name, nullptr});
}

void CameraManager::Clear()
{
    Push({ActionRequest::CLEAR, {}, nullptr});
}

// ---------------------------------------------------------------------------
// Updater

void CameraManager::Updater()
{
    SetThreadName(ThreadNames::CAMERA_MANAGER);
    while (m_Running.load()) {
        try {
            // A request pushed after the last cycle before m_Running falls is not applied. An
            // exception that escapes a cycle costs the rest of that cycle; requests still queued
            // wait for the next.
            RunCycle();
        } catch (...) {
            LogCurrentException();
        }
        std::unique_lock lock(m_WakeLock);
        m_Wake.wait_for(lock, UPDATER_PERIOD, [this] { return !m_Running.load(); });
    }
}

void CameraManager::RunCycle()
{
    {
        const std::lock_guard lock(m_RegistryLock);
        for (const auto& [key, camera] : m_Registry)
            camera->FlushRefusals();
    }
    bool changed = false;
    for (;;) {
        ActionRequest request;
        {
            // The queue lock covers taking out one request, not handling it, since a handler may
            // wait in Stop for a camera's thread while clients go on queuing. A request pushed
            // during the drain is still handled in this cycle.
            const std::lock_guard lock(m_QueueLock);
            if (m_Queue.empty())
                break;
            request = std::move(m_Queue.front());
            m_Queue.pop_front();
        }
        try {
            switch (request.kind) {
            // The handler stands left of || so that it runs even when changed is already true; the
            // other way round, the second change of a cycle would be skipped.
            case ActionRequest::ADD: changed = HandleActionAdd(request) || changed; break;
            case ActionRequest::REMOVE: changed = HandleActionRemove(request) || changed; break;
            case ActionRequest::CLEAR: changed = HandleActionClear() || changed; break;
            default: break;
            }
        } catch (...) {
            // The request is already off the queue, so one that fails is dropped and not tried
            // again; the loop goes on with the next.
            LogCurrentException();
        }
    }
    if (!changed)
        return;

    std::shared_ptr<ProjectManager> projectManager;
    {
        const std::lock_guard lock(m_ProjectManagerLock);
        projectManager = m_ProjectManager.lock();
    }
    if (projectManager)
        projectManager->QueueUpdateProjectFile();
    else
        Log::addError("Camera manager: Could not save configuration, no project manager");
    CRIServerManager::Instance().CallPublishCameraConfig(GetCRIConfigStrings());
}

bool CameraManager::HandleActionAdd(const ActionRequest& request)
{
    const std::shared_ptr<CameraInterface>& camera = request.camera;
    if (!camera)
        return false;
    Log::instance()->addInternal(Logging::INFO, "Adding camera %s", camera->GetName());
    std::shared_ptr<CameraInterface> replaced;
    {
        const std::lock_guard lock(m_RegistryLock);
        // operator[] makes an empty entry for a new name, so replaced is then null and nothing is
        // stopped. For a known name, in whatever letter case, the new camera takes over the old
        // one's entry and its place in the map order.
        std::shared_ptr<CameraInterface>& entry = m_Registry[toLower(camera->GetName())];
        replaced = std::exchange(entry, camera);
    }
    // The replaced camera lets go of its device before the new one takes it.
    if (replaced && replaced != camera)
        Guarded([&] { replaced->Stop(); });
    // Adding the object that is already registered skips the stop and calls Start again. A camera
    // whose Start fails stays in the registry, and the change still counts.
    Guarded([&] { camera->Start(); });
    Log::instance()->addInternal(Logging::INFO, "Camera %s added", camera->GetName());
    return true;
}

bool CameraManager::HandleActionRemove(const ActionRequest& request)
{
    std::shared_ptr<CameraInterface> camera;
    {
        const std::lock_guard lock(m_RegistryLock);
        // Get locks the registry a second time on this thread, which the recursive mutex allows;
        // the outer lock makes the lookup and the erase one step.
        camera = Get(request.name);
        if (!camera)
            return false;
        Log::instance()->addInternal(Logging::INFO, "Removing camera %s", request.name);
        m_Registry.erase(toLower(request.name));
    }
    // Stop may wait for the camera's thread, so it runs outside the lock; the local pointer keeps
    // the erased camera alive until then.
    Guarded([&] { camera->Stop(); });
    Log::instance()->addInternal(Logging::INFO, "Camera %s removed", request.name);
    return true;
}

bool CameraManager::HandleActionClear()
{
    Registry moved;
    {
        const std::lock_guard lock(m_RegistryLock);
        if (m_Registry.empty()) {
            Log::addInfo("Clearing cameras - list was empty");
            return false;
        }
        Log::addInfo("Clearing cameras");
        moved.swap(m_Registry);
    }
    for (const auto& entry : moved) {
        const std::shared_ptr<CameraInterface>& camera = entry.second;
        Guarded([&camera] { camera->Stop(); });
    }
    Log::addInfo("Cameras cleared");
    return true;
}

// ---------------------------------------------------------------------------
// Project file

void CameraManager::Read(tinyxml2::XMLElement* camerasElement)
{
    std::vector<std::shared_ptr<CameraInterface>> cameras;
    // Elements to keep are gathered in a local document first, so m_Kept is locked just for the
    // final exchange and Write does not see a half-read list.
    auto kept = std::make_unique<tinyxml2::XMLDocument>();
    const tinyxml2::XMLElement* element =
        camerasElement != nullptr ? camerasElement->FirstChildElement("HwCamera") : nullptr;
    for (; element != nullptr; element = element->NextSiblingElement()) {
        const char* type = element->Attribute("Type");
        const char* name = element->Attribute("Name");
        if (type == nullptr || name == nullptr) {
            Log::addError("Camera manager: Could not read camera, invalid tag");
            continue;
        }
        const CameraKind* kind = FindCameraKind(type);
        // A kind that is known for project files but has no create function cannot be built here;
        // its element is copied so that saving does not lose it. The clone is made with kept as
        // its document, because tinyxml2 inserts only nodes that belong to the same document.
        if (kind != nullptr && kind->fromProjectFile && kind->create == nullptr) {
            kept->InsertEndChild(element->DeepClone(kept.get()));
            continue;
        }
        std::shared_ptr<CameraInterface> camera;
        try {
            camera = CreateCamera(type, name, CameraSource::ProjectFile);
        } catch (...) {
            LogCurrentException();
        }
        if (!camera) {
            Log::addError(std::string("Camera manager: Could not read camera '") + name + "': unknown type '" + type +
                          "'");
            continue;
        }
        // Starts as a failure, so a Read that throws, and leaves result unset, is skipped like one
        // that returns non-zero.
        int result = -1;
        Guarded([&] { result = camera->Read(*element); });
        if (result != 0) {
            Log::addError(std::string("Camera manager: Could not read camera '") + name + "'");
            continue;
        }
        cameras.push_back(std::move(camera));
    }
    {
        const std::lock_guard lock(m_KeptLock);
        m_Kept.Clear();
        for (const tinyxml2::XMLElement* e = kept->FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
            m_Kept.InsertEndChild(e->DeepClone(&m_Kept));
    }
    // The clear and every addition land in one cycle.
    const std::lock_guard lock(m_QueueLock);
    // A null camerasElement, or one without usable entries, still queues the clear. For two usable
    // cameras the queue gets CLEAR, ADD, ADD.
    m_Queue.push_back({ActionRequest::CLEAR, {}, nullptr});
    for (std::shared_ptr<CameraInterface>& camera : cameras)
        m_Queue.push_back({ActionRequest::ADD, {}, std::move(camera)});
}

tinyxml2::XMLElement* CameraManager::Write(tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* cameras = document.NewElement("Cameras");
    {
        const std::lock_guard lock(m_RegistryLock);
        for (const auto& [key, camera] : m_Registry)
            if (tinyxml2::XMLElement* element = camera->Write(document))
                cameras->InsertEndChild(element);
    }
    const std::lock_guard lock(m_KeptLock);
    for (const tinyxml2::XMLElement* e = m_Kept.FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
        cameras->InsertEndChild(e->DeepClone(&document));
    return cameras;
}

// ---------------------------------------------------------------------------
// Texts

const char* CameraManager::StatusText(int status)
{
    switch (status) {
    case 0: return "INACTIVE";
    case 1: return "NOTCONNECTED";
    case 2: return "CONNECTED";
    default: return "ERROR";
    }
}

std::list<std::string> CameraManager::GetCRIConfigStrings()
{
    std::list<std::string> lines;
    const std::lock_guard lock(m_RegistryLock);
    // Taken under the same lock as the loop, so the number given in the lines matches the number
    // of lines.
    const int count = static_cast<int>(m_Registry.size());
    for (const auto& [key, camera] : m_Registry)
        lines.push_back(camera->GetCRIConfigString(count));
    return lines;
}

std::list<std::string> CameraManager::GetCRIResultStrings()
{
    std::list<std::string> lines;
    const ClockFunction clock = m_Clock.load();
    const CameraInterface::Clock::time_point now = clock != nullptr ? clock() : CameraInterface::Clock::now();
    const std::lock_guard lock(m_RegistryLock);
    for (const auto& [key, camera] : m_Registry) {
        if (!camera->newResult.load() &&
            !CameraInterface::Elapsed(now, camera->lastResultTextTime.load(), RESULT_REPEAT))
            continue;
        // Lowered before the pose is read: a result that arrives while the line is built raises
        // the flag again and goes out with the next call.
        camera->newResult.store(false);
        camera->lastResultTextTime.store(now);
        DataTypes::Vector3 position{0, 0, 0};
        DataTypes::Vector3 orientation{0, 0, 0};
        // These start values stand when GetTargetPos writes nothing, as CameraUSB's does; its line
        // then ends in " 0 0 0 0 0 0 -1".
        int model = -1;
        camera->GetTargetPos(position, orientation, model);
        std::string line = "CAMINFO CameraResult " + camera->GetType() + " " + camera->GetName() + " " +
                           StatusText(camera->GetStatus());
        // 128 is enough: a float in %g takes at most 12 characters, as in "-1.17549e-38", so six
        // with their spaces take 78 and the model up to 12 more, 90 in all.
        line += StringUtils::FormatBounded(
            128, " %g %g %g %g %g %g %d", static_cast<double>(position.x), static_cast<double>(position.y),
            static_cast<double>(position.z), static_cast<double>(orientation.x), static_cast<double>(orientation.y),
            static_cast<double>(orientation.z), model);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::list<std::string> CameraManager::GetCRIImageStrings()
{
    std::list<std::string> lines;
    const ClockFunction clock = m_Clock.load();
    const CameraInterface::Clock::time_point now = clock != nullptr ? clock() : CameraInterface::Clock::now();
    const std::lock_guard lock(m_RegistryLock);
    for (const auto& [key, camera] : m_Registry) {
        if (!camera->newEncodedImage.load() ||
            !CameraInterface::Elapsed(now, camera->lastImageTextTime.load(), IMAGE_SPACING))
            continue;
        std::stringstream text;
        text << "CAMINFO CameraImage " << camera->GetName() << " ";
        const int appended = camera->GetEncodedImage(text);
        camera->newEncodedImage.store(false);
        camera->lastImageTextTime.store(now);
        if (appended == 0)
            text << "NOIMAGE";
        lines.push_back(text.str());
    }
    return lines;
}

std::string CameraManager::GetCLIStateString()
{
    std::string text;
    const std::lock_guard lock(m_RegistryLock);
    for (const auto& [key, camera] : m_Registry) {
        DataTypes::Vector3 position{0, 0, 0};
        DataTypes::Vector3 orientation{0, 0, 0};
        // Starts at 0 here, not at -1 as in the CRI line, so a camera that gives no pose shows
        // "Mod 0".
        int model = 0;
        camera->GetTargetPos(position, orientation, model);
        text += "   Cam: ";
        text += StatusText(camera->GetStatus());
        text += " Pos " + position.ToString() + ", Ori " + orientation.ToString() + " Mod " + std::to_string(model);
    }
    return text;
}

} // namespace Velkor::Camera
