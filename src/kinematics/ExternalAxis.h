#pragma once

#include <cstdint>
#include <string>

namespace Velkor::Hardware {

// Configuration record of one external axis (E1 to E3): a linear track, a
// turntable or another axis moved in addition to the robot's joints. The
// fields carry the names of the project file's ExternalAxis attributes.
// Plain copyable data; the kinematic and the hardware protocol each take what
// they need from it and keep no reference.
class ExternalAxis {
public:
    enum ExternalAxisKinematic : std::int32_t {
        Dependent = 0,   // the axis carries the robot and shifts its base
        Independent = 1, // the axis moves on its own
    };

    enum JointMode : std::int32_t {
        Velocity = 2,
        Position = 4,
        Torque = 10,
    };

    std::int32_t Number = 0;                 // 0 to 2 (E1 to E3)
    std::string Type;                        // axis type text
    ExternalAxisKinematic Kinematic = Dependent;
    JointMode MotionMode = Position;
    std::int32_t ID = 0;                     // CAN identifier of the axis module
    double GearScale = 0.0;                  // module units per axis unit
    double Min = -1000.0;                    // travel limits
    double Max = 1000.0;
    double VelMax = 0.0;                     // maximum velocity
    double Acc = 0.0;                        // maximum acceleration
    double AccInc = 0.0;                     // maximum acceleration increment
    bool UseName = false;                    // stored by Name, Type and Kinematic only
    std::string Name;
    std::int32_t DirectionAngleToY = 0;      // degrees from the robot's y axis
    double lz0 = 0.0;                        // height of the robot base above the axis
    double Dir = 1.0;                        // direction factor
    double Offset = 0.0;

    ExternalAxis() = default;

    // "independent" in any case gives Independent, every other text Dependent.
    static ExternalAxisKinematic KinematicFromString(const std::string& text);
    // "Dependent" for 0, "Independent" for any other value.
    static std::string KinematicToString(ExternalAxisKinematic kinematic);
    // "position" 4, "velocity" 2, "torque" 10 in any case; any other text 4.
    static JointMode MotionModeFromString(const std::string& text);
    // "Velocity" for 2, "Torque" for 10, "Position" for every other value.
    static std::string MotionModeToString(JointMode mode);

    // All seventeen fields equal (doubles by floating-point equality, so a NaN
    // field makes a record unequal to itself).
    bool operator==(const ExternalAxis& other) const;

    // One line, "ID=0, CAN-ID=0, Mode=Position, Type=Dependent, Min=-1000, Max=1000".
    std::string ToString() const;
};

} // namespace Velkor::Hardware
