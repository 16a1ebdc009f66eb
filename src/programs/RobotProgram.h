#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Velkor::Programs {

class Command;

// One loaded program file in an interpreter's program list: index 0 is the
// main program, sub-programs follow in the order they were first met. A plain
// copyable record; the interpreter changes its list only while it holds the
// list's lock exclusively.
class RobotProgram {
public:
    // The name as handed to the loader, below the programs folder.
    std::string fileName;
    // The commands in file order; a command's index is its place here, and
    // every successor is such an index.
    std::vector<std::shared_ptr<Command>> commands;
    // Where a run of this sub-program returns to: the calling program and the
    // command to go on with (-2: end there). Written when a Sub enters it.
    int parentProgram = 0;
    int returnCommand = -2;
    // Indices of the programs whose Sub commands call this one.
    std::set<int> ancestors;

    // True when this program or any program that calls it, directly or
    // through other callers, has this file name: a Sub of that name would
    // call itself. Indices outside programs are passed over; each program is
    // looked at once, so cyclic caller sets end.
    bool IsAncestor(const std::string& name, const std::vector<RobotProgram>& programs) const;
    void AddAncestor(int program);
    void RemoveAncestor(int program);

private:
    bool CallerNamed(const std::string& name, const std::vector<RobotProgram>& programs,
                     std::vector<bool>& visited) const;
};

} // namespace Velkor::Programs
