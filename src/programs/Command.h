#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <initializer_list>
#include <string>
#include <string_view>

#include "path/PathCommand.h"

namespace tinyxml2 {
class XMLElement;
} // namespace tinyxml2

namespace DataTypes {
class RobotState;
} // namespace DataTypes

namespace Velkor::BooleanLogicParser {
class BooleanLogicParserFrontend;
} // namespace Velkor::BooleanLogicParser

namespace Velkor::Programs {

class IPO;
class MemoryPosition;
class ProgramMemory;
enum class StoreContentType : int;
struct VariableCopy;

// Errors of the attribute readers; each is built from the attribute name.
class XMLException : public std::runtime_error {
public:
    explicit XMLException(const std::string& text);
};

// "Could not find attribute '<name>'"
class XMLAttribNotFoundException : public XMLException {
public:
    explicit XMLAttribNotFoundException(const std::string& name);
};

// "Could not parse attribute '<name>'"
class XMLAttribParseException : public XMLException {
public:
    explicit XMLAttribParseException(const std::string& name);
};

// The base of every program command. The loader builds a kind, copies the
// joint counts, calls ReadXML, sets m_Memory and m_Ipo and links the
// successors; the interpreter then steps it once per cycle (Interpolate for
// logic commands and for motion commands run without a path, InterpolateLogic
// for planned motions) and the path generator asks its target on its planning
// thread (GetTargetPosition).
//
// Result codes of a step: r >= 0 continue with command r; -1 (and -3 to -10)
// not finished; -2 end of the current program; r <= -11 enter sub-program
// -10 - r.
//
// Commands live in std::shared_ptr of their kind, are not copied and take no
// lock of their own; the program memory locks each of its operations.
class Command : public PathCommand {
public:
    using JointArray = std::array<float, 9>;

    Command();
    explicit Command(CommandType type);
    ~Command() override;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // ---- virtual operations, in slot order ----

    // Reads the element's attributes. An unusable element clears m_Valid and
    // logs one ERROR line; nothing is thrown. The INFO line "   Nr. %d: ..."
    // only when quiet is false (unless the kind says otherwise).
    virtual void ReadXML(tinyxml2::XMLElement* element, bool quiet) = 0;
    // Arms the first-call flag (a program starts from its beginning).
    virtual void Init();
    // m_Combinable for logic commands; false for motion kinds.
    virtual bool IsCombinable() const;
    // One step in this cycle (cycle time ms, velocity override percent); the
    // state may be read and written. The base writes "IpoMotionStd" to
    // standard error and returns -1.
    virtual int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    // The per-cycle abort test of a planned motion; -1 lets it go on. The base
    // writes "IpoLogicStd" to standard error and returns -1.
    virtual int32_t InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    // The base logs ERROR "Command::GetTargetPosition called but not
    // implemented!" and leaves every output as it is.
    void GetTargetPosition(DataTypes::RobotState* current, DataTypes::RobotState* target, float& cartVelocity,
                           float& jointVelocityPercent, float& accelerationPercent, float& smoothingPercent) override;
    // "Command <kind> ... - Pre: %d - Succ: %d %d %d"
    virtual std::string ToString() const = 0;

    // ---- PathCommand ----
    CommandType GetCommandType() const override { return m_Type; }
    const std::string& GetCommandName() const override { return m_CommandName; }

    // ---- joints ----
    // Nine maxima (joint units per second), each converted to float.
    void InitJointMaxVelocities(const double* velocities);
    // Zeroes the robot slots from m_NrRobotJoints to 5 and the external slots
    // from 6 + m_NrExternalJoints on.
    void EliminateNonexistentJoints(JointArray& joints) const;

    // ---- attribute readers ----
    // Query...: the default when the attribute is absent or not readable.
    // Read...: XMLAttribNotFoundException when absent, XMLAttribParseException
    // when not readable. A float that is not finite ("nan", "inf", "1e39")
    // counts as not readable. Any text is a readable string.
    static int32_t QueryInt(const tinyxml2::XMLElement& element, const std::string& name, int32_t defaultValue);
    static float QueryFloat(const tinyxml2::XMLElement& element, const std::string& name, float defaultValue);
    static bool QueryBool(const tinyxml2::XMLElement& element, const std::string& name, bool defaultValue);
    static std::string QueryString(const tinyxml2::XMLElement& element, const std::string& name,
                                   const std::string& defaultValue);
    // Read...Or: the default when the attribute is absent, XMLAttribParseException
    // when it is there but not readable (a motion target never falls back to a
    // default); a float must be the whole text ("12abc" is not readable) and finite.
    static int32_t ReadIntOr(const tinyxml2::XMLElement& element, const std::string& name, int32_t defaultValue);
    static float ReadFloatOr(const tinyxml2::XMLElement& element, const std::string& name, float defaultValue);
    static int32_t ReadInt(const tinyxml2::XMLElement& element, const std::string& name);
    static float ReadFloat(const tinyxml2::XMLElement& element, const std::string& name);
    static bool ReadBool(const tinyxml2::XMLElement& element, const std::string& name);
    static std::string ReadString(const tinyxml2::XMLElement& element, const std::string& name);

    // ---- program variables (through m_Memory) ----
    // Each failure is logged at ERROR and raised: no memory std::runtime_error
    // "Command: memory not initialized"; an unknown name, the wrong kind of
    // variable or an element outside x, y, z, a, b, c, a1..a6, e1..e3
    // std::invalid_argument. Elements are case-blind.
    bool GetVariableFromProgramMemory(const std::string& name, MemoryPosition* out);
    float GetVariableNumberValue(const std::string& name);
    // Stores with content NUMBER.
    void SetVariableNumberValue(const std::string& name, float value);
    float GetVariablePositionElement(const std::string& name, const std::string& element);
    // Stores with content BOTH: "a", "b", "c" change the angle, not the pose matrix.
    void SetVariablePositionElement(const std::string& name, const std::string& element, float value);

    // ---- conditions ----
    // The condition's value now, on m_Memory and state, or std::nullopt while
    // another thread holds the memory's mutex: not decided yet, the command
    // waits and asks again next cycle. Parsed on the first call (and again
    // when the text changes); after that it never waits and allocates
    // nothing. The evaluator's errors pass. Cycle thread.
    std::optional<bool> TryEvaluateCondition(const std::string& condition, DataTypes::RobotState* state);

    // ---- members, in this order ----
    IPO* m_Ipo = nullptr;              // the interpreter the command acts on; not owned
    ProgramMemory* m_Memory = nullptr; // not owned
    int32_t m_Number = -1;             // set by the interpreter's single-command requests
    CommandType m_Type = Logic;
    std::string m_CommandName;             // the kind's class name
    bool m_Valid = true;                   // cleared by ReadXML for an unusable element
    int32_t m_Predecessor = -42;           // shown by ToString only
    int32_t m_Successor[3] = {-2, -2, -2}; // next; branch taken; branch not taken
    bool m_FirstCall = true;
    int32_t m_NrRobotJoints = 6;
    int32_t m_NrExternalJoints = 3;
    float m_JointMaxVelocities[9] = {45.0f, 45.0f, 45.0f, 45.0f, 45.0f, 45.0f, 45.0f, 45.0f, 45.0f};
    float m_VelocityPercent = 30.0f;     // percent of the joint maxima
    float m_CartVelocity = 10.0f;        // mm/s
    float m_OrientationVelocity = 90.0f; // degrees/s
    float m_AccelerationPercent = 30.0f;
    float m_SmoothingPercent = 30.0f;
    bool m_Combinable = true; // logic commands: the next may run in the same cycle

protected:
    // m_Memory, or ERROR "ERROR in CMD: memory not initialized!" and
    // std::runtime_error "Command: memory not initialized".
    ProgramMemory& RequireMemory() const;
    // The variable, or the logged and raised errors of a missing memory or name.
    MemoryPosition FindVariable(const std::string& name) const;
    // FindVariable's error for a name that is not stored: logs ERROR "Command:
    // Could not find variable "<name>"!" and throws std::invalid_argument.
    [[noreturn]] static void VariableNotFound(std::string_view name);
    // A motion's target variable copied into copy, only trying the memory's
    // lock: false while another thread holds it; FindVariable's errors for a
    // missing memory or name. Control cycle.
    bool TryReadTarget(std::string_view name, VariableCopy& copy) const;
    // Store a number variable (a default position beside it) or a position
    // variable (with the given number) of that name, only trying the memory's lock: false,
    // nothing written, while another thread holds it. One record per command,
    // built on first use and refilled: writing a stored variable allocates
    // nothing. The memory's errors pass. Control cycle.
    bool TryStoreNumber(std::string_view name, double value);
    bool TryStorePosition(std::string_view name, const DataTypes::RobotState& position, StoreContentType content,
                          double value = 0.0);
    // Whether every name may be that of a variable the command creates (the
    // rule of VariableName); for the first that may not, logs ERROR "Could not
    // read <command>: program variable name ..." and answers false, and the
    // caller declares the command invalid, which fails the program's load.
    static bool AllowsCreatedVariables(const char* command, std::initializer_list<std::string_view> names);

private:
    // The parsed condition of TryEvaluateCondition; null until its first call.
    std::unique_ptr<BooleanLogicParser::BooleanLogicParserFrontend> m_ParsedCondition;
    // The record TryStoreNumber and TryStorePosition refill; null until first used.
    std::unique_ptr<MemoryPosition> m_StoreRecord;
    MemoryPosition& StoreRecord(std::string_view name);
};

} // namespace Velkor::Programs
