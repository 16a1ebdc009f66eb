// CRIServer: the VAR commands that read the program variables and system
// counters, list the variables and set number and position variables. They
// run on the connection's reader thread; every program-memory operation takes
// the memory's own lock. The CRI never creates a variable.

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cri/CRIFieldScan.h"
#include "cri/CRIMessageParts.h"
#include "cri/CRIMessage.h"
#include "cri/CRIServer.h"
#include "cri/CRIVariableText.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"
#include "foundation/VariableName.h"
#include "master/RobotMaster.h"
#include "programs/ProgramMemory.h"

namespace Velkor {

namespace {

using Programs::MemoryPosition;
using Programs::ProgramMemory;
using Programs::VariableType;

constexpr const char* NOT_KNOWN = "variable_not_known";
constexpr const char* WRONG_ARGUMENTS = "wrong_nr_of_arguments_in_cmd";

// The next word of the message, lower-cased: the variable's name.
std::string NameWord(CRIMessage& message)
{
    return StringUtils::ToLower(std::string(message.NextWord()));
}

// "VARLIST <kind>" and the names of that type in store order; a list longer
// than one frame is cut into parts, the last of which is the plain VARLIST
// message (CRIMessageParts). The store is read in short steps, so that a long
// list holds up no writer (a name created or dropped meanwhile may be missed).
std::vector<std::string> VariableList(ProgramMemory& memory, const char* kind, VariableType type)
{
    constexpr std::size_t READ_STEP = 256;
    CRIMessageParts list(std::string("VARLIST ") + kind, CRIServer::MAX_MESSAGE_TEXT);
    std::string item;
    std::size_t oversized = 0;
    const auto add = [&](const MemoryPosition& variable) {
        if (variable.type != type)
            return;
        item.assign(1, ' ');
        item += variable.name;
        if (!list.Add(item))
            oversized = variable.name.size(); // no frame can carry it
    };
    for (std::size_t first = 0;;) {
        const std::size_t read = memory.ReadVariablesInOrder(first, READ_STEP, add);
        first += read;
        if (read < READ_STEP)
            break;
    }
    if (oversized > 0)
        Log::instance()->addInternal(Logging::WARN,
                                     "CRI-Server: Variable name of %d characters left out of VARLIST, no frame can hold it",
                                     static_cast<int>(oversized));
    return list.Finish();
}

// False, having answered CMDERROR with the text for a wrong argument, when
// the name breaks the rule for variable names: nothing of the request is
// written then.
bool RefuseName(CRIServer& server, const std::string& name, int counter)
{
    if (VariableName::IsAllowed(name))
        return false;
    server.LogRefusal(Logging::ERROR, "CRI-Server: Variable set refused: %s", VariableName::Refusal(name));
    server.SendCmdError(counter, WRONG_ARGUMENTS);
    return true;
}

} // namespace

void CRIServer::VarGetVariable(CRIMessage& message, Programs::VariableType kind)
{
    const std::string name = NameWord(message);
    // One locked lookup: a variable cleared by a program meanwhile is simply
    // not known, never an error that ends the connection.
    std::optional<MemoryPosition> copy;
    const ProgramMemory::ReadResult result = m_Master->m_programMemory.ReadVariable(
        name, true, [&copy](const MemoryPosition& variable) { copy = variable; });
    const char* form = kind == VariableType::NUMBER ? "ValueNrVariable " : "ValuePosVariable ";
    if (result != ProgramMemory::ReadResult::FOUND) {
        SendToClient(std::string("VARERROR ") + form + name + " " + NOT_KNOWN);
        return;
    }
    std::string reply = "VARINFO ";
    CRIVariableText::AppendAs(reply, *copy, kind);
    SendToClient(reply);
}

void CRIServer::VarGetNrVariable(CRIMessage& message, int /*counter*/)
{
    VarGetVariable(message, VariableType::NUMBER);
}

void CRIServer::VarGetPosVariable(CRIMessage& message, int /*counter*/)
{
    VarGetVariable(message, VariableType::POSITION);
}

void CRIServer::VarGetNrVariableList(CRIMessage& /*message*/, int /*counter*/)
{
    for (const std::string& reply : VariableList(m_Master->m_programMemory, "NR", VariableType::NUMBER))
        SendToClient(reply);
}

void CRIServer::VarGetPosVariableList(CRIMessage& /*message*/, int /*counter*/)
{
    for (const std::string& reply : VariableList(m_Master->m_programMemory, "POS", VariableType::POSITION))
        SendToClient(reply);
}

void CRIServer::VarGetSystemVariable(CRIMessage& message, int /*counter*/)
{
    int scannedCounter = 0;
    int number = -1;
    CRIFieldScan::Scan(message.Text(), "CRISTART %d VAR GetSystemVariable %d CRIEND", &scannedCounter, &number);
    if (number < 0) {
        Log::instance()->addInternal(Logging::INFO, "CRI-Server: GetSystemVariable %d: ERROR, variable not found",
                                     number);
        SendToClient(StringUtils::FormatBounded(64, "VARERROR ValueSystemVariable %d %s", number, NOT_KNOWN));
        return;
    }
    const int value = StateSingleton::m_Instance.GetSystemVar(static_cast<SystemVar>(number));
    Log::instance()->addInternal(Logging::INFO, "CRI-Server: GetSystemVariable %d value %d", number, value);
    SendToClient(StringUtils::FormatBounded(64, "VARINFO ValueSystemVariable %d Value %d", number, value));
}

void CRIServer::VarGetPersistentNrVariable(CRIMessage& /*message*/, int /*counter*/)
{
    LogRefusal(Logging::ERROR, "CRI-Server: GetPersistentNrVariable - not implemented yet!");
}

void CRIServer::VarSetVariableSingle(CRIMessage& message, int counter)
{
    const std::string name = NameWord(message);
    int scannedCounter = 0;
    std::string word;
    float value = 0.0f;
    if (CRIFieldScan::Scan(message.Text(), "CRISTART %d VAR SetVariableSingle %s %f CRIEND", &scannedCounter, &word,
                           &value) != 3) {
        SendCmdError(counter, WRONG_ARGUMENTS);
        return;
    }
    if (RefuseName(*this, name, counter))
        return;
    if (m_Master->m_programMemory.SetVariableSingle(name, value, false))
        SendCmdAck(counter);
    else
        SendCmdError(counter, NOT_KNOWN);
}

void CRIServer::VarSetVariablePosition(CRIMessage& message, int counter, bool cartesian)
{
    const std::string name = NameWord(message);
    const std::string format = std::string("CRISTART %d VAR ") +
        (cartesian ? "SetVariablePosCart" : "SetVariablePosJoint") + " %s %f %f %f %f %f %f %f %f %f CRIEND";
    int scannedCounter = 0;
    std::string word;
    std::array<float, 9> v {};
    const int read = std::apply(
        [&](auto&... value) { return CRIFieldScan::Scan(message.Text(), format, &scannedCounter, &word, &value...); },
        v);
    if (read != 11) {
        SendCmdError(counter, WRONG_ARGUMENTS);
        return;
    }
    if (RefuseName(*this, name, counter))
        return;
    ProgramMemory& memory = m_Master->m_programMemory;
    const bool known = cartesian
        ? memory.SetVariablePosCart(name, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], false)
        : memory.SetVariablePosJoint(name, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], false);
    if (known)
        SendCmdAck(counter);
    else
        SendCmdError(counter, NOT_KNOWN);
}

void CRIServer::VarSetVariablePosCart(CRIMessage& message, int counter)
{
    VarSetVariablePosition(message, counter, true);
}

void CRIServer::VarSetVariablePosJoint(CRIMessage& message, int counter)
{
    VarSetVariablePosition(message, counter, false);
}

} // namespace Velkor
