#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/RobotState.h"
#include "kinematics/Tool.h"
#include "programs/MatrixDefinition.h"
#include "programs/MemoryMatrix.h"
#include "programs/MemoryPosition.h"

namespace Velkor::Kinematic {
class RobotKinematic;
} // namespace Velkor::Kinematic

namespace Velkor::Programs {

// The one store of number and position variables that programs, the control
// cycle, the CRI server, Modbus and apps share, with the matrix definitions
// beside them. It always holds the nine system variables (SystemVariables.h)
// and, while the Modbus server wants them, the 64 Modbus variables.
//
// Names are case-insensitive: every name is stored lower-cased and looked up
// case-blind, in creation order.
//
// Threads: every public operation takes m_Mutex (not recursive) for its whole
// run, from its first lookup to its last notification; the compound ones
// (Clear's re-creation, CreateSystemVariables, CreateModbusVariables, the
// run-state operations) take it once per step. The change callback runs on the
// writer's thread with the mutex held: a handler must not call back into the
// store. Operations may allocate and, in conversions, run the kinematic; the
// control cycle uses only the operations that never wait (TrySetVariablePos,
// TrySetVariable, TrySetVariableSingle, TrySetMatrixDefinition, ReadVariable
// and ReadMatrixDefinition without waiting, the run-state mirror).
class ProgramMemory {
    // Names compared without regard to case, for the index.
    struct CaselessHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept;
    };
    struct CaselessEqual {
        using is_transparent = void;
        bool operator()(std::string_view first, std::string_view second) const noexcept;
    };
    // The variables by their (lower-case) name.
    using Index = std::unordered_map<std::string, std::shared_ptr<MemoryPosition>, CaselessHash, CaselessEqual>;

public:
    // Thrown for a name that is not stored; keeps the name as the caller wrote it.
    class VariableNotDefined : public std::runtime_error {
    public:
        explicit VariableNotDefined(std::string_view name);
        const std::string& GetName() const { return m_Name; }

    private:
        std::string m_Name;
    };

    // A variable made ahead, off the control cycle, for a name the store may
    // not hold yet: the record (a not-static NUMBER of value 0 under the
    // lower-cased name) with its entry of the index. A setter given one that
    // creates the name takes it over, so creating allocates nothing on the
    // setter's thread while the store holds fewer than RESERVED_VARIABLES
    // variables; a setter that finds the name stored leaves it, and it is
    // freed with its owner, on the owner's thread.
    class NewVariable {
    public:
        NewVariable() = default;
        // True while it holds a record no setter has taken.
        explicit operator bool() const { return !m_Entry.empty(); }

    private:
        friend class ProgramMemory;
        Index::node_type m_Entry;
    };
    // Makes the record and its index entry for name. Any thread, no lock;
    // allocates. The control cycle's setters that take a NewVariable use it.
    static NewVariable PrepareVariable(std::string_view name);

    using JointArray = std::array<float, 9>;
    // Gets the stored variable after every change; see the class comment.
    using VariableChangedCallback = std::function<void(std::shared_ptr<const MemoryPosition>)>;
    // Copies the nine target joints that seed the inverse kinematics into its
    // argument; false: no seed for this conversion. Called with m_Mutex held,
    // on the writer's thread; it must not block.
    using SeedFunction = std::function<bool(JointArray&)>;

    // Room made once, at construction: up to this many variables the store
    // and its index never grow, so a variable created on the control cycle
    // (an app's write) never rehashes tens of thousands of names in one tick.
    static constexpr std::size_t RESERVED_VARIABLES = 65536;

    // Empty store, Modbus variables off, no kinematic; creates the system variables.
    ProgramMemory();
    virtual ~ProgramMemory();
    ProgramMemory(const ProgramMemory&) = delete;
    ProgramMemory& operator=(const ProgramMemory&) = delete;

    // Binds the store's private kinematic (not owned, used only under the
    // mutex) and the source of the inverse kinematics' seed, then completes the
    // system and Modbus variables and loads the part counters into
    // "#parts-good" and "#parts-bad". From then on positions are converted.
    void Initialize(Kinematic::RobotKinematic* kinematic, SeedFunction seed);
    // The same with the seed read from the target joints of robotState, which
    // no other thread may write meanwhile (tests).
    void Initialize(Kinematic::RobotKinematic* kinematic, const DataTypes::RobotState* robotState);
    // Gives the store's kinematic this tool (nothing before Initialize).
    // Waits for the mutex; not on the control cycle.
    void SetKinematicTool(const Velkor::Tool& tool);
    // The control cycle's exchange of the store's kinematic, made together
    // with other exchanges: TryLockKinematic only tries the mutex (the lock
    // does not own it while another thread holds it); with the lock owned,
    // RebindKinematic makes kinematic (not owned) the store's from then on.
    std::unique_lock<std::mutex> TryLockKinematic();
    void RebindKinematic(Kinematic::RobotKinematic* kinematic, const std::unique_lock<std::mutex>& held);

    // Called on the caller's thread before each look-up of one variable by
    // name (HasVariable, GetVariable, GetVariableType, ReadVariable), without
    // the mutex: tests change the store between two look-ups with it. Null:
    // no call. Set while no other thread reads the store.
    using LookupHook = void (*)(ProgramMemory& memory, std::string_view name);
    std::atomic<LookupHook> lookupHook{nullptr};

    bool HasVariable(std::string_view name);
    // A copy; throws VariableNotDefined when there is none.
    MemoryPosition GetVariable(std::string_view name);
    // VariableType as int; NONE when there is none.
    int GetVariableType(std::string_view name);
    // All names, lower-case, in store order.
    std::vector<std::string> GetVariableNames();

    // Inserts or replaces the variable (a replaced one keeps its place and its
    // static flag), converts as content says, mirrors "#parts-good" and
    // "#parts-bad" into the persistent counters and notifies when it changed.
    void SetVariable(const MemoryPosition& variable, StoreContentType content);

    // The four setters by name return true when the variable existed before
    // the call; with create false a missing name changes nothing. create true
    // makes a missing variable (not static) and notifies on every call.

    // Sets the number slot (a position variable keeps its type).
    bool SetVariableSingle(std::string_view name, double value, bool create);
    // Copies pose, A, B, C and the nine target joints of state (a new variable
    // gets the whole record), then converts as content says.
    bool SetVariablePos(std::string_view name, const DataTypes::RobotState& state, bool create,
                        StoreContentType content);
    // SetVariablePos for the control cycle: only tries the mutex. Returns false
    // and writes nothing when another thread holds it. Finding a stored
    // variable allocates nothing.
    bool TrySetVariablePos(std::string_view name, const DataTypes::RobotState& state, bool create,
                           StoreContentType content);
    // SetVariable for the control cycle: only tries the mutex and returns
    // false, having written and notified nothing, while another thread holds
    // it. A stored variable is updated in its record, which allocates nothing
    // while the new state's texts fit the stored ones; a new name allocates.
    bool TrySetVariable(const MemoryPosition& variable, StoreContentType content);

    // SetVariableSingle for the control cycle: only tries the mutex and
    // returns false, having written and notified nothing, while another thread
    // holds it. A stored variable allocates nothing; a new name allocates.
    bool TrySetVariableSingle(std::string_view name, double value, bool create);
    // The same with create true, a new name taking over created when it holds
    // a record (else it allocates). Allocates and frees nothing while the
    // store holds fewer than RESERVED_VARIABLES variables.
    bool TrySetVariableSingle(std::string_view name, double value, NewVariable& created);
    // TrySetVariablePos with create true, a new name taking over created as
    // TrySetVariableSingle does. The record takes the whole state, whose texts
    // must fit the record's (a default state's do) for nothing to allocate.
    bool TrySetVariablePos(std::string_view name, const DataTypes::RobotState& state, StoreContentType content,
                           NewVariable& created);

    enum class ReadResult { FOUND, MISSING, BUSY };
    // Calls read(const MemoryPosition&) on the stored variable (any spelling
    // of name) with the mutex held and answers FOUND, or MISSING when there is
    // none. With wait false it only tries the mutex and answers BUSY, having
    // read nothing, while another thread holds it: the control cycle's way.
    // Allocates nothing itself; read must not call into the store nor throw.
    template <typename Read> ReadResult ReadVariable(std::string_view name, bool wait, Read&& read);
    // Translation x, y, z (mm), angles a, b, c (degrees, the pose's rotation is
    // rebuilt from them) and external axes e1 to e3; the robot joints by
    // inverse kinematics.
    bool SetVariablePosCart(std::string_view name, double x, double y, double z, double a, double b, double c,
                            double e1, double e2, double e3, bool create);
    // Nine target joints; the pose by forward kinematics.
    bool SetVariablePosJoint(std::string_view name, double j1, double j2, double j3, double j4, double j5, double j6,
                             double j7, double j8, double j9, bool create);

    // Drops every variable and matrix definition that is not static (without
    // notifying), then re-creates the system and Modbus variables.
    void Clear();

    // Creates each missing system variable (static), in their order.
    void CreateSystemVariables();
    // While the Modbus variables are enabled, creates each missing one (static).
    void CreateModbusVariables();
    // On: creates the Modbus variables. Off: they lose their static flag and
    // go with the next Clear. The same state again changes nothing.
    void SetModbusVariablesEnabled(bool enabled);
    // Write "#programrunning" / "#logicprogramrunning" (1.0 running, else 0.0)
    // when it differs; never throw. Off the control cycle they wait for the
    // mutex. On the cycle (CycleThread) they only try it: while another thread
    // holds it the state stays pending and CompletePendingRunStates writes it.
    // Either way the last state asked for is the one that stays. Nothing is
    // allocated while the variable is a stored number.
    void OnProgramRunStateChanged(bool running);
    void OnLogicProgramRunStateChanged(bool running);
    // Control cycle, every step: writes the pending run states when the mutex
    // is free; never waits, allocates nothing.
    void CompletePendingRunStates();

    // Matrix definitions: names case-insensitive, apart from the variables'
    // names; never notified, never listed.
    bool HasMatrixDefinition(std::string_view name);
    // A copy; throws VariableNotDefined for "Matrix <name>" when there is none.
    MatrixDefinition GetMatrixDefinition(std::string_view name);
    // Stores a copy, replacing a definition of that name with its static flag.
    void SetMatrixDefinition(std::string_view name, const MatrixDefinition& definition, bool isStatic);
    // SetMatrixDefinition for the control cycle: only tries the mutex and
    // returns false, having stored nothing, while another thread holds it. A
    // stored name is replaced in place (no allocation while the record's texts
    // fit); a new name allocates.
    bool TrySetMatrixDefinition(std::string_view name, const MatrixDefinition& definition, bool isStatic);
    // Calls read(const MatrixDefinition&) on the definition of that name (any
    // spelling) with the mutex held, as ReadVariable does for variables.
    template <typename Read>
    ReadResult ReadMatrixDefinition(std::string_view name, bool wait, Read&& read);
    // Calls read(const MemoryPosition&) on up to count variables in store
    // order from position first on, with the mutex held for those only, and
    // returns how many it read (fewer than count: the store ends there). A
    // reader walks a large store in short steps this way without copying
    // every name at once; a variable created or dropped between two steps
    // may be missed or met twice in that walk. read must not call into the
    // store. Waits for the mutex; not on the control cycle.
    template <typename Read> std::size_t ReadVariablesInOrder(std::size_t first, std::size_t count, Read&& read);

    // Empty until the CRI server manager installs its handler, before other
    // threads call in.
    VariableChangedCallback m_VariableChangedCallback;

private:
    using Variable = std::shared_ptr<MemoryPosition>;

    // Calls the look-up hook; without the mutex.
    void NoteLookup(std::string_view name)
    {
        if (const LookupHook hook = lookupHook.load(std::memory_order_relaxed))
            hook(*this, name);
    }

    // ---- under m_Mutex ----
    Variable Get(std::string_view name) const;
    bool ToJoint(MemoryPosition& variable);
    bool ToCartesian(MemoryPosition& variable);
    bool Convert(MemoryPosition& variable, StoreContentType content);
    void OnVariableChanged(const Variable& variable);
    bool SetVariablePosLocked(std::string_view name, const DataTypes::RobotState& state, bool create,
                              StoreContentType content, NewVariable* created = nullptr);
    void SetVariableLocked(const MemoryPosition& variable, StoreContentType content);
    void MirrorPartCounter(const MemoryPosition& variable);

    // Creates the variable with SetVariable unless one of its name exists.
    void CreateIfMissing(const MemoryPosition& variable, StoreContentType content);
    // One mirrored run state: the last state asked for and whether the
    // cycle could not write it yet.
    struct RunStateMirror {
        std::string_view name;
        std::atomic<bool> wanted{false};
        std::atomic<bool> pending{false};
    };
    void OnRunStateChanged(RunStateMirror& mirror, bool running);
    // Writes the mirror's wanted state; false when wait is false and the mutex is taken.
    bool WriteRunState(RunStateMirror& mirror, bool wait);
    void WriteRunStateLocked(std::string_view name, bool running);
    bool SetVariableSingleLocked(std::string_view name, double value, bool create, NewVariable* created = nullptr);
    // The stored definition of that name (any spelling), or null.
    MemoryMatrix* FindMatrixLocked(std::string_view name);
    void SetMatrixDefinitionLocked(std::string_view name, const MatrixDefinition& definition, bool isStatic);

    // Stores a new variable in store order and in the index.
    void AddLocked(const Variable& variable);
    // A new variable of that name (not static): the record of created when it
    // holds one (taken over, the name given to the record), else a new record.
    // Either way a NUMBER of value 0 with a default state, stored by AddLocked.
    Variable CreateLocked(std::string_view name, NewVariable* created);


    std::vector<Variable> m_Variables; // store order
    // The same variables by their (lower-case) name: a look-up costs the
    // same however many variables there are.
    Index m_Index;
    std::map<std::string, MemoryMatrix, std::less<>> m_Matrices;
    std::mutex m_Mutex;
    Kinematic::RobotKinematic* m_Kinematic = nullptr;
    SeedFunction m_SeedJoints;
    std::atomic<bool> m_ModbusVariablesEnabled{false};
    RunStateMirror m_ProgramRunState;
    RunStateMirror m_LogicProgramRunState;
};

template <typename Read> ProgramMemory::ReadResult ProgramMemory::ReadVariable(std::string_view name, bool wait, Read&& read)
{
    NoteLookup(name);
    std::unique_lock lock(m_Mutex, std::defer_lock);
    if (wait)
        lock.lock();
    else if (!lock.try_lock())
        return ReadResult::BUSY;
    const Variable variable = Get(name);
    if (!variable)
        return ReadResult::MISSING;
    read(static_cast<const MemoryPosition&>(*variable));
    return ReadResult::FOUND;
}

template <typename Read>
std::size_t ProgramMemory::ReadVariablesInOrder(std::size_t first, std::size_t count, Read&& read)
{
    const std::lock_guard lock(m_Mutex);
    std::size_t done = 0;
    for (std::size_t position = first; position < m_Variables.size() && done < count; ++position, ++done)
        read(static_cast<const MemoryPosition&>(*m_Variables[position]));
    return done;
}

template <typename Read>
ProgramMemory::ReadResult ProgramMemory::ReadMatrixDefinition(std::string_view name, bool wait, Read&& read)
{
    std::unique_lock lock(m_Mutex, std::defer_lock);
    if (wait)
        lock.lock();
    else if (!lock.try_lock())
        return ReadResult::BUSY;
    const MemoryMatrix* matrix = FindMatrixLocked(name);
    if (matrix == nullptr)
        return ReadResult::MISSING;
    read(matrix->definition);
    return ReadResult::FOUND;
}

} // namespace Velkor::Programs
