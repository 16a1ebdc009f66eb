/*
 * Keeps the process-wide state, passes messages on to clients and the display, and carries the
 * system counters across restarts in an XML file. Callers advance the counters through lock-free
 * atomics, while one mutex guards the message data and a second one serialises reading and writing
 * the file. The file has to be read before it can be written, and the read should come before
 * counting starts because it replaces counter values instead of adding to them. Display timing and
 * the write interval both take their time from Now, so a replaced clock drives both.
 */
#include "foundation/StateSingleton.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>

#include <tinyxml2.h>

#include "foundation/Filesystem.h"
#include "foundation/Log.h"
#include "foundation/ParseInteger.h"
#include "foundation/StringUtils.h"

namespace Velkor {

// Built in this translation unit's static initialisation, so static initialisers in other units
// must not rely on it being ready.
StateSingleton StateSingleton::m_Instance;

namespace {

constexpr int MS_PER_MINUTE = 60000;

Log* Logger() { return Log::instance(); }

// Adds amount to a counter, stopping at INT_MAX and INT_MIN instead of wrapping (a
// wrapped lifetime counter would be stored and never recover). Lock-free.
void SaturatingAdd(std::atomic<int>& counter, int amount)
{
    // The sum is formed in 64 bits so it can be clamped before it is narrowed: INT_MAX plus 5
    // stays INT_MAX. A failed exchange reloads current and the sum is formed again. When next
    // equals current, at a limit or with amount 0, the loop ends without a store.
    int current = counter.load(std::memory_order_relaxed);
    int next = 0;
    do {
        const long long sum = static_cast<long long>(current) + amount;
        next = static_cast<int>(std::clamp<long long>(sum, INT_MIN, INT_MAX));
    } while (next != current && !counter.compare_exchange_weak(current, next, std::memory_order_relaxed));
}

// Adds amount milliseconds to an accumulator and carries at most one minute into the
// minute counter. Lock-free, so the cycle and the interpreters may call it at once.
void AddMilliseconds(std::atomic<int>& accumulator, std::atomic<int>& minutes, int amount)
{
    // With 59990 in the accumulator and an amount of 20, the sum is 60010, so 10 is stored and one
    // minute carried. An amount above a minute leaves the rest in the accumulator: 0 plus 130000
    // stores 70000 and carries one minute, and the next call carries another.
    int current = accumulator.load(std::memory_order_relaxed);
    int next = 0;
    bool carry = false;
    do {
        long long sum = static_cast<long long>(current) + amount;
        // Worked out anew on each attempt, because a failed exchange means current has changed and
        // the earlier decision may no longer hold.
        carry = sum >= MS_PER_MINUTE;
        if (carry)
            sum -= MS_PER_MINUTE;
        if (sum > INT_MAX)
            sum = INT_MAX;
        if (sum < INT_MIN)
            sum = INT_MIN;
        next = static_cast<int>(sum);
    } while (!accumulator.compare_exchange_weak(current, next, std::memory_order_relaxed));
    // Done after the exchange has succeeded, so a retried attempt cannot count the same minute
    // twice. A reader may briefly see the accumulator already reduced and the minute not yet
    // added.
    if (carry)
        SaturatingAdd(minutes, 1);
}

// The attribute as a stored counter: a whole decimal number (StringUtils::ReadInteger)
// within the 32-bit range. Anything else ("99999999999", "1e3", "12x", "")
// is refused.
enum class StoredInt { Missing, Refused, Read };

// Folds all results other than Read and Missing into Refused, so callers have three cases to
// handle and can tell an absent attribute from an unusable one.
StoredInt QueryStoredInt(const tinyxml2::XMLElement* element, const char* name, int& value)
{
    switch (StringUtils::QueryIntegerAttribute(*element, name, value)) {
    case StringUtils::IntegerRead::Read: return StoredInt::Read;
    case StringUtils::IntegerRead::Missing: return StoredInt::Missing;
    default: return StoredInt::Refused;
    }
}

// Call only after a Refused result: the attribute is then known to exist, so Attribute returns its
// text and not a null pointer.
void LogRefused(const tinyxml2::XMLElement* element, const char* name, const std::string& consequence)
{
    Logger()->addInternal(Logging::ERROR,
                          "StateSingleton: %s=\"%s\" in variableStorage file is not a whole number of 32 bits: %s",
                          name, element->Attribute(name), consequence);
}

// Must be called without m_MessageMutex held, because the callback may itself queue a message or
// read the fail reason, and that mutex is not recursive. Exceptions end here, so a failed delivery
// does not stop the caller, for example before it queues the same text for the display.
void CallServerCallback(const StateSingleton::ServerMessageCallback& callback, const std::string& text)
{
    if (!callback)
        return;
    try {
        callback(text);
    } catch (const std::exception& e) {
        Logger()->addInternal(Logging::ERROR, "StateSingleton: server message not delivered: %s", e.what());
    } catch (...) {
        Logger()->addError("StateSingleton: server message not delivered");
    }
}

std::string ShortenMyRobots(std::string text)
{
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. Two
    // folders are then cut: "MyRobots/Cell/Gripper.xml" becomes "Gripper.xml", while text without
    // the prefix comes back unchanged.
    if (text.rfind("MyRobots", 0) == 0) {
        text = StringUtils::TrimTopFolder(text);
        text = StringUtils::TrimTopFolder(text);
    }
    return text;
}

} // namespace

// Gives the atomic arrays their start values, as their declarations in the class have none. Joints
// to reference start at -1, which means not configured, because 0 would not be distinguishable
// from a stored number.
StateSingleton::StateSingleton()
{
    for (auto& joint : m_PLCJointToRef)
        joint.store(-1, std::memory_order_relaxed);
    for (auto& delay : m_PLCRefDelay)
        delay.store(0, std::memory_order_relaxed);
    for (auto& count : m_JointDirChanges)
        count.store(0, std::memory_order_relaxed);
}

// ---- messages ----

void StateSingleton::ServerSetMessage(const std::string& text)
{
    // The callback is copied under the lock and run after its release. Another thread can
    // therefore replace it meanwhile; this call still finishes with the copy it took.
    ServerMessageCallback callback;
    {
        std::lock_guard lock(m_Instance.m_MessageMutex);
        callback = m_Instance.m_ServerMessageCallback;
    }
    CallServerCallback(callback, text);
}

void StateSingleton::DisplayAndServerSetMessage(const std::string& text)
{
    // The two calls take the mutex separately, so the client callback has finished before the text
    // is queued, and messages from other threads may come in between.
    ServerSetMessage(text);
    DisplaySetMessage(text);
}

void StateSingleton::DisplaySetMessage(const std::string& text)
{
    std::lock_guard lock(m_Instance.m_MessageMutex);
    m_Instance.m_DisplayMessages.push_back(text);
    // At the length limit the oldest text gives way: an eleventh message drops the first, so a
    // display that fetches nothing cannot make the queue grow.
    while (m_Instance.m_DisplayMessages.size() > DISPLAY_QUEUE_LENGTH)
        m_Instance.m_DisplayMessages.pop_front();
}

void StateSingleton::SetSeriousFailReason(const std::string& reason)
{
    ServerMessageCallback callback;
    {
        std::lock_guard lock(m_Instance.m_MessageMutex);
        m_Instance.m_SeriousFailReason = reason;
        // Clearing ends here, with the stored reason already empty and no message sent to the
        // clients.
        if (reason.empty())
            return;
        callback = m_Instance.m_ServerMessageCallback;
    }
    CallServerCallback(callback, "Serious Failure " + reason);
}

void StateSingleton::SetOpModeSeriousFail(const std::string& reason)
{
    Logger()->addInternal(Logging::FATAL, "Serious failure occured: %s", reason);
    // The mode is set before the reason is passed on, so the client callback runs after the switch
    // to SeriousFail.
    m_Instance.m_OperationMode.store(operationMode::SeriousFail);
    SetSeriousFailReason(reason);
}

std::string StateSingleton::GetSeriousFailReason() const
{
    std::lock_guard lock(m_MessageMutex);
    return m_SeriousFailReason;
}

void StateSingleton::SetServerMessageCallback(ServerMessageCallback callback)
{
    std::lock_guard lock(m_MessageMutex);
    m_ServerMessageCallback = std::move(callback);
}

// ---- robot names ----

std::string& StateSingleton::GetRobotGripper() { return m_Instance.m_RobotGripper; }

// Returns by value so that the lock covers the whole copy; a reference would be read after the
// lock had gone.
std::string StateSingleton::GetRobotGripperCopy() const
{
    std::lock_guard lock(m_MessageMutex);
    return m_RobotGripper;
}

void StateSingleton::SetRobotGripper(const std::string& gripper)
{
    std::lock_guard lock(m_MessageMutex);
    m_RobotGripper = gripper;
}

std::string StateSingleton::GetRobotGripperNonTemporary()
{
    // Works on the locked copy and not on the member, so the folders are trimmed without holding
    // the mutex and the stored name keeps its full path.
    return ShortenMyRobots(m_Instance.GetRobotGripperCopy());
}

std::string StateSingleton::GetRobotTypeNonTemporary() { return ShortenMyRobots(m_Instance.m_RobotType); }

// ---- counters ----

void StateSingleton::IncreaseSystemVariables(SystemVar var, int amount)
{
    const int number = static_cast<int>(var);
    switch (var) {
    case SystemVar::UpTimeComplete:
        // One call advances both the lifetime and the last-run up-time, each with its own
        // accumulator. UpTimeLast has no case of its own, so passing it here directly changes
        // nothing.
        AddMilliseconds(m_MsUpTimeComplete, m_UpTimeComplete, amount);
        AddMilliseconds(m_MsUpTimeLast, m_UpTimeLast, amount);
        return;
    case SystemVar::UpTimeEnabled:
        AddMilliseconds(m_MsUpTimeEnabled, m_UpTimeEnabled, amount);
        return;
    case SystemVar::UpTimeMotion:
        AddMilliseconds(m_MsUpTimeMotion, m_UpTimeMotion, amount);
        return;
    case SystemVar::ProgramStarts:
        // The lifetime count goes to the storage file; the count since start-up is neither written
        // nor read there and begins at zero in each process.
        SaturatingAdd(m_ProgramStarts, amount);
        SaturatingAdd(m_ProgramStartsSinceStartup, amount);
        return;
    default:
        break;
    }
    // The joint variables are consecutive numbers, so the distance from the first one is the array
    // index: with J1 at 10, number 12 gives index 2, the counter of J3. Numbers outside the nine
    // are ignored.
    const int first = static_cast<int>(SystemVar::JointDirChangesJ1);
    if (number >= first && number < first + JOINT_COUNT)
        SaturatingAdd(m_JointDirChanges[static_cast<std::size_t>(number - first)], 1);
}

int StateSingleton::GetSystemVar(SystemVar var) const
{
    constexpr auto relaxed = std::memory_order_relaxed;
    switch (var) {
    case SystemVar::UpTimeComplete:
        return m_UpTimeComplete.load(relaxed);
    case SystemVar::UpTimeLast:
        return m_UpTimeLast.load(relaxed);
    case SystemVar::UpTimeEnabled:
        return m_UpTimeEnabled.load(relaxed);
    case SystemVar::UpTimeMotion:
        return m_UpTimeMotion.load(relaxed);
    case SystemVar::ProgramStarts:
        return m_ProgramStarts.load(relaxed);
    case SystemVar::ProgramStartsSinceStartup:
        return m_ProgramStartsSinceStartup.load(relaxed);
    default:
        break;
    }
    const int number = static_cast<int>(var);
    const int first = static_cast<int>(SystemVar::JointDirChangesJ1);
    if (number >= first && number < first + JOINT_COUNT)
        return m_JointDirChanges[static_cast<std::size_t>(number - first)].load(relaxed);
    return -1;
}

// ---- display ----

bool StateSingleton::DisplayGetMessage(std::string* message)
{
    if (message == nullptr)
        return false;
    std::lock_guard lock(m_MessageMutex);
    if (m_DisplayMessages.empty())
        return false;
    *message = m_DisplayMessages.front();
    // The message was copied out before the timing is checked, so the fetch that retires it still
    // returns it. After a first fetch at 0 ms, one at 400 ms returns the same text and keeps it;
    // one at 501 ms returns it a last time and removes it, and the next fetch sees the following
    // message.
    const Clock::time_point now = Now();
    if (m_DisplayFirstFetch) {
        // The very first fetch starts the timing; without this, the zero start value of
        // m_DisplayMessageSince would make the first message look long expired.
        m_DisplayMessageSince = now;
        m_DisplayFirstFetch = false;
        return true;
    }
    const auto shownMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_DisplayMessageSince).count();
    if (shownMs > 500) {
        m_DisplayMessages.pop_front();
        m_DisplayMessageSince = now;
    }
    return true;
}

void StateSingleton::DisplaySetFilename(const std::string& filename)
{
    std::lock_guard lock(m_MessageMutex);
    m_DisplayFileName = filename;
    m_DisplayFileNameChanged = true;
}

bool StateSingleton::DisplayGetFilename(std::string* filename)
{
    if (filename == nullptr)
        return false;
    std::lock_guard lock(m_MessageMutex);
    if (!m_DisplayFileNameChanged)
        return false;
    *filename = m_DisplayFileName;
    // Flag and name change under the same lock, so a name set after this copy raises the flag
    // again and is not lost. Two names set between fetches yield only the later one.
    m_DisplayFileNameChanged = false;
    return true;
}

// ---- persistent variables file ----

void StateSingleton::WriteVariablesToStorage(bool force)
{
    std::lock_guard lock(m_StorageMutex);
    const std::string path = (m_RootPath / m_StorageFileName).string();
    if (!m_StorageRead.load()) {
        // Without a read the counters would replace the stored lifetime values with zeros.
        Logger()->addInternal(Logging::INFO,
                              "StateSingleton: persistent variables were not read - %s is not written", path);
        return;
    }
    const Clock::time_point now = Now();
    // Whole seconds are compared and fractions dropped: with an interval of 300, a call after
    // 299.9 s counts as 299 and returns, and one after 300 s writes.
    if (!force && m_LastStorageWrite.has_value() &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *m_LastStorageWrite).count() < m_StorageWriteIntervalS)
        return;
    // Noted before the write is tried, so a failure also waits a full interval instead of being
    // repeated on each call. A forced write restarts the interval too.
    m_LastStorageWrite = now;

    // One snapshot; the cycle may advance counters meanwhile, neighbouring moments may mix.
    constexpr auto relaxed = std::memory_order_relaxed;
    const int upTimeComplete = m_UpTimeComplete.load(relaxed);
    const int upTimeLast = m_UpTimeLast.load(relaxed);
    const int upTimeEnabled = m_UpTimeEnabled.load(relaxed);
    const int upTimeMotion = m_UpTimeMotion.load(relaxed);
    const int programStarts = m_ProgramStarts.load(relaxed);
    // The format string below names nine joints one by one, as does the log line in
    // ReadVariablesFromStorage. A change of JOINT_COUNT has to be made in both.
    int joints[JOINT_COUNT];
    for (int i = 0; i < JOINT_COUNT; ++i)
        joints[i] = m_JointDirChanges[static_cast<std::size_t>(i)].load(relaxed);
    const int partsGood = m_PartsGood.load(relaxed);
    const int partsBad = m_PartsBad.load(relaxed);

    std::string content;
    content += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    content += "<!-- Storage for Velkor persistent system and user variable -->\n";
    content += "<Data>\n";
    char buffer[1024];
    std::snprintf(buffer, sizeof(buffer),
                  "<SystemVariables UpTimeComplete=\"%d\" UpTimeLast=\"%d\" UpTimeEnabled=\"%d\" "
                  "UpTimeMotion=\"%d\" ProgramStarts=\"%d\"/>",
                  upTimeComplete, upTimeLast, upTimeEnabled, upTimeMotion, programStarts);
    content += buffer;
    content += "\n";
    std::snprintf(buffer, sizeof(buffer),
                  "<JointDirChanges J1=\"%d\" J2=\"%d\" J3=\"%d\" J4=\"%d\" J5=\"%d\" J6=\"%d\" J7=\"%d\" "
                  "J8=\"%d\" J9=\"%d\"/>",
                  joints[0], joints[1], joints[2], joints[3], joints[4], joints[5], joints[6], joints[7], joints[8]);
    content += buffer;
    content += "\n";
    content += "<UserVariables PartsGood=\"" + std::to_string(partsGood) + "\" PartsBad=\"" +
               std::to_string(partsBad) + "\"/>\n";
    content += "</Data>\n";

    try {
        Filesystem::WriteFileAtomic(path, content);
    } catch (const std::exception& e) {
        // A failed periodic write is silent and the next interval tries again; the
        // forced write of the shutdown is the last one, so its failure is reported.
        if (force)
            Logger()->addInternal(Logging::ERROR, "StateSingleton: could not write %s: %s", path, e.what());
    }
}

void StateSingleton::ReadVariablesFromStorage()
{
    std::lock_guard lock(m_StorageMutex);
    // Whatever the outcome, the counters now hold what this start-up could recover,
    // so later writes may store them.
    struct MarkRead {
        // The destructor runs on each return path and also when an exception leaves the function.
        // Being declared after the lock, it is destroyed first, so the flag is set before a
        // waiting writer can get the mutex.
        std::atomic<bool>& flag;
        ~MarkRead() { flag.store(true); }
    } markRead{m_StorageRead};

    const std::string path = (m_RootPath / m_StorageFileName).string();
    Logger()->addInternal(Logging::INFO, "Reading persistent variables from %s", path);
    Filesystem::RemoveStaleTemporaries(path); // left by a write that was cut off

    std::string content;
    if (const Filesystem::ReadStatus status = Filesystem::ReadRegularFile(path, content);
        status != Filesystem::ReadStatus::Ok) {
        Logger()->addError("ERROR - variable Storage file not found - reseting persistent variables!");
        if (status != Filesystem::ReadStatus::Missing)
            Filesystem::MoveAsideAsBad(path); // present but unusable: keep it
        return;
    }

    tinyxml2::XMLDocument document;
    if (document.Parse(content.data(), content.size()) != tinyxml2::XML_SUCCESS) {
        Logger()->addError("Could not read file storage file correctly! Reseting persistent variables!");
        // Moving the file away matters because returning permits later writes, and the next one
        // would replace the unreadable content for good.
        Filesystem::MoveAsideAsBad(path);
        return;
    }
    tinyxml2::XMLElement* data = document.FirstChildElement("Data");
    if (data == nullptr) {
        Logger()->addError("StateSingleton: line Data not found in variableStorage file!");
        Filesystem::MoveAsideAsBad(path);
        return;
    }
    // This element is required: without it the whole file counts as unusable. A missing
    // UserVariables or JointDirChanges is only logged, and the rest is still used.
    tinyxml2::XMLElement* system = data->FirstChildElement("SystemVariables");
    if (system == nullptr) {
        Logger()->addError("StateSingleton: line SystemVariables not found in variableStorage file!");
        Filesystem::MoveAsideAsBad(path);
        return;
    }

    struct UpTime {
        const char* name;
        std::atomic<int>& member;
    };
    // Pairs each attribute name with the counter it fills. The names must match those written by
    // WriteVariablesToStorage, or a stored value would be reported missing and reset.
    const UpTime upTimes[] = {{"UpTimeComplete", m_UpTimeComplete},
                              {"UpTimeLast", m_UpTimeLast},
                              {"UpTimeEnabled", m_UpTimeEnabled},
                              {"UpTimeMotion", m_UpTimeMotion}};
    // A counter that is missing is reset with its own line; one that is there but is
    // no whole 32-bit number is reset with a line naming it.
    const auto readSystem = [&](const char* name, int& value) {
        // Callers store value whatever this returns, so it starts at zero for an attribute that is
        // missing.
        value = 0;
        switch (QueryStoredInt(system, name, value)) {
        case StoredInt::Read:
            return true;
        case StoredInt::Refused:
            LogRefused(system, name, "reset to 0!");
            return false;
        case StoredInt::Missing:
            break;
        }
        Logger()->addError(std::string("SystemVariable ") + name + " not found: reset to 0!");
        return false;
    };
    // The others keep their value (silently when missing).
    const auto readOther = [](const tinyxml2::XMLElement* element, const char* name, std::atomic<int>& member) {
        int value = 0;
        switch (QueryStoredInt(element, name, value)) {
        case StoredInt::Read:
            // Stores only on success; a bad or absent attribute leaves the counter at its present
            // value, unlike the up-times, which are overwritten either way.
            member.store(value);
            break;
        case StoredInt::Refused:
            LogRefused(element, name, "kept at " + std::to_string(member.load()));
            break;
        case StoredInt::Missing:
            break;
        }
    };

    for (const UpTime& upTime : upTimes) {
        int value = 0;
        if (readSystem(upTime.name, value))
            Logger()->addInternal(Logging::INFO, std::string("System Variable: ") + upTime.name + " = %s",
                                  GetHourString(value));
        upTime.member.store(value);
    }
    // Kept out of the table above because this is a plain count, and the loop logs its values as
    // days, hours and minutes.
    int programStarts = 0;
    if (readSystem("ProgramStarts", programStarts))
        Logger()->addInternal(Logging::INFO, "System Variable: ProgramStarts = %d", programStarts);
    m_ProgramStarts.store(programStarts);

    if (tinyxml2::XMLElement* user = data->FirstChildElement("UserVariables")) {
        readOther(user, "PartsGood", m_PartsGood);
        readOther(user, "PartsBad", m_PartsBad);
    } else {
        Logger()->addError("LogSingleton: line UserVariables not found in variableStorage file!");
    }

    if (tinyxml2::XMLElement* directions = data->FirstChildElement("JointDirChanges")) {
        for (int i = 0; i < JOINT_COUNT; ++i) {
            // Attribute names count from 1 and the array from 0, so index 0 reads J1 and index 8
            // reads J9.
            const std::string name = "J" + std::to_string(i + 1);
            readOther(directions, name.c_str(), m_JointDirChanges[static_cast<std::size_t>(i)]);
        }
        int j[JOINT_COUNT];
        for (int i = 0; i < JOINT_COUNT; ++i)
            j[i] = m_JointDirChanges[static_cast<std::size_t>(i)].load();
        Logger()->addInternal(Logging::INFO, "System Variable: DirectionChanges = %d %d %d %d %d %d %d %d %d", j[0],
                              j[1], j[2], j[3], j[4], j[5], j[6], j[7], j[8]);
    } else {
        Logger()->addError("StateSingleton: line JointDirChanges not found in variableStorage file!");
    }
}

// ---- clock ----

void StateSingleton::SetClock(ClockFunction clock) { m_Clock.store(clock); }

StateSingleton::Clock::time_point StateSingleton::Now() const
{
    // The pointer is loaded once and that copy is both tested and called, so a SetClock(nullptr)
    // in between cannot lead to a call through null.
    const ClockFunction clock = m_Clock.load();
    return clock != nullptr ? clock() : Clock::now();
}

void StateSingleton::ResetForTest()
{
    // Takes both mutexes in one step, which avoids a deadlock whatever order other code locks them
    // in. Functions that lock either one must not be called from here, so the members are set
    // directly.
    std::scoped_lock lock(m_MessageMutex, m_StorageMutex);
    m_RootPath.clear();
    m_StorageFileName = "variableStorage.xml";
    m_RobotName.clear();
    m_RobotType.clear();
    m_RobotGripper.clear();
    m_OperationMode.store(operationMode::Normal);
    m_SeriousFailReason.clear();
    m_PLCInterfaceActive = false;
    m_PLCInterfaceAutoConnect = false;
    for (std::atomic<int>* channel :
         {&m_PLCInRequestReferenceNumber, &m_PLCInEnableNumber, &m_PLCInPlayNumber, &m_PLCInPauseNumber,
          &m_PLCInStartMissionNumber, &m_PLCInShutdownNumber, &m_PLCInAltStartNumber, &m_PLCInAltStopNumber,
          &m_PLCInAddJointNumber, &m_PLCInAddLinearNumber, &m_PLCOutNoFaultNumber, &m_PLCOutRobotIsReferenced,
          &m_PLCOutMissionRunningNumber, &m_PLCOutFaultNumber, &m_PLCOutProgramNotRunningNumber,
          &m_PLCOutProgramRunningNumber})
        channel->store(0);
    for (auto& joint : m_PLCJointToRef)
        joint.store(-1);
    for (auto& delay : m_PLCRefDelay)
        delay.store(0);
    m_PathOptimize = false;
    m_PathSlicingMS = 0;
    m_DisplayFileName.clear();
    m_DisplayFileNameChanged = false;
    m_StorageWriteIntervalS = 300;
    m_LastStorageWrite.reset();
    for (std::atomic<int>* counter :
         {&m_UpTimeComplete, &m_UpTimeLast, &m_UpTimeEnabled, &m_UpTimeMotion, &m_ProgramStarts,
          &m_ProgramStartsSinceStartup, &m_MsUpTimeComplete, &m_MsUpTimeLast, &m_MsUpTimeEnabled,
          &m_MsUpTimeMotion, &m_PartsGood, &m_PartsBad})
        counter->store(0);
    for (auto& count : m_JointDirChanges)
        count.store(0);
    m_DisplayMessages.clear();
    m_DisplayMessageSince = Clock::time_point{};
    // Makes the next fetched message start its display time afresh, matching the cleared time
    // stamp above.
    m_DisplayFirstFetch = true;
    m_OpModesActive = false;
    m_ManualMaxVelMMPerSec = 250.0f;
    m_DInEnableMotionInManualMode = -1;
    m_DInOpModeAuto = -1;
    m_ServerMessageCallback = nullptr;
    // Blocks writing again until the next read, so a test that resets the counters cannot put
    // zeros into a storage file by a later write.
    m_StorageRead.store(false);
    m_Clock.store(nullptr);
}

// ---- formatting ----

std::string GetHourString(int minutes)
{
    // For 1501 minutes, hours is 25 and days is 1, leaving 25 - 24 = 1 hour and 1501 % 60 = 1
    // minute, printed as "  1 days   01 h   01 min". Days are padded with blanks to three places,
    // hours and minutes with zeros to two.
    const int hours = minutes / 60;
    const int days = hours / 24;
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%3.1d days   %.2d h   %.2d min", days, hours - 24 * days, minutes % 60);
    return buffer;
}

} // namespace Velkor
