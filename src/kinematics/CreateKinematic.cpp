/*
 * Turns a configuration text into a new kinematic object through a table that pairs each text with
 * a function building one class. CreateKinematic walks the table and calls the function of the
 * first row whose text is equal. Several texts may share a class, and a new kind needs its header
 * and a row here. No state is kept between calls.
 */
#include "kinematics/CreateKinematic.h"

#include <string_view>

#include "kinematics/RobotKinematic3AxisPlane.h"
#include "kinematics/RobotKinematicArticulatedArm4Axis.h"
#include "kinematics/RobotKinematicArticulatedArm5Axis.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"
#include "kinematics/RobotKinematicCartesian1Axis.h"
#include "kinematics/RobotKinematicCartesian2AxisLine.h"
#include "kinematics/RobotKinematicCartesian2AxisPlane.h"
#include "kinematics/RobotKinematicCartesian3Axis.h"
#include "kinematics/RobotKinematicDaxonKid.h"
#include "kinematics/RobotKinematicDelta.h"
#include "kinematics/RobotKinematicDelta2Linear.h"
#include "kinematics/RobotKinematicDeltaLinear.h"
#include "kinematics/RobotKinematicSCARALRRR.h"
#include "kinematics/RobotKinematicSCARARRLR.h"
#include "kinematics/RobotKinematicSCARARRR.h"
#include "kinematics/RobotKinematicSeparateJointsLinear.h"
#include "kinematics/RobotKinematicSeparateJointsRotational.h"

namespace Velkor::Kinematic {

namespace {

// A constructor has no address to put in a table, so each instantiation wraps one in a plain
// function. The derived pointer converts to the base on return, giving the functions one common
// signature.
template <typename Kind>
RobotKinematic* Make()
{
    return new Kind();
}

// The view refers to a string literal, which lives as long as the program, so no text is copied.
struct TypeEntry {
    std::string_view type;
    RobotKinematic* (*make)();
};

// In the robot master's order of comparison, the cartesian kinds first.
constexpr TypeEntry kTypes[] = {
    {"Cartesian1Axis", &Make<RobotKinematicCartesian1Axis>},
    {"Cartesian2AxisLine", &Make<RobotKinematicCartesian2AxisLine>},
    {"Cartesian2AxisPlane", &Make<RobotKinematicCartesian2AxisPlane>},
    {"Cartesian3Axis", &Make<RobotKinematicCartesian3Axis>},
    {"Cartesian", &Make<RobotKinematicCartesian3Axis>},
    {"Cartesian3AxisPlane", &Make<RobotKinematic3AxisPlane>},
    {"Kelm3AxisPlane", &Make<RobotKinematic3AxisPlane>},
    {"ArticulatedArm6Axis", &Make<RobotKinematicArticulatedArm6Axis>},
    {"StandardSixAxisPlus", &Make<RobotKinematicArticulatedArm6Axis>},
    {"ArticulatedArm4Axis", &Make<RobotKinematicArticulatedArm4Axis>},
    {"KelmRuvak4", &Make<RobotKinematicArticulatedArm4Axis>},
    {"ArticulatedArm5Axis", &Make<RobotKinematicArticulatedArm5Axis>},
    {"KelmRuvak5", &Make<RobotKinematicArticulatedArm5Axis>},
    {"DaxonKid", &Make<RobotKinematicDaxonKid>},
    {"Delta", &Make<RobotKinematicDelta>},
    {"DeltaLinear", &Make<RobotKinematicDeltaLinear>},
    {"Delta2Linear", &Make<RobotKinematicDelta2Linear>},
    {"SCARA-LRRR", &Make<RobotKinematicSCARALRRR>},
    {"SCARA-RRLR", &Make<RobotKinematicSCARARRLR>},
    {"SCARA-RRR", &Make<RobotKinematicSCARARRR>},
    {"SeparateJointsLinear", &Make<RobotKinematicSeparateJointsLinear>},
    {"SeparateJoints", &Make<RobotKinematicSeparateJointsLinear>},
    {"SeparateJointsRotational", &Make<RobotKinematicSeparateJointsRotational>},
};

} // namespace

// Equality is tested on the whole text, so "Cartesian" does not catch "Cartesian3Axis" and the row
// order does not affect the result. The raw pointer goes straight into the unique_ptr, and an
// unknown text must be handled by the caller as null.
std::unique_ptr<RobotKinematic> CreateKinematic(const std::string& type)
{
    for (const TypeEntry& entry : kTypes)
        if (entry.type == type)
            return std::unique_ptr<RobotKinematic>(entry.make());
    return nullptr;
}

} // namespace Velkor::Kinematic
