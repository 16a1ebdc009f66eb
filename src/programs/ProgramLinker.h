#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Velkor::Programs {

class Command;

// Turns the flat element sequence of one program file into the command graph
// while the loader walks it: every command gets its successors (0: the next
// command, 1 and 2: the branch targets of If, Loop and Matrix) and its
// predecessor, so that the interpreter never searches for the end of a block.
//
// One linker per program file (a sub-program load has its own). Each step is
// called after the loader has appended the element's command (if any) to
// commands. Blocks must nest: a closer must match the innermost open block,
// an If takes at most one Else; every refusal is a std::runtime_error that
// ends the file's load. A Matrix left open at the end is accepted.
// Unless quiet, the closers log their block lines.
class ProgramLinker {
public:
    using Commands = std::vector<std::shared_ptr<Command>>;

    explicit ProgramLinker(bool quiet);

    // An ordinary command (and a Sub) was appended: it follows the pending link.
    void LinkCommand(Commands& commands);
    // The command of a block element ("If", "Loop" or "Matrix") was appended.
    void OpenBlock(const std::string& element, Commands& commands);
    // A closer ("Else", "EndIf", "EndLoop" or "MatrixEnd"); nothing is appended for it.
    void CloseBlock(const std::string& element, Commands& commands);
    // After the last element: an open Loop or If is refused.
    void Finish() const;

private:
    enum class Block { If, Loop, Matrix };
    struct BlockState {
        Block kind;
        bool elseSeen = false;
    };
    // A successor slot (0, 1 or 2) of a command that the next command fills.
    struct Link {
        int command;
        int slot;
    };

    void OpenIf(Commands& commands);
    void Else(Commands& commands);
    void EndIf(Commands& commands);
    static const char* BlockName(Block kind);
    bool IsOpen(Block kind) const;
    void PushBlock(Block kind);
    void PopBlock();
    // Refuses a closer whose innermost open block is not of that kind:
    // missingText when no such block is open at all.
    void RequireInnermost(Block kind, const char* closer, const char* missingText) const;
    // Fills the top pending link with command n.
    void Fill(Commands& commands, int n);
    Link Pop();
    // The command of the top pending link.
    int TopCommand() const;
    // Opens a Loop or Matrix block at the last command.
    void OpenRepeat(Commands& commands, Block kind);
    // Closes the innermost Loop or Matrix.
    void CloseRepeat(Commands& commands, Block kind, const char* closer, const char* missingText);
    // The end of a branch goes back to command h; so does a last command that has no successor.
    static void ReturnTo(Commands& commands, Link exit, int h);
    void LogBlockLine(const char* text) const;

    // The last command whose successor 0 is still unset, or -1. Amortised
    // constant time: each command is looked at a bounded number of times.
    int LastWithoutSuccessor(const Commands& commands);

    std::vector<Link> m_Pending;
    std::vector<BlockState> m_Blocks; // the open blocks, innermost last
    std::array<int, 3> m_OpenCount {}; // open blocks per kind
    // Indices of commands whose successor 0 was unset when last looked at,
    // ascending; a successor 0 once set is never unset again, so an entry
    // found set is dropped for good.
    std::vector<int> m_WithoutSuccessor;
    // Commands up to this index have been entered in m_WithoutSuccessor.
    std::size_t m_Seen = 0;
    bool m_Quiet;
};

} // namespace Velkor::Programs
