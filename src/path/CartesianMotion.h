#pragma once

#include <array>

#include "foundation/Matrix44.h"
#include "foundation/RobotState.h"
#include "foundation/Vector3.h"
#include "path/PathBasicCurve.h"
#include "path/PathElement.h"

namespace Velkor::Programs {

// The five components a cartesian main element (line, arc) moves, and what
// both elements do with them: 0 the travel of the tool centre point along
// the path (mm), 1 the angle of the orientation change about one fixed axis
// of the base frame (deg), 2 to 4 the external axes E1 to E3 (joint slots 6 to
// 8 of the target joints, in their joint units). Each component has its own
// velocity profile; the one that needs longest at its set-point velocity
// leads and the others follow its progress, so that all start and end
// together. The element supplies the travel's geometry.
//
// A plain value. Planning (Init to PrepareAcceleration) may allocate and
// throw; Progress, WriteSample, GetVel, GetDuration and IsTimeInRange neither
// allocate nor throw (but for a rotation by a non-zero angle about a zero
// axis, std::invalid_argument "rotation axis vector has 0 length").
class CartesianMotion {
public:
    static constexpr int TRAVEL = 0;
    static constexpr int ORIENTATION = 1;
    static constexpr int FIRST_AXIS = 2; // component of E1
    static constexpr int AXES = 3;
    static constexpr int FIRST_AXIS_SLOT = 6; // joint slot of E1

    // Share of the travel cut off at the start and at the end for the blends.
    struct Fractions {
        double start = 0.0;
        double end = 0.0;
    };

    // Takes the target; the travel profile with velocity, velStart and velEnd
    // (mm/s), the others with their own set-point velocity from the element's
    // limits, starting (ending) at rest or at full speed as the travel does;
    // accelerations and their increments scaled by accFactor.
    void Init(const PathElement& limits, const DataTypes::RobotState& target, float velocity, float velStart,
              float velEnd, float accFactor);
    // Takes the start state of the element.
    void Begin(const DataTypes::RobotState& start);
    // Sets the travel's length; returns its set-point duration (ms).
    float TravelDuration(float length, const char* owner, const char* name);
    // Orientation change R with R·S = E as axis and angle (deg, 0 to 180);
    // returns its set-point duration (ms).
    float OrientationDuration(const char* owner);
    // Direction and length of external axis i; returns its set-point duration (ms).
    float AxisDuration(int i, const char* owner);
    // Set-point durations of orientation and axes, then the leading component
    // (the travel when it moves; a strictly longer one after it wins, so the
    // lower index wins a tie; unchanged when nothing moves).
    void MeasureAndChooseLeading(const char* owner);
    // Limits the cuts to a third of the travel each (a negative or non-finite
    // cut counts as 0) and returns their fractions of the travel. When less
    // than 0.01 of travel would be left the element is not cut at all: such a
    // travel has no profile and no velocity, so the blend between two of them
    // would take no time and jump the cut share of orientation and axes.
    Fractions LimitCuts(float& cutAtStart, float& cutAtEnd);
    // Cuts orientation and external axes by the fractions, writes the cut
    // states (pose p0 / p1 with A, B, C, and the external axes; other fields
    // stay) into start and end and keeps them; travelLeft is the travel's new length.
    void Finish(DataTypes::RobotState& start, DataTypes::RobotState& end, Fractions fractions,
                const DataTypes::Vector3& p0, const DataTypes::Vector3& p1, float travelLeft);
    // Plans the five profiles; durations become the planned ones.
    void PrepareAcceleration();

    // Progress s (0 to 1) of the leading profile at tMs; false (s = 1)
    // outside 0 <= tMs < durations[leadingCurve].
    bool Progress(float tMs, float& s) const;
    // The pose at progress s, at position, with the external axes and, if
    // angles, A, B, C.
    void WriteSample(float s, const DataTypes::Vector3& position, DataTypes::RobotState& state,
                     bool angles) const;
    // The travel's mean velocity over the leading profile's time; 0 when that
    // lasts 1e-4 ms or less.
    float GetVel() const;
    float GetDuration() const;
    bool IsTimeInRange(float tMs) const;

    // The target, after the cut the state at the cut end.
    DataTypes::RobotState endState;
    // The state at the cut start.
    DataTypes::RobotState startState;
    std::array<PathBasicCurve, 5> curves;
    std::array<float, 5> lengths{};
    // Set-point durations (ms) after the geometry, planned ones after PrepareAcceleration.
    std::array<float, 5> durations{};
    DataTypes::Vector3 rotationAxis;
    // deg, 0 to 180
    float rotationAngle = 0.0f;
    std::array<float, 3> extEnd{};
    std::array<float, 3> extStart{};
    // +1, −1 or 0
    std::array<float, 3> extSign{};
    int leadingCurve = 0;
};

} // namespace Velkor::Programs
