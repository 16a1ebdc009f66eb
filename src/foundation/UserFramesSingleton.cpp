/*
 * Keeps named coordinate frames in memory under lower-case keys and mirrors them in an XML file. A
 * change alters the map under m_Mutex, raises the version, and then, with that mutex released, has
 * the file written and the notifier called. The Try methods give up instead of waiting for the
 * registry or tool-link lock, and TryCopyUserFrame leaves the write to a writer thread. The
 * "#tool" frame is computed from the linked pose source when asked for. Where the file and
 * registry locks are held together, m_FileMutex is taken first; the reverse order could deadlock.
 */
#include "foundation/UserFramesSingleton.h"

#include <optional>
#include <sstream>
#include <system_error>

#include <tinyxml2.h>

#include "foundation/CannotOverwriteBuiltInUserFrameException.h"
#include "foundation/Filesystem.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "foundation/UserFrameNotFoundException.h"
#include "foundation/ThreadName.h"

namespace Velkor {

using DataTypes::Matrix44;
using DataTypes::UserFrame;
using DataTypes::Vector3;
using Logging::ERROR;
using Logging::INFO;

// The one process-wide object; its destruction at program exit ends and joins the writer thread.
UserFramesSingleton UserFramesSingleton::m_Instance;

namespace {

constexpr const char* BASE_FRAME = "#base";
constexpr const char* TOOL_FRAME = "#tool";
constexpr const char* POINT_NAMES[3] = {"PointA", "PointB", "PointC"};

// Expects a key already in lower case: "#Tool" would not match, so callers pass names through
// ToLower first.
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
        // Elements belong to doc, which frees them, and SetAttribute copies its text, so the
        // temporary strings below may end with their statement.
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
    // CStrSize counts the terminating null, which must not end up in the file.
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
        // Lookups use lower-case keys, so a name typed as "Table" in the file has to be stored as
        // "table" to be found.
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

        // The UserFrame constructor throws when the points do not span a plane, for example when B
        // equals A. Catching it here costs that one element and lets the rest of the file load.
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

// A joinable std::thread must be joined before it is destroyed, otherwise the program terminates.
// When no writer was started there is nothing to join.
UserFramesSingleton::~UserFramesSingleton()
{
    if (!m_Writer.joinable())
        return;
    // The flag is set before the signal changes. The other way round, the writer could wake, see
    // no stop and wait again for a signal that does not come, and join would hang.
    m_WriterStop.store(true);
    m_WriterSignal.fetch_add(1);
    m_WriterSignal.notify_one();
    m_Writer.join();
}

// Finishes pending writes while the old folder is still set, because WriteToStorage picks up the
// folder current at that time and the load replaces the whole map. After a load that returns true
// the file is written back in the registry's own form, which also creates it when it was missing.
// When an unreadable original could not be moved aside, this write is left out.
void UserFramesSingleton::SetRootPath(const std::filesystem::path& folder)
{
    UserFramesSingleton& self = m_Instance;
    self.StartWriter(); // on failure RequestWrite tries again, else writes itself
    if (!self.FlushStorage(FLUSH_LIMIT))
        Log::addError("UserFramesSingleton: earlier user frame changes were not written before the folder changed");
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

// Waits for the exclusive lock, so a pose query running under the shared lock has finished when
// this returns and the source may then be destroyed. The comparison keeps a source that was linked
// later in place.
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

// Guarded by the file mutex because WriteToStorage calls the hook while holding it; a hook that
// starts a write or load itself would deadlock.
void UserFramesSingleton::SetFileStepHook(std::function<void()> hook)
{
    std::lock_guard lock(m_FileMutex);
    m_FileStepHook = std::move(hook);
}

// While the returned lock is held, the Try methods called from another thread return false at the
// registry step and the blocking methods wait.
std::unique_lock<std::mutex> UserFramesSingleton::HoldRegistryForTest()
{
    return std::unique_lock(m_Mutex);
}

std::unique_lock<std::shared_mutex> UserFramesSingleton::HoldToolLinkForTest()
{
    return std::unique_lock(m_MasterMutex);
}

std::string UserFramesSingleton::GetActiveFrame() const
{
    std::lock_guard lock(m_Mutex);
    return m_ActiveFrame;
}

// Changes neither the version nor the file: the active name is not part of what is stored. The
// exception carries the name as the caller spelled it.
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

// The tool frame is built after the registry lock is released, so a slow pose source does not hold
// up other users of the map. activeName and the frame still belong together, since the name was
// copied under the lock.
UserFrame UserFramesSingleton::GetActiveUserFrame(std::string& activeName) const
{
    {
        std::lock_guard lock(m_Mutex);
        activeName = m_ActiveFrame;
        if (activeName == BASE_FRAME)
            return m_EmptyFrame;
        if (activeName != TOOL_FRAME) {
            const auto it = m_Frames.find(activeName);
            // The active name can lack an entry: loading a file replaces the map but leaves the
            // name as it was.
            if (it == m_Frames.end())
                throw UserFrameNotFoundException(activeName);
            return it->second;
        }
    }
    return CreateToolFrame();
}

// Returns false, with frame untouched, when either lock is busy; the caller can retry in its next
// pass. A missing frame or pose source still throws. The two locks are taken one after the other,
// not nested.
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

// The lock must be released before WriteToStorage, which locks the same non-recursive mutex for
// its snapshot. An existing frame of that name is replaced, and it stays changed in memory even if
// the file cannot be written.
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
        m_ChangeVersion = ++m_Version;
    }
    WriteToStorage();
    Notify();
}

// Built-in names are ignored without an error, while an unknown name throws before anything has
// changed.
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
        // Without this reset the active name would point at the erased entry and
        // GetActiveUserFrame would throw.
        if (StringUtils::ToLower(m_ActiveFrame) == key)
            m_ActiveFrame = BASE_FRAME;
        m_ChangeVersion = ++m_Version;
    }
    WriteToStorage();
    Log::instance()->addInternal(INFO, "Deleted user frame: \"%s\"", name);
    Notify();
}

void UserFramesSingleton::CopyUserFrame(const std::string& source, const std::string& target)
{
    const std::string s = StringUtils::ToLower(source);
    const std::string t = StringUtils::ToLower(target);

    std::optional<UserFrame> toolFrame;
    if (s == TOOL_FRAME && !IsUserFrameDefined(s))
        toolFrame = CreateToolFrame(); // outside the registry lock: it asks the tool-pose source

    std::string text;
    {
        std::lock_guard lock(m_Mutex);
        text = CopyLocked(s, source, t, toolFrame);
    }
    WriteToStorage();
    Log::addInfo(text);
    Notify();
}

// Copies without waiting for a lock: false means one was busy and nothing changed. The tool pose
// is fetched before the registry lock is tried. With no pose source toolFrame stays empty, and
// CopyLocked then throws unless a frame is stored under "#tool". File and notification are left to
// RequestWrite.
bool UserFramesSingleton::TryCopyUserFrame(const std::string& source, const std::string& target)
{
    const std::string s = StringUtils::ToLower(source);
    const std::string t = StringUtils::ToLower(target);

    std::optional<UserFrame> toolFrame;
    if (s == TOOL_FRAME) {
        std::optional<Matrix44> pose;
        {
            std::shared_lock link(m_MasterMutex, std::try_to_lock);
            if (!link.owns_lock())
                return false;
            if (m_RobotMaster != nullptr)
                pose = m_RobotMaster->GetCurrentToolPose();
        }
        if (pose)
            toolFrame = BuildToolFrame(*pose);
    }

    std::string text;
    {
        std::unique_lock lock(m_Mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        text = CopyLocked(s, source, t, toolFrame);
    }
    Log::addInfo(text);
    RequestWrite();
    return true;
}

// The caller must hold m_Mutex. Both lookups that can throw come before the map is altered, so a
// refused copy leaves frames and version as they were. A stored frame is preferred to the built-in
// one of the same name. The result is the log text, which callers print after unlocking.
std::string UserFramesSingleton::CopyLocked(const std::string& s, const std::string& source, const std::string& t,
                                            const std::optional<UserFrame>& toolFrame)
{
    // Copied by value, so the source entry is no longer referred to when the target is assigned or
    // inserted, even if both names are equal.
    UserFrame frame = m_EmptyFrame;
    if (const auto it = m_Frames.find(s); it != m_Frames.end())
        frame = it->second;
    else if (s == TOOL_FRAME && toolFrame)
        frame = *toolFrame;
    else if (s == TOOL_FRAME)
        throw UserFrameNotFoundException(TOOL_FRAME); // no tool-pose source
    else if (s != BASE_FRAME)
        throw UserFrameNotFoundException(source);

    std::string text;
    const auto it = m_Frames.find(t);
    if (it != m_Frames.end()) {
        it->second = frame;
        text = "Copied user frame \"" + s + "\" to \"" + t + "\"";
    } else if (IsBuiltIn(t)) {
        throw CannotOverwriteBuiltInUserFrameException(t);
    } else {
        m_Frames.emplace(t, frame);
        text = "Created user frame \"" + t + "\" as clone of \"" + s + "\"";
    }
    m_ChangeVersion = ++m_Version;
    return text;
}

// Waits until the newest change at the time of the call has been handled; later changes are not
// waited for. Handled covers a version that was written, one overtaken by a newer write, and one
// whose write failed with a logged error. False means the limit ran out.
bool UserFramesSingleton::FlushStorage(std::chrono::milliseconds limit)
{
    std::uint64_t latest = 0;
    {
        // m_ChangeVersion and not m_Version, because a load raises m_Version without asking for a
        // write. If change 4 is handled and a load makes the version 5, waiting for 5 could run
        // into the limit for nothing.
        std::lock_guard lock(m_Mutex);
        latest = m_ChangeVersion;
    }
    std::unique_lock lock(m_FlushMutex);
    return m_FlushCondition.wait_for(lock, limit, [&] { return m_HandledVersion >= latest; });
}

void UserFramesSingleton::MarkHandled(std::uint64_t version)
{
    {
        std::lock_guard lock(m_FlushMutex);
        // Writers can finish out of order, so the value may only rise: after 7, a late report of 6
        // must not undo it.
        if (version > m_HandledVersion)
            m_HandledVersion = version;
    }
    m_FlushCondition.notify_all();
}

// The flag is tested again under the mutex, so two callers arriving together start one thread.
// After a failure it stays false and the next call tries again.
bool UserFramesSingleton::StartWriter()
{
    if (m_WriterStarted.load())
        return true;
    std::lock_guard lock(m_WriterStartMutex);
    if (m_WriterStarted.load())
        return true;
    try {
        m_Writer = std::thread([this] { WriterLoop(); });
    } catch (const std::exception& ex) {
        Log::instance()->addInternal(ERROR, "UserFramesSingleton: could not start the writer thread: %s", ex.what());
        return false;
    }
    m_WriterStarted.store(true);
    return true;
}

void UserFramesSingleton::RequestWrite()
{
    // Started by SetRootPath already, unless that never ran. Without a writer
    // thread the caller writes: nothing is lost.
    if (!StartWriter()) {
        WriteToStorage();
        Notify();
        return;
    }
    // The request is counted before the signal changes, and the writer reads them in the opposite
    // order. Reversed here, the writer could use up the signal, still see the old count and sleep
    // on with the request unserved.
    m_WriteRequests.fetch_add(1);
    m_WriterSignal.fetch_add(1);
    m_WriterSignal.notify_one();
}

void UserFramesSingleton::WriterLoop()
{
    SetThreadName(ThreadNames::USER_FRAMES);
    std::uint64_t signal = 0;
    std::uint64_t served = 0;
    for (;;) {
        // Returns at once when the value already differs from signal, so a request made before the
        // thread got here, or during a write, is not slept through.
        m_WriterSignal.wait(signal);
        signal = m_WriterSignal.load();
        const std::uint64_t requests = m_WriteRequests.load();
        // Compares totals instead of counting down: three requests since the last pass give 3
        // against 0 and are served by one write, which takes the newest state anyway.
        if (requests != served) {
            served = requests;
            // An exception leaving a thread function would terminate the program, so it is logged
            // and the loop goes on.
            try {
                WriteToStorage();
                Notify();
            } catch (const std::exception& ex) {
                Log::instance()->addInternal(ERROR, "UserFramesSingleton: writer thread: %s", ex.what());
            } catch (...) {
                Log::addError("UserFramesSingleton: writer thread: unknown exception");
            }
        }
        // Tested after the write, so requests counted at this wake-up are served before the thread
        // ends.
        if (m_WriterStop.load())
            return;
    }
}

bool UserFramesSingleton::IsUserFrameDefined(const std::string& name) const
{
    std::lock_guard lock(m_Mutex);
    return IsUserFrameDefinedNoLock(name);
}

// Does not lock; the caller must hold m_Mutex. It looks at stored frames, so a built-in name gives
// false unless a frame is stored under it.
bool UserFramesSingleton::IsUserFrameDefinedNoLock(const std::string& name) const
{
    return m_Frames.contains(StringUtils::ToLower(name));
}

UserFrame UserFramesSingleton::CreateToolFrame() const
{
    Matrix44 pose;
    {
        // The shared lock is held during the pose query so that UnlinkRobotMaster cannot return
        // while the source is in use. Several readers may query at once.
        std::shared_lock link(m_MasterMutex);
        if (m_RobotMaster == nullptr)
            throw UserFrameNotFoundException(TOOL_FRAME);
        pose = m_RobotMaster->GetCurrentToolPose();
    }
    return BuildToolFrame(pose);
}

// Turns the pose into three taught points: the tool's origin and the points one unit along its x
// and y axes. An unrotated pose at (10, 20, 30) gives A = (10, 20, 30), B = (11, 20, 30) and C =
// (10, 21, 30).
UserFrame UserFramesSingleton::BuildToolFrame(const Matrix44& pose) const
{
    return UserFrame(pose * Vector3(0.0f, 0.0f, 0.0f), pose * Vector3(1.0f, 0.0f, 0.0f),
                     pose * Vector3(0.0f, 1.0f, 0.0f));
}

void UserFramesSingleton::Notify() const
{
    // Called on a copy with the mutex released, so the notifier may itself call SetChangeNotifier
    // without deadlocking.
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

// Takes a snapshot under the registry lock and does the slow file work under the file lock alone,
// so readers of the map do not wait for the disk. Each way out, a failed write included, reports
// the version as handled, because FlushStorage would otherwise wait out its limit.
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
    // Snapshots can reach the file lock out of order. If version 6 was written while the holder of
    // version 5 waited, writing 5 now would bring back old frames. Equal versions are written
    // again.
    if (version < m_WrittenVersion) {
        MarkHandled(version); // a later state is already on disk
        return;
    }
    const std::string path = (folder / FILE_NAME).string();
    if (!MoveAsideBadFile(path)) {
        MarkHandled(version);
        return;
    }
    Log::instance()->addInternal(INFO, "Writing user frames to %s", path);
    const std::string content = Serialize(frames);
    if (m_FileStepHook)
        m_FileStepHook();
    try {
        Filesystem::WriteFileAtomic(path, content);
        // Set after the write succeeded, so a failed version does not count as being on disk and
        // can be tried again.
        m_WrittenVersion = version;
    } catch (const std::exception& ex) {
        Log::instance()->addInternal(ERROR, "UserFramesSingleton: could not write user frames file: %s",
                                     ex.what());
    }
    MarkHandled(version);
}

// Called with m_FileMutex held, which guards m_BadFile. False forbids the write, since it would
// replace a file whose content could not be taken over; the move is tried again at the next write.
bool UserFramesSingleton::MoveAsideBadFile(const std::string& path)
{
    if (m_BadFile.empty())
        return true;
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as present. If the
    // file has been removed meanwhile, there is nothing left to preserve.
    const bool gone = std::filesystem::symlink_status(m_BadFile, error).type() == std::filesystem::file_type::not_found;
    if (gone || Filesystem::MoveAsideAsBad(m_BadFile.string())) {
        m_BadFile.clear();
        return true;
    }
    Log::instance()->addInternal(
        ERROR, "UserFramesSingleton: user frames not written to %s: the unreadable file could not be moved aside",
        path);
    return false;
}

// Reloads without writing the file back, unlike SetRootPath.
void UserFramesSingleton::ReadFromStorage()
{
    LoadFromStorage();
}

// Replaces the map with the file's frames; if the file is missing or unreadable, the map becomes
// empty. False means the original still stands at its path and must not be overwritten.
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
    Filesystem::RemoveStaleTemporaries(path); // left by a write that was cut off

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
            // A partly usable file counts as well: if one of five frames is skipped, four are
            // loaded and the original is set aside, so the next write does not destroy the fifth.
            keepOriginal = ParseFrames(root, frames);
        }
    }

    {
        // Raising the version makes snapshots taken before the load older than the loaded state,
        // so once that state is written a delayed writer cannot put the former frames over it.
        std::lock_guard lock(m_Mutex);
        m_Frames = std::move(frames); // the active name stays as it is
        ++m_Version;
    }

    // Keep what could not be read before the file is rewritten; while it
    // cannot be moved, no write may replace it.
    m_BadFile.clear();
    if (keepOriginal && !Filesystem::MoveAsideAsBad(path)) {
        m_BadFile = path;
        return false;
    }
    return true;
}

} // namespace Velkor
