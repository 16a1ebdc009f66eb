#include "foundation/BezierCasteljau.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace DataTypes {

namespace {

// Control points whose scratch row lives on the stack.
constexpr std::size_t STACK_ROW = 8;
// Dimensions whose points ProceedCart keeps on the stack.
constexpr std::size_t STACK_POINT = 9;

void ThrowWrongDimension()
{
    throw std::invalid_argument("Bezier: wrong dimension!");
}

} // namespace

BezierCasteljau::BezierCasteljau(int dimension)
    : m_Dimension(dimension)
{
    if (dimension < 1)
        throw std::invalid_argument("BezierCasteljau: the dimension must be at least 1");
}

void BezierCasteljau::AddStartPoint(const VectorN& point)
{
    if (point.size() != static_cast<std::size_t>(m_Dimension))
        ThrowWrongDimension();
    m_Values.insert(m_Values.end(), point.begin(), point.end());
    ++m_Count;
}

void BezierCasteljau::AddStartPoint(const Vector3& point)
{
    if (m_Dimension != 3)
        ThrowWrongDimension();
    m_Values.push_back(point.x);
    m_Values.push_back(point.y);
    m_Values.push_back(point.z);
    ++m_Count;
}

void BezierCasteljau::ReservePoints(std::size_t points)
{
    m_Values.reserve(points * static_cast<std::size_t>(m_Dimension));
}

void BezierCasteljau::AddStartPoint(const float* values)
{
    if (values == nullptr)
        throw std::invalid_argument("BezierCasteljau: no values for the control point");
    m_Values.insert(m_Values.end(), values, values + m_Dimension);
    ++m_Count;
}

void BezierCasteljau::AddStartPoint(float value)
{
    const std::size_t first = m_Values.size();
    m_Values.resize(first + static_cast<std::size_t>(m_Dimension), 0.0f);
    m_Values[first] = value;
    ++m_Count;
}

namespace {

// On x86-64 the fused multiply-add is an instruction only where the processor
// has one (built for the baseline, std::fma calls the library): the
// evaluating loops come in a second form built for it as well, chosen once
// at run time.
#if defined(__x86_64__) && defined(__GNUC__)
#define VELKOR_FMA_DISPATCH 1
#endif

// One de Casteljau step between two values.
[[gnu::always_inline]] inline float Lerp(float a, float b, float t)
{
    return std::fma(b - a, t, a);
}

// The point at t of a curve of three or four (n) control points stored one
// after the other in values (dimension floats each), into out: de
// Casteljau's steps written out. Dimension is a std::size_t, or a
// std::integral_constant for a loop unrolled in full.
template <typename Dimension>
[[gnu::always_inline]] inline void EvaluateThreeOrFour(const float* values, std::size_t n, Dimension dimension,
                                                       float t, float* out)
{
    if (n == 3) {
        for (std::size_t d = 0; d < dimension; ++d) {
            const float* p = values + d;
            const float a = Lerp(p[0], p[dimension], t);
            const float b = Lerp(p[dimension], p[2 * dimension], t);
            out[d] = Lerp(a, b, t);
        }
        return;
    }
    for (std::size_t d = 0; d < dimension; ++d) {
        const float* p = values + d;
        const float a = Lerp(p[0], p[dimension], t);
        const float b = Lerp(p[dimension], p[2 * dimension], t);
        const float c = Lerp(p[2 * dimension], p[3 * dimension], t);
        out[d] = Lerp(Lerp(a, b, t), Lerp(b, c, t), t);
    }
}

// The same for the position blends' curves (three dimensions), unrolled.
[[gnu::always_inline]] inline void EvaluateThreeOrFour3(const float* values, std::size_t n, float t, float* out)
{
    EvaluateThreeOrFour(values, n, std::integral_constant<std::size_t, 3>{}, t, out);
}

// The point at t of the n control points stored one after the other in
// values (dimension floats each), by de Casteljau's rule, into out; row
// holds n floats of scratch. The blends' curves of three and four points
// take unrolled forms of the same steps.
[[gnu::always_inline]] inline void Evaluate(const float* values, std::size_t n, std::size_t dimension, float t,
                                            float* out, float* row)
{
    if (n == 3 || n == 4) {
        if (dimension == 3)
            EvaluateThreeOrFour3(values, n, t, out);
        else
            EvaluateThreeOrFour(values, n, dimension, t, out);
        return;
    }
    for (std::size_t d = 0; d < dimension; ++d) {
        for (std::size_t i = 0; i < n; ++i)
            row[i] = values[i * dimension + d];
        for (std::size_t level = n - 1; level >= 1; --level) {
            for (std::size_t i = 0; i < level; ++i)
                row[i] = Lerp(row[i], row[i + 1], t);
        }
        out[d] = row[0];
    }
}

// The walk of ProceedCart from parameter t: probes in steps of step until
// the chords sum to distance or a probe reaches 1; returns the last probe,
// or NaN when a step no longer advances the parameter. previous, current
// and row are scratch (dimension, dimension and n floats).
[[gnu::always_inline]] inline double WalkFrom(const float* values, std::size_t n, std::size_t dimension, double t,
                                              double distance, double step, float* previous, float* current,
                                              float* row)
{
    Evaluate(values, n, dimension, static_cast<float>(t), previous, row);
    double probe = t;
    double length = 0.0;
    while (length < distance) {
        const double next = probe + step;
        if (!(next > probe))
            return std::numeric_limits<double>::quiet_NaN();
        probe = next;
        if (probe >= 1.0)
            break;
        Evaluate(values, n, dimension, static_cast<float>(probe), current, row);
        // The chord as VectorN computes it: float differences, squares summed in double.
        double squares = 0.0;
        for (std::size_t d = 0; d < dimension; ++d) {
            const float difference = current[d] - previous[d];
            squares += static_cast<double>(difference) * difference;
        }
        length += std::sqrt(squares);
        std::swap(previous, current);
    }
    return probe;
}

// The point at t of the curve (see Evaluate) with scratch of its own: on
// the stack for up to STACK_ROW control points.
[[gnu::always_inline]] inline void EvaluateCurve(const float* values, std::size_t n, std::size_t dimension, float t,
                                                 float* out)
{
    if (n > STACK_ROW) {
        std::vector<float> heapRow(n);
        Evaluate(values, n, dimension, t, out, heapRow.data());
        return;
    }
    std::array<float, STACK_ROW> stackRow;
    Evaluate(values, n, dimension, t, out, stackRow.data());
}

// The polyline from parameter u to the end through chords + 1 points (the
// parameters u + (1 - u) i / chords rounded to float), its chords between
// the float points summed in double. previous, current and row are scratch
// (dimension, dimension and n floats).
// evaluate(t, out) writes the point at t.
template <typename EvaluateAt>
[[gnu::always_inline]] inline double ChordsAlong(const EvaluateAt& evaluate, std::size_t dimension, double u,
                                                 int chords, float* previous, float* current)
{
    evaluate(static_cast<float>(u), previous);
    double length = 0.0;
    for (int i = 1; i <= chords; ++i) {
        evaluate(static_cast<float>(u + (1.0 - u) * i / chords), current);
        double squared = 0.0;
        for (std::size_t d = 0; d < dimension; ++d)
            squared += (static_cast<double>(current[d]) - previous[d]) * (static_cast<double>(current[d]) - previous[d]);
        length += std::sqrt(squared);
        std::swap(previous, current);
    }
    return length;
}

[[gnu::always_inline]] inline double ChordsFrom(const float* values, std::size_t n, std::size_t dimension, double u,
                                                int chords, float* previous, float* current, float* row)
{
    // The position blends (three dimensions) with their evaluation unrolled.
    if (dimension == 3 && (n == 3 || n == 4))
        return ChordsAlong([&](float t, float* out) { EvaluateThreeOrFour3(values, n, t, out); }, 3, u, chords, previous,
                           current);
    return ChordsAlong([&](float t, float* out) { Evaluate(values, n, dimension, t, out, row); }, dimension, u, chords,
                       previous, current);
}

#if defined(VELKOR_FMA_DISPATCH)
bool HasFma()
{
    static const bool has = __builtin_cpu_supports("fma");
    return has;
}

// The blends' position curve (three points in three dimensions) alone:
// the path planner samples it on every set-point.
[[gnu::target("fma")]] void EvaluateQuadratic3WithFma(const float* values, float t, float* out)
{
    EvaluateThreeOrFour3(values, 3, t, out);
}

[[gnu::target("fma")]] void EvaluateCurveWithFma(const float* values, std::size_t n, std::size_t dimension, float t,
                                                 float* out)
{
    EvaluateCurve(values, n, dimension, t, out);
}

[[gnu::target("fma")]] double ChordsWithFma(const float* values, std::size_t n, std::size_t dimension, double u,
                                            int chords, float* previous, float* current, float* row)
{
    return ChordsFrom(values, n, dimension, u, chords, previous, current, row);
}

[[gnu::target("fma")]] double WalkWithFma(const float* values, std::size_t n, std::size_t dimension, double t,
                                          double distance, double step, float* previous, float* current, float* row)
{
    return WalkFrom(values, n, dimension, t, distance, step, previous, current, row);
}
#endif

[[gnu::noinline]] void EvaluateCurvePlain(const float* values, std::size_t n, std::size_t dimension, float t,
                                          float* out)
{
    EvaluateCurve(values, n, dimension, t, out);
}

double Chords(const float* values, std::size_t n, std::size_t dimension, double u, int chords, float* previous,
              float* current, float* row)
{
#if defined(VELKOR_FMA_DISPATCH)
    if (HasFma())
        return ChordsWithFma(values, n, dimension, u, chords, previous, current, row);
#endif
    return ChordsFrom(values, n, dimension, u, chords, previous, current, row);
}

double Walk(const float* values, std::size_t n, std::size_t dimension, double t, double distance, double step,
            float* previous, float* current, float* row)
{
#if defined(VELKOR_FMA_DISPATCH)
    if (HasFma())
        return WalkWithFma(values, n, dimension, t, distance, step, previous, current, row);
#endif
    return WalkFrom(values, n, dimension, t, distance, step, previous, current, row);
}

// Scratch of a walk along a curve: two curve points and a row of control
// values, on the stack for the path planner's curves (up to nine dimensions
// and eight control points), on the heap for larger ones.
struct WalkScratch {
    WalkScratch(std::size_t dimension_, std::size_t count)
        : dimension(dimension_)
    {
        if (dimension > STACK_POINT) {
            heapPoints[0].resize(dimension);
            heapPoints[1].resize(dimension);
            previous = heapPoints[0].data();
            current = heapPoints[1].data();
        }
        if (count > STACK_ROW) {
            heapRow.resize(count);
            row = heapRow.data();
        }
    }
    WalkScratch(const WalkScratch&) = delete;
    WalkScratch& operator=(const WalkScratch&) = delete;

    std::size_t dimension;
    std::array<float, STACK_POINT> stackPoints[2];
    std::array<float, STACK_ROW> stackRow;
    std::vector<float> heapPoints[2];
    std::vector<float> heapRow;
    float* previous = stackPoints[0].data();
    float* current = stackPoints[1].data();
    float* row = stackRow.data();
};

} // namespace

void BezierCasteljau::Interpolate(float t, float* out) const
{
    const std::size_t n = m_Count;
    if (n < 2)
        throw std::invalid_argument("BezierCasteljau: not enough points to interpolate");

    // The blends of the path planner evaluate their curves on the control
    // cycle: their few control points fit a row on the stack, so that only
    // longer curves allocate.
#if defined(VELKOR_FMA_DISPATCH)
    if (HasFma()) {
        if (n == 3 && m_Dimension == 3) {
            EvaluateQuadratic3WithFma(m_Values.data(), t, out);
            return;
        }
        EvaluateCurveWithFma(m_Values.data(), n, static_cast<std::size_t>(m_Dimension), t, out);
        return;
    }
#endif
    EvaluateCurvePlain(m_Values.data(), n, static_cast<std::size_t>(m_Dimension), t, out);
}

VectorN BezierCasteljau::PointAt(double t) const
{
    VectorN point(static_cast<std::size_t>(m_Dimension));
    Interpolate(static_cast<float>(t), point.data());
    return point;
}

float BezierCasteljau::GetLength3D(int samples) const
{
    if (samples <= 0)
        return 0.0f;
    if (m_Count < 2)
        throw std::invalid_argument("BezierCasteljau: not enough points to interpolate");

    const float h = 1.0f / static_cast<float>(samples);
    VectorN previous(std::vector<float>(m_Values.begin(), m_Values.begin() + m_Dimension));
    VectorN current(static_cast<std::size_t>(m_Dimension));
    float length = 0.0f;
    for (int j = 1; j <= samples; ++j) {
        Interpolate(static_cast<float>(j) * h, current.data());
        length = static_cast<float>(static_cast<double>(length) + (current - previous).Magnitude());
        std::swap(previous, current);
    }
    return length;
}

double BezierCasteljau::ChordLengthToEnd(double u, int chords) const
{
    if (chords <= 0)
        return 0.0;
    if (m_Count < 2)
        throw std::invalid_argument("BezierCasteljau: not enough points to interpolate");
    WalkScratch scratch(static_cast<std::size_t>(m_Dimension), m_Count);
    return Chords(m_Values.data(), m_Count, scratch.dimension, u, chords, scratch.previous, scratch.current,
                  scratch.row);
}

VectorN BezierCasteljau::ProceedCart(double* t, double distance, double step) const
{
    if (*t > 1.0)
        return PointAt(1.0);

    // A step that does not move the parameter forward would probe forever; an
    // infinite one would end half a step back at infinity minus infinity.
    if (!(step > 0.0) || !std::isfinite(step))
        throw std::invalid_argument("BezierCasteljau: the parameter step must be positive and finite");
    if (m_Count < 2)
        throw std::invalid_argument("BezierCasteljau: not enough points to interpolate");

    // The walk probes ten thousand times per blend table: for the path
    // planner's curves (3 and 9 dimensions, at most 8 control points) its two
    // curve points and its scratch row live on the stack.
    WalkScratch scratch(static_cast<std::size_t>(m_Dimension), m_Count);
    const double probe = Walk(m_Values.data(), m_Count, scratch.dimension, *t, distance, step, scratch.previous,
                              scratch.current, scratch.row);
    if (std::isnan(probe))
        throw std::invalid_argument("BezierCasteljau: the parameter step is too small to advance");

    // Half a step back from the last probe, but never beyond the end.
    *t = std::min(probe - step / 2.0, 1.0);
    return PointAt(*t);
}

void BezierCasteljau::Test() const
{
    const std::size_t shown = static_cast<std::size_t>(std::min(m_Dimension, 3));
    std::cout << "\n Bezier: " << m_Count << " points, " << m_Dimension << " dim" << std::endl;
    for (std::size_t k = 0; k < m_Count; ++k) {
        std::cout << "    Point " << k << ": ";
        for (std::size_t d = 0; d < shown; ++d)
            std::cout << (d > 0 ? " " : "") << m_Values[k * static_cast<std::size_t>(m_Dimension) + d];
        std::cout << std::endl;
    }
    VectorN point(static_cast<std::size_t>(m_Dimension));
    float t = 0.0f;
    for (int i = 0; i < 50; ++i) {
        t += 0.02f;
        Interpolate(t, point.data());
        std::cout << "t: " << t << " -> ";
        for (std::size_t d = 0; d < shown; ++d)
            std::cout << (d > 0 ? " " : "") << point[d];
        std::cout << std::endl;
    }
    std::cout << std::endl;
}

} // namespace DataTypes
