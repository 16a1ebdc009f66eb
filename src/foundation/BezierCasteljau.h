#pragma once

#include <cstddef>
#include <vector>

#include "foundation/Vector3.h"
#include "foundation/VectorN.h"

namespace DataTypes {

// A Bezier curve of any dimension, given by its control points and evaluated
// with de Casteljau's algorithm. The path planner builds one per blended corner
// (three dimensions for positions, nine for joints), measures it and walks along
// it by arc length. A refused control point leaves the curve unchanged.
class BezierCasteljau {
public:
    // Throws std::invalid_argument for a dimension below 1.
    explicit BezierCasteljau(int dimension);

    // Append a control point; the first one added is the start of the curve.
    // A point of another dimension throws std::invalid_argument "Bezier: wrong dimension!".
    void AddStartPoint(const VectorN& point);
    void AddStartPoint(const Vector3& point);
    // Copies `dimension` values from values (the caller guarantees that many).
    void AddStartPoint(const float* values);
    // A point whose first value is value and whose other values are 0.
    void AddStartPoint(float value);
    // Makes room for this many control points at once (planning: allocates).
    void ReservePoints(std::size_t points);

    // Writes the point at parameter t into `dimension` floats at out; t outside
    // 0..1 extrapolates. Fewer than two control points throw std::invalid_argument.
    // Allocates nothing for curves of up to eight control points.
    void Interpolate(float t, float* out) const;

    // Length of the polyline through samples + 1 curve points (all dimensions
    // count); 0 for samples <= 0.
    float GetLength3D(int samples) const;

    // Length of the polyline from parameter u to the end through chords + 1
    // curve points (at u + (1 - u) i / chords, as float), its chords summed
    // in double (all dimensions count); 0 for chords <= 0. Allocates nothing
    // for curves of up to eight control points in up to nine dimensions.
    double ChordLengthToEnd(double u, int chords) const;

    // Advances *t along the curve by about distance of arc length, probing in
    // parameter steps of step, and returns the point there (see the source for
    // the exact rule). A step that cannot advance the parameter (not positive,
    // NaN or too small) throws std::invalid_argument.
    VectorN ProceedCart(double* t, double distance, double step) const;

    // Diagnostic print of the control points and 50 curve samples to standard output.
    void Test() const;

    int GetDimension() const { return m_Dimension; }
    std::size_t GetNumberOfPoints() const { return m_Count; }
    // The control points one after the other, GetDimension() values each.
    const std::vector<float>& GetControlValues() const { return m_Values; }

private:
    VectorN PointAt(double t) const;

    int m_Dimension;
    // The control points one after the other, m_Dimension values each.
    std::vector<float> m_Values;
    std::size_t m_Count = 0;
};

} // namespace DataTypes
