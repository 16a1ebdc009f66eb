#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "foundation/BezierArcLength.h"
#include "foundation/BezierCasteljau.h"
#include "path/PathElement.h"

namespace Velkor::Programs {

// Base of the blend splines that round the corner between two main elements.
// A blend is timed by a look-up table: the speed along its curve changes
// linearly in the curve parameter from the start speed to the end speed, and
// the table holds the parameter every 5 ms of travel.
class PathElementSplineBase : public PathElement {
public:
    using PathElement::PathElement;

    // Builds the blend through the three states (blend start, corner, blend
    // end) with the element velocity and its start and end velocity; the last
    // three values are not used.
    virtual void InitSpline(const DataTypes::RobotState& p0, const DataTypes::RobotState& p1,
                            const DataTypes::RobotState& p2, float velocity, float velStart, float velEnd, float,
                            float, float) = 0;

    // Timing by the curve parameter instead of by arc length (see
    // BuildRateTable); false: by the look-up table.
    bool rateTiming = false;
    // Rate of the curve parameter at the blend's start and end (per ms).
    double rateStart = 0.0;
    double rateEnd = 0.0;

    // Lends this blend the arc length of other's curve, measured once: the
    // look-up table takes it when its own curve has exactly the same control
    // values, and measures its curve itself otherwise. The generator offers
    // each blend that of the blend of the same corner in its previous build.
    void ShareArcLengthOf(const PathElementSplineBase& other);

protected:
    // Times the blend by its curve parameter: its rate changes linearly in
    // time from rateStart to rateEnd (per ms, not negative, not both 0), so
    // the velocity along the curve is the curve's derivative times that rate
    // and turns smoothly even where the curve folds back on itself. The
    // blend lasts 2 / (rateStart + rateEnd) ms. Fills lookUpTable every 5 ms
    // (lengths by chords) and returns the totals. Planning only: allocates.
    void BuildRateTable(const DataTypes::BezierCasteljau& curve, double startRate, double endRate,
                        double* duration, double* length);
    // Whether a blend whose curve has derivatives of these lengths at its
    // two ends, turning by an angle of this cosine between them, is timed by
    // its parameter: a sharp turn (more than 120 degrees, up to turning
    // back), where the look-up table's steady speed would swing the
    // velocity round at once, with sides of which neither is more than four
    // times the other (over very unequal sides a rate that suits both ends
    // would rush through the long one). Every other blend keeps the table.
    static bool TimedByRate(double entryTangent, double exitTangent, double turnCosine);
    // Fills lookUpTable by walking curve in 5 ms steps at speedAt(u) (per s,
    // not negative), each step the arc length of 5 ms at that speed rounded
    // to the parameter grid of 0.0001, and returns the time (ms) and length
    // walked. A speed of 0 takes no time: the parameter creeps on by 0.00005
    // per entry. Planning only: allocates.
    void BuildLookUpTable(const DataTypes::BezierCasteljau& curve, const std::function<float(float)>& speedAt,
                          double* duration, double* length);
    // Curve parameter at tMs: by the rates when rateTiming is set, else from
    // lookUpTable: between two entries the arc length runs linearly in time,
    // so the speed holds within a step also where the curve's parameter runs
    // unevenly (a short side meeting a long one); linearly in the parameter
    // where the step has no length. 1 past the last entry. A linear scan
    // from the start; allocates nothing.
    float ParameterAt(float tMs) const;
    // Refuses a speed below 0 or not finite (std::invalid_argument naming
    // owner and name): the table would never end.
    static void RequireSpeed(const char* owner, const char* name, double speed);

private:
    // The arc length of the curve BuildLookUpTable walked (shared, never
    // changed once made), the control values of that curve, and the exact
    // arc length at each entry of lookUpTable (with its piece of the curve).
    std::shared_ptr<const DataTypes::BezierArcLength> tableArcLength;
    std::shared_ptr<const std::vector<float>> arcLengthCurve;
    int arcLengthDimension = 0;
    std::vector<DataTypes::BezierArcLength::Place> tablePlaces;
};

} // namespace Velkor::Programs
