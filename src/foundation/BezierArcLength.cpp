#include "foundation/BezierArcLength.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace DataTypes {

namespace {

// Tolerance of one piece, relative to the length of the control polygon.
constexpr double RELATIVE_TOLERANCE = 1e-6;
// Pieces are halved at least this often (four pieces), and at most this often.
constexpr int MIN_DEPTH = 2;
constexpr int MAX_DEPTH = 40;
// Derivative control points whose scratch row lives on the stack.
constexpr std::size_t STACK_ROW = 16;
// Knots room is made for at once (a blend's curve needs about 15).
constexpr std::size_t KNOTS_RESERVED = 32;

// Five-point Gauss-Legendre nodes and weights on -1..1.
constexpr std::array<double, 5> GL_NODES{-0.9061798459386640, -0.5384693101056831, 0.0, 0.5384693101056831,
                                          0.9061798459386640};
constexpr std::array<double, 5> GL_WEIGHTS{0.2369268850561891, 0.4786286704993665, 0.5688888888888889,
                                            0.4786286704993665, 0.2369268850561891};

// The cubic Hermite interpolation of the length inside a piece from a to b at
// u, and its slope.
struct HermiteValue {
    double length;
    double slope;
};

[[gnu::always_inline]] inline HermiteValue Hermite(double au, double as, double av, double bu, double bs, double bv, double u)
{
    const double h = bu - au;
    if (!(h > 0.0))
        return {as, av};
    const double t = (u - au) / h;
    const double t2 = t * t;
    const double t3 = t2 * t;
    const double length = (2 * t3 - 3 * t2 + 1) * as + (t3 - 2 * t2 + t) * h * av + (-2 * t3 + 3 * t2) * bs +
                          (t3 - t2) * h * bv;
    const double slope =
        ((6 * t2 - 6 * t) * as + (3 * t2 - 4 * t + 1) * h * av + (-6 * t2 + 6 * t) * bs + (3 * t2 - 2 * t) * h * bv) /
        h;
    return {length, slope};
}

// |dB/du| of a derivative curve of two control points in D dimensions (the
// blends' quadratic curves): its value at u, and its values at count
// parameters at once (two by two where the processor has SSE2). Both forms
// do the same operations in the same order as the general form in
// BezierArcLength::Speed, so that they give the same values.
template <std::size_t D>
class LinearSpeed {
public:
    explicit LinearSpeed(const double* d)
    {
        for (std::size_t k = 0; k < D; ++k) {
            m_Start[k] = d[k];
            m_Change[k] = d[D + k] - d[k];
        }
    }

    double operator()(double u) const
    {
        double squares = 0.0;
        for (std::size_t k = 0; k < D; ++k) {
            const double value = m_Start[k] + m_Change[k] * u;
            squares += value * value;
        }
        return std::sqrt(squares);
    }

    void operator()(const double* u, double* out, std::size_t count) const
    {
        std::size_t i = 0;
#if defined(__SSE2__)
        for (; i + 1 < count; i += 2) {
            const __m128d at = _mm_loadu_pd(u + i);
            __m128d squares = _mm_setzero_pd();
            for (std::size_t k = 0; k < D; ++k) {
                const __m128d value = _mm_add_pd(_mm_set1_pd(m_Start[k]), _mm_mul_pd(_mm_set1_pd(m_Change[k]), at));
                squares = _mm_add_pd(squares, _mm_mul_pd(value, value));
            }
            _mm_storeu_pd(out + i, _mm_sqrt_pd(squares));
        }
#endif
        for (; i < count; ++i)
            out[i] = (*this)(u[i]);
    }

private:
    std::array<double, D> m_Start;
    std::array<double, D> m_Change;
};

// Any other speed function, one value at a time.
template <typename SpeedAt>
class EachSpeed {
public:
    explicit EachSpeed(SpeedAt speedAt)
        : m_SpeedAt(speedAt)
    {
    }

    double operator()(double u) const { return m_SpeedAt(u); }

    void operator()(const double* u, double* out, std::size_t count) const
    {
        for (std::size_t i = 0; i < count; ++i)
            out[i] = m_SpeedAt(u[i]);
    }

private:
    SpeedAt m_SpeedAt;
};

// The nodes of five-point Gauss-Legendre quadrature from a to b, into u.
void GaussNodes(double a, double b, double* u)
{
    const double half = 0.5 * (b - a);
    const double centre = 0.5 * (a + b);
    for (std::size_t k = 0; k < GL_NODES.size(); ++k)
        u[k] = centre + half * GL_NODES[k];
}

// The quadrature from a to b of the speeds at its nodes.
double GaussSum(double a, double b, const double* speeds)
{
    const double half = 0.5 * (b - a);
    double sum = 0.0;
    for (std::size_t k = 0; k < GL_NODES.size(); ++k)
        sum += GL_WEIGHTS[k] * speeds[k];
    return sum * half;
}

double Clamp01(double u)
{
    if (!(u > 0.0))
        return 0.0;
    return std::min(u, 1.0);
}

} // namespace

BezierArcLength::BezierArcLength(const BezierCasteljau& curve)
    : m_Dimension(static_cast<std::size_t>(curve.GetDimension()))
{
    const std::size_t count = curve.GetNumberOfPoints();
    if (count < 2)
        throw std::invalid_argument("BezierCasteljau: not enough points to interpolate");
    const std::vector<float>& values = curve.GetControlValues();
    m_DerivativeCount = count - 1;
    m_Derivative.resize(m_DerivativeCount * m_Dimension);
    double polygon = 0.0;
    for (std::size_t i = 0; i < m_DerivativeCount; ++i) {
        double squares = 0.0;
        for (std::size_t d = 0; d < m_Dimension; ++d) {
            const double difference =
                static_cast<double>(values[(i + 1) * m_Dimension + d]) - static_cast<double>(values[i * m_Dimension + d]);
            m_Derivative[i * m_Dimension + d] = static_cast<double>(m_DerivativeCount) * difference;
            squares += difference * difference;
        }
        polygon += std::sqrt(squares);
    }
    if (!std::isfinite(polygon))
        throw std::invalid_argument("BezierArcLength: the control points must be finite");
    const double tolerance = std::max(polygon * RELATIVE_TOLERANCE, 1e-12);

    const double* d = m_Derivative.data();
    if (m_DerivativeCount == 2 && m_Dimension == 3)
        BuildKnots(tolerance, LinearSpeed<3>(d));
    else if (m_DerivativeCount == 2 && m_Dimension == 9)
        BuildKnots(tolerance, LinearSpeed<9>(d));
    else
        BuildKnots(tolerance, EachSpeed([this](double u) { return Speed(u); }));
    PreparePieces();
}

template <typename SpeedOf>
void BezierArcLength::BuildKnots(double tolerance, const SpeedOf& speed)
{
    // Pieces in order of their parameter: each is split until its length and
    // the Hermite interpolation at its middle agree with its two halves. The
    // pieces still to split form a stack of at most one per depth.
    struct Piece {
        double b;
        double bSpeed;
        double length; // its length by one quadrature over the whole piece
        int depth;
    };
    std::array<Piece, MAX_DEPTH + 2> pending;
    std::size_t open = 0;
    m_Knots.reserve(KNOTS_RESERVED);
    // Nodes and speeds of the two halves' quadratures, evaluated together.
    constexpr std::size_t NODES = GL_NODES.size();
    std::array<double, 2 * NODES> nodes;
    std::array<double, 2 * NODES> speeds;
    m_Knots.push_back({0.0, 0.0, speed(0.0)});
    GaussNodes(0.0, 1.0, nodes.data());
    speed(nodes.data(), speeds.data(), NODES);
    pending[open++] = {1.0, speed(1.0), GaussSum(0.0, 1.0, speeds.data()), 0};
    while (open > 0) {
        const Piece piece = pending[--open];
        const Knot a = m_Knots.back();
        const double m = 0.5 * (a.u + piece.b);
        GaussNodes(a.u, m, nodes.data());
        GaussNodes(m, piece.b, nodes.data() + NODES);
        speed(nodes.data(), speeds.data(), 2 * NODES);
        const double left = GaussSum(a.u, m, speeds.data());
        const double right = GaussSum(m, piece.b, speeds.data() + NODES);
        const double bLength = a.length + left + right;
        const double middle = Hermite(a.u, a.length, a.speed, piece.b, bLength, piece.bSpeed, m).length;
        const bool fine = std::fabs(piece.length - (left + right)) <= tolerance &&
                          std::fabs(middle - (a.length + left)) <= tolerance;
        if ((fine && piece.depth >= MIN_DEPTH) || piece.depth >= MAX_DEPTH || !(m > a.u && m < piece.b)) {
            m_Knots.push_back({piece.b, bLength, piece.bSpeed});
            continue;
        }
        const double mSpeed = speed(m);
        pending[open++] = {piece.b, piece.bSpeed, right, piece.depth + 1};
        pending[open++] = {m, mSpeed, left, piece.depth + 1};
    }
}

double BezierArcLength::Speed(double u) const
{
    const std::size_t n = m_DerivativeCount;
    const double* d = m_Derivative.data();
    double squares = 0.0;
    // The blends' curves of three and four points have a derivative of two
    // and three points: written out.
    if (n == 2) {
        for (std::size_t k = 0; k < m_Dimension; ++k) {
            const double value = d[k] + (d[m_Dimension + k] - d[k]) * u;
            squares += value * value;
        }
        return std::sqrt(squares);
    }
    if (n == 3) {
        const double v = 1.0 - u;
        const double b0 = v * v;
        const double b1 = 2.0 * v * u;
        const double b2 = u * u;
        for (std::size_t k = 0; k < m_Dimension; ++k) {
            const double value = b0 * d[k] + b1 * d[m_Dimension + k] + b2 * d[2 * m_Dimension + k];
            squares += value * value;
        }
        return std::sqrt(squares);
    }
    std::array<double, STACK_ROW> stackRow;
    std::vector<double> heapRow;
    double* row = stackRow.data();
    if (n > STACK_ROW) {
        heapRow.resize(n);
        row = heapRow.data();
    }
    for (std::size_t k = 0; k < m_Dimension; ++k) {
        for (std::size_t i = 0; i < n; ++i)
            row[i] = d[i * m_Dimension + k];
        for (std::size_t level = n - 1; level >= 1; --level)
            for (std::size_t i = 0; i < level; ++i)
                row[i] += (row[i + 1] - row[i]) * u;
        squares += row[0] * row[0];
    }
    return std::sqrt(squares);
}

std::size_t BezierArcLength::PieceOfParameter(double u) const
{
    const auto after = std::upper_bound(m_Knots.begin() + 1, m_Knots.end() - 1, u,
                                        [](double value, const Knot& knot) { return value < knot.u; });
    return static_cast<std::size_t>(after - m_Knots.begin()) - 1;
}

double BezierArcLength::LengthAt(double u) const
{
    return PlaceAt(u).length;
}

BezierArcLength::Place BezierArcLength::PlaceAt(double u) const
{
    u = Clamp01(u);
    const std::size_t j = PieceOfParameter(u);
    return {LengthInPiece(j, u), j};
}

BezierArcLength::Place BezierArcLength::PlaceAt(double u, const Place& near) const
{
    u = Clamp01(u);
    // The piece j with knot j at or before u and knot j + 1 after it (the
    // last piece also holds u = 1), walked to from near's.
    const std::size_t last = m_Knots.size() - 2;
    std::size_t j = std::min(near.piece, last);
    while (j > 0 && u < m_Knots[j].u)
        --j;
    while (j < last && m_Knots[j + 1].u <= u)
        ++j;
    return {LengthInPiece(j, u), j};
}

double BezierArcLength::LengthInPiece(std::size_t j, double u) const
{
    const Knot& a = m_Knots[j];
    const Piece& piece = m_Pieces[j];
    const double t = (u - a.u) * piece.inverseWidth;
    return a.length + t * (piece.c1 + t * (piece.c2 + t * piece.c3));
}

double BezierArcLength::ParameterAt(double length) const
{
    if (!(length > 0.0))
        return std::isnan(length) ? 1.0 : 0.0;
    if (length >= GetLength())
        return 1.0;
    return SolveForLength(length, m_Knots.size() / 2);
}

double BezierArcLength::ParameterAfter(const Place& place, double length) const
{
    if (!(length > 0.0))
        return std::isnan(length) ? 1.0 : 0.0;
    if (length >= GetLength())
        return 1.0;
    return SolveForLength(length, std::min(place.piece + 1, m_Knots.size() - 1));
}

void BezierArcLength::PreparePieces()
{
    m_Pieces.resize(m_Knots.size() - 1);
    for (std::size_t j = 0; j + 1 < m_Knots.size(); ++j) {
        const Knot& a = m_Knots[j];
        const Knot& b = m_Knots[j + 1];
        const double h = b.u - a.u;
        const double span = b.length - a.length;
        Piece& piece = m_Pieces[j];
        piece.c1 = h * a.speed;
        piece.c2 = 3.0 * span - h * (2.0 * a.speed + b.speed);
        piece.c3 = -2.0 * span + h * (a.speed + b.speed);
        piece.curvature = std::max(std::fabs(2.0 * piece.c2), std::fabs(2.0 * piece.c2 + 6.0 * piece.c3));
        piece.inverseSpan = span > 0.0 ? 1.0 / span : 0.0;
        piece.inverseWidth = h > 0.0 ? 1.0 / h : 0.0;
        // The inverse's Hermite interpolation, with the slopes 1 / speed at
        // both ends, where these are finite and keep it monotone; the inverse
        // is smooth where the speed is. Linear in the length otherwise.
        piece.g1 = 1.0;
        piece.g2 = 0.0;
        piece.g3 = 0.0;
        if (span > 0.0 && a.speed > 0.0 && b.speed > 0.0) {
            const double da = span / (h * a.speed);
            const double db = span / (h * b.speed);
            if (da < 3.0 && db < 3.0) {
                piece.g1 = da;
                piece.g2 = 3.0 - 2.0 * da - db;
                piece.g3 = da + db - 2.0;
            }
        }
    }
}

double BezierArcLength::SolveForLength(double length, std::size_t from) const
{
    // The first knot beyond length (the lengths never fall): walked to from
    // the knot after from, at most a few steps for a near one.
    std::size_t i = std::clamp<std::size_t>(from, 1, m_Knots.size() - 1);
    if (m_Knots[i - 1].length > length) {
        i = static_cast<std::size_t>(std::upper_bound(m_Knots.begin() + 1, m_Knots.begin() + static_cast<std::ptrdiff_t>(i), length,
                                                      [](double value, const Knot& knot) { return value < knot.length; }) -
                                     m_Knots.begin());
    } else {
        std::size_t step = 0;
        while (m_Knots[i].length <= length) {
            ++i;
            if (++step == 3 && m_Knots[i].length <= length) {
                i = static_cast<std::size_t>(
                    std::upper_bound(m_Knots.begin() + static_cast<std::ptrdiff_t>(i), m_Knots.end(), length,
                                     [](double value, const Knot& knot) { return value < knot.length; }) -
                    m_Knots.begin());
                break;
            }
        }
    }
    const Knot& a = m_Knots[i - 1];
    const Knot& b = m_Knots[i];
    const Piece& piece = m_Pieces[i - 1];
    const double h = b.u - a.u;
    if (!(h > 0.0) || !(piece.inverseSpan > 0.0))
        return a.u;
    // The piece's length solved for rest by Newton's method from the
    // inverse's guess, kept inside a shrinking bracket (halved whenever a
    // step would leave it).
    const double rest = length - a.length;
    const double share = rest * piece.inverseSpan;
    double t = share * (piece.g1 + share * (piece.g2 + share * piece.g3));
    double lo = 0.0;
    double hi = 1.0;
    if (!(t > lo && t < hi))
        t = std::clamp(share, 0.0, 1.0);
    const double accuracy = 1e-13 * std::max(1.0, GetLength());
    const double c1 = piece.c1;
    const double c2 = piece.c2;
    const double c3 = piece.c3;
    // The cubic's error after a Newton step of dt is its second derivative
    // somewhere on the step times dt^2 / 2: with that at most curvature, a
    // step whose bound lies well inside the accuracy needs no check.
    for (int iteration = 0; iteration < 100; ++iteration) {
        const double error = t * (c1 + t * (c2 + t * c3)) - rest;
        if (std::fabs(error) <= accuracy)
            break;
        if (error > 0.0)
            hi = t;
        else
            lo = t;
        const double slope = c1 + t * (2.0 * c2 + t * 3.0 * c3);
        if (slope > 0.0) {
            const double next = t - error / slope;
            if (next > lo && next < hi) {
                const double dt = next - t;
                if (piece.curvature * dt * dt <= accuracy) {
                    t = next;
                    break;
                }
                t = next;
                continue;
            }
        }
        const double middle = 0.5 * (lo + hi);
        if (middle == t)
            break;
        t = middle;
    }
    return std::min(a.u + t * h, b.u);
}

double BezierArcLength::Advance(double u, double distance) const
{
    u = Clamp01(u);
    if (!(distance > 0.0))
        return u;
    const Place place = PlaceAt(u);
    return ParameterAfter(place, place.length + distance);
}

} // namespace DataTypes
