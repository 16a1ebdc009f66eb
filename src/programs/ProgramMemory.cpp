/*
 * Stores the variables and matrix definitions that programs use, under one mutex. Each variable is
 * a shared record listed twice, in m_Variables for creation order and in m_Index for lookup that
 * ignores case, so both must gain and lose it together. Setters fetch or create the record, write
 * the given part, let the kinematic derive the other part of a position and report the change
 * while still holding the lock. Methods ending in Locked expect the mutex to be held; the Try
 * forms give up instead of waiting for it.
 */
#include "programs/ProgramMemory.h"

#include <cctype>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "foundation/Log.h"
#include "foundation/SaturateToFloat.h"
#include "foundation/StateSingleton.h"
#include "kinematics/RobotKinematic.h"
#include "programs/CycleThread.h"
#include "programs/Finite.h"
#include "programs/SystemVariables.h"
#include "programs/ToLowerCase.h"

namespace Velkor::Programs {

using DataTypes::Matrix44;
using DataTypes::RobotState;

namespace {

// Sixteen rounds of four names give 64 variables, from mb_num_w1 to mb_pos_r16.
constexpr int MODBUS_VARIABLE_ROUNDS = 16;

// The four Modbus variables of round n, in creation order: "mb_num_w<n>",
// "mb_pos_w<n>", "mb_num_r<n>", "mb_pos_r<n>" (even index: number).
std::array<std::string, 4> ModbusVariableNames(int n)
{
    const std::string number = std::to_string(n);
    return {"mb_num_w" + number, "mb_pos_w" + number, "mb_num_r" + number, "mb_pos_r" + number};
}

bool JointsChanged(const ProgramMemory::JointArray& stored, const ProgramMemory::JointArray& given)
{
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (MemoryPosition::ValueChanged(stored[i], given[i]))
            return true;
    return false;
}

} // namespace

ProgramMemory::VariableNotDefined::VariableNotDefined(std::string_view name)
    : std::runtime_error("Variable name \"" + std::string(name) + "\" not defined!"), m_Name(name)
{
}

ProgramMemory::ProgramMemory()
{
    // Room is made once, so that up to RESERVED_VARIABLES entries adding a variable neither moves
    // the list nor rebuilds the index. CreateLocked relies on this.
    m_Variables.reserve(RESERVED_VARIABLES);
    m_Index.reserve(RESERVED_VARIABLES);
    m_ProgramRunState.name = SYSTEM_VARIABLE_PROGRAM_RUNNING_NAME;
    m_LogicProgramRunState.name = SYSTEM_VARIABLE_LOGIC_PROGRAM_RUNNING_NAME;
    CreateSystemVariables();
    CreateModbusVariables();
}

ProgramMemory::~ProgramMemory()
{
    std::lock_guard lock(m_Mutex);
    m_Index.clear();
    m_Variables.clear();
    m_Matrices.clear();
}

void ProgramMemory::SetKinematicTool(const Velkor::Tool& tool)
{
    const std::lock_guard lock(m_Mutex);
    // Needs the mutex because the conversions use the same kinematic under it. Without a kinematic
    // the tool is dropped, not kept for a later one, and positions already stored are not
    // converted again.
    if (m_Kinematic != nullptr)
        m_Kinematic->tool = tool;
}

std::unique_lock<std::mutex> ProgramMemory::TryLockKinematic()
{
    // The caller must test owns_lock, since a busy mutex gives a lock that owns nothing. While it
    // is held, that thread must not call the methods here that take m_Mutex themselves, as
    // std::mutex is not recursive.
    return std::unique_lock(m_Mutex, std::try_to_lock);
}

void ProgramMemory::RebindKinematic(Kinematic::RobotKinematic* kinematic, const std::unique_lock<std::mutex>& held)
{
    // The caller's lock is the proof of ownership, so it must be on this store's own mutex and
    // still owned; the method cannot lock again itself. Only the pointer changes: stored positions
    // and the seed function stay as they are.
    if (held.mutex() != &m_Mutex || !held.owns_lock())
        throw std::logic_error("ProgramMemory: kinematic rebound without the store's lock");
    m_Kinematic = kinematic;
}

void ProgramMemory::Initialize(Kinematic::RobotKinematic* kinematic, SeedFunction seed)
{
    {
        std::lock_guard lock(m_Mutex);
        m_Kinematic = kinematic;
        m_SeedJoints = std::move(seed);
    }
    CreateSystemVariables();
    CreateModbusVariables();
    // The constructor may have created the part variables with an older count, and creation skips
    // existing ones, so the counters are written over them here. With create false the callback
    // runs only for a changed value.
    SetVariableSingle(SYSTEM_VARIABLE_PARTS_GOOD, static_cast<double>(StateSingleton::m_Instance.m_PartsGood.load()),
                      false);
    SetVariableSingle(SYSTEM_VARIABLE_PARTS_BAD, static_cast<double>(StateSingleton::m_Instance.m_PartsBad.load()),
                      false);
}

void ProgramMemory::Initialize(Kinematic::RobotKinematic* kinematic, const RobotState* robotState)
{
    SeedFunction seed;
    // The lambda keeps the bare pointer and reads jointsSetPoint whenever a conversion asks for a
    // seed, so robotState must outlive the seed function. A null pointer leaves the function
    // empty, and ToJoint then skips seeding.
    if (robotState != nullptr)
        seed = [robotState](JointArray& joints) {
            joints = robotState->jointsSetPoint;
            return true;
        };
    Initialize(kinematic, std::move(seed));
}

// ---- variables ----

bool ProgramMemory::HasVariable(std::string_view name)
{
    NoteLookup(name);
    std::lock_guard lock(m_Mutex);
    return Get(name) != nullptr;
}

MemoryPosition ProgramMemory::GetVariable(std::string_view name)
{
    NoteLookup(name);
    std::lock_guard lock(m_Mutex);
    const Variable variable = Get(name);
    if (!variable)
        throw VariableNotDefined(name);
    // The copy is made while the lock is still held, so type, value and position belong to the
    // same moment.
    return *variable;
}

int ProgramMemory::GetVariableType(std::string_view name)
{
    NoteLookup(name);
    std::lock_guard lock(m_Mutex);
    const Variable variable = Get(name);
    return static_cast<int>(variable ? variable->type : VariableType::NONE);
}

std::vector<std::string> ProgramMemory::GetVariableNames()
{
    std::lock_guard lock(m_Mutex);
    std::vector<std::string> names;
    names.reserve(m_Variables.size());
    for (const Variable& variable : m_Variables)
        names.push_back(variable->name);
    return names;
}

void ProgramMemory::SetVariable(const MemoryPosition& variable, StoreContentType content)
{
    std::lock_guard lock(m_Mutex);
    SetVariableLocked(variable, content);
}

bool ProgramMemory::TrySetVariable(const MemoryPosition& variable, StoreContentType content)
{
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    // False means that nothing was read or written, so the caller may try again later.
    if (!lock.owns_lock())
        return false;
    SetVariableLocked(variable, content);
    return true;
}

void ProgramMemory::SetVariableLocked(const MemoryPosition& variable, StoreContentType content)
{
    Variable stored = Get(variable.name);
    bool changed = true;
    if (stored) {
        // The record keeps its lower-case name and its static flag; a record
        // whose name was edited after construction compares by that name.
        MemoryPosition& record = *stored;
        if (record.name == variable.name) {
            changed = !(record == variable);
        } else {
            MemoryPosition lowered = variable;
            lowered.name = record.name;
            changed = !(record == lowered);
        }
        record.type = variable.type;
        record.position = variable.position;
        record.value = variable.value;
    } else {
        // A new record copies the given one whole, including isStatic, and changed is still true,
        // so its first store is always reported.
        stored = std::make_shared<MemoryPosition>(variable);
        stored->name = ToLowerCase(variable.name);
        AddLocked(stored);
    }
    // Runs once the given part is in place. It can find a change even if the input equals the
    // stored one, for example after SetKinematicTool has set another tool.
    const bool converted = Convert(*stored, content);
    changed = changed || converted;
    MirrorPartCounter(*stored);
    if (changed)
        OnVariableChanged(stored);
}

bool ProgramMemory::SetVariableSingle(std::string_view name, double value, bool create)
{
    std::lock_guard lock(m_Mutex);
    return SetVariableSingleLocked(name, value, create);
}

bool ProgramMemory::TrySetVariableSingle(std::string_view name, double value, bool create)
{
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    // The result of the store is dropped: true says that the lock was got, not that the variable
    // existed. An unknown name with create false also gives true and stores nothing.
    SetVariableSingleLocked(name, value, create);
    return true;
}

bool ProgramMemory::TrySetVariableSingle(std::string_view name, double value, NewVariable& created)
{
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    // A failed try leaves created untouched, so the same prepared record serves the next try.
    if (!lock.owns_lock())
        return false;
    SetVariableSingleLocked(name, value, true, &created);
    return true;
}

// Returns whether the variable existed, so creating one gives false just as declining to create
// does. Only value is written; type and position of an existing record stay. With create set, the
// callback runs even if the value did not change.
bool ProgramMemory::SetVariableSingleLocked(std::string_view name, double value, bool create, NewVariable* created)
{
    Variable variable = Get(name);
    if (variable) {
        const bool changed = MemoryPosition::ValueChanged(variable->value, value);
        variable->value = value;
        if (changed || create)
            OnVariableChanged(variable);
        return true;
    }
    if (!create)
        return false;
    variable = CreateLocked(name, created);
    variable->value = value;
    OnVariableChanged(variable);
    return false;
}

bool ProgramMemory::SetVariablePos(std::string_view name, const RobotState& state, bool create,
                                   StoreContentType content)
{
    std::lock_guard lock(m_Mutex);
    return SetVariablePosLocked(name, state, create, content);
}

bool ProgramMemory::TrySetVariablePos(std::string_view name, const RobotState& state, bool create,
                                      StoreContentType content)
{
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    SetVariablePosLocked(name, state, create, content);
    return true;
}

bool ProgramMemory::TrySetVariablePos(std::string_view name, const RobotState& state, StoreContentType content,
                                      NewVariable& created)
{
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    SetVariablePosLocked(name, state, true, content, &created);
    return true;
}

bool ProgramMemory::SetVariablePosLocked(std::string_view name, const RobotState& state, bool create,
                                         StoreContentType content, NewVariable* created)
{
    Variable variable = Get(name);
    const bool existed = variable != nullptr;
    bool changed = false;
    if (existed) {
        RobotState& stored = variable->position;
        // Compared before the fields below are overwritten, else no change would ever show.
        changed = !stored.pose.Equals(state.pose, MemoryPosition::POSE_TOLERANCE) ||
                  MemoryPosition::ValueChanged(stored.angleA, state.angleA) ||
                  MemoryPosition::ValueChanged(stored.angleB, state.angleB) ||
                  MemoryPosition::ValueChanged(stored.angleC, state.angleC) ||
                  JointsChanged(stored.jointsSetPoint, state.jointsSetPoint);
        stored.pose = state.pose;
        stored.angleA = state.angleA;
        stored.angleB = state.angleB;
        stored.angleC = state.angleC;
        stored.jointsSetPoint = state.jointsSetPoint;
    } else {
        if (!create)
            return false;
        variable = CreateLocked(name, created);
        variable->type = VariableType::POSITION;
        variable->position = state;
    }
    const bool converted = Convert(*variable, content);
    if (changed || converted || create)
        OnVariableChanged(variable);
    return existed;
}

bool ProgramMemory::SetVariablePosCart(std::string_view name, double x, double y, double z, double a, double b,
                                       double c, double e1, double e2, double e3, bool create)
{
    std::lock_guard lock(m_Mutex);
    Variable variable = Get(name);
    const bool existed = variable != nullptr;
    bool changed = false;
    if (existed) {
        const RobotState& stored = variable->position;
        const DataTypes::Vector3 t = stored.pose.GetTranslation();
        // e1 to e3 live in joint slots 6 to 8. Slots 0 to 5 are not compared here because ToJoint
        // derives them and reports their change itself.
        const double given[9] = {x, y, z, a, b, c, e1, e2, e3};
        const float old[9] = {t.x,
                              t.y,
                              t.z,
                              stored.angleA,
                              stored.angleB,
                              stored.angleC,
                              stored.jointsSetPoint[6],
                              stored.jointsSetPoint[7],
                              stored.jointsSetPoint[8]};
        for (int i = 0; i < 9; ++i)
            changed = changed || MemoryPosition::ValueChanged(old[i], given[i]);
    } else {
        if (!create)
            return false;
        variable = std::make_shared<MemoryPosition>(name, RobotState(), false);
        AddLocked(variable);
    }
    RobotState& stored = variable->position;
    stored.pose.SetTranslation(SaturateToFloat(x), SaturateToFloat(y), SaturateToFloat(z));
    stored.angleA = SaturateToFloat(a);
    stored.angleB = SaturateToFloat(b);
    stored.angleC = SaturateToFloat(c);
    // ToJoint hands the whole joint array to the solve, so e1 to e3 must be in their slots before
    // it runs. Slots 0 to 5 still hold the joints from before this call.
    stored.jointsSetPoint[6] = SaturateToFloat(e1);
    stored.jointsSetPoint[7] = SaturateToFloat(e2);
    stored.jointsSetPoint[8] = SaturateToFloat(e3);
    // The inverse kinematics solves the orientation the angles name.
    stored.UpdateMatrixFromABC();
    const bool converted = ToJoint(*variable);
    if (changed || converted || create)
        OnVariableChanged(variable);
    return existed;
}

bool ProgramMemory::SetVariablePosJoint(std::string_view name, double j1, double j2, double j3, double j4, double j5,
                                        double j6, double j7, double j8, double j9, bool create)
{
    const double given[9] = {j1, j2, j3, j4, j5, j6, j7, j8, j9};
    std::lock_guard lock(m_Mutex);
    Variable variable = Get(name);
    const bool existed = variable != nullptr;
    bool changed = false;
    if (existed) {
        for (int i = 0; i < 9; ++i)
            changed = changed || MemoryPosition::ValueChanged(variable->position.jointsSetPoint[i], given[i]);
    } else {
        if (!create)
            return false;
        variable = std::make_shared<MemoryPosition>(name, RobotState(), false);
        AddLocked(variable);
    }
    for (int i = 0; i < 9; ++i)
        variable->position.jointsSetPoint[i] = SaturateToFloat(given[i]);
    // All nine joints must be in place first, as the pose and the angles are derived from them
    // together. With unchanged joints, a pose that comes out differently, say for a new tool,
    // still leads to a report.
    const bool converted = ToCartesian(*variable);
    if (changed || converted || create)
        OnVariableChanged(variable);
    return existed;
}

void ProgramMemory::Clear()
{
    Log::addInfo("Clearing variables...");
    std::size_t remained = 0;
    {
        std::lock_guard lock(m_Mutex);
        // The same test runs on the list and on the index, so a variable leaves both or neither.
        // The callback is not told of removed variables.
        std::erase_if(m_Variables, [](const Variable& v) { return !v->isStatic; });
        std::erase_if(m_Index, [](const auto& entry) { return !entry.second->isStatic; });
        std::erase_if(m_Matrices, [](const auto& entry) { return !entry.second.isStatic; });
        remained = m_Variables.size();
    }
    Log::instance()->addInternal(Logging::INFO, "ProgramMemory: %d static variables remained",
                                 static_cast<int>(remained));
    // These calls take the mutex themselves, so the block above must have released it. A Modbus
    // name that existed before the setting was enabled may lack the static flag and be gone now;
    // while enabled, it is created again as static.
    CreateSystemVariables();
    CreateModbusVariables();
}

// ---- system and Modbus variables ----

void ProgramMemory::CreateIfMissing(const MemoryPosition& variable, StoreContentType content)
{
    // An existing variable keeps its value and its static flag, so the constructor, Initialize and
    // Clear can all come through here and only gaps are filled.
    if (!HasVariable(variable.name))
        SetVariable(variable, content);
}

void ProgramMemory::CreateSystemVariables()
{
    const RobotState origin;
    const auto counter = [](const std::atomic<int>& c) { return static_cast<double>(c.load()); };
    // BOTH stores the origin as given, without a conversion. The positions further down are
    // CARTESIAN, so their joints are derived from the origin pose if a kinematic is bound.
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_POSITION_NAME, origin, true), StoreContentType::BOTH);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_PROGRAM_RUNNING_NAME, 0.0, true), StoreContentType::NUMBER);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_LOGIC_PROGRAM_RUNNING_NAME, 0.0, true), StoreContentType::NUMBER);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_PARTS_GOOD, counter(StateSingleton::m_Instance.m_PartsGood), true),
                    StoreContentType::NUMBER);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_PARTS_BAD, counter(StateSingleton::m_Instance.m_PartsBad), true),
                    StoreContentType::NUMBER);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_USERFRAME_A, origin, true), StoreContentType::CARTESIAN);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_USERFRAME_B, origin, true), StoreContentType::CARTESIAN);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_USERFRAME_C, origin, true), StoreContentType::CARTESIAN);
    CreateIfMissing(MemoryPosition(SYSTEM_VARIABLE_POSITION_USERFRAME, origin, true), StoreContentType::CARTESIAN);
}

void ProgramMemory::CreateModbusVariables()
{
    if (!m_ModbusVariablesEnabled.load())
        return;
    const RobotState origin;
    for (int n = 1; n <= MODBUS_VARIABLE_ROUNDS; ++n) {
        const std::array<std::string, 4> names = ModbusVariableNames(n);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i % 2 == 0)
                CreateIfMissing(MemoryPosition(names[i], 0.0, true), StoreContentType::NUMBER);
            else
                CreateIfMissing(MemoryPosition(names[i], origin, true), StoreContentType::BOTH);
        }
    }
}

void ProgramMemory::SetModbusVariablesEnabled(bool enabled)
{
    if (m_ModbusVariablesEnabled.exchange(enabled) == enabled)
        return;
    if (enabled) {
        CreateModbusVariables();
        return;
    }
    // Disabling removes nothing: the variables lose their static flag, keep their values for
    // programs that still read them, and go at the next Clear, which does not create them again
    // while the setting is off.
    std::lock_guard lock(m_Mutex);
    for (int n = 1; n <= MODBUS_VARIABLE_ROUNDS; ++n)
        for (const std::string& name : ModbusVariableNames(n))
            if (const Variable variable = Get(name))
                variable->isStatic = false;
}

void ProgramMemory::OnProgramRunStateChanged(bool running) { OnRunStateChanged(m_ProgramRunState, running); }

void ProgramMemory::OnLogicProgramRunStateChanged(bool running) { OnRunStateChanged(m_LogicProgramRunState, running); }

void ProgramMemory::CompletePendingRunStates()
{
    // pending is cleared before the write, so a request that arrives meanwhile sets it again and
    // is not lost. If the mutex is busy the flag is put back for the next call.
    for (RunStateMirror* mirror : {&m_ProgramRunState, &m_LogicProgramRunState})
        if (mirror->pending.exchange(false) && !WriteRunState(*mirror, false))
            mirror->pending.store(true);
}

void ProgramMemory::OnRunStateChanged(RunStateMirror& mirror, bool running)
{
    // Stored before the attempt, because whoever gets the lock next writes this value. The cycle
    // thread does not wait for the mutex; if it is busy, the state is left to
    // CompletePendingRunStates.
    mirror.wanted.store(running);
    if (!WriteRunState(mirror, !CycleThread::IsCurrent()))
        mirror.pending.store(true);
}

bool ProgramMemory::WriteRunState(RunStateMirror& mirror, bool wait)
{
    std::unique_lock lock(m_Mutex, std::defer_lock);
    if (wait)
        lock.lock();
    else if (!lock.try_lock())
        return false;
    // The latest state asked for, also when this call's own is older.
    WriteRunStateLocked(mirror.name, mirror.wanted.load());
    return true;
}

void ProgramMemory::WriteRunStateLocked(std::string_view name, bool running)
{
    try {
        const double wanted = running ? 1.0 : 0.0;
        const Variable variable = Get(name);
        if (variable && variable->value == wanted)
            return;
        // Changed in place, without building a new record. The general store below covers a
        // missing variable, which it creates as static, and one whose type is not a number.
        if (variable && variable->type == VariableType::NUMBER) {
            variable->value = wanted;
            OnVariableChanged(variable);
            return;
        }
        SetVariableLocked(MemoryPosition(name, wanted, true), StoreContentType::NUMBER);
    } catch (...) {
        // The interpreter's run state must never fail on its variable.
    }
}

// ---- matrix definitions ----

bool ProgramMemory::HasMatrixDefinition(std::string_view name)
{
    const std::string key = ToLowerCase(name);
    std::lock_guard lock(m_Mutex);
    return m_Matrices.contains(key);
}

MatrixDefinition ProgramMemory::GetMatrixDefinition(std::string_view name)
{
    const std::string key = ToLowerCase(name);
    std::lock_guard lock(m_Mutex);
    const auto found = m_Matrices.find(key);
    if (found == m_Matrices.end())
        throw VariableNotDefined("Matrix " + std::string(name));
    return found->second.definition;
}

void ProgramMemory::SetMatrixDefinition(std::string_view name, const MatrixDefinition& definition, bool isStatic)
{
    std::lock_guard lock(m_Mutex);
    SetMatrixDefinitionLocked(name, definition, isStatic);
}

bool ProgramMemory::TrySetMatrixDefinition(std::string_view name, const MatrixDefinition& definition, bool isStatic)
{
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    SetMatrixDefinitionLocked(name, definition, isStatic);
    return true;
}

void ProgramMemory::SetMatrixDefinitionLocked(std::string_view name, const MatrixDefinition& definition,
                                              bool isStatic)
{
    MemoryMatrix* entry = FindMatrixLocked(name);
    if (entry == nullptr)
        entry = &m_Matrices[ToLowerCase(name)];
    entry->definition = definition;
    // Unlike with variables, the flag is taken from each call: a static matrix set again as not
    // static goes at the next Clear.
    entry->isStatic = isStatic;
}

MemoryMatrix* ProgramMemory::FindMatrixLocked(std::string_view name)
{
    // A few definitions at most: a case-blind scan needs no lower-cased copy.
    for (auto& [key, matrix] : m_Matrices)
        if (EqualsLowerCase(key, name))
            return &matrix;
    return nullptr;
}

// ---- internal, under m_Mutex ----

std::size_t ProgramMemory::CaselessHash::operator()(std::string_view name) const noexcept
{
    // FNV-1a over the lower-case bytes.
    std::size_t hash = 14695981039346656037ull;
    for (const char c : name) {
        // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
        // behaviour is undefined. The folding must match CaselessEqual: "Pos1" and "pos1" need the
        // same hash to be found as one name.
        hash ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        hash *= 1099511628211ull;
    }
    return hash;
}

bool ProgramMemory::CaselessEqual::operator()(std::string_view first, std::string_view second) const noexcept
{
    if (first.size() != second.size())
        return false;
    for (std::size_t i = 0; i < first.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(first[i])) != std::tolower(static_cast<unsigned char>(second[i])))
            return false;
    return true;
}

void ProgramMemory::AddLocked(const Variable& variable)
{
    m_Variables.push_back(variable);
    // The first of a name is the one found, as in store order.
    m_Index.try_emplace(variable->name, variable);
}

ProgramMemory::NewVariable ProgramMemory::PrepareVariable(std::string_view name)
{
    // The record and its index entry are allocated here, before the caller goes for the mutex, so
    // that a later Try call only has to link them in.
    Variable record = std::make_shared<MemoryPosition>(name, 0.0, false);
    std::string key = record->name;
    // The entry is made in a map of the index's type and taken out of it, so
    // that the index adopts it as it is.
    Index scratch;
    const auto entry = scratch.try_emplace(std::move(key), std::move(record)).first;
    NewVariable prepared;
    prepared.m_Entry = scratch.extract(entry);
    return prepared;
}

ProgramMemory::Variable ProgramMemory::CreateLocked(std::string_view name, NewVariable* created)
{
    // A record made for another name is left to its owner.
    if (created == nullptr || !*created || !EqualsLowerCase(created->m_Entry.key(), name)) {
        Variable variable = std::make_shared<MemoryPosition>(name, 0.0, false);
        AddLocked(variable);
        return variable;
    }
    // The record is taken from the entry before the entry moves into the index. The move empties
    // created, so a second use of it falls back to the path above.
    Variable variable = created->m_Entry.mapped();
    m_Variables.push_back(variable);
    // The caller found no variable of that name: the entry goes in, and with
    // the room made at construction no bucket array is made anew.
    m_Index.insert(std::move(created->m_Entry));
    return variable;
}

ProgramMemory::Variable ProgramMemory::Get(std::string_view name) const
{
    // The index is searched with the string_view itself, so no lower-case copy is built. The
    // result is the live record, not a copy, and may be read or changed only while the mutex is
    // held.
    const auto found = m_Index.find(name);
    return found != m_Index.end() ? found->second : nullptr;
}

bool ProgramMemory::Convert(MemoryPosition& variable, StoreContentType content)
{
    // content names the part the caller gave, and the other one is derived. BOTH and NUMBER reach
    // the default, where nothing is derived.
    switch (content) {
    case StoreContentType::JOINTS:
        return ToCartesian(variable);
    case StoreContentType::CARTESIAN:
        return ToJoint(variable);
    default:
        return false;
    }
}

// A failed conversion (kinematic error, or an input that is not finite and so
// never reaches the kinematic) keeps the converted part and counts as a change.
bool ProgramMemory::ToJoint(MemoryPosition& variable)
{
    if (m_Kinematic == nullptr)
        return false;
    RobotState& position = variable.position;
    const JointArray before = position.jointsSetPoint;
    if (!IsFinite(position.pose) || !IsFinite(before))
        return true;
    try {
        JointArray seed{};
        // The seed puts the kinematic into known joints before the solve. An empty function, a
        // false result or joints that are not finite skip this step and leave the kinematic as its
        // last use left it.
        if (m_SeedJoints && m_SeedJoints(seed) && IsFinite(seed))
            m_Kinematic->SetJoints(seed, false);
        // The solve gets its own copy, so that before stays the base of the comparison. The
        // record's joints are written only after SetPosition has returned; an error there leaves
        // the old joints beside the new pose.
        JointArray joints = before;
        m_Kinematic->SetPosition(position.pose, joints);
        m_Kinematic->GetJoints(position.jointsSetPoint);
    } catch (const std::exception&) {
        return true;
    } catch (const char*) {
        // A thrown string literal is not a std::exception and would pass the handler above.
        return true;
    }
    return JointsChanged(before, position.jointsSetPoint);
}

bool ProgramMemory::ToCartesian(MemoryPosition& variable)
{
    if (m_Kinematic == nullptr)
        return false;
    RobotState& position = variable.position;
    // Kept because the calls below write into the same record, and the comparison at the end needs
    // the old pose and angles.
    const Matrix44 poseBefore = position.pose;
    const float a = position.angleA;
    const float b = position.angleB;
    const float c = position.angleC;
    if (!IsFinite(position.jointsSetPoint))
        return true;
    try {
        m_Kinematic->SetJoints(position.jointsSetPoint, false);
        m_Kinematic->GetPosition(position);
        position.UpdateABC();
    } catch (const std::exception&) {
        return true;
    } catch (const char*) {
        return true;
    }
    return MemoryPosition::ValueChanged(a, position.angleA) || MemoryPosition::ValueChanged(b, position.angleB) ||
           MemoryPosition::ValueChanged(c, position.angleC) ||
           !position.pose.Equals(poseBefore, MemoryPosition::POSE_TOLERANCE);
}

void ProgramMemory::MirrorPartCounter(const MemoryPosition& variable)
{
    std::atomic<int>* counter = nullptr;
    if (variable.name == SYSTEM_VARIABLE_PARTS_GOOD)
        counter = &StateSingleton::m_Instance.m_PartsGood;
    else if (variable.name == SYSTEM_VARIABLE_PARTS_BAD)
        counter = &StateSingleton::m_Instance.m_PartsBad;
    if (counter == nullptr)
        return;
    // The fraction is cut toward zero: 7.9 counts as 7 and -2.5 as -2. The range is tested on the
    // double because converting one outside int is undefined; 2147483647.5 passes, as its whole
    // part is INT_MAX.
    const double whole = std::trunc(variable.value);
    if (!std::isfinite(whole) || whole < static_cast<double>(INT_MIN) || whole > static_cast<double>(INT_MAX)) {
        Log::instance()->addInternal(Logging::ERROR,
                                     "ProgramMemory: %s = %g does not fit the part counter, the counter stays %d",
                                     variable.name, variable.value, counter->load());
        return;
    }
    counter->store(static_cast<int>(whole));
}

// The callers hold m_Mutex here, so the callback must not call a method of this store that takes
// it: the thread would wait for itself. It gets the live record, and while it runs everyone else
// waiting for the store is held up.
void ProgramMemory::OnVariableChanged(const Variable& variable)
{
    if (m_VariableChangedCallback)
        m_VariableChangedCallback(variable);
}

} // namespace Velkor::Programs
