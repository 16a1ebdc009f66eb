/*
 * Checks that the factory turns a type text into the right robot kinematic object. One test walks
 * a table of accepted texts, aliases included, and compares the dynamic type, the kinematic name
 * and two default values of the object it gets. The other walks texts that come close to accepted
 * ones and must yield a null pointer. The objects are not initialised from a configuration file,
 * so construction alone is under test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "kinematics/CreateKinematic.h"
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

using namespace Velkor::Kinematic;

namespace {

TEST(CreateKinematicTest, EachTypeTextGivesItsKind)
{
    // The kind is held as std::type_index because std::type_info cannot be copied into a table
    // row.
    struct Case {
        const char* type;
        std::type_index kind;
        const char* name; // kinematicName as the kind's constructor sets it
    };
    // Aliases have rows of their own: "Cartesian" and "Cartesian3Axis" must both give the
    // three-axis gantry. The name column is not derivable from the class name: the articulated
    // arms drop the RobotKinematic prefix, and the rotary delta leaves the name empty.
    const Case cases[] = {
        {"Cartesian1Axis", typeid(RobotKinematicCartesian1Axis), "RobotKinematicCartesian1Axis"},
        {"Cartesian2AxisLine", typeid(RobotKinematicCartesian2AxisLine), "RobotKinematicCartesian2AxisLine"},
        {"Cartesian2AxisPlane", typeid(RobotKinematicCartesian2AxisPlane), "RobotKinematicCartesian2AxisPlane"},
        {"Cartesian3Axis", typeid(RobotKinematicCartesian3Axis), "RobotKinematicCartesian3Axis"},
        {"Cartesian", typeid(RobotKinematicCartesian3Axis), "RobotKinematicCartesian3Axis"},
        {"Cartesian3AxisPlane", typeid(RobotKinematic3AxisPlane), "RobotKinematic3AxisPlane"},
        {"Kelm3AxisPlane", typeid(RobotKinematic3AxisPlane), "RobotKinematic3AxisPlane"},
        {"ArticulatedArm6Axis", typeid(RobotKinematicArticulatedArm6Axis), "ArticulatedArm6Axis"},
        {"StandardSixAxisPlus", typeid(RobotKinematicArticulatedArm6Axis), "ArticulatedArm6Axis"},
        {"ArticulatedArm4Axis", typeid(RobotKinematicArticulatedArm4Axis), "ArticulatedArm4Axis"},
        {"KelmRuvak4", typeid(RobotKinematicArticulatedArm4Axis), "ArticulatedArm4Axis"},
        {"ArticulatedArm5Axis", typeid(RobotKinematicArticulatedArm5Axis), "ArticulatedArm5Axis"},
        {"KelmRuvak5", typeid(RobotKinematicArticulatedArm5Axis), "ArticulatedArm5Axis"},
        {"DaxonKid", typeid(RobotKinematicDaxonKid), "RobotKinematicDaxonKid"},
        {"Delta", typeid(RobotKinematicDelta), ""},
        {"DeltaLinear", typeid(RobotKinematicDeltaLinear), "RobotKinematicDeltaLinear"},
        {"Delta2Linear", typeid(RobotKinematicDelta2Linear), "RobotKinematicDelta2Linear"},
        {"SCARA-LRRR", typeid(RobotKinematicSCARALRRR), "RobotKinematicSCARALRRR"},
        {"SCARA-RRLR", typeid(RobotKinematicSCARARRLR), "RobotKinematicSCARARRLR"},
        {"SCARA-RRR", typeid(RobotKinematicSCARARRR), "RobotKinematicSCARARRR"},
        {"SeparateJointsLinear", typeid(RobotKinematicSeparateJointsLinear), "RobotKinematicSeparateJointsLinear"},
        {"SeparateJoints", typeid(RobotKinematicSeparateJointsLinear), "RobotKinematicSeparateJointsLinear"},
        {"SeparateJointsRotational", typeid(RobotKinematicSeparateJointsRotational),
         "RobotKinematicSeparateJointsRotational"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::unique_ptr<RobotKinematic> kin = CreateKinematic(c.type);
        // Must be fatal: with a null pointer, typeid(*kin) below would throw std::bad_typeid. A
        // failure here also skips the remaining rows.
        ASSERT_NE(kin, nullptr);
        // typeid of the dereferenced base pointer gives the most-derived type, so a class derived
        // from the expected one would fail too.
        EXPECT_EQ(std::type_index(typeid(*kin)), c.kind);
        EXPECT_EQ(kin->kinematicName, c.name);
        // Default-constructed, not initialised.
        EXPECT_TRUE(kin->robotName.empty());
        EXPECT_EQ(kin->velocitySet, -1);
    }
}

// The list guards against looser matching: "SeparateJointsLinearX" would pass a prefix comparison,
// "scara-rrr" a case-insensitive one and "Delta " a trimming one. The last check gives the length
// 12 (5 + 1 + 6) explicitly, since a string built from the pointer alone would end at the NUL and
// become the accepted "Delta".
TEST(CreateKinematicTest, OtherTextsGiveNothing)
{
    // Compared exactly and case-sensitively; "Parallel2Axis" is the master's own.
    for (const char* type : {"Parallel2Axis", "scara-rrr", "", "Delta ", " Delta", "cartesian", "SeparateJoint",
                             "SeparateJointsLinearX", "SCARA_RRR", "Cartesian4Axis"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(CreateKinematic(type), nullptr);
    }
    // A text with an embedded NUL is not its prefix.
    EXPECT_EQ(CreateKinematic(std::string("Delta\0Linear", 12)), nullptr);
}

} // namespace
