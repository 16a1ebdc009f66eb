#pragma once

#include <array>
#include <memory>
#include <string>

#include "foundation/Matrix44.h"
#include "foundation/RobotState.h"
#include "foundation/Vector3.h"
#include "path/CircleParameters.h"
#include "programs/Command.h"
#include "programs/MemoryAccess.h"
#include "programs/ProgramOffsets.h"

namespace Velkor::Programs {

// A motion of the tool centre point along a circular arc from where the
// preceding motion ends, through a helper point to an end point (or over a
// given angle of that circle), reaching the end orientation and end values of
// E1 to E3; points and orientation literal or from two position variables, in
// a named user frame resolved whenever the circle is built. Element
// "Circular"; kind Cartesian, name "CommandCircular".
//
// The path generator calls GetTargetPosition on its planning thread, which
// builds m_Circle, and then shares GetCircle() into its circular element;
// m_Circle is replaced whole, never changed in place. The logic interpreter
// moves the state itself with Interpolate (steps planned once at the start of
// an arc). At the start the variable form only tries the program memory's
// lock: while another thread holds it the step answers -1 and starts on a
// later step. After the start Interpolate neither allocates nor logs.
class CommandCircular : public Command {
public:
    // Without program offsets; the frame argument is not used ("UserFrame"
    // comes from the element).
    explicit CommandCircular(const std::string& userFrame);
    // The loader's constructor, with the interpreter's offsets (not owned;
    // null: none): whenever the circle is built, the cartesian offset moves
    // helper and end point and turns the end orientation, and the joint
    // offsets of E1 to E3 move the end values, as for a Linear move.
    CommandCircular(const ProgramOffsets* offsets, const std::string& userFrame);

    // Every attribute but "UserFrame" is mandatory; a missing or unreadable
    // one (a number that is not finite included) makes the command invalid
    // with ERROR "Error: Could not read CommandCircular: <reason>".
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // Self-interpolation along the arc: T·v/2000 mm per cycle at 100 %
    // override, orientation and E1 to E3 in proportion; the last step lands on
    // the end of the arc with the end orientation and end values. Throws at
    // the start: the circle and variable errors, UserFrameNotFoundException,
    // std::invalid_argument for a velocity of 0 or below.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    int32_t InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // Builds the circle from current's position; target gets the arc's end,
    // the end orientation and E1 to E3, non-existent joint slots zeroed.
    void GetTargetPosition(DataTypes::RobotState* current, DataTypes::RobotState* target, float& cartVelocity,
                           float& jointVelocityPercent, float& accelerationPercent, float& smoothingPercent) override;
    std::shared_ptr<CircleParameters> GetCircle() const override { return m_Circle; }
    std::string ToString() const override;

    // m_Circle := the circle through the points (or over m_Angle with
    // m_UseAngle); on an error m_Circle stays as it was and the error passes.
    void CalculateCircleParameters(const DataTypes::Vector3& start, const DataTypes::Vector3& helper,
                                   const DataTypes::Vector3& end);

    // ---- members, in this order ----
    std::shared_ptr<CircleParameters> m_Circle;
    bool m_StartFlag = true;                 // the next Interpolate starts an arc
    std::array<float, 3> m_EndPoint{};       // mm, user frame
    std::array<float, 3> m_HelperPoint{};    // mm, user frame
    std::array<float, 3> m_EndOrientation{}; // degrees, user frame
    std::array<float, 3> m_EndExternal{};
    bool m_FromVariables = false;
    std::string m_HelperVariableName = "Position1";
    std::string m_EndVariableName = "Position2";
    std::string m_UserFrame = "#base";
    bool m_UseAngle = false;
    double m_Angle = 0.0; // degrees, signed
    std::string m_AbortCondition = "false";
    double m_AngleStep = 0.0;    // radians per cycle
    double m_CurrentAngle = 0.0; // radians travelled
    double m_RotStep = 0.0;      // degrees per cycle
    std::array<float, 3> m_ExtSteps{};
    DataTypes::Vector3 m_RotAxis; // base coordinates
    const ProgramOffsets* m_Offsets = nullptr; // not owned; cartesian x, y, z, A, B, C and joint slots 6 to 8 used

private:
    // The end of the arc in base coordinates, from building the circle.
    struct ArcEnd {
        DataTypes::Vector3 orientation; // A, B, C
        DataTypes::Vector3 external;    // E1 to E3
    };
    // Builds m_Circle from the start state's position; the end orientation and
    // axes. The variable form takes the helper and end records given.
    ArcEnd BuildCircle(const DataTypes::RobotState& start, const DataTypes::RobotState* helperVariable,
                       const DataTypes::RobotState* endVariable);

    // The variable form's helper and end as read at the start of an arc.
    VariableCopy m_HelperVariable;
    VariableCopy m_EndVariable;

    // Self-interpolation: where the running arc must end.
    DataTypes::Vector3 m_ArcEndOrientation;
    DataTypes::Vector3 m_ArcEndExternal;
};

} // namespace Velkor::Programs
