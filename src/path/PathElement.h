#pragma once

#include <array>
#include <string>
#include <vector>

#include "foundation/RobotState.h"
#include "foundation/Vector3.h"

namespace Velkor::Programs {

// One element of a planned path: a main element per motion command (line,
// arc, joint move) or a blend spline between two of them. The path generator
// builds and plans elements on its planning thread; afterwards the control
// cycle only reads them.
//
// Time inside an element is local: ms (float) from the element's start.
// Elements take no locks and never block. For a planned element GetPosition,
// IsTimeInRange, GetDuration and GetVel neither allocate nor throw (except a
// rotation by a non-zero angle about a zero axis, std::invalid_argument
// "rotation axis vector has 0 length").
//
// Order of use: construct; SetMotionParameter; SetDebugFlag; Init (main
// elements) or InitSpline (blends); PrepareGeometry (main elements);
// PrepareAcceleration (once, blends twice); then read-only sampling.
// Planning failures are exceptions (std::invalid_argument, std::runtime_error).
class PathElement {
public:
    // One entry of a blend's look-up table.
    struct TableElem {
        float u = 0.0f;      // curve parameter, 0 to 1
        float length = 0.0f; // path length from the element's start up to u
        float time = 0.0f;   // time from the element's start (ms)
    };

    PathElement(int commandIndex, int successorIndex);
    virtual ~PathElement();

    // "Line", "Circular", "Joint" or "Spline".
    virtual std::string GetType() const = 0;
    // Plans the velocity profiles; after Init/InitSpline and PrepareGeometry.
    virtual void PrepareAcceleration() = 0;
    // Writes the state at local time tMs into state. False inside the element's
    // time range, true outside it.
    virtual bool GetPosition(float tMs, DataTypes::RobotState& state) const = 0;
    // Effective path velocity, the start or end velocity of neighbouring blends.
    virtual float GetVel() const = 0;
    // Duration (ms).
    virtual float GetDuration() const = 0;
    // 0 <= tMs < GetDuration().
    virtual bool IsTimeInRange(float tMs) const;
    // One descriptive line.
    virtual std::string ToString() const = 0;
    // Sets debug; overrides keep that effect.
    virtual void SetDebugFlag(bool flag);

    // Copies nine values from each array (the caller's, nine floats each; a
    // null pointer throws std::invalid_argument) and the six cartesian and
    // orientation limits.
    void SetMotionParameter(const float* jointVelocities, const float* jointAccelerations,
                            const float* jointAccIncs, float cartVelocity, float cartAcceleration,
                            float cartAccIncrement, float oriVelocity, float oriAcceleration,
                            float oriAccIncrement);

    // 1 for x > 0, -1 for x < 0, else 0 (also -0 and NaN).
    static float signumLocal(float x);

    // Index of the program command the element executes and of the one after it.
    int commandIndex;
    int successorIndex;
    // Velocity of the element; start and end velocity (blends: set by the generator).
    float vel = 100.0f;
    float velStart = 0.0f;
    float velEnd = 0.0f;
    // Limits per joint slot A1..A6, E1..E3 (deg or mm per s, s², s³).
    std::array<float, 9> jointVel{};
    std::array<float, 9> jointAcc{};
    std::array<float, 9> jointAccInc{};
    // Cartesian limits (mm/s, mm/s², mm/s³) and orientation limits (deg/s, deg/s², deg/s³).
    float cartVel = 100.0f;
    float cartAcc = 1000.0f;
    float cartAccInc = 3000.0f;
    float oriVel = 100.0f;
    float oriAcc = 1000.0f;
    float oriAccInc = 3000.0f;
    // Unit direction of travel of the tool centre point at the (cut) start and end;
    // set by the line and circular elements.
    DataTypes::Vector3 startDirection;
    DataTypes::Vector3 endDirection;
    // Log planning details at INFO.
    bool debug = false;
    // GetPosition fills the state's A, B, C from its pose. The generator
    // clears it on its own elements: it reads only their poses and joints.
    bool sampleAngles = true;
    // Time-to-parameter table of the blends; empty for other elements.
    std::vector<TableElem> lookUpTable;
};

} // namespace Velkor::Programs
