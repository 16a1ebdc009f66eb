#pragma once

#include <cstddef>
#include <vector>

#include "foundation/BezierCasteljau.h"

namespace DataTypes {

// The arc length of a Bezier curve as a function of its parameter, and its
// inverse, for walking along the curve by distance (the path planner's blend
// tables). Built once per curve from the curve's derivative: the parameter
// range is split adaptively until each piece's length (Gauss-Legendre
// quadrature) and a cubic Hermite interpolation of the length inside it agree
// with a finer split to within 1e-6 of the control polygon's length, which
// also resolves kinks (a curve that stops and turns back). Lengths count
// every dimension (mm, degrees or joint units); the curve is read as its
// float control points, evaluated in double. The inverse solves the piece's
// cubic to within 1e-13 of the whole length (of 1e-13 for curves shorter
// than 1).
//
// A plain value: construction allocates (planning only), the queries do not
// (they may run on the control cycle).
class BezierArcLength {
public:
    // Throws std::invalid_argument "BezierCasteljau: not enough points to
    // interpolate" for a curve of fewer than two control points, and
    // std::invalid_argument for control points that are not finite.
    explicit BezierArcLength(const BezierCasteljau& curve);

    // Length of the whole curve.
    double GetLength() const { return m_Knots.back().length; }
    // Length from the start to parameter u (u clamped to 0..1).
    double LengthAt(double u) const;
    // The parameter at which the length from the start reaches length: 0 at or
    // below 0, 1 at or beyond the whole length (also for NaN).
    double ParameterAt(double length) const;
    // From parameter u, the parameter distance further along the curve; 1 when
    // the curve ends first. A distance of 0 or less leaves u (clamped to 0..1).
    double Advance(double u, double distance) const;

    // A parameter's length (as LengthAt) with the piece that holds it, to
    // start ParameterAfter's search from: kept by callers that solve many
    // lengths just beyond known parameters (the blends' time tables).
    struct Place {
        double length = 0.0;
        std::size_t piece = 0;
    };
    Place PlaceAt(double u) const;
    // As PlaceAt(u), the search for u's piece starting at near's piece
    // (near from PlaceAt of this curve; quickest for a u close to it).
    Place PlaceAt(double u, const Place& near) const;
    // As ParameterAt(length), the search for length's piece starting at
    // place's piece (place from PlaceAt of this curve; any length is
    // answered, those near place quickest).
    double ParameterAfter(const Place& place, double length) const;

    // Number of pieces the parameter range was split into (diagnostics).
    std::size_t GetPieceCount() const { return m_Knots.size() - 1; }

private:
    struct Knot {
        double u;      // parameter
        double length; // length from the start
        double speed;  // |dB/du| at u
    };

    // |dB/du| at u.
    double Speed(double u) const;
    // Splits the parameter range into the knots (see the class comment);
    // speed(u) is |dB/du|, speed(u, out, count) writes it at count parameters.
    template <typename SpeedOf>
    void BuildKnots(double tolerance, const SpeedOf& speed);
    // The Hermite length of a piece from its start as a polynomial in its
    // share t of the piece's parameter range (c1 t + c2 t^2 + c3 t^3), a
    // bound of its second derivative, and a first guess of the inverse
    // (g1 s + g2 s^2 + g3 s^3 of the share s of the piece's length).
    struct Piece {
        double c1, c2, c3;
        double curvature;
        double g1, g2, g3;
        double inverseSpan;  // 1 / the piece's length, 0 for none
        double inverseWidth; // 1 / the piece's parameter range, 0 for none
    };

    // The pieces' polynomials, once the knots are made.
    void PreparePieces();
    // ParameterAt for 0 < length < GetLength(), the search for the piece
    // starting after knot `from` (any knot gives the same answer).
    double SolveForLength(double length, std::size_t from) const;
    // Length at u (in 0..1) by the polynomial of piece j, which holds u.
    double LengthInPiece(std::size_t j, double u) const;
    // Index of the piece that holds u (0 .. knots - 2), u in 0..1.
    std::size_t PieceOfParameter(double u) const;

    std::size_t m_Dimension;
    // Control points of the derivative curve, m_Dimension values each.
    std::vector<double> m_Derivative;
    std::size_t m_DerivativeCount;
    std::vector<Knot> m_Knots;
    std::vector<Piece> m_Pieces;
};

} // namespace DataTypes
