#include "foundation/BezierCasteljau.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <stdexcept>

namespace DataTypes {

namespace {

// Control points whose scratch row lives on the stack.
constexpr std::size_t STACK_ROW = 8;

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
    m_Points.emplace_back(point.begin(), point.end());
}

void BezierCasteljau::AddStartPoint(const Vector3& point)
{
    if (m_Dimension != 3)
        ThrowWrongDimension();
    m_Points.push_back({point.x, point.y, point.z});
}

void BezierCasteljau::AddStartPoint(const float* values)
{
    if (values == nullptr)
        throw std::invalid_argument("BezierCasteljau: no values for the control point");
    m_Points.emplace_back(values, values + m_Dimension);
}

void BezierCasteljau::AddStartPoint(float value)
{
    std::vector<float> point(static_cast<std::size_t>(m_Dimension), 0.0f);
    point[0] = value;
    m_Points.push_back(std::move(point));
}

void BezierCasteljau::Interpolate(float t, float* out) const
{
    const std::size_t n = m_Points.size();
    if (n < 2)
        throw std::invalid_argument("BezierCasteljau: not enough points to interpolate");

    // The blends of the path planner evaluate their curves on the control
    // cycle: their few control points fit a row on the stack, so that only
    // longer curves allocate.
    std::array<float, STACK_ROW> stackRow;
    std::vector<float> heapRow;
    float* row = stackRow.data();
    if (n > STACK_ROW) {
        heapRow.resize(n);
        row = heapRow.data();
    }
    for (int d = 0; d < m_Dimension; ++d) {
        for (std::size_t i = 0; i < n; ++i)
            row[i] = m_Points[i][static_cast<std::size_t>(d)];
        for (std::size_t level = n - 1; level >= 1; --level) {
            for (std::size_t i = 0; i < level; ++i)
                row[i] = std::fma(row[i + 1] - row[i], t, row[i]);
        }
        out[d] = row[0];
    }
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
    if (m_Points.size() < 2)
        throw std::invalid_argument("BezierCasteljau: not enough points to interpolate");

    const float h = 1.0f / static_cast<float>(samples);
    VectorN previous(m_Points.front());
    VectorN current(static_cast<std::size_t>(m_Dimension));
    float length = 0.0f;
    for (int j = 1; j <= samples; ++j) {
        Interpolate(static_cast<float>(j) * h, current.data());
        length = static_cast<float>(static_cast<double>(length) + (current - previous).Magnitude());
        std::swap(previous, current);
    }
    return length;
}

VectorN BezierCasteljau::ProceedCart(double* t, double distance, double step) const
{
    if (*t > 1.0)
        return PointAt(1.0);

    // A step that does not move the parameter forward would probe forever; an
    // infinite one would end half a step back at infinity minus infinity.
    if (!(step > 0.0) || !std::isfinite(step))
        throw std::invalid_argument("BezierCasteljau: the parameter step must be positive and finite");

    VectorN previous = PointAt(*t);
    VectorN current(static_cast<std::size_t>(m_Dimension));
    double probe = *t;
    double length = 0.0;
    while (length < distance) {
        const double next = probe + step;
        if (!(next > probe))
            throw std::invalid_argument("BezierCasteljau: the parameter step is too small to advance");
        probe = next;
        if (probe >= 1.0)
            break;
        Interpolate(static_cast<float>(probe), current.data());
        length += (current - previous).Magnitude();
        std::swap(previous, current);
    }

    // Half a step back from the last probe, but never beyond the end.
    *t = std::min(probe - step / 2.0, 1.0);
    return PointAt(*t);
}

void BezierCasteljau::Test() const
{
    const std::size_t shown = static_cast<std::size_t>(std::min(m_Dimension, 3));
    std::cout << "\n Bezier: " << m_Points.size() << " points, " << m_Dimension << " dim" << std::endl;
    for (std::size_t k = 0; k < m_Points.size(); ++k) {
        std::cout << "    Point " << k << ": ";
        for (std::size_t d = 0; d < shown; ++d)
            std::cout << (d > 0 ? " " : "") << m_Points[k][d];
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
