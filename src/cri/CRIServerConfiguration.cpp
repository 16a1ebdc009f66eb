// CRIServer: the CONFIG family's dispatch and the robot and I/O
// configuration requests. Reader thread. The kinematic's configuration is
// changed under m_kinematicMutex (never taken by the control cycle) and
// handed to the cycle and the planning copies in one step; the output
// defaults go into the master's per-output atomics.

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cri/CRICommandTable.h"
#include "cri/CRIConfigTokens.h"
#include "cri/CRIFieldScan.h"
#include "cri/CRIMessage.h"
#include "cri/CRIServer.h"
#include "foundation/FormatBounded.h"
#include "foundation/Filesystem.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/ExternalAxis.h"
#include "kinematics/RobotKinematic.h"
#include "kinematics/Tool.h"
#include "master/DOutTargetState.h"
#include "master/ProjectManager.h"
#include "master/RobotMaster.h"

namespace Velkor {

namespace {

// Highest digital input or output number of the brake and E-stop settings.
constexpr int LAST_CHANNEL = RobotMaster::DIGITAL_IO_COUNT - 1;

// Carries out the CONFIG requests of a client and answers with the configuration that results.
// ConfigMessage picks the handler from the command table; a handler typically scans or tokenises
// the frame, refuses bad values before it changes anything, applies the rest, stores it through
// SaveProjectConfig or QueueUpdateRobotFile and sends the new state back. The handlers for limits
// and for the virtual box edit the kinematic under m_kinematicMutex and finish with
// HandOverKinematic, and they save and answer only after releasing the lock. Scan results include
// the frame counter, so a count of 1 means that no parameter was read.
int ChannelOrNone(int value) { return value >= -1 && value <= LAST_CHANNEL ? value : -1; }

// A 64-bit number in hexadecimal, "0x" allowed; none for anything else.
std::optional<std::uint64_t> ParseHex(std::string_view token)
{
    if (token.starts_with("0x") || token.starts_with("0X"))
        token.remove_prefix(2);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value, 16);
    // The whole token has to be used up: "0x1F" gives 31, but "1G" stops at the G and is refused,
    // as are a bare "0x" and a number too large for 64 bits.
    if (token.empty() || error != std::errc() || end != token.data() + token.size())
        return std::nullopt;
    return value;
}

using NamesSetter = void (ProjectManager::*)(const std::vector<std::string>&);

// Hands the frame's quoted texts to the project's setter; false without a project.
bool StoreNames(const std::shared_ptr<ProjectManager>& project, const CRIMessage& message, NamesSetter setter)
{
    // The callers send the names back only on true, so without a project the client gets no
    // answer.
    if (!project)
        return false;
    ((*project).*setter)(StringUtils::SplitIgnoreEscaped(std::string(message.Text()), '"', true));
    return true;
}

} // namespace

// Calls the member function that the table holds for the subcommand. Unknown subcommands, entries
// without a handler and commands closed to a passive connection are dropped without an answer.
// This is the place where the passive state is tested; the handlers themselves do not look at it.
void CRIServer::ConfigMessage(CRIMessage& message, int counter)
{
    const std::string_view subcommand = message.NextWord();
    const CRICommand* command = CRICommandTable::FindCommand(CRIMessageKind::Config, subcommand);
    if (command == nullptr || command->handler == nullptr)
        return;
    if (!command->openToPassive && m_Passive.load(std::memory_order_acquire))
        return;
    (this->*command->handler)(message, counter);
}

void CRIServer::ConfigGetAxes(CRIMessage& /*message*/, int /*counter*/)
{
    SendAxisConfig();
    SetCurrentClient();
}

// Replaces the module list with up to ten IDs. An empty list is a valid request and leaves no
// modules configured.
void CRIServer::ConfigSetDIOModules(CRIMessage& message, int /*counter*/)
{
    int scannedCounter = 0;
    std::array<int, 10> ids {};
    const int read = CRIFieldScan::Scan(message.Text(),
                                        "CRISTART %d CONFIG SetDIOModules %d %d %d %d %d %d %d %d %d %d CRIEND",
                                        &scannedCounter, &ids[0], &ids[1], &ids[2], &ids[3], &ids[4], &ids[5],
                                        &ids[6], &ids[7], &ids[8], &ids[9]);
    // Only an unreadable counter is refused here; a count of 1 is a frame without IDs.
    if (read < 1) {
        LogRefusal(Logging::ERROR, "CRI-Server: Received SetDIOModules request but could not parse parameters");
        return;
    }
    Hardware::HardwareProtocol* protocol = m_Master->m_protocol.get();
    if (protocol == nullptr) {
        LogRefusal(Logging::ERROR, "CRI-Server: Could not change DIO modules, no hardware protocol");
        return;
    }
    std::vector<int> modules;
    std::string list;
    // The list ends at the first ID that is missing, zero or negative: "16 32 0 48" keeps 16 and
    // 32, logged as 16 (0x10) 32 (0x20).
    for (int i = 0; i < read - 1 && ids[i] > 0; ++i) {
        modules.push_back(ids[i]);
        list += StringUtils::FormatBounded(64, " %d (0x%x)", ids[i], static_cast<unsigned>(ids[i]));
    }
    if (modules.empty())
        Log::addInfo("CRI-Server: DIO module configuration changed, 0 modules");
    else
        Log::instance()->addInternal(Logging::INFO, "CRI-Server: DIO module configuration changed, %d modules, IDs:%s",
                                     static_cast<int>(modules.size()), list);
    protocol->SetDIOModules(modules);
    SaveProjectConfig();
    SendDIOModulesConfig();
}

// Expects two words with the states on reset, for the outputs below 32 and from 32 on, then two
// words with the states on error in the same order. All four are parsed before the first store, so
// an invalid message changes nothing.
void CRIServer::ConfigSetDOutDefaults(CRIMessage& message, int /*counter*/)
{
    const std::vector<std::string> tokens = ConfigTokens(message);
    std::array<std::uint64_t, 4> words {};
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::optional<std::uint64_t> value = i < tokens.size() ? ParseHex(tokens[i]) : std::nullopt;
        if (!value) {
            LogRefusal(Logging::ERROR, "CRI-Server: Invalid SetDOutDefaults message, four hexadecimal numbers expected");
            return;
        }
        words[i] = *value;
    }
    for (int k = 0; k < RobotMaster::DIGITAL_IO_COUNT; ++k) {
        // Each output takes two bits, so a word covers 32 outputs. Output 35 has shift 6 and lies
        // in the second half: its reset state starts at bit 6 of words[1], its error state at bit
        // 6 of words[3].
        const unsigned shift = 2U * static_cast<unsigned>(k % 32);
        const std::size_t half = k < 32 ? 0 : 1;
        m_Master->m_dOutOnReset[k].store(DOutTargetStateFromUInt(static_cast<unsigned>(words[half] >> shift)));
        m_Master->m_dOutOnError[k].store(DOutTargetStateFromUInt(static_cast<unsigned>(words[2 + half] >> shift)));
    }
    Log::addInfo("CRI-Server: DOut defaults set");
    SaveProjectConfig();
    SendDOutDefaults();
}

// The three handlers for names differ only in the setter they pass to StoreNames and in the list
// they send back.
void CRIServer::ConfigSetInputNames(CRIMessage& message, int /*counter*/)
{
    if (StoreNames(m_ProjectManager.lock(), message, &ProjectManager::SetInputNames))
        SendInputNames();
}

void CRIServer::ConfigSetOutputNames(CRIMessage& message, int /*counter*/)
{
    if (StoreNames(m_ProjectManager.lock(), message, &ProjectManager::SetOutputNames))
        SendOutputNames();
}

void CRIServer::ConfigSetGSigNames(CRIMessage& message, int /*counter*/)
{
    if (StoreNames(m_ProjectManager.lock(), message, &ProjectManager::SetGSigNames))
        SendGlobalSignalNames();
}

// Takes up to nine pairs of minimum and maximum, the robot's joints first and the external axes
// after them. The message replaces the whole table, so a client that wants to change one axis has
// to send the others as well.
void CRIServer::ConfigSetKinematicLimits(CRIMessage& message, int /*counter*/)
{
    int scannedCounter = 0;
    std::array<float, 18> values {};
    const int read = CRIFieldScan::Scan(
        message.Text(), "CRISTART %d CONFIG SetKinematicLimits %f %f %f %f %f %f %f %f %f %f %f %f %f %f %f %f %f %f",
        &scannedCounter, &values[0], &values[1], &values[2], &values[3], &values[4], &values[5], &values[6],
        &values[7], &values[8], &values[9], &values[10], &values[11], &values[12], &values[13], &values[14],
        &values[15], &values[16], &values[17]);
    // The counter and one full pair make three fields; anything less is dropped without an answer.
    if (read <= 2)
        return;
    // Tests the tokens of the frame rather than the scanned values, so that a non-finite number
    // that ends the scan early is not mistaken for the end of a shorter list.
    if (HasNonFiniteNumber(ConfigTokens(message))) {
        LogRefusal(Logging::ERROR, "CRI-Server: Kinematic limits not changed, the values must be finite numbers");
        return;
    }
    {
        // Held from fetching the pointer until the handover, so that no other holder of the mutex
        // can change the kinematic in between. The pointer is not used outside this block.
        const std::lock_guard lock(m_Master->m_kinematicMutex);
        Kinematic::RobotKinematic* kinematic = m_Master->ConfigurationKinematic();
        if (!kinematic) {
            LogRefusal(Logging::ERROR, "CRI-Server: Could not set kinematic limits, no kinematic");
            return;
        }
        Log::addInfo("CRI-Server: Setting kinematic limits, number of received values: ");
        // The division drops a last value without a partner: 8 fields read are the counter and 7
        // values, which give 3 pairs.
        const int pairs = (read - 1) / 2;
        const int joints = static_cast<int>(kinematic->nrOfJoints);
        // Every slot without a pair becomes (0, 0).
        Kinematic::LimitArray limits {};
        for (int k = 0; k < pairs; ++k) {
            Log::instance()->addInternal(Logging::INFO, "CRI-Server: Kin limits axis %d: %f %f", k,
                                         static_cast<double>(values[2 * k]), static_cast<double>(values[2 * k + 1]));
            // External axes have fixed slots, however many joints the robot has. With 4 joints,
            // pair 3 goes to slot 3 and pair 5 to EXTERNAL_SLOT + 1.
            const int slot = k < joints ? k : RobotMaster::EXTERNAL_SLOT + (k - joints);
            if (slot < RobotMaster::JOINT_SLOTS) // pairs past the last slot are ignored
                limits[slot] = { values[2 * k], values[2 * k + 1] };
        }
        kinematic->SetMinMaxValues(limits);
        // Belongs inside the lock and after the change: without it the control cycle and the
        // planning copies would go on with the old limits.
        m_Master->HandOverKinematic();
    }
    // The robot file is written without holding the kinematic.
    m_Master->QueueUpdateRobotFile();
    SendKinematicLimits();
}

// One length is enough; those that are missing are applied as 0. If none can be read, nothing
// changes, but the client still gets the lengths in force.
void CRIServer::ConfigSetGantryLength(CRIMessage& message, int /*counter*/)
{
    int scannedCounter = 0;
    std::array<float, 3> lengths {};
    const int read = CRIFieldScan::Scan(message.Text(), "CRISTART %d CONFIG SetGantryLength %f %f %f", &scannedCounter,
                                        &lengths[0], &lengths[1], &lengths[2]);
    if (HasNonFiniteNumber(ConfigTokens(message))) {
        LogRefusal(Logging::ERROR, "CRI-Server: Gantry axis lengths not changed, the lengths must be finite numbers");
        return;
    }
    if (read < 2) {
        LogRefusal(Logging::ERROR, "CRI-Server: Got gantry axis lengths message without parameters");
    } else {
        // The ground plate follows the first two lengths: 1000 and 2000 give -500 to 1350 and -500
        // to 2350. Without a project this is left out and the joints are still set.
        if (const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock())
            project->SetGroundPlate(-500.0, static_cast<double>(lengths[0]) + 350.0, -500.0,
                                    static_cast<double>(lengths[1]) + 350.0);
        m_Master->SetVariableJoints(lengths[0], lengths[1], lengths[2]);
        m_Master->QueueUpdateRobotFile();
    }
    SendGantryLengths();
}

// The parameters can be left off from the end. A missing output or input is set to -1, which means
// none, while a missing delay keeps its old value: "SetBrake 5 200" sets output 5 and a delay of
// 200 and leaves no E-stop input.
void CRIServer::ConfigSetBrake(CRIMessage& message, int /*counter*/)
{
    int scannedCounter = 0;
    int output = -1;
    int delay = 0;
    int input = -1;
    const int read = CRIFieldScan::Scan(message.Text(), "CRISTART %d CONFIG SetBrake %d %d %d CRIEND", &scannedCounter,
                                        &output, &delay, &input);
    // ChannelOrNone turns a number outside -1 to LAST_CHANNEL into -1, so what is stored is either
    // an existing channel or none.
    m_Master->m_brakeDOut.store(read >= 2 ? ChannelOrNone(output) : -1);
    if (read >= 3)
        m_Master->m_brakeDelayMS.store(delay);
    m_Master->m_eStopDIn.store(read >= 4 ? ChannelOrNone(input) : -1);
    Log::addInfo("CRI-Server: Brake DOut set to ");
    m_Master->QueueUpdateRobotFile();
    SendBrakeConfig();
}

// Zero selects PAUSE and any other number STOP.
void CRIServer::ConfigSetProgramDefaultState(CRIMessage& message, int /*counter*/)
{
    const std::vector<std::string> tokens = ConfigTokens(message);
    const std::optional<int> value = tokens.empty() ? std::nullopt : ConfigInt(tokens[0]);
    if (!value) {
        LogRefusal(Logging::ERROR, "CRI-Server: Invalid SetProgramDefaultState message, a decimal number expected");
        return;
    }
    const bool stop = *value != 0;
    Log::addInfo(stop ? "CRI-Server: Program default state set to STOP" : "CRI-Server: Program default state set to PAUSE");
    // The exchange stores the new value and returns the old one in a single atomic step. If both
    // are equal, the handler ends without saving or answering.
    if (m_Master->m_ipo.m_StopOnError.exchange(stop) == stop)
        return;
    SaveProjectConfig();
    SendProgramDefaultState();
}

// The first token names the tool's configuration file, the second says whether the gripper buttons
// are shown. The buttons are set even if the tool is then refused or unchanged. Each path ends
// with SendToolConfig, so the client learns which tool is in force.
void CRIServer::ConfigSetTool(CRIMessage& message, int /*counter*/)
{
    const std::vector<std::string> tokens = ConfigTokens(message);
    std::string name = tokens.empty() ? std::string() : tokens[0];
    const bool buttons = tokens.size() >= 2 && StringUtils::ParseBool(tokens[1], false);
    if (const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock())
        project->SetShowGripperButtons(buttons);
    if (name == "none")
        name.clear();
    // Done before the checks and the comparison below, so that "a\b" and "a/b" count as the same
    // tool.
    for (char& c : name)
        if (c == '\\')
            c = '/';
    // The order matters: the name must stay inside the tools folder before the file is looked up.
    // An empty name means no tool and skips both tests.
    if (!name.empty() && (!Filesystem::StaysInsideFolder((StateSingleton::m_Instance.m_RootPath / Tool::TOOLS_FOLDER).string(), name) ||
                          !Tool::CheckConfigFileExists(name))) {
        LogRefusal(Logging::ERROR, "CRI-Server: Tool configuration file '%s' does not exist", name);
        SendToClient("CONFIGERROR Tool invalid_file");
        SendToolConfig();
        return;
    }
    // A repeated request for the current tool is only answered, which spares InitGripper and the
    // save.
    if (name == StateSingleton::m_Instance.GetRobotGripperCopy()) {
        SendToolConfig();
        return;
    }
    Log::instance()->addInternal(Logging::INFO, "CRI-Server: Changing tool to '%s'", name);
    m_Master->InitGripper(name);
    SaveProjectConfig();
    SendToolConfig();
}

// Needs both the program and the flag. Since the scan reads words, a program name with a blank in
// it does not fit this message.
void CRIServer::ConfigSetReferencingProgram(CRIMessage& message, int /*counter*/)
{
    int scannedCounter = 0;
    std::string program;
    std::string flag;
    if (CRIFieldScan::Scan(message.Text(), "CRISTART %d CONFIG SetReferencingProgram %511s %31s", &scannedCounter,
                           &program, &flag)
        == 3) {
        const bool runAfterRefAll = StringUtils::ToLower(flag) == "true";
        // An empty name could not be sent as a word between blanks, so "n/a" stands for no
        // program. It is cleared before the folder check, which an empty name skips.
        if (program == "n/a")
            program.clear();
        const std::string programs = (StateSingleton::m_Instance.m_RootPath / "Data" / "Programs").string();
        if (!program.empty() && !Filesystem::StaysInsideFolder(programs, program)) {
            LogRefusal(Logging::ERROR,
                       "CRI-Server: Referencing program '%s' refused, it must lie in the programs folder",
                                         program);
        } else {
            Log::instance()->addInternal(Logging::INFO,
                                         "CRI-Server: Setting referencing program \"%s\", run after reference all: %s",
                                         program, runAfterRefAll ? "true" : "false");
            m_Master->SetReferencingProgram(program, runAfterRefAll);
            SaveProjectConfig();
        }
    }
    // Sent in every case, so that after a refusal or an incomplete message the client returns to
    // the setting in force.
    PublishReferencingProgramConfig();
}

// Expects the active flag and six corner values; with fewer tokens the request is dropped without
// an answer. The corners are all parsed before the lock is taken, so a bad value leaves the box as
// it was.
void CRIServer::ConfigSetVBox(CRIMessage& message, int /*counter*/)
{
    const std::vector<std::string> tokens = ConfigTokens(message);
    if (tokens.size() < 7)
        return;
    std::array<float, 6> corners {};
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const std::optional<float> value = ConfigFloat(tokens[i + 1]);
        if (!value) {
            LogRefusal(Logging::ERROR, "CRI-Server: Virtual box not changed, the corners must be finite numbers");
            return;
        }
        corners[i] = *value;
    }
    const bool active = StringUtils::ToLower(tokens[0]) == "true";
    {
        const std::lock_guard lock(m_Master->m_kinematicMutex);
        Kinematic::RobotKinematic* kinematic = m_Master->ConfigurationKinematic();
        if (!kinematic) {
            LogRefusal(Logging::ERROR, "CRI-Server: Could not change virtual box configuration, no kinematic");
            return;
        }
        kinematic->virtualBoxActive = active;
        // The message gives minimum and maximum per axis, the kinematic stores two corners, so
        // even positions go to one and odd ones to the other. "true 0 500 -300 300 10 900" becomes
        // (0, -300, 10) and (500, 300, 900).
        kinematic->virtualBoxMin = DataTypes::Vector3(corners[0], corners[2], corners[4]);
        kinematic->virtualBoxMax = DataTypes::Vector3(corners[1], corners[3], corners[5]);
        m_Master->HandOverKinematic();
    }
    Log::instance()->addInternal(
        Logging::INFO, "CRI-Server: Changing virtual box configuration: active=%s, x %f - %f, y %f - %f, z %f - %f",
        active ? "true" : "false", static_cast<double>(corners[0]), static_cast<double>(corners[1]),
        static_cast<double>(corners[2]), static_cast<double>(corners[3]), static_cast<double>(corners[4]),
        static_cast<double>(corners[5]));
    SendVirtualBoxConfig();
    SaveProjectConfig();
}

// Sets one external axis, or clears them all if the message is shortened and its index is 0. The
// index is also the number of axes that may stay before this one is set: 0 starts a new set, 2
// keeps two. A client can therefore send a whole set in order from index 0.
void CRIServer::ConfigSetExternalAxis(CRIMessage& message, int counter)
{
    // The frame counter and the 16 fields that follow the subcommand.
    constexpr int COMPLETE = 17;
    int scannedCounter = 0;
    int index = 0;
    Hardware::ExternalAxis axis;
    std::string kinematicWord;
    std::string modeWord;
    float angle = 0.0f;
    const int read = CRIFieldScan::Scan(message.Text(),
                                        "CRISTART %d CONFIG SetExternalAxis %d %d %255s %31s %31s %d %lf %lf %lf %lf "
                                        "%lf %lf %f %lf %lf %lf",
                                        &scannedCounter, &index, &axis.Number, &axis.Type, &kinematicWord, &modeWord,
                                        &axis.ID, &axis.GearScale, &axis.Min, &axis.Max, &axis.VelMax, &axis.Acc,
                                        &axis.AccInc, &angle, &axis.lz0, &axis.Dir, &axis.Offset);
    // A field that is present but could not be read (too long, no number,
    // not finite) makes the message invalid, never a shorter one.
    const std::vector<std::string> tokens = ConfigTokens(message);
    // Tells a message that is short from one with a bad field. "0 1" gives read 3 and 2 tokens,
    // nothing is left over, and it counts as clearing. "0 1 na a b x" stops at the x with read 6
    // but has 6 tokens, so it is refused.
    const bool unreadField = read < COMPLETE && static_cast<int>(tokens.size()) > read - 1;
    const bool complete = read == COMPLETE && index >= 0 && axis.Number >= 0 &&
                          axis.Number < RobotMaster::EXTERNAL_AXES;
    const bool clearing = !unreadField && read < COMPLETE && read >= 3 && index == 0;
    if (unreadField || (!complete && !clearing)) {
        LogRefusal(Logging::ERROR, "CRI-Server: Invalid SetExternalAxis message");
        return;
    }
    {
        // The lock covers only the test for a kinematic; nothing obtained under it is used later.
        const std::lock_guard lock(m_Master->m_kinematicMutex);
        if (!m_Master->ConfigurationKinematic()) {
            LogRefusal(Logging::ERROR, "CRI-Server: Could not change external axes, no kinematic");
            return;
        }
    }
    if (clearing) {
        Log::addInfo("CRI-Server: Clearing external axes");
        // With no axes set there is nothing to save, and no answer is sent.
        if (m_Master->GetExternalAxisCount() == 0)
            return;
        m_Master->ClearExternalAxes();
        SendAxisConfig();
        SaveProjectConfig();
        return;
    }
    if (axis.Type == "na") {
        axis.Type.clear();
    } else {
        for (char& c : axis.Type)
            if (c == '\\')
                c = '/';
        LogRefusal(Logging::ERROR, "CRI-Server: Configuration file for external axis is not supported anymore");
    }
    axis.Kinematic = Hardware::ExternalAxis::KinematicFromString(kinematicWord);
    axis.MotionMode = Hardware::ExternalAxis::MotionModeFromString(modeWord);
    // Compared as a float, so that no value overflows the int it becomes.
    if (angle < 0.0f)
        angle += 360.0f;
    // Snaps the angle to a quarter turn. The limits lie one degree below the right angles, so that
    // 89.99 still counts as 90; 45 becomes 0, and -90, raised to 270 above, stays 270.
    axis.DirectionAngleToY = angle < 89.0f ? 0 : angle < 179.0f ? 90 : angle < 269.0f ? 180 : 270;
    // The axes from the highest number down, until no more than `index` are left.
    for (int n = RobotMaster::EXTERNAL_AXES - 1; n >= 0 && m_Master->GetExternalAxisCount() > index; --n)
        m_Master->RemoveExternalAxis(n);
    // The text of the exception reaches the client as an error for this request's counter, and the
    // axis list after it shows what is left.
    try {
        m_Master->SetExternalAxis(axis);
    } catch (const std::invalid_argument& e) {
        // Refused by the hardware protocol: not kept, so nothing to save but the removals.
        SendCmdError(counter, e.what());
        SendAxisConfig();
        SaveProjectConfig();
        return;
    }
    SendAxisConfig();
    SaveProjectConfig();
}

} // namespace Velkor
