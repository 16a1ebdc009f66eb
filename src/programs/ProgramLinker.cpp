/*
 * Links commands through a stack of successor slots still to be filled: each new command takes the
 * top slot, and an ordinary one then leaves its own slot 0 there. An opener puts its slot 0 below
 * its branch slots, so the command after the block follows the opener. Branch ends point back to
 * the opener, and the path leaves the block through slot 0. The stack of open blocks must change
 * in step with the pending links.
 */
#include "programs/ProgramLinker.h"

#include <stdexcept>
#include <string>

#include "foundation/Log.h"
#include "programs/Command.h"

namespace Velkor::Programs {

namespace {

constexpr int NONE = -2; // no successor: the program ends after the command

// Thrown only if the pending links ran out, which nested blocks never let happen.
constexpr const char* BROKEN_LINKS = "Broken block structure in program";

int LastIndex(const ProgramLinker::Commands& commands) { return static_cast<int>(commands.size()) - 1; }

Command& At(ProgramLinker::Commands& commands, int index) { return *commands.at(static_cast<std::size_t>(index)); }

} // namespace

// The link {0, 0} gives the first command something to pop. Fill then writes no successor, since
// command 0 would follow itself, and sets its predecessor to 0.
ProgramLinker::ProgramLinker(bool quiet) : m_Pending{{0, 0}}, m_Quiet(quiet) {}

void ProgramLinker::LinkCommand(Commands& commands)
{
    const int n = LastIndex(commands);
    Fill(commands, n);
    m_Pending.push_back({n, 0});
}

void ProgramLinker::OpenIf(Commands& commands)
{
    const int n = LastIndex(commands);
    Command& command = At(commands, n);
    // Both branches start out pointing at the If itself, which stays the target of a branch
    // without commands.
    command.m_Successor[1] = n;
    command.m_Successor[2] = n;
    PushBlock(Block::If);
    // The first command of a program follows nothing.
    if (n > 0)
        Fill(commands, n);
    // Slot 1 lies on top for the then-branch, slot 2 below it for the else-branch, slot 0 at the
    // bottom for what follows EndIf. With If 0, A 1, Else, B 2, EndIf, C 3, the If ends with
    // successors 3, 1 and 2, while A and B both lead to 0.
    m_Pending.push_back({n, 0});
    m_Pending.push_back({n, 2});
    m_Pending.push_back({n, 1});
}

void ProgramLinker::OpenBlock(const std::string& element, Commands& commands)
{
    if (element == "If")
        OpenIf(commands);
    else if (element == "Loop")
        OpenRepeat(commands, Block::Loop);
    else if (element == "Matrix")
        OpenRepeat(commands, Block::Matrix);
    else
        throw std::logic_error("'" + element + "' opens no block");
}

void ProgramLinker::CloseBlock(const std::string& element, Commands& commands)
{
    if (element == "Else") {
        Else(commands);
    } else if (element == "EndIf") {
        EndIf(commands);
    } else if (element == "EndLoop") {
        CloseRepeat(commands, Block::Loop, "EndLoop", "EndLoop without Loop!");
        LogBlockLine("          EndLoop");
    } else if (element == "MatrixEnd") {
        CloseRepeat(commands, Block::Matrix, "MatrixEnd", "MatrixEnd without Matrix!");
        LogBlockLine("          MatrixEnd");
    } else {
        throw std::logic_error("'" + element + "' closes no block");
    }
}

void ProgramLinker::Else(Commands& commands)
{
    RequireInnermost(Block::If, "Else", "Else without If!");
    if (m_Blocks.back().elseSeen)
        throw std::runtime_error("Second Else in one If!");
    m_Blocks.back().elseSeen = true;
    // The then-branch ends at the If; the else-branch fills the If's slot 2.
    const Link exit = Pop();
    // With an empty then-branch the popped link is the If's own slot 1, which then points to the
    // If.
    ReturnTo(commands, exit, TopCommand());
    LogBlockLine("          Else");
}

void ProgramLinker::EndIf(Commands& commands)
{
    RequireInnermost(Block::If, "EndIf", "EndIf without If!");
    const bool elseSeen = m_Blocks.back().elseSeen;
    PopBlock();
    if (!elseSeen) {
        // The then-branch ends at the If.
        const Link exit = Pop();
        ReturnTo(commands, exit, TopCommand());
    }
    // The else-branch (or the If's own slot 2) ends at the If.
    const Link exit = Pop();
    const int h = TopCommand();
    ReturnTo(commands, exit, h);
    Command& head = At(commands, h);
    if (head.m_Successor[1] == NONE)
        head.m_Successor[1] = h;
    if (head.m_Successor[2] == NONE)
        head.m_Successor[2] = h;
    LogBlockLine("          EndIf");
}

void ProgramLinker::Finish() const
{
    if (IsOpen(Block::Loop))
        throw std::runtime_error("Nr of Loop and EndLoop do not fit!");
    if (IsOpen(Block::If))
        throw std::runtime_error("Nr of If and EndIf do not fit!");
}

const char* ProgramLinker::BlockName(Block kind)
{
    switch (kind) {
    case Block::If:
        return "If";
    case Block::Loop:
        return "Loop";
    case Block::Matrix:
        return "Matrix";
    }
    return "";
}

bool ProgramLinker::IsOpen(Block kind) const
{
    return m_OpenCount[static_cast<std::size_t>(kind)] > 0;
}

void ProgramLinker::PushBlock(Block kind)
{
    m_Blocks.push_back({kind});
    // The count lets IsOpen answer without searching m_Blocks, so the two grow and shrink
    // together, here and in PopBlock. The array has one entry per Block value.
    ++m_OpenCount[static_cast<std::size_t>(kind)];
}

void ProgramLinker::PopBlock()
{
    --m_OpenCount[static_cast<std::size_t>(m_Blocks.back().kind)];
    m_Blocks.pop_back();
}

void ProgramLinker::RequireInnermost(Block kind, const char* closer, const char* missingText) const
{
    // Passing this test also means that m_Blocks is not empty, which back() below needs. The
    // sequence If, Loop, EndIf gets the second text, naming Loop.
    if (!IsOpen(kind))
        throw std::runtime_error(missingText);
    if (m_Blocks.back().kind != kind)
        throw std::runtime_error(std::string(closer) + " does not match the innermost open " +
                                 BlockName(m_Blocks.back().kind) + "!");
}

void ProgramLinker::Fill(Commands& commands, int n)
{
    const Link link = Pop();
    Command& previous = At(commands, link.command);
    if (link.slot == 1)
        previous.m_Successor[1] = n;
    else if (link.slot == 2)
        previous.m_Successor[2] = n;
    else if (n != 0)
        previous.m_Successor[0] = n;
    At(commands, n).m_Predecessor = link.command;
}

ProgramLinker::Link ProgramLinker::Pop()
{
    if (m_Pending.empty())
        throw std::logic_error(BROKEN_LINKS);
    const Link link = m_Pending.back();
    m_Pending.pop_back();
    return link;
}

int ProgramLinker::TopCommand() const
{
    if (m_Pending.empty())
        throw std::logic_error(BROKEN_LINKS);
    return m_Pending.back().command;
}

void ProgramLinker::OpenRepeat(Commands& commands, Block kind)
{
    const int n = LastIndex(commands);
    if (kind == Block::Loop)
        At(commands, n).m_Successor[1] = n;
    PushBlock(kind);
    if (n > 0)
        Fill(commands, n);
    m_Pending.push_back({n, 0});
    m_Pending.push_back({n, 1});
}

void ProgramLinker::CloseRepeat(Commands& commands, Block kind, const char* closer, const char* missingText)
{
    RequireInnermost(kind, closer, missingText);
    PopBlock();
    // Drops the link the body left on top, or the head's slot 1 if the body is empty. Below it
    // lies the head's slot 0, kept for the command after the closer.
    Pop();
    const int h = TopCommand();
    // The body's exit, the last command still without a successor, goes back to the head.
    if (const int exit = LastWithoutSuccessor(commands); exit >= 0)
        At(commands, exit).m_Successor[0] = h;
    Command& head = At(commands, h);
    // Catches a Matrix without a body; a Loop got this value when it opened.
    if (head.m_Successor[1] == NONE)
        head.m_Successor[1] = h;
}

int ProgramLinker::LastWithoutSuccessor(const Commands& commands)
{
    // Only commands appended since the last call are entered. For Loop 0, A 1, EndLoop the list
    // becomes 0, 1 and the result is 1, so A leads back to 0.
    for (; m_Seen < commands.size(); ++m_Seen)
        if (commands[m_Seen]->m_Successor[0] == NONE)
            m_WithoutSuccessor.push_back(static_cast<int>(m_Seen));
    while (!m_WithoutSuccessor.empty()
           && commands[static_cast<std::size_t>(m_WithoutSuccessor.back())]->m_Successor[0] != NONE)
        m_WithoutSuccessor.pop_back();
    return m_WithoutSuccessor.empty() ? -1 : m_WithoutSuccessor.back();
}

void ProgramLinker::ReturnTo(Commands& commands, Link exit, int h)
{
    // The slot is 0 for a branch with commands, 1 or 2 for an empty one.
    At(commands, exit.command).m_Successor[exit.slot] = h;
    Command& last = *commands.back();
    if (last.m_Successor[0] == NONE)
        last.m_Successor[0] = h;
}

void ProgramLinker::LogBlockLine(const char* text) const
{
    if (!m_Quiet)
        Log::addInfo(text);
}

} // namespace Velkor::Programs
