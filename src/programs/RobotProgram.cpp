/*
 * Searches the caller graph upwards, depth first, for a program with a given file name.
 */
#include "programs/RobotProgram.h"

namespace Velkor::Programs {

bool RobotProgram::IsAncestor(const std::string& name, const std::vector<RobotProgram>& programs) const
{
    if (fileName == name)
        return true;
    // One flag per program, shared by the whole recursion, so a caller reached by two paths is
    // searched once.
    std::vector<bool> visited(programs.size(), false);
    return CallerNamed(name, programs, visited);
}

bool RobotProgram::CallerNamed(const std::string& name, const std::vector<RobotProgram>& programs,
                               std::vector<bool>& visited) const
{
    for (const int caller : ancestors) {
        if (caller < 0 || caller >= static_cast<int>(programs.size()))
            continue;
        const auto index = static_cast<std::size_t>(caller);
        if (visited[index])
            continue;
        // Marked before the descent: if programs 0 and 1 call each other, the second arrival at 0
        // is skipped and the recursion ends.
        visited[index] = true;
        const RobotProgram& program = programs[index];
        if (program.fileName == name || program.CallerNamed(name, programs, visited))
            return true;
    }
    return false;
}

// A set keeps a caller added twice as one entry, so a single removal drops it.
void RobotProgram::AddAncestor(int program) { ancestors.insert(program); }

void RobotProgram::RemoveAncestor(int program) { ancestors.erase(program); }

} // namespace Velkor::Programs
