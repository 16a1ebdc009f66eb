#pragma once

#include <array>
#include <string>

#include <tinyxml2.h>

#include "foundation/Log.h"
#include "foundation/Matrix44.h"
#include "kinematics/RobotKinematic.h"

namespace VelkorTest {

// A kind for tests of the common base: the flange sits at the first three
// internal joints (x, y, z), the tool and the dependent external axes' shift
// are applied like a real kind does. SetPosition inverts exactly that.
// With six joints, slots 3 to 5 are the flange's A, B, C in degrees (forward
// SetRotationABCDeg, inverse GetABCDeg), so orientations reach the joints.
class TestKinematic : public Velkor::Kinematic::RobotKinematic {
public:
    using JointArray = Velkor::Kinematic::JointArray;

    static constexpr const char* PREFIX = "TestKinematic";

    // Makes SetPosition's solve throw OutOfReachException.
    bool failSolve = false;
    // The kind's own geometry member, read from Kinematic "length".
    float length = 50.0f;
    // Six joints: slots 3 to 5 carry the flange's A, B, C.
    bool orientationJoints = false;

    explicit TestKinematic(bool sixJoints = false) : orientationJoints(sixJoints)
    {
        kinematicName = "TestKinematic";
        nrOfJoints = sixJoints ? 6 : 3;
    }

    TestKinematic* clone() const override { return new TestKinematic(*this); }

    void Init(const std::string& name, const std::string& type, const std::string& iniFile, int profile) override
    {
        RobotKinematic::Init(name, type, iniFile, profile);
        LogInfo(" ");
        Velkor::Log::instance()->addInternal(Velkor::Logging::INFO, "TestKinematic %s / %s  - Kinematic Data: ",
                                             robotName, robotType);
        for (unsigned int j = 0; j < nrOfJoints; ++j) {
            jointLimits[j] = j < 3 ? std::array<float, 2>{-100.0f, 100.0f} : std::array<float, 2>{-180.0f, 180.0f};
            maxJointVelocities[j] = 20.0f;
        }
        ReadIniFile(iniFile);
        LogJointLines();
        SetMinMaxValues(jointLimits);
        LogInfo(" ");
    }

    void ReadIniFile(const std::string& path)
    {
        tinyxml2::XMLDocument doc;
        tinyxml2::XMLElement* robot = OpenRobotIniFile(doc, path, PREFIX);
        if (robot == nullptr)
            return;
        tinyxml2::XMLElement* kinematic = RequireIniElement(robot, "Kinematic", PREFIX, "54 Robot Ini not complete");
        if (kinematic == nullptr)
            return;
        QueryIniAttribute(kinematic, "length", length);
        tinyxml2::XMLElement* minMax = RequireIniElement(robot, "SoftwareMinMax", PREFIX, "55 Robot Ini not complete");
        if (minMax == nullptr)
            return;
        ReadSoftwareMinMax(minMax, nrOfJoints);
        tinyxml2::XMLElement* brand =
            RequireIniElement(robot, "ManufacturerJointConfig", PREFIX, "58 Robot Ini not complete");
        if (brand == nullptr)
            return;
        ReadManufacturerJointConfig(brand, nrOfJoints, PREFIX);
        ReadIniFileVelocities(robot);
    }

    void SetJoints(const JointArray& userJoints, bool check) override
    {
        JointArray q{};
        UserToInternal(userJoints, q);
        if (check)
            CheckJoints(q);
        DataTypes::Matrix44 flange;
        flange.SetTranslation(q[0], q[1], q[2]);
        if (orientationJoints)
            flange.SetRotationABCDeg(q[3], q[4], q[5]);
        DataTypes::Matrix44 p = tool.toolFrame * flange;
        AddLinearAxisPositionOffset(q, p);
        if (check)
            CheckVirtualBox(p.GetTranslation(), pose.GetTranslation());
        StorePoseAndJoints(p, q);
    }

    void SetPosition(const DataTypes::Matrix44& target, JointArray& userJoints) override
    {
        CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
        JointArray seed{};
        UserToInternal(userJoints, seed);
        DataTypes::Matrix44 shifted = target;
        SubtractLinearAxisPositionOffset(seed, shifted);
        const DataTypes::Matrix44 flange = tool.inverseToolFrame * shifted;
        if (failSolve)
            throw Velkor::Kinematic::OutOfReachException('a', 0);
        JointArray q = seed;
        q[0] = flange(0, 3);
        q[1] = flange(1, 3);
        q[2] = flange(2, 3);
        if (orientationJoints)
            flange.GetABCDeg(&q[3], &q[4], &q[5]);
        CheckJoints(q);
        StorePoseAndJoints(target, q);
    }

    // The shared routines, opened up for the tests.
    using RobotKinematic::InternalToUser;
    using RobotKinematic::IniInvalidWording;
    using RobotKinematic::JointLineStyle;
    using RobotKinematic::LogJointLines;
    using RobotKinematic::OpenRobotIniFile;
    using RobotKinematic::QueryIniAttribute;
    using RobotKinematic::ReadManufacturerJointConfig;
    using RobotKinematic::ReadSoftwareMinMax;
    using RobotKinematic::StorePose;
    using RobotKinematic::UserToInternal;
};

} // namespace VelkorTest
