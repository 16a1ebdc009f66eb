#pragma once

#include <array>

#include "foundation/Matrix44.h"

namespace Velkor::Programs {

// What the JointToCart command needs of the robot: the inverse kinematics of
// the robot's own kinematic, solved on a private copy so that neither the
// robot's kinematic nor the control cycle's next set-point changes. The robot
// master implements it and links itself at construction (Link) and unlinks
// itself first in its destructor (Unlink); tests link a fake.
class RobotKinematicSource {
public:
    using JointArray = std::array<float, 9>;

    // Where the solution starts from.
    enum class Seed {
        RobotJoints, // the robot's current joints
        GivenJoints, // the joints passed in (slots 6 to 8 give the external axes)
    };

    virtual ~RobotKinematicSource() = default;

    // Solves pose (tool centre point in base coordinates) on the copy, which
    // first stands at the robot's current joints; joints slots 0 to 5 get the
    // solution in user form, slots 6 to 8 stay. The kinematic's errors pass
    // (KinematicException) and joints is then unchanged.
    // On the control cycle's thread it never waits and allocates nothing:
    // false while the copy is in use or being refreshed (joints unchanged),
    // the caller asks again next cycle. Elsewhere it waits and answers true.
    virtual bool SolveJoints(const DataTypes::Matrix44& pose, JointArray& joints, Seed seed) = 0;

    // Links the source the commands use (replacing any other).
    static void Link(RobotKinematicSource& source);
    // Unlinks source when it is linked. Returns only when no call into it runs
    // any more; call it before taking any lock of the source's own.
    static void Unlink(RobotKinematicSource& source);
    // SolveJoints of the linked source. std::runtime_error when none is
    // linked. On the control cycle's thread the link itself is only tried:
    // false while it changes.
    static bool Solve(const DataTypes::Matrix44& pose, JointArray& joints, Seed seed);
};

} // namespace Velkor::Programs
