#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"

namespace Velkor::Kinematic {

// What the cartesian gantries have in common: linear joints that move the tool
// point along fixed, configured directions (not normalised: a direction of
// length 2 moves 2 mm per mm of joint value), a base offset, and the axis
// matrix whose columns are those directions, inverted once in Init so that
// the inverse kinematics is one matrix-times-vector product per call.
//
// Each gantry kind derives from this core and states its differences in a
// Traits table: its texts, its layout (three axes with an optional rotary A4,
// two axes on a vertical line, two axes in a horizontal plane), whether the
// dependent external axes carry it, and how many SoftwareMinMax pairs it keeps.
//
// Until Init has run the axis matrix and its inverse are the identity: the
// forward kinematics already uses the directions, the inverse does not.
class CartesianGantryCore : public RobotKinematic {
public:
    enum class Layout {
        // A1, A2, A3 along directionA1..A3, optional rotary A4, tool pointing down.
        ThreeAxes,
        // A1, A2 along directionA1/A2, no motion along y: the target's y is
        // ignored. Tool pointing down.
        Line,
        // A1, A2 along directionA1/A2, no motion along z: the target's z is
        // ignored. Tool orientation always the identity.
        Plane,
    };

    struct Traits {
        const char* className;          // prefix of the log texts
        const char* missingFilePrefix;  // prefix of the "could not find robot ini file" text
        const char* header;             // Init header, "%s / %s" = robotName / robotType
        Layout layout;
        bool carriedByLinearAxes;       // dependent external axes shift the pose
        unsigned int softwareMinMaxPairs; // A<j>Min/Max read and written (A4 added with the fourth axis)
    };

    // Geometry, mm. lx, ly, lz are the travel lengths, only logged.
    float lx = 500.0f;
    float ly = 500.0f;
    float lz = 100.0f;
    DataTypes::Vector3 directionA1{1.0f, 0.0f, 0.0f};
    DataTypes::Vector3 directionA2{0.0f, 1.0f, 0.0f};
    // Third column of the axis matrix: the direction of A3 for the three-axis
    // gantries; for the two-axis ones the fixed direction the robot cannot move
    // in ((0, 1, 0) line, (0, 0, 1) plane), never read from the file.
    DataTypes::Vector3 directionA3{0.0f, 0.0f, -1.0f};
    DataTypes::Matrix44 axisMatrix;        // columns directionA1, A2, A3; built by Init
    DataTypes::Matrix44 inverseAxisMatrix; // built by Init
    // Flange position (before the tool) with all linear joints at 0.
    float xOffset = 0.0f;
    float yOffset = 0.0f;
    float zOffset = 0.0f;
    // The three-axis gantry carries the rotary joint A4 (slot 3, degrees).
    bool fourthAxis = false;

    ~CartesianGantryCore() override;

    // Reads the configuration, then builds the axis matrix and its inverse.
    // Linearly dependent directions: std::runtime_error "Matrix inversion:
    // determinant is zero" leaves Init (after the header lines), and the
    // previous matrices stay.
    void Init(const std::string& robotName, const std::string& robotType, const std::string& iniFile,
              int velocitySet) override;
    void SetJoints(const JointArray& joints, bool check) override;
    // The result is the target's translation with the tool-down (plane:
    // identity) rotation; the line keeps target.y - flange.y, the plane
    // target.z - flange.z. joints gives slots 6 to 8 and is not written.
    void SetPosition(const DataTypes::Matrix44& target, JointArray& joints) override;
    // Writes the limits into the SoftwareMinMax child of robot (tinyxml2's
    // float formatting, missing attributes created). doc is not used.
    void UpdateConfigurationFile(tinyxml2::XMLDocument* doc, tinyxml2::XMLElement* robot) override;

    void ReadIniFile(const std::string& path);

    const Traits& GetTraits() const { return *traits; }

protected:
    explicit CartesianGantryCore(const Traits& kindTraits);
    CartesianGantryCore(const CartesianGantryCore&) = default;

private:
    // Flange rotation for internal joints q (tool-down, with A = -q3 for the
    // fourth axis, or the identity for the plane).
    void SetFlangeRotation(const JointArray& q, DataTypes::Matrix44& m) const;
    // Robot slots 0..nrOfJoints-1 and the external slots 6..8 of q.
    void StoreJoints(const JointArray& q);
    // The rotary A4 is in use (three-axis layout with the flag set).
    bool HasFourthAxis() const;
    unsigned int SoftwareMinMaxPairs() const;

    const Traits* traits;
};

} // namespace Velkor::Kinematic
