#include "foundation/UserFramesSingleton.h"

#include <optional>
#include <sstream>

#include <tinyxml2.h>

#include "foundation/CannotOverwriteBuiltInUserFrameException.h"
#include "foundation/Filesystem.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "foundation/UserFrameNotFoundException.h"

namespace Velkor {

using DataTypes::Matrix44;
using DataTypes::UserFrame;
using DataTypes::Vector3;
using Logging::ERROR;
using Logging::INFO;

UserFramesSingleton UserFramesSingleton::m_Instance;

namespace {

constexpr const char* BASE_FRAME = "#base";
constexpr const char* TOOL_FRAME = "#tool";
constexpr const char* POINT_NAMES[3] = {"PointA", "PointB", "PointC"};

bool IsBuiltIn(const std::string& key)
{
    return key == BASE_FRAME || key == TOOL_FRAME;
}

std::string FormatPoint(const Vector3& p)
{
    std::ostringstream text;
    text << p.x << ", " << p.y << ", " << p.z;
    return text.str();
}

// The registry's own form of the file, as tinyxml2 prints it (indented).
std::string Serialize(const UserFramesSingleton::FrameMap& frames)
{
    tinyxml2::XMLDocument doc;
    doc.InsertEndChild(doc.NewDeclaration("xml version=\"1.0\" standalone=\"yes\""));
    doc.InsertEndChild(doc.NewComment("Storage for Velkor user defined frames"));
    tinyxml2::XMLElement* root = doc.NewElement("UserFrames");
    doc.InsertEndChild(root);
    for (const auto& [key, frame] : frames) {
        tinyxml2::XMLElement* element = doc.NewElement("UserFrame");
        element->SetAttribute("Name", key.c_str());
        const Vector3* points[3] = {&frame.PointA(), &frame.PointB(), &frame.PointC()};
        for (int i = 0; i < 3; ++i) {
            tinyxml2::XMLElement* point = doc.NewElement(POINT_NAMES[i]);
            // Shortest exact text: every coordinate reads back bit for bit.
            point->SetAttribute("X", StringUtils::NumberToText(points[i]->x).c_str());
            point->SetAttribute("Y", StringUtils::NumberToText(points[i]->y).c_str());
            point->SetAttribute("Z", StringUtils::NumberToText(points[i]->z).c_str());
            element->InsertEndChild(point);
        }
        root->InsertEndChild(element);
    }
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    return std::string(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1));
}

// Reads the "UserFrame" elements under root into frames. Returns true when an
// element had to be skipped.
bool ParseFrames(const tinyxml2::XMLElement* root, UserFramesSingleton::FrameMap& frames)
{
    bool skipped = false;
    for (const tinyxml2::XMLElement* element = root->FirstChildElement("UserFrame"); element != nullptr;
         element = element->NextSiblingElement("UserFrame")) {
        const char* name = element->Attribute("Name");
        if (name == nullptr) {
            Log::instance()->addInternal(ERROR,
                "UserFramesSingleton: skipping user frame in line %d: it has no \"Name\"",
                element->GetLineNum());
            skipped = true;
            continue;
        }
        const std::string key = StringUtils::ToLower(name);

        Vector3 points[3];
        const char* missing = nullptr;
        for (int i = 0; i < 3 && missing == nullptr; ++i) {
            const tinyxml2::XMLElement* point = element->FirstChildElement(POINT_NAMES[i]);
            if (point == nullptr) {
                missing = POINT_NAMES[i];
                break;
            }
            // A missing or unreadable coordinate reads as 0.
            point->QueryFloatAttribute("X", &points[i].x);
            point->QueryFloatAttribute("Y", &points[i].y);
            point->QueryFloatAttribute("Z", &points[i].z);
        }
        if (missing != nullptr) {
            Log::instance()->addInternal(ERROR, "UserFramesSingleton: skipping user frame \"%s\": it has no \"%s\"",
                                         key, missing);
            skipped = true;
            continue;
        }

        try {
            frames.try_emplace(key, points[0], points[1], points[2]); // of equal keys the first stays
        } catch (const std::exception& ex) {
            Log::instance()->addInternal(ERROR, "UserFramesSingleton: skipping user frame \"%s\": %s", key,
                                         ex.what());
            skipped = true;
            continue;
        }
        Log::addInfo("  UserFrame: Name = \"" + key + "\", A = (" + FormatPoint(points[0]) + "), B = (" +
                     FormatPoint(points[1]) + "), C = (" + FormatPoint(points[2]) + ")");
    }
    return skipped;
}

} // namespace

UserFramesSingleton& UserFramesSingleton::Instance()
{
    return m_Instance;
}

void UserFramesSingleton::SetRootPath(const std::filesystem::path& folder)
{
    UserFramesSingleton& self = m_Instance;
    {
        std::lock_guard lock(self.m_Mutex);
        self.m_StorageFolder = folder;
    }
    if (self.LoadFromStorage())
        self.WriteToStorage();
}

void UserFramesSingleton::SetRobotMaster(IToolPoseSource& master)
{
    std::unique_lock lock(m_MasterMutex);
    m_RobotMaster = &master;
}

void UserFramesSingleton::UnlinkRobotMaster(IToolPoseSource& master)
{
    std::unique_lock lock(m_MasterMutex);
    if (m_RobotMaster == &master)
        m_RobotMaster = nullptr;
}

void UserFramesSingleton::SetChangeNotifier(std::function<void()> notifier)
{
    std::lock_guard lock(m_NotifierMutex);
    m_ChangeNotifier = std::move(notifier);
}

void UserFramesSingleton::SetFileStepHook(std::function<void()> hook)
{
    std::lock_guard lock(m_FileMutex);
    m_FileStepHook = std::move(hook);
}

std::string UserFramesSingleton::GetActiveFrame() const
{
    std::lock_guard lock(m_Mutex);
    return m_ActiveFrame;
}

void UserFramesSingleton::SetActiveFrame(const std::string& name)
{
    const std::string key = StringUtils::ToLower(name);
    std::string active;
    {
        std::lock_guard lock(m_Mutex);
        if (!m_Frames.contains(key) && !IsBuiltIn(key))
            throw UserFrameNotFoundException(name);
        m_ActiveFrame = key;
        active = m_ActiveFrame;
    }
    Log::instance()->addInternal(INFO, "Setting active user frame: \"%s\"", active);
}

UserFrame UserFramesSingleton::GetActiveUserFrame(std::string& activeName) const
{
    {
        std::lock_guard lock(m_Mutex);
        activeName = m_ActiveFrame;
        if (activeName == BASE_FRAME)
            return m_EmptyFrame;
        if (activeName != TOOL_FRAME) {
            const auto it = m_Frames.find(activeName);
            if (it == m_Frames.end())
                throw UserFrameNotFoundException(activeName);
            return it->second;
        }
    }
    return CreateToolFrame();
}

bool UserFramesSingleton::TryGetActiveUserFrame(UserFrame& frame) const
{
    {
        std::unique_lock lock(m_Mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        if (m_ActiveFrame == BASE_FRAME) {
            frame = m_EmptyFrame;
            return true;
        }
        if (m_ActiveFrame != TOOL_FRAME) {
            const auto it = m_Frames.find(m_ActiveFrame);
            if (it == m_Frames.end())
                throw UserFrameNotFoundException(m_ActiveFrame);
            frame = it->second;
            return true;
        }
    }
    Matrix44 pose;
    {
        std::shared_lock link(m_MasterMutex, std::try_to_lock);
        if (!link.owns_lock())
            return false;
        if (m_RobotMaster == nullptr)
            throw UserFrameNotFoundException(TOOL_FRAME);
        pose = m_RobotMaster->GetCurrentToolPose();
    }
    frame = BuildToolFrame(pose);
    return true;
}

UserFrame UserFramesSingleton::GetUserFrame(const std::string& name) const
{
    const std::string key = StringUtils::ToLower(name);
    if (key == BASE_FRAME)
        return m_EmptyFrame;
    if (key == TOOL_FRAME)
        return CreateToolFrame();
    std::lock_guard lock(m_Mutex);
    const auto it = m_Frames.find(key);
    if (it == m_Frames.end())
        throw UserFrameNotFoundException(name);
    return it->second;
}

UserFramesSingleton::FrameMap UserFramesSingleton::CloneFrames() const
{
    std::lock_guard lock(m_Mutex);
    return m_Frames;
}

void UserFramesSingleton::DefineUserFrame(const std::string& name, const UserFrame& frame)
{
    const Vector3& a = frame.PointA();
    const Vector3& b = frame.PointB();
    const Vector3& c = frame.PointC();
    Log::instance()->addInternal(
        INFO, "Defining new user frame: A=(%f,%f,%f), B=(%f,%f,%f), C=(%f,%f,%f) with name \"%s\"", a.x, a.y,
        a.z, b.x, b.y, b.z, c.x, c.y, c.z, name);
    const std::string key = StringUtils::ToLower(name);
    {
        std::lock_guard lock(m_Mutex);
        m_Frames.insert_or_assign(key, frame);
        ++m_Version;
    }
    WriteToStorage();
    Notify();
}

void UserFramesSingleton::DeleteUserFrame(const std::string& name)
{
    const std::string key = StringUtils::ToLower(name);
    if (IsBuiltIn(key))
        return;
    {
        std::lock_guard lock(m_Mutex);
        const auto it = m_Frames.find(key);
        if (it == m_Frames.end())
            throw UserFrameNotFoundException(name);
        m_Frames.erase(it);
        if (StringUtils::ToLower(m_ActiveFrame) == key)
            m_ActiveFrame = BASE_FRAME;
        ++m_Version;
    }
    WriteToStorage();
    Log::instance()->addInternal(INFO, "Deleted user frame: \"%s\"", name);
    Notify();
}

void UserFramesSingleton::CopyUserFrame(const std::string& source, const std::string& target)
{
    const std::string s = StringUtils::ToLower(source);
    const std::string t = StringUtils::ToLower(target);

    std::optional<UserFrame> frame;
    {
        std::lock_guard lock(m_Mutex);
        const auto it = m_Frames.find(s);
        if (it != m_Frames.end())
            frame = it->second;
        else if (s == BASE_FRAME)
            frame = m_EmptyFrame;
        else if (s != TOOL_FRAME)
            throw UserFrameNotFoundException(source);
    }
    if (!frame)
        frame = CreateToolFrame(); // outside the registry lock: it asks the tool-pose source

    std::string text;
    {
        std::lock_guard lock(m_Mutex);
        const auto it = m_Frames.find(t);
        if (it != m_Frames.end()) {
            it->second = *frame;
            text = "Copied user frame \"" + s + "\" to \"" + t + "\"";
        } else if (IsBuiltIn(t)) {
            throw CannotOverwriteBuiltInUserFrameException(t);
        } else {
            m_Frames.emplace(t, *frame);
            text = "Created user frame \"" + t + "\" as clone of \"" + s + "\"";
        }
        ++m_Version;
    }
    WriteToStorage();
    Log::addInfo(text);
    Notify();
}

bool UserFramesSingleton::IsUserFrameDefined(const std::string& name) const
{
    std::lock_guard lock(m_Mutex);
    return IsUserFrameDefinedNoLock(name);
}

bool UserFramesSingleton::IsUserFrameDefinedNoLock(const std::string& name) const
{
    return m_Frames.contains(StringUtils::ToLower(name));
}

UserFrame UserFramesSingleton::CreateToolFrame() const
{
    Matrix44 pose;
    {
        std::shared_lock link(m_MasterMutex);
        if (m_RobotMaster == nullptr)
            throw UserFrameNotFoundException(TOOL_FRAME);
        pose = m_RobotMaster->GetCurrentToolPose();
    }
    return BuildToolFrame(pose);
}

UserFrame UserFramesSingleton::BuildToolFrame(const Matrix44& pose) const
{
    return UserFrame(pose * Vector3(0.0f, 0.0f, 0.0f), pose * Vector3(1.0f, 0.0f, 0.0f),
                     pose * Vector3(0.0f, 1.0f, 0.0f));
}

void UserFramesSingleton::Notify() const
{
    std::function<void()> notifier;
    {
        std::lock_guard lock(m_NotifierMutex);
        notifier = m_ChangeNotifier;
    }
    if (!notifier)
        return;
    try {
        notifier();
    } catch (const std::exception& ex) {
        Log::instance()->addInternal(ERROR, "UserFramesSingleton: could not announce the user frames: %s",
                                     ex.what());
    }
}

void UserFramesSingleton::WriteToStorage()
{
    FrameMap frames;
    std::uint64_t version = 0;
    std::filesystem::path folder;
    {
        std::lock_guard lock(m_Mutex);
        frames = m_Frames;
        version = m_Version;
        folder = m_StorageFolder;
    }

    std::lock_guard fileLock(m_FileMutex);
    if (version < m_WrittenVersion)
        return; // a later state is already on disk
    const std::string path = (folder / FILE_NAME).string();
    Log::instance()->addInternal(INFO, "Writing user frames to %s", path);
    const std::string content = Serialize(frames);
    if (m_FileStepHook)
        m_FileStepHook();
    try {
        Filesystem::WriteFileAtomic(path, content);
        m_WrittenVersion = version;
    } catch (const std::exception& ex) {
        Log::instance()->addInternal(ERROR, "UserFramesSingleton: could not write user frames file: %s",
                                     ex.what());
    }
}

void UserFramesSingleton::ReadFromStorage()
{
    LoadFromStorage();
}

bool UserFramesSingleton::LoadFromStorage()
{
    std::filesystem::path folder;
    {
        std::lock_guard lock(m_Mutex);
        folder = m_StorageFolder;
    }
    const std::string path = (folder / FILE_NAME).string();

    std::lock_guard fileLock(m_FileMutex);
    Log::instance()->addInternal(INFO, "Reading user frames from %s", path);

    FrameMap frames;
    bool keepOriginal = false; // the file holds something we could not take over
    std::string content;
    if (const Filesystem::ReadStatus status = Filesystem::ReadRegularFile(path, content);
        status != Filesystem::ReadStatus::Ok) {
        Log::addError("ERROR - user frames file not found - resetting user frames!");
        keepOriginal = status != Filesystem::ReadStatus::Missing; // only an existing file is kept
    } else {
        tinyxml2::XMLDocument doc;
        if (doc.Parse(content.data(), content.size()) != tinyxml2::XML_SUCCESS) {
            Log::addError("Could not read file user frames file correctly! Resetting user frames!");
            keepOriginal = true;
        } else if (const tinyxml2::XMLElement* root = doc.FirstChildElement("UserFrames"); root == nullptr) {
            Log::addError("UserFramesSingleton: UserFrames tag not found in user frames file!");
            keepOriginal = true;
        } else {
            keepOriginal = ParseFrames(root, frames);
        }
    }

    {
        std::lock_guard lock(m_Mutex);
        m_Frames = std::move(frames); // the active name stays as it is
        ++m_Version;
    }

    // Keep what could not be read before the file is rewritten.
    if (keepOriginal)
        return Filesystem::MoveAsideAsBad(path);
    return true;
}

} // namespace Velkor
