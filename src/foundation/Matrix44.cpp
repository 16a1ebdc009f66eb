#include "foundation/Matrix44.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

#include "foundation/FastTrig.h"

namespace DataTypes {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
// Above this angle (about 170 degrees) the rotation axis is taken from the
// symmetric part of the rotation block, whose antisymmetric part is too small
// to give it precisely.
constexpr double kNearHalfTurn = 170.0 * kDegToRad;

// Zero or a normal float well below the overflow limit: divided by a cosine
// between 0.001 and 1, such an element keeps its value up to float rounding.
// All four tested without early exit (a few vector comparisons).
inline bool OrdinaryElements(const std::array<float, 4>& elements)
{
    bool ordinary = true;
    for (const float v : elements) {
        const float a = std::fabs(v);
        ordinary &= a == 0.0f || (a >= std::numeric_limits<float>::min() && a <= 1e35f);
    }
    return ordinary;
}

inline std::size_t Index(int row, int column)
{
    return static_cast<std::size_t>(row * 4 + column);
}

// No element is NaN or infinite (all sixteen tested, no early exit).
inline bool AllFinite(const std::array<float, 16>& values)
{
    bool finite = true;
    for (const float v : values)
        finite &= std::fabs(v) <= std::numeric_limits<float>::max();
    return finite;
}

} // namespace

Matrix44::Matrix44(const Vector3& x, const Vector3& y, const Vector3& z, const Vector3& t)
    : m_Values{x.x, y.x, z.x, t.x, x.y, y.y, z.y, t.y, x.z, y.z, z.z, t.z, 0, 0, 0, 1}
{
}

void Matrix44::ThrowIndexOutOfRange()
{
    throw std::out_of_range("matrix index out of range");
}

float Matrix44::Trace3x3() const
{
    return m_Values[0] + m_Values[5] + m_Values[10];
}

void Matrix44::Transpose()
{
    for (int r = 0; r < 4; ++r)
        for (int c = r + 1; c < 4; ++c)
            std::swap(m_Values[Index(r, c)], m_Values[Index(c, r)]);
}

bool Matrix44::Equals(const Matrix44& other, float tolerance) const
{
    for (std::size_t i = 0; i < 16; ++i) {
        const float a = m_Values[i];
        const float b = other.m_Values[i];
        if (!std::isfinite(a) || !std::isfinite(b))
            return false;
        if (!(std::fabs(a - b) <= tolerance))
            return false;
    }
    return true;
}

std::string Matrix44::ToString() const
{
    std::string text;
    char buffer[64];
    for (int r = 0; r < 4; ++r) {
        text += "(";
        for (int c = 0; c < 4; ++c) {
            std::snprintf(buffer, sizeof buffer, " %.3f", static_cast<double>(m_Values[Index(r, c)]));
            text += buffer;
        }
        text += " )\n";
    }
    return text;
}

Vector3 Matrix44::operator*(const Vector3& p) const
{
    const auto& m = m_Values;
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3],
            m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

VectorN Matrix44::operator*(const VectorN& v) const
{
    if (v.size() != 4)
        throw std::length_error("Matrix44: multiplication with VectorN of this length is not implemented");
    VectorN result(4);
    for (int i = 0; i < 4; ++i) {
        float sum = 0.0f;
        for (int k = 0; k < 4; ++k)
            sum += m_Values[Index(i, k)] * v[static_cast<std::size_t>(k)];
        result[static_cast<std::size_t>(i)] = sum;
    }
    return result;
}

void Matrix44::SetRotationDeg(Axis axis, double angle)
{
    // This conversion uses 3.141592, not pi; stored poses depend on it.
    SetRotationRad(axis, angle * 3.141592 / 180.0);
}

void Matrix44::SetRotationRad(Axis axis, double angle)
{
    const float c = static_cast<float>(std::cos(angle));
    const float s = static_cast<float>(std::sin(angle));
    auto setBlock = [this](float a00, float a01, float a02, float a10, float a11, float a12, float a20,
                           float a21, float a22) {
        m_Values[0] = a00;
        m_Values[1] = a01;
        m_Values[2] = a02;
        m_Values[4] = a10;
        m_Values[5] = a11;
        m_Values[6] = a12;
        m_Values[8] = a20;
        m_Values[9] = a21;
        m_Values[10] = a22;
    };
    switch (axis) {
    case X: setBlock(1, 0, 0, 0, c, -s, 0, s, c); break;
    case Y: setBlock(c, 0, s, 0, 1, 0, -s, 0, c); break;
    case Z: setBlock(c, -s, 0, s, c, 0, 0, 0, 1); break;
    default: break;
    }
}

void Matrix44::SetRotationABCDeg(double a, double b, double c)
{
    const double ra = a * kDegToRad;
    const double rb = b * kDegToRad;
    const double rc = c * kDegToRad;
    const double cA = std::cos(ra), sA = std::sin(ra);
    const double cB = std::cos(rb), sB = std::sin(rb);
    const double cC = std::cos(rc), sC = std::sin(rc);

    m_Values[0] = static_cast<float>(cA * cB);
    m_Values[1] = static_cast<float>(cA * sB * sC - sA * cC);
    m_Values[2] = static_cast<float>(cA * sB * cC + sA * sC);
    m_Values[4] = static_cast<float>(sA * cB);
    m_Values[5] = static_cast<float>(sA * sB * sC + cA * cC);
    m_Values[6] = static_cast<float>(sA * sB * cC - cA * sC);
    m_Values[8] = static_cast<float>(-sB);
    m_Values[9] = static_cast<float>(cB * sC);
    m_Values[10] = static_cast<float>(cB * cC);
}

void Matrix44::GetABCDeg(float* a, float* b, float* c) const
{
    const auto& m = m_Values;
    const float m00 = m[0], m01 = m[1], m10 = m[4], m11 = m[5];
    const float m20 = m[8], m21 = m[9], m22 = m[10];

    const float sumSq = m00 * m00 + m10 * m10;
    const float B = static_cast<float>(FastTrig::Atan2(static_cast<double>(-m20), std::sqrt(static_cast<double>(sumSq))));
    const double threshold = static_cast<double>(0.001f);
    constexpr double halfPi = 1.5707963267948966;

    float A = 0.0f;
    float C = 0.0f;
    if (std::fabs(static_cast<double>(B) - halfPi) < threshold) {
        C = static_cast<float>(FastTrig::Atan2(static_cast<double>(m01), static_cast<double>(m11)));
    } else if (std::fabs(static_cast<double>(B) + halfPi) < threshold) {
        C = static_cast<float>(-FastTrig::Atan2(static_cast<double>(m01), static_cast<double>(m11)));
    } else if (OrdinaryElements({m10, m00, m21, m22})) {
        // Here cos B is positive (at least about 0.001), and dividing both
        // arguments of atan2 by it leaves the angle as it is: the quotients
        // only added their float rounding.
        A = static_cast<float>(FastTrig::Atan2(static_cast<double>(m10), static_cast<double>(m00)));
        C = static_cast<float>(FastTrig::Atan2(static_cast<double>(m21), static_cast<double>(m22)));
    } else {
        // NaN, or elements that a quotient would overflow or take below the
        // normal range: divide as the definition says.
        const float cB = static_cast<float>(std::cos(static_cast<double>(B)));
        A = static_cast<float>(FastTrig::Atan2(static_cast<double>(m10 / cB), static_cast<double>(m00 / cB)));
        C = static_cast<float>(FastTrig::Atan2(static_cast<double>(m21 / cB), static_cast<double>(m22 / cB)));
    }
    *a = static_cast<float>(A * kRadToDeg);
    *b = static_cast<float>(B * kRadToDeg);
    *c = static_cast<float>(C * kRadToDeg);
}

void Matrix44::RotateAxisAngle(const Vector3& axis, float angle)
{
    if (std::fabs(angle) < 1e-4f)
        return;
    const std::optional<Vector3> normalized = axis.Normalized();
    if (!normalized)
        throw std::invalid_argument("rotation axis vector has 0 length");
    const Vector3& n = *normalized;

    const double rad = angle * kDegToRad;
    const double c = std::cos(rad);
    const double s = std::sin(rad);

    // Rodrigues' formula on each rotation column: the new block is Rot(n, angle) * R.
    for (int col = 0; col < 3; ++col) {
        const Vector3 v(m_Values[Index(0, col)], m_Values[Index(1, col)], m_Values[Index(2, col)]);
        const Vector3 nxv = Vector3::Cross(n, v);
        const double nv = Vector3::Dot(n, v);
        for (int row = 0; row < 3; ++row) {
            const unsigned r = static_cast<unsigned>(row);
            m_Values[Index(row, col)] = static_cast<float>(v[r] * c + nxv[r] * s + n[r] * nv * (1.0 - c));
        }
    }
}

double Matrix44::AngleBetweenDeg(const Matrix44& a, const Matrix44& b)
{
    // M = aᵀ·b; its skew part gives the sine, its trace the cosine.
    double m[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m[i][j] = 0.0;
            for (int k = 0; k < 3; ++k)
                m[i][j] += static_cast<double>(a(k, i)) * b(k, j);
        }
    }
    const double s = 0.5 * std::hypot(m[2][1] - m[1][2], m[0][2] - m[2][0], m[1][0] - m[0][1]);
    const double c = 0.5 * (m[0][0] + m[1][1] + m[2][2] - 1.0);
    return std::atan2(s, c) * 180.0 / M_PI;
}

void Matrix44::GetAxisAngle(Vector3* axis, float* angle) const
{
    const auto m = [this](int r, int c) { return m_Values[Index(r, c)]; };
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            if (!std::isfinite(m(r, c))) {
                // Clamping would turn a NaN into a plausible angle.
                const float nan = std::numeric_limits<float>::quiet_NaN();
                *axis = Vector3(nan, nan, nan);
                *angle = nan;
                return;
            }
        }
    }

    const Vector3 v(m(2, 1) - m(1, 2), m(0, 2) - m(2, 0), m(1, 0) - m(0, 1));
    const float c = std::clamp((m(0, 0) + m(1, 1) + m(2, 2) - 1.0f) * 0.5f, -1.0f, 1.0f);
    float s = 0.5f * v.Length();

    float theta;
    if (s > 1.0f) {
        theta = static_cast<float>(std::atan2(1.0, static_cast<double>(c)));
        s = 1.0f;
    } else {
        theta = static_cast<float>(std::atan2(static_cast<double>(s), static_cast<double>(c)));
    }

    // Axis of a (near) half turn from the symmetric part of the block, whose
    // elements are c + (1 - c) * n_i * n_j. The component i of the largest
    // diagonal term is taken from the diagonal and made positive; every other
    // component j follows from m(i,j) + m(j,i) = 2 * (1 - c) * n_i * n_j, which
    // gives it the sign of that sum and, unlike its own diagonal term, keeps its
    // precision when it is small. The result may still point either way along
    // the axis.
    auto halfTurnAxis = [&]() {
        const float k = 1.0f / (1.0f - c);
        int i = 0;
        for (int j = 1; j < 3; ++j) {
            if (m(j, j) > m(i, i))
                i = j;
        }
        Vector3 n;
        const float q = (m(i, i) - c) * k;
        if (!(q > 0.0f))
            return n;
        const float ni = std::sqrt(q);
        for (int j = 0; j < 3; ++j) {
            const unsigned u = static_cast<unsigned>(j);
            n[u] = j == i ? ni : (m(i, j) + m(j, i)) * 0.5f * k / ni;
        }
        return n * theta;
    };

    Vector3 result;
    bool halfTurn = false;
    if (s > 1e-6f) {
        if (theta > kNearHalfTurn) {
            // Near, but not at, a half turn the antisymmetric part is small and
            // imprecise: it only decides which way the axis points.
            result = halfTurnAxis();
            if (Vector3::Dot(result, v) < 0.0f)
                result = -result;
        } else {
            result = v * (0.5f * theta / s);
        }
    } else if (c > 0.0f) {
        result = v * 0.5f;
    } else {
        result = halfTurnAxis();
        halfTurn = true;
    }

    const float length = result.Length();
    if (length > 1e-6f)
        result = result / length;
    float degrees = static_cast<float>(length * kRadToDeg);

    if (halfTurn) {
        if (degrees > 180.0f)
            degrees -= 360.0f;
        else if (degrees < -180.0f)
            degrees += 360.0f;
        if (degrees < 0.0f) {
            degrees = -degrees;
            result = -result;
        }
    }
    *axis = result;
    *angle = degrees;
}

void Matrix44::Normalize()
{
    std::optional<Vector3> columns[3];
    for (int col = 0; col < 3; ++col) {
        columns[col] =
            Vector3(m_Values[Index(0, col)], m_Values[Index(1, col)], m_Values[Index(2, col)]).Normalized();
        if (!columns[col])
            throw std::runtime_error("Tried to normalize matrix with zero column");
    }
    for (int col = 0; col < 3; ++col) {
        m_Values[Index(0, col)] = columns[col]->x;
        m_Values[Index(1, col)] = columns[col]->y;
        m_Values[Index(2, col)] = columns[col]->z;
    }
}

Matrix44 Matrix44::Inverse() const
{
    // A NaN or infinite element has no inverse: an infinite pivot would give a
    // plausible finite answer (diag(inf, 1, 1, 1) would invert to diag(0, 1, 1, 1)).
    if (!AllFinite(m_Values))
        throw std::runtime_error("Matrix inversion: determinant is zero");

    // Gauss-Jordan elimination with complete pivoting on a copy.
    Matrix44 inv(*this);
    auto& a = inv.m_Values;
    int pivotRow[4];
    int pivotColumn[4];
    bool used[4] = {false, false, false, false};
    float determinant = 1.0f;

    for (int step = 0; step < 4; ++step) {
        int row = -1;
        int column = -1;
        float largest = -1.0f;
        for (int j = 0; j < 4; ++j) {
            if (used[j])
                continue;
            for (int k = 0; k < 4; ++k) {
                if (used[k])
                    continue;
                const float value = std::fabs(a[Index(j, k)]);
                if (value > largest || row < 0) {
                    largest = value;
                    row = j;
                    column = k;
                }
            }
        }
        used[column] = true;
        if (row != column) {
            for (int l = 0; l < 4; ++l)
                std::swap(a[Index(row, l)], a[Index(column, l)]);
        }
        pivotRow[step] = row;
        pivotColumn[step] = column;

        const float pivot = a[Index(column, column)];
        determinant *= pivot;
        if (!(std::fabs(static_cast<double>(determinant)) >= 1e-10))
            throw std::runtime_error("Matrix inversion: determinant is zero");

        const float pivotInverse = 1.0f / pivot;
        a[Index(column, column)] = 1.0f;
        for (int l = 0; l < 4; ++l)
            a[Index(column, l)] *= pivotInverse;
        for (int r = 0; r < 4; ++r) {
            if (r == column)
                continue;
            const float factor = a[Index(r, column)];
            a[Index(r, column)] = 0.0f;
            for (int l = 0; l < 4; ++l)
                a[Index(r, l)] -= a[Index(column, l)] * factor;
        }
    }

    // Undo the exchanges in reverse order.
    for (int step = 3; step >= 0; --step) {
        if (pivotRow[step] != pivotColumn[step]) {
            for (int r = 0; r < 4; ++r)
                std::swap(a[Index(r, pivotRow[step])], a[Index(r, pivotColumn[step])]);
        }
    }
    // Elements of very different magnitude can overflow on the way.
    if (!AllFinite(a))
        throw std::runtime_error("Matrix inversion: determinant is zero");
    return inv;
}

bool Matrix44::SolveLinear2(Vector3& result) const
{
    constexpr double eps = 1e-4;
    float a[3], b[3], c[3];
    for (int i = 0; i < 3; ++i) {
        a[i] = m_Values[Index(i, 0)];
        b[i] = m_Values[Index(i, 1)];
        c[i] = m_Values[Index(i, 2)];
    }
    const auto fail = [&result]() {
        result = Vector3();
        return false;
    };
    const auto squared = [](const float* v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; };

    // One column is zero: solve coeff * u = c for one unknown u. Returns 1 on
    // success, 0 when no row is usable, -1 when the rows contradict each other.
    const auto solveSingle = [&](const float* coeff, float& u) {
        bool found = false;
        float previous = 0.0f;
        for (int i = 0; i < 3; ++i) {
            if (!(std::fabs(static_cast<double>(coeff[i])) > eps))
                continue;
            const float candidate = c[i] / coeff[i];
            if (found && !(std::fabs(static_cast<double>(candidate) - previous) <= eps))
                return -1;
            previous = candidate;
            found = true;
        }
        u = previous;
        return found ? 1 : 0;
    };

    if (static_cast<double>(squared(a)) < eps) {
        float y = 0.0f;
        const int outcome = solveSingle(b, y);
        if (outcome < 0)
            return fail();
        if (outcome > 0) {
            result = Vector3(0.0f, y, 0.0f);
            return true;
        }
    }
    if (static_cast<double>(squared(b)) < eps) {
        float x = 0.0f;
        const int outcome = solveSingle(a, x);
        if (outcome < 0)
            return fail();
        if (outcome > 0) {
            result = Vector3(x, 0.0f, 0.0f);
            return true;
        }
    }

    int pivot = -1;
    for (int i = 0; i < 3 && pivot < 0; ++i) {
        if (std::fabs(static_cast<double>(a[i])) > eps)
            pivot = i;
    }
    if (pivot < 0)
        return fail();

    const float pa = a[pivot];
    a[pivot] /= pa;
    b[pivot] /= pa;
    c[pivot] /= pa;
    for (int i = 0; i < 3; ++i) {
        if (i == pivot || !(std::fabs(static_cast<double>(a[i])) > eps))
            continue;
        const float ai = a[i];
        a[i] = a[i] / ai - a[pivot];
        b[i] = b[i] / ai - b[pivot];
        c[i] = c[i] / ai - c[pivot];
    }
    float y = 0.0f;
    for (int i = 0; i < 3; ++i) {
        if (i != pivot && std::fabs(static_cast<double>(b[i])) > eps) {
            y = c[i] / b[i];
            break;
        }
    }
    const double x = static_cast<double>(c[pivot]) - static_cast<double>(b[pivot]) * y;
    result = Vector3(static_cast<float>(x), y, 0.0f);
    return true;
}

} // namespace DataTypes
