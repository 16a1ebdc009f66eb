/*
 * The common ground of the program commands: attribute readers for loading, access to program
 * variables, and condition tests for the cycle. The typed readers other than ReadFloatOr rest on
 * QueryTyped, which sorts a lookup into found, absent or unreadable; the templates above them
 * differ in what they make of the last two. Variables are reached through m_Memory, which must be
 * set first, either by plain calls that fetch a copy, change it and store it back, or by Try calls
 * that give up for this cycle when the lock is taken. The store record and the parsed condition
 * are kept between cycles.
 */
#include "programs/Command.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include <tinyxml2.h>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/ParseInteger.h"
#include "foundation/RobotState.h"
#include "foundation/SaturateToFloat.h"
#include "foundation/VariableName.h"
#include "programs/BooleanLogicParserFrontend.h"
#include "programs/MemoryAccess.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"

namespace Velkor::Programs {

XMLException::XMLException(const std::string& text) : std::runtime_error(text) {}

XMLAttribNotFoundException::XMLAttribNotFoundException(const std::string& name)
    : XMLException("Could not find attribute '" + name + "'")
{
}

XMLAttribParseException::XMLAttribParseException(const std::string& name)
    : XMLException("Could not parse attribute '" + name + "'")
{
}

Command::Command() = default;

Command::Command(CommandType type) : m_Type(type) {}

// Defined here, where the types behind the unique_ptr members are complete; the header only
// declares them, and destroying the pointers there would not compile.
Command::~Command() = default;

// ---- virtual operations ----

void Command::Init() { m_FirstCall = true; }

// m_Combinable starts out true for motion kinds too, so the type test is what keeps them out.
bool Command::IsCombinable() const { return m_Type == Logic && m_Combinable; }

int32_t Command::Interpolate(int, float, DataTypes::RobotState*)
{
    std::cerr << "IpoMotionStd" << std::endl;
    // Reads as not finished, so a kind that does not override this step stays the current command.
    return -1;
}

int32_t Command::InterpolateLogic(int, float, DataTypes::RobotState*)
{
    std::cerr << "IpoLogicStd" << std::endl;
    return -1;
}

void Command::GetTargetPosition(DataTypes::RobotState*, DataTypes::RobotState*, float&, float&, float&, float&)
{
    Log::addError("Command::GetTargetPosition called but not implemented!");
}

// ---- joints ----

void Command::InitJointMaxVelocities(const double* velocities)
{
    for (int i = 0; i < 9; ++i)
        m_JointMaxVelocities[i] = SaturateToFloat(velocities[i]);
}

void Command::EliminateNonexistentJoints(JointArray& joints) const
{
    for (int i = 0; i < 9; ++i) {
        // With 4 robot joints and 1 external axis, slots 4, 5, 7 and 8 become 0, while slots 0 to
        // 3 and slot 6 keep their values.
        const bool missingRobotJoint = i < 6 && i >= m_NrRobotJoints;
        const bool missingExternalAxis = i >= 6 + m_NrExternalJoints;
        if (missingRobotJoint || missingExternalAxis)
            joints[static_cast<std::size_t>(i)] = 0.0f;
    }
}

// ---- attribute readers ----

namespace {

// Absent and Unreadable stay apart because a missing attribute may take a default where a
// malformed one has to raise an error.
enum class Query { Found, Absent, Unreadable };

Query Outcome(tinyxml2::XMLError error)
{
    if (error == tinyxml2::XML_SUCCESS)
        return Query::Found;
    return error == tinyxml2::XML_NO_ATTRIBUTE ? Query::Absent : Query::Unreadable;
}

// A whole decimal number of the int32 range: "3.7", "1e3" and "0x10" are not readable.
Query QueryTyped(const tinyxml2::XMLElement& element, const std::string& name, int32_t& value)
{
    switch (StringUtils::QueryIntegerAttribute(element, name.c_str(), value)) {
    case StringUtils::IntegerRead::Read: return Query::Found;
    case StringUtils::IntegerRead::Missing: return Query::Absent;
    default: return Query::Unreadable;
    }
}

Query QueryTyped(const tinyxml2::XMLElement& element, const std::string& name, bool& value)
{
    return Outcome(element.QueryBoolAttribute(name.c_str(), &value));
}

// A number that is not finite would reach paths and hardware: not readable.
Query QueryTyped(const tinyxml2::XMLElement& element, const std::string& name, float& value)
{
    // Read into a local first, so that a refused number never reaches the caller's value.
    float read = 0.0f;
    const Query outcome = Outcome(element.QueryFloatAttribute(name.c_str(), &read));
    if (outcome != Query::Found)
        return outcome;
    if (!std::isfinite(read))
        return Query::Unreadable;
    value = read;
    return Query::Found;
}

// The lenient reader: a malformed attribute is treated like a missing one. The default is returned
// by name, so nothing depends on what a failed query left in value.
template <typename T> T QueryOr(const tinyxml2::XMLElement& element, const std::string& name, T defaultValue)
{
    T value = defaultValue;
    return QueryTyped(element, name, value) == Query::Found ? value : defaultValue;
}

// The middle way between QueryOr and ReadOrThrow: only a missing attribute earns the default, so a
// typing error in a program cannot pass for an omitted value.
template <typename T> T ReadOrDefault(const tinyxml2::XMLElement& element, const std::string& name, T defaultValue)
{
    T value = defaultValue;
    switch (QueryTyped(element, name, value)) {
    case Query::Found: return value;
    case Query::Absent: return defaultValue;
    default: throw XMLAttribParseException(name);
    }
}

template <typename T> T ReadOrThrow(const tinyxml2::XMLElement& element, const std::string& name)
{
    T value{};
    switch (QueryTyped(element, name, value)) {
    case Query::Found: return value;
    case Query::Absent: throw XMLAttribNotFoundException(name);
    default: throw XMLAttribParseException(name);
    }
}

} // namespace

int32_t Command::QueryInt(const tinyxml2::XMLElement& element, const std::string& name, int32_t defaultValue)
{
    return QueryOr(element, name, defaultValue);
}

float Command::QueryFloat(const tinyxml2::XMLElement& element, const std::string& name, float defaultValue)
{
    return QueryOr(element, name, defaultValue);
}

bool Command::QueryBool(const tinyxml2::XMLElement& element, const std::string& name, bool defaultValue)
{
    return QueryOr(element, name, defaultValue);
}

std::string Command::QueryString(const tinyxml2::XMLElement& element, const std::string& name,
                                 const std::string& defaultValue)
{
    // An attribute that is present but empty counts as read and gives an empty string, not the
    // default.
    const char* text = element.Attribute(name.c_str());
    return text != nullptr ? std::string(text) : defaultValue;
}

int32_t Command::ReadIntOr(const tinyxml2::XMLElement& element, const std::string& name, int32_t defaultValue)
{
    return ReadOrDefault(element, name, defaultValue);
}

// Parses the text itself instead of using QueryTyped, because tinyxml2 accepts a number followed
// by other characters and would read "12abc" as 12.
float Command::ReadFloatOr(const tinyxml2::XMLElement& element, const std::string& name, float defaultValue)
{
    const char* text = element.Attribute(name.c_str());
    if (text == nullptr)
        return defaultValue;
    // The whole text, blanks around it aside: "12abc" is no number either.
    char* end = nullptr;
    const float value = std::strtof(text, &end);
    // strtof skips blanks in front of the number, this loop those behind it. It runs only after a
    // number was read, so a text of blanks keeps end equal to text and is refused below.
    if (end != text)
        while (std::isspace(static_cast<unsigned char>(*end)) != 0)
            ++end;
    // Three refusals: no number at all, something left after it, or a value such as "1e39" that
    // strtof turns into infinity.
    if (end == text || *end != '\0' || !std::isfinite(value))
        throw XMLAttribParseException(name);
    return value;
}

int32_t Command::ReadInt(const tinyxml2::XMLElement& element, const std::string& name)
{
    return ReadOrThrow<int32_t>(element, name);
}

float Command::ReadFloat(const tinyxml2::XMLElement& element, const std::string& name)
{
    return ReadOrThrow<float>(element, name);
}

bool Command::ReadBool(const tinyxml2::XMLElement& element, const std::string& name)
{
    return ReadOrThrow<bool>(element, name);
}

std::string Command::ReadString(const tinyxml2::XMLElement& element, const std::string& name)
{
    const char* text = element.Attribute(name.c_str());
    if (text == nullptr)
        throw XMLAttribNotFoundException(name);
    return text;
}

// ---- program variables ----

ProgramMemory& Command::RequireMemory() const
{
    if (m_Memory == nullptr) {
        Log::addError("ERROR in CMD: memory not initialized!");
        throw std::runtime_error("Command: memory not initialized");
    }
    return *m_Memory;
}

MemoryPosition Command::FindVariable(const std::string& name) const
{
    ProgramMemory& memory = RequireMemory();
    // Only the memory's exception for an unknown name is turned into the logged
    // std::invalid_argument; others pass through unchanged.
    try {
        return memory.GetVariable(name);
    } catch (const ProgramMemory::VariableNotDefined&) {
        VariableNotFound(name);
    }
}

void Command::VariableNotFound(std::string_view name)
{
    // A string_view need not end in a null character, so its length goes along as the precision
    // that stops the output.
    const std::string text = StringUtils::FormatBounded(512, "Command: Could not find variable \"%.*s\"!",
                                                        static_cast<int>(name.size()), name.data());
    Log::addError(text);
    throw std::invalid_argument(text);
}

bool Command::GetVariableFromProgramMemory(const std::string& name, MemoryPosition* out)
{
    *out = FindVariable(name);
    // The answer is always true: a failed lookup leaves by exception before *out is assigned.
    return true;
}

float Command::GetVariableNumberValue(const std::string& name)
{
    const MemoryPosition variable = FindVariable(name);
    RequireVariableType(variable, VariableType::NUMBER, "Memory", name);
    return SaturateToFloat(variable.value);
}

void Command::SetVariableNumberValue(const std::string& name, float value)
{
    MemoryPosition variable = FindVariable(name);
    RequireVariableType(variable, VariableType::NUMBER, "Memory SetVarNumberValue", name);
    // Changes the fetched copy only; the memory sees the number through the store that follows.
    variable.value = value;
    m_Memory->SetVariable(variable, StoreContentType::NUMBER);
}

float Command::GetVariablePositionElement(const std::string& name, const std::string& element)
{
    MemoryPosition variable = FindVariable(name);
    RequireVariableType(variable, VariableType::POSITION, "Memory", name);
    return PositionElement(variable.position, element, "Memory");
}

void Command::SetVariablePositionElement(const std::string& name, const std::string& element, float value)
{
    MemoryPosition variable = FindVariable(name);
    RequireVariableType(variable, VariableType::POSITION, "Memory SetElement", name);
    // PositionElement yields a reference into the fetched copy, so the assignment changes
    // variable.position, and the whole variable is then stored back.
    PositionElement(variable.position, element, "Memory SetElement") = value;
    m_Memory->SetVariable(variable, StoreContentType::BOTH);
}

bool Command::TryReadTarget(std::string_view name, VariableCopy& copy) const
{
    // Three outcomes become two answers and an error: a copy was made (true), the lock is taken
    // and the caller asks again next cycle (false), or the name is not stored, which waiting would
    // not cure.
    const ProgramMemory::ReadResult read = TryReadVariable(RequireMemory(), name, copy);
    if (read == ProgramMemory::ReadResult::MISSING)
        VariableNotFound(name);
    return read == ProgramMemory::ReadResult::FOUND;
}

MemoryPosition& Command::StoreRecord(std::string_view name)
{
    if (m_StoreRecord == nullptr)
        m_StoreRecord = std::make_unique<MemoryPosition>(name, 0.0, false);
    // Lower-cased as the store keeps names, in the record's own room.
    std::string& stored = m_StoreRecord->name;
    stored.assign(name);
    // Only the ASCII letters A to Z change, whatever the locale: "Pick_A1" becomes "pick_a1", and
    // digits, underscores and other bytes stay.
    for (char& c : stored)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return *m_StoreRecord;
}

bool Command::TryStoreNumber(std::string_view name, double value)
{
    // Built once and then only copied from, so that a store in the cycle does not construct a
    // fresh state each time.
    static const DataTypes::RobotState DEFAULT_POSITION;
    ProgramMemory& memory = RequireMemory();
    MemoryPosition& record = StoreRecord(name);
    record.type = VariableType::NUMBER;
    record.value = value;
    // Each field is refilled because the shared record may still hold the type, number and
    // position of an earlier store, possibly under another name.
    record.position = DEFAULT_POSITION;
    return memory.TrySetVariable(record, StoreContentType::NUMBER);
}

bool Command::TryStorePosition(std::string_view name, const DataTypes::RobotState& position,
                               StoreContentType content, double value)
{
    ProgramMemory& memory = RequireMemory();
    MemoryPosition& record = StoreRecord(name);
    record.type = VariableType::POSITION;
    record.value = value;
    record.position = position;
    return memory.TrySetVariable(record, content);
}

bool Command::AllowsCreatedVariables(const char* command, std::initializer_list<std::string_view> names)
{
    // Stops at the first refused name, so one call logs at most one error. An empty list is
    // allowed.
    for (const std::string_view name : names)
        if (!VariableName::IsAllowed(name)) {
            Log::instance()->addInternal(Logging::ERROR, "Could not read %s: %s", command, VariableName::Refusal(name));
            return false;
        }
    return true;
}

// ---- conditions ----

std::optional<bool> Command::TryEvaluateCondition(const std::string& condition, DataTypes::RobotState* state)
{
    // The text is the key: an unchanged condition costs one string comparison per call, and
    // alternating between two texts parses each time.
    if (m_ParsedCondition == nullptr || m_ParsedCondition->GetExpression() != condition) {
        // Kept only once parsed: a syntax error is raised again on every call.
        auto parsed = std::make_unique<BooleanLogicParser::BooleanLogicParserFrontend>();
        parsed->SetExpression(condition);
        // Until here the previous parsed condition stays in place, so returning to its text after
        // a syntax error needs no new parse.
        m_ParsedCondition = std::move(parsed);
    }
    // m_Memory is passed on without RequireMemory, since a condition that names no variable can be
    // decided without a memory.
    return m_ParsedCondition->TryGetCurrentResult(m_Memory, state);
}

} // namespace Velkor::Programs
