#pragma once

#include <array>
#include <bitset>
#include <string>

#include "foundation/JointErrorCode.h"
#include "foundation/Matrix44.h"

namespace DataTypes {

// Everything the controller knows about the robot at the end of one control
// cycle. The cycle fills a working copy and publishes it; every other thread
// works on its own copy. Joint slots 0..5 are the robot joints A1..A6, 6..8 the
// external axes E1..E3. Arrays of 16 use the hardware layer's axis index (robot
// axes, then external, tool and platform axes).
//
// The field order is kept as it is: consumers such as the front-panel display
// read some fields by their position.
class RobotState {
public:
    RobotState();

    // Tool centre point pose in base coordinates and its A, B, C angles in degrees.
    Matrix44 pose;
    float angleA = 0.0f;
    float angleB = 0.0f;
    float angleC = 0.0f;
    std::array<float, 3> reservedAfterAngles{}; // unused, zero, copied with the record

    std::array<float, 9> jointsSetPoint{};
    std::array<float, 9> jointsCurrent{};
    // Velocity targets for axes driven in velocity mode.
    std::array<float, 9> jointVelocitiesSetPoint{};
    // Slots 6..8: the external axes' velocities saved while a program is
    // paused (RobotMaster::StoreProgramVelocities); the others unused, zero.
    // Copied with the record.
    std::array<float, 9> reservedAfterJointVelocities{};

    std::array<float, 3> toolSetPoint{};
    std::array<float, 3> toolCurrent{};
    // The tool's value (gripper opening, 0 to 100) after the cycle's tool step.
    float gripperValue = 0.0f;
    std::array<float, 4> platformSetPoint{};
    std::array<float, 4> platformCurrent{};

    std::array<Velkor::Hardware::JointErrorCode, 16> jointErrorCodes{};
    std::array<float, 16> temperaturesBoard{};
    std::array<float, 16> temperaturesMotor{};

    std::array<bool, 64> digitalInputs{};
    std::array<bool, 64> digitalOutputs{};
    std::array<bool, 100> globalSignals{};

    float cartSpeed = 0.0f;        // mm/s
    float velocityOverride = 0.0f; // percent
    std::string errorText = "n/a"; // "NoError" when the hardware reports none
    std::string lastErrorText;     // errorText of the previous cycle
    int kinematicState = 0;
    int supplyVoltage = 0; // mV
    int supplyCurrent = 0; // mA
    std::array<int, 16> jointCurrents{};
    std::bitset<3> emergencyStop;
    float cpuTemperature = 0.0f;
    bool referenced = false;
    std::array<bool, 16> jointsReferenced{};

    int programCommand = 0;      // current command index, -1 while no program runs
    int programCommandCount = 0; // commands of the loaded main program
    int programState = 0;        // 0 stopped, 1 running, 2 paused
    int reservedAfterProgramState = 0; // unused, zero, copied with the record
    std::string programName;

    // Sets the rotation of pose from angleA, angleB, angleC; the translation stays.
    void UpdateMatrixFromABC();
    // Sets angleA, angleB, angleC from the rotation of pose.
    void UpdateABC();
};

} // namespace DataTypes
