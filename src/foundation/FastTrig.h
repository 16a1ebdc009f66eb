#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

// The four-lane forms pass 32-byte vectors between inline functions that are
// all inlined into the AVX2 functions, so GCC's note on their calling
// convention without AVX does not apply. It comes at the end of a translation
// unit, so it stays off to the end of every file that includes this header.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace DataTypes::FastTrig {

// Double-precision sine/cosine and arc tangent for the kinematic chains that
// run in the control cycle. Within their working ranges they agree with the C
// library to one or two units in the last place of a double, so once rounded
// to float the results are practically always the library's; outside them
// (huge arguments, atan2 of two zeros, NaN, infinities) they call the library.
// Round-to-nearest is assumed, as everywhere in the controller.
//
// The array forms of SinCos and Atan2 evaluate two angles at a time in the
// vector registers (SSE2 on x86-64, NEON on AArch64), or four at a time on
// x86-64 processors with AVX2 (chosen at run time), the same operations as
// the scalar forms, so all of them give identical results.

// Largest |x| that SinCos reduces itself.
inline constexpr double kSinCosLimit = 1.0e5;

namespace Detail {

// pi/2 in four parts: the first three have at most 32 significant bits, so
// their products with the quadrant number (below 2^17) are exact.
inline constexpr double kInvPio2 = 0x1.45f306dc9c883p-1;
inline constexpr double kPio2Part1 = 0x1.921fb544p+0;
inline constexpr double kPio2Part1Tail = 0x1.0b4611a626331p-34; // pi/2 - kPio2Part1, rounded
inline constexpr double kPio2Part2 = 0x1.0b4611a6p-34;
inline constexpr double kPio2Part3 = 0x1.3198a2ep-69;
inline constexpr double kPio2Part4 = 0x1.b839a252049c1p-104;
// x + kRoundShifter holds round(x) in its low mantissa bits (|x| < 2^51);
// subtracting it again gives round(x) as a double.
inline constexpr double kRoundShifter = 0x1.8p52;

// Two doubles in one vector register (GCC vector extensions).
using Double2 = double __attribute__((vector_size(16)));
using Bits2 = std::uint64_t __attribute__((vector_size(16)));
using Mask2 = std::int64_t __attribute__((vector_size(16)));

inline std::uint64_t Bits(double v) { return std::bit_cast<std::uint64_t>(v); }
inline Bits2 Bits(Double2 v) { return std::bit_cast<Bits2>(v); }
inline double FromBits(std::uint64_t v) { return std::bit_cast<double>(v); }
inline Double2 FromBits(Bits2 v) { return std::bit_cast<Double2>(v); }

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Four lanes at a time on x86-64 processors with AVX2, chosen at run time
// (the controller is built for the x86-64 baseline): the same operations on
// wider registers, so the same bits. No fused multiply-add is enabled, so no
// product and sum are contracted into one rounding. Not with clang (the
// fuzzing builds), which refuses the wide vectors between the inline helpers
// without AVX in the whole unit: there the two-lane forms run, same bits.
#define VELKOR_FASTTRIG_FOUR_LANES 1

using Double4 = double __attribute__((vector_size(32)));
using Bits4 = std::uint64_t __attribute__((vector_size(32)));
using Mask4 = std::int64_t __attribute__((vector_size(32)));
// Everything on these types is inline (always, also unoptimised) or a
// builtin: no call in between may pass them under the calling convention
// without AVX. Hence __builtin_bit_cast, not std::bit_cast.

[[gnu::always_inline]] inline Bits4 Bits(Double4 v) { return __builtin_bit_cast(Bits4, v); }
[[gnu::always_inline]] inline Double4 FromBits(Bits4 v) { return __builtin_bit_cast(Double4, v); }
[[gnu::always_inline]] inline Double4 ZeroKeepsSign(Double4 x, Double4 v)
{
    const Bits4 zero = __builtin_bit_cast(Bits4, Mask4(x == 0.0));
    return FromBits((Bits(x) & zero) | (Bits(v) & ~zero));
}
[[gnu::always_inline]] inline bool Any(Mask4 m) { return ((m[0] | m[1]) | (m[2] | m[3])) != 0; }
[[gnu::always_inline]] inline Double4 Abs(Double4 v)
{
    return FromBits(Bits(v) & 0x7fffffffffffffffu);
}

#endif

// x where x is zero (keeping its sign), else v.
inline double ZeroKeepsSign(double x, double v) { return x == 0.0 ? x : v; }
inline Double2 ZeroKeepsSign(Double2 x, Double2 v)
{
    const Bits2 zero = std::bit_cast<Bits2>(Mask2(x == 0.0)); // all bits set in zero lanes
    return FromBits((Bits(x) & zero) | (Bits(v) & ~zero));
}

// sin(x + y) for |x| <= pi/4 and |y| a tail below half an ulp of x: x plus
// a correction x z P(z) + y (1 - z/2), z = x^2, with P a minimax polynomial
// evaluated by Estrin's scheme (short dependency chains). Error below one ulp.
template <class T>
[[gnu::always_inline]] inline T KernelSin(T x, T y)
{
    constexpr double S1 = -0x1.5555555555549p-3;
    constexpr double S2 = 0x1.111111110f8a6p-7;
    constexpr double S3 = -0x1.a01a019c161d5p-13;
    constexpr double S4 = 0x1.71de357b1fe7dp-19;
    constexpr double S5 = -0x1.ae5e68a2b9cebp-26;
    constexpr double S6 = 0x1.5d93a5acfd57cp-33;
    const T z = x * x;
    const T z2 = z * z;
    const T z4 = z2 * z2;
    const T p = ((S1 + S2 * z) + (S3 + S4 * z) * z2) + (S5 + S6 * z) * z4;
    return x + ((x * z) * p + y * (1.0 - 0.5 * z));
}

// cos(x + y) under the same conditions: 1 - z/2 + z^2 Q(z) - x y, the sum
// ordered so that the rounding of 1 - z/2 is carried along.
template <class T>
[[gnu::always_inline]] inline T KernelCos(T x, T y)
{
    constexpr double C1 = 0x1.555555555554cp-5;
    constexpr double C2 = -0x1.6c16c16c15177p-10;
    constexpr double C3 = 0x1.a01a019cb159p-16;
    constexpr double C4 = -0x1.27e4f809c52adp-22;
    constexpr double C5 = 0x1.1ee9ebdb4b1c4p-29;
    constexpr double C6 = -0x1.8fae9be8838d4p-37;
    const T z = x * x;
    const T z2 = z * z;
    const T z4 = z2 * z2;
    const T q = ((C1 + C2 * z) + (C3 + C4 * z) * z2) + (C5 + C6 * z) * z4;
    const T hz = 0.5 * z;
    const T one = 1.0 - hz;
    return one + (((1.0 - one) - hz) + (z2 * q - x * y));
}

// a - b as an unevaluated sum: returns the rounded difference, err gets the
// rounding error.
template <class T>
[[gnu::always_inline]] inline T TwoDiff(T a, T b, T& err)
{
    const T d = a - b;
    const T bv = d - a;
    err = (a - (d - bv)) - (b + bv);
    return d;
}

// True when any lane is true.
inline bool Any(bool m) { return m; }
inline bool Any(Mask2 m) { return (m[0] | m[1]) != 0; }

inline double Abs(double v) { return std::fabs(v); }
inline Double2 Abs(Double2 v) { return FromBits(Bits(v) & 0x7fffffffffffffffu); }

// The short reduction's error is below |n| * 2^-86; it keeps the reduced
// argument within a fraction of an ulp while that is at least |n| * 2^-31.
inline constexpr double kShortReductionMin = 0x1p-31;

// sin and cos of x, |x| <= kSinCosLimit (T is double or Double2).
template <class T>
[[gnu::always_inline]] inline void SinCosReduced(T x, T& s, T& c)
{
    // x = n * pi/2 + (y0 + y1), |y0| <= about pi/4.
    const T shifted = x * kInvPio2 + kRoundShifter;
    const T fn = shifted - kRoundShifter;
    const auto n = Bits(shifted); // quadrant in the low two bits
    const T a = x - fn * kPio2Part1; // exact
    // Short reduction with the rest of pi/2 as one double ...
    T w = fn * kPio2Part1Tail;
    T y0 = a - w;
    T y1 = (a - y0) - w;
    if (Any(Abs(y0) < Abs(fn) * kShortReductionMin)) {
        // ... unless x lies so close to a multiple of pi/2 that its bits
        // cancel: then pi/2 to about 150 bits.
        T e1;
        const T r1 = TwoDiff(a, fn * kPio2Part2, e1);
        T e2;
        const T r2 = TwoDiff(r1, fn * kPio2Part3, e2);
        const T tail = (e1 + e2) - fn * kPio2Part4;
        y0 = r2 + tail;
        y1 = (r2 - y0) + tail;
    }

    // In quadrant n, sin x is +-sin y or +-cos y; chosen without branches,
    // since the quadrants of successive joint angles are not predictable.
    const auto sr = Bits(KernelSin(y0, y1));
    const auto cr = Bits(KernelCos(y0, y1));
    const auto odd = -(n & 1u); // all bits set in odd quadrants
    const auto sv = (cr & odd) | (sr & ~odd);
    const auto cv = (sr & odd) | (cr & ~odd);
    s = ZeroKeepsSign(x, FromBits(sv ^ ((n & 2u) << 62)));
    c = FromBits(cv ^ (((n + 1u) & 2u) << 62));
}

// T[0] z + T[1] z^2 + ... + T[10] z^11 by Estrin's scheme (short dependency
// chains): the arc tangent's series for z = u^2, one lane (V double) or
// several (the coefficients given in every lane).
template <class V>
[[gnu::always_inline]] inline V AtanSeries(V z, const V (&T)[11])
{
    const V z2 = z * z;
    const V z4 = z2 * z2;
    const V z8 = z4 * z4;
    const V p01 = T[0] + T[1] * z;
    const V p23 = T[2] + T[3] * z;
    const V p45 = T[4] + T[5] * z;
    const V p67 = T[6] + T[7] * z;
    const V p89 = T[8] + T[9] * z;
    const V q0 = p01 + p23 * z2;
    const V q1 = p45 + p67 * z2;
    const V q2 = p89 + T[10] * z2;
    return z * ((q0 + q1 * z4) + q2 * z8);
}

// atan(ay / ax) for ay, ax >= 0, not both zero, neither huge: the ratio is
// taken to |u| <= 7/16 by atan(t) = atan(c) + atan((t - c) / (1 + c t)) for c
// = 1/2, 1 or 3/2, or atan(t) = pi/2 - atan(1 / t), each with one division
// of the arguments themselves; then a minimax polynomial (error below one
// ulp). The interval tests take branches: in the control cycle successive
// poses stay in the same interval.
inline double AtanOfRatio(double ay, double ax)
{
    static constexpr double AtanHi[4] = {0x1.dac670561bb4fp-2, 0x1.921fb54442d18p-1, 0x1.f730bd281f69bp-1,
                                         0x1.921fb54442d18p+0};
    static constexpr double AtanLo[4] = {0x1.a2b7f222f65e2p-56, 0x1.1a62633145c07p-55, 0x1.007887af0cbbdp-56,
                                         0x1.1a62633145c07p-54};
    static constexpr double T[11] = {0x1.555555555550dp-2,  -0x1.999999998ebc4p-3, 0x1.24924920083ffp-3,
                                     -0x1.c71c6fe231671p-4, 0x1.745cdc54c206ep-4,  -0x1.3b0f2af749a6dp-4,
                                     0x1.10d66a0d03d51p-4,  -0x1.dde2d52defd9ap-5, 0x1.97b4b24760debp-5,
                                     -0x1.2b4442c6a6c2fp-5, 0x1.0ad3ae322da11p-6};
    int id;
    double u;
    if (ay < 0.4375 * ax) {
        id = -1;
        u = ay / ax;
    } else if (ay < 0.6875 * ax) {
        id = 0;
        u = (2.0 * ay - ax) / (2.0 * ax + ay);
    } else if (ay < 1.1875 * ax) {
        id = 1;
        u = (ay - ax) / (ay + ax);
    } else if (ay < 2.4375 * ax) {
        id = 2;
        u = (ay - 1.5 * ax) / (ax + 1.5 * ay);
    } else {
        id = 3;
        u = -ax / ay;
    }
    const double sum = AtanSeries(u * u, T);
    if (id < 0)
        return u - u * sum;
    return AtanHi[id] - ((u * sum - AtanLo[id]) - u);
}

// The same for two ratios at once, without branches: each lane's interval
// is the number of the four bounds it lies below, and its form is written as
// u = (A ay - B ax) / (A ax + B ay) with (A, B) = (1, 0), (2, 1), (1, 1),
// (1, 1.5) or (0, 1). The products by 0, 1 and 2 are exact and 1.5 ax, 1.5 ay
// round as above, so every lane gets the scalar form's bits.
inline Double2 AtanOfRatio(Double2 ay, Double2 ax)
{
    // Rows by interval + 1: A, B, then the high and low parts of atan(c).
    alignas(16) static constexpr double Form[5][2] = {{1.0, 0.0}, {2.0, 1.0}, {1.0, 1.0}, {1.0, 1.5}, {0.0, 1.0}};
    alignas(16) static constexpr double Base[5][2] = {{0.0, 0.0},
                                                      {0x1.dac670561bb4fp-2, 0x1.a2b7f222f65e2p-56},
                                                      {0x1.921fb54442d18p-1, 0x1.1a62633145c07p-55},
                                                      {0x1.f730bd281f69bp-1, 0x1.007887af0cbbdp-56},
                                                      {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54}};
    // The polynomial's coefficients in both lanes (loaded whole, not
    // broadcast one by one).
    constexpr auto both = [](double v) { return Double2{v, v}; };
    static constexpr Double2 T[11] = {both(0x1.555555555550dp-2),  both(-0x1.999999998ebc4p-3),
                                      both(0x1.24924920083ffp-3),  both(-0x1.c71c6fe231671p-4),
                                      both(0x1.745cdc54c206ep-4),  both(-0x1.3b0f2af749a6dp-4),
                                      both(0x1.10d66a0d03d51p-4),  both(-0x1.dde2d52defd9ap-5),
                                      both(0x1.97b4b24760debp-5),  both(-0x1.2b4442c6a6c2fp-5),
                                      both(0x1.0ad3ae322da11p-6)};
    static constexpr Double2 Bound[4] = {both(0.4375), both(0.6875), both(1.1875), both(2.4375)};
    // The bounds grow, so a lane below one is below the later ones too.
    const Mask2 below = Mask2(ay < Bound[0] * ax) + Mask2(ay < Bound[1] * ax) + Mask2(ay < Bound[2] * ax) +
                        Mask2(ay < Bound[3] * ax);
    const std::int64_t row0 = 4 + below[0];
    const std::int64_t row1 = 4 + below[1];
    Double2 form0;
    Double2 form1;
    Double2 base0;
    Double2 base1;
    std::memcpy(&form0, Form[row0], sizeof(form0));
    std::memcpy(&form1, Form[row1], sizeof(form1));
    std::memcpy(&base0, Base[row0], sizeof(base0));
    std::memcpy(&base1, Base[row1], sizeof(base1));
    const Double2 a = __builtin_shufflevector(form0, form1, 0, 2);
    const Double2 b = __builtin_shufflevector(form0, form1, 1, 3);
    const Double2 hi = __builtin_shufflevector(base0, base1, 0, 2);
    const Double2 lo = __builtin_shufflevector(base0, base1, 1, 3);
    const Double2 u = (a * ay - b * ax) / (a * ax + b * ay);
    const Double2 sum = AtanSeries(u * u, T);
    // For the first interval (c = 0) this is u - u sum, to the bit.
    return hi - ((u * sum - lo) - u);
}

// Finite, not both zero, and no quotient of them overflows or underflows
// badly; everything else (NaN, infinities, (0, 0)) goes to the library.
inline bool InAtan2Range(double y, double x)
{
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    return ax <= 0x1p+500 && ay <= 0x1p+500 && (ax >= 0x1p-500 || ay >= 0x1p-500);
}



#ifdef VELKOR_FASTTRIG_FOUR_LANES
// The processor runs the four-lane forms.
inline bool HasFourLanes()
{
    return __builtin_cpu_supports("avx2");
}

// SinCosReduced for four lanes.
// The arguments come by value in registers: a caller without AVX that wrote
// them to memory one by one would make the wide load wait for its stores.
[[gnu::target("avx2"), gnu::noinline]] inline void SinCosFour(double x0, double x1, double x2, double x3, double* s,
                                                             double* c)
{
    const Double4 xv{x0, x1, x2, x3};
    Double4 sv;
    Double4 cv;
    SinCosReduced(xv, sv, cv);
    std::memcpy(s, &sv, sizeof(sv));
    std::memcpy(c, &cv, sizeof(cv));
}

// table[row] lane by lane.
[[gnu::target("avx2"), gnu::always_inline]] inline Double4 Gather(const double* table, Mask4 row)
{
    return __builtin_bit_cast(Double4, _mm256_i64gather_pd(table, __builtin_bit_cast(__m256i, row), 8));
}

// AtanOfRatio for four lanes, as the two-lane form does it.
[[gnu::target("avx2"), gnu::always_inline]] inline Double4 AtanOfRatio(Double4 ay, Double4 ax)
{
    static constexpr double FormA[5] = {1.0, 2.0, 1.0, 1.0, 0.0};
    static constexpr double FormB[5] = {0.0, 1.0, 1.0, 1.5, 1.0};
    static constexpr double BaseHi[5] = {0.0, 0x1.dac670561bb4fp-2, 0x1.921fb54442d18p-1, 0x1.f730bd281f69bp-1,
                                         0x1.921fb54442d18p+0};
    static constexpr double BaseLo[5] = {0.0, 0x1.a2b7f222f65e2p-56, 0x1.1a62633145c07p-55, 0x1.007887af0cbbdp-56,
                                         0x1.1a62633145c07p-54};
    static constexpr Double4 T[11] = {
        Double4{0x1.555555555550dp-2, 0x1.555555555550dp-2, 0x1.555555555550dp-2, 0x1.555555555550dp-2},
        Double4{-0x1.999999998ebc4p-3, -0x1.999999998ebc4p-3, -0x1.999999998ebc4p-3, -0x1.999999998ebc4p-3},
        Double4{0x1.24924920083ffp-3, 0x1.24924920083ffp-3, 0x1.24924920083ffp-3, 0x1.24924920083ffp-3},
        Double4{-0x1.c71c6fe231671p-4, -0x1.c71c6fe231671p-4, -0x1.c71c6fe231671p-4, -0x1.c71c6fe231671p-4},
        Double4{0x1.745cdc54c206ep-4, 0x1.745cdc54c206ep-4, 0x1.745cdc54c206ep-4, 0x1.745cdc54c206ep-4},
        Double4{-0x1.3b0f2af749a6dp-4, -0x1.3b0f2af749a6dp-4, -0x1.3b0f2af749a6dp-4, -0x1.3b0f2af749a6dp-4},
        Double4{0x1.10d66a0d03d51p-4, 0x1.10d66a0d03d51p-4, 0x1.10d66a0d03d51p-4, 0x1.10d66a0d03d51p-4},
        Double4{-0x1.dde2d52defd9ap-5, -0x1.dde2d52defd9ap-5, -0x1.dde2d52defd9ap-5, -0x1.dde2d52defd9ap-5},
        Double4{0x1.97b4b24760debp-5, 0x1.97b4b24760debp-5, 0x1.97b4b24760debp-5, 0x1.97b4b24760debp-5},
        Double4{-0x1.2b4442c6a6c2fp-5, -0x1.2b4442c6a6c2fp-5, -0x1.2b4442c6a6c2fp-5, -0x1.2b4442c6a6c2fp-5},
        Double4{0x1.0ad3ae322da11p-6, 0x1.0ad3ae322da11p-6, 0x1.0ad3ae322da11p-6, 0x1.0ad3ae322da11p-6},
    };
    static constexpr Double4 Bound[4] = {Double4{0.4375, 0.4375, 0.4375, 0.4375}, Double4{0.6875, 0.6875, 0.6875, 0.6875}, Double4{1.1875, 1.1875, 1.1875, 1.1875}, Double4{2.4375, 2.4375, 2.4375, 2.4375}};
    const Mask4 row = 4 + (Mask4(ay < Bound[0] * ax) + Mask4(ay < Bound[1] * ax) + Mask4(ay < Bound[2] * ax) +
                           Mask4(ay < Bound[3] * ax));
    const Double4 a = Gather(FormA, row);
    const Double4 b = Gather(FormB, row);
    const Double4 u = (a * ay - b * ax) / (a * ax + b * ay);
    const Double4 sum = AtanSeries(u * u, T);
    return Gather(BaseHi, row) - ((u * sum - Gather(BaseLo, row)) - u);
}

// Atan2 of four lanes; false (nothing written) when a lane lies outside
// InAtan2Range.
// The arguments by value in registers, as for SinCosFour.
[[gnu::target("avx2"), gnu::noinline]] inline bool Atan2Four(double y0, double y1, double y2, double y3, double x0,
                                                            double x1, double x2, double x3, double* angle)
{
    constexpr Bits4 Sign = {0x8000000000000000u, 0x8000000000000000u, 0x8000000000000000u, 0x8000000000000000u};
    constexpr Double4 Large = Double4{0x1p+500, 0x1p+500, 0x1p+500, 0x1p+500};
    constexpr Double4 Small = Double4{0x1p-500, 0x1p-500, 0x1p-500, 0x1p-500};
    constexpr Double4 Pi = Double4{0x1.921fb54442d18p+1, 0x1.921fb54442d18p+1, 0x1.921fb54442d18p+1, 0x1.921fb54442d18p+1};
    constexpr Double4 PiLo = Double4{0x1.1a62633145c07p-53, 0x1.1a62633145c07p-53, 0x1.1a62633145c07p-53, 0x1.1a62633145c07p-53};
    const Double4 yv{y0, y1, y2, y3};
    const Double4 xv{x0, x1, x2, x3};
    const Double4 ay = Abs(yv);
    const Double4 ax = Abs(xv);
    const Mask4 inRange = (ax <= Large) & (ay <= Large) & ((ax >= Small) | (ay >= Small));
    if (Any(~inRange))
        return false;
    const Double4 z = AtanOfRatio(ay, ax);
    const Double4 angleAbs = xv < 0.0 ? Pi - (z - PiLo) : z;
    const Double4 v = FromBits((Bits(angleAbs) & ~Sign) | (Bits(yv) & Sign));
    std::memcpy(angle, &v, sizeof(v));
    return true;
}
#endif

} // namespace Detail

// s = sin(x), c = cos(x).
inline void SinCos(double x, double& s, double& c)
{
    if (!(std::fabs(x) <= kSinCosLimit)) { // huge, infinite or NaN
        s = std::sin(x);
        c = std::cos(x);
        return;
    }
    Detail::SinCosReduced(x, s, c);
}

namespace Detail {

// The array forms' two ways: two lanes at a time (any processor) and four
// lanes at a time (x86-64 with AVX2). SinCos's arguments lie within
// kSinCosLimit; Atan2 takes the scalar form for a group with a lane outside
// InAtan2Range.
template <std::size_t N>
inline void SinCosTwoLanes(const std::array<double, N>& x, std::array<double, N>& s, std::array<double, N>& c)
{
    std::size_t i = 0;
    for (; i + 1 < N; i += 2) {
        Double2 sv;
        Double2 cv;
        SinCosReduced(Double2{x[i], x[i + 1]}, sv, cv);
        s[i] = sv[0];
        s[i + 1] = sv[1];
        c[i] = cv[0];
        c[i + 1] = cv[1];
    }
    if (i < N)
        SinCosReduced(x[i], s[i], c[i]);
}

template <std::size_t N>
inline void Atan2TwoLanes(const std::array<double, N>& y, const std::array<double, N>& x,
                          std::array<double, N>& angle);

#ifdef VELKOR_FASTTRIG_FOUR_LANES
template <std::size_t N>
inline void SinCosFourLanes(const std::array<double, N>& x, std::array<double, N>& s, std::array<double, N>& c)
{
    if constexpr (N % 4 == 0) {
        for (std::size_t i = 0; i < N; i += 4)
            SinCosFour(x[i], x[i + 1], x[i + 2], x[i + 3], &s[i], &c[i]);
        return;
    }
    for (std::size_t i = 0; i < N; i += 4) {
        // The last group filled up with zeros.
        std::array<double, 4> xs{};
        std::array<double, 4> ss;
        std::array<double, 4> cs;
        for (std::size_t k = 0; k < 4 && i + k < N; ++k)
            xs[k] = x[i + k];
        SinCosFour(xs[0], xs[1], xs[2], xs[3], ss.data(), cs.data());
        for (std::size_t k = 0; k < 4 && i + k < N; ++k) {
            s[i + k] = ss[k];
            c[i + k] = cs[k];
        }
    }
}

template <std::size_t N>
inline void Atan2FourLanes(const std::array<double, N>& y, const std::array<double, N>& x,
                           std::array<double, N>& angle);
#endif

} // namespace Detail

// True when the array forms run four lanes at a time on this processor.
inline bool HasFourLanes()
{
#ifdef VELKOR_FASTTRIG_FOUR_LANES
    return Detail::HasFourLanes();
#else
    return false;
#endif
}

// s[i] = sin(x[i]), c[i] = cos(x[i]) for every i, several at a time.
template <std::size_t N>
inline void SinCos(const std::array<double, N>& x, std::array<double, N>& s, std::array<double, N>& c)
{
    bool inRange = true;
    for (std::size_t i = 0; i < N; ++i)
        inRange = inRange && std::fabs(x[i]) <= kSinCosLimit;
    if (!inRange) {
        for (std::size_t i = 0; i < N; ++i)
            SinCos(x[i], s[i], c[i]);
        return;
    }
#ifdef VELKOR_FASTTRIG_FOUR_LANES
    if (N > 2 && Detail::HasFourLanes()) {
        Detail::SinCosFourLanes(x, s, c);
        return;
    }
#endif
    Detail::SinCosTwoLanes(x, s, c);
}

// atan2(y, x) in [-pi, pi].
inline double Atan2(double y, double x)
{
    constexpr double Pi = 0x1.921fb54442d18p+1;
    constexpr double PiLo = 0x1.1a62633145c07p-53;
    if (!Detail::InAtan2Range(y, x))
        return std::atan2(y, x);
    const double z = Detail::AtanOfRatio(std::fabs(y), std::fabs(x));
    const double angle = x < 0.0 ? Pi - (z - PiLo) : z;
    return std::copysign(angle, y);
}

// acos(x) in [0, pi] as atan2(sqrt((1 - x)(1 + x)), x), precise also near
// x = +-1; NaN for |x| > 1 and for NaN.
inline double Acos(double x)
{
    return Atan2(std::sqrt((1.0 - x) * (1.0 + x)), x);
}

// angle[i] = Atan2(y[i], x[i]) for every i, several at a time; the same
// bits as the scalar form.
template <std::size_t N>
inline void Atan2(const std::array<double, N>& y, const std::array<double, N>& x, std::array<double, N>& angle)
{
#ifdef VELKOR_FASTTRIG_FOUR_LANES
    if (N > 2 && Detail::HasFourLanes()) {
        Detail::Atan2FourLanes(y, x, angle);
        return;
    }
#endif
    Detail::Atan2TwoLanes(y, x, angle);
}

namespace Detail {

template <std::size_t N>
inline void Atan2TwoLanes(const std::array<double, N>& y, const std::array<double, N>& x,
                          std::array<double, N>& angle)
{
    constexpr Double2 Pi = {0x1.921fb54442d18p+1, 0x1.921fb54442d18p+1};
    constexpr Double2 PiLo = {0x1.1a62633145c07p-53, 0x1.1a62633145c07p-53};
    constexpr Double2 Large = {0x1p+500, 0x1p+500};
    constexpr Double2 Small = {0x1p-500, 0x1p-500};
    constexpr Bits2 Sign = {0x8000000000000000u, 0x8000000000000000u};
    std::size_t i = 0;
    for (; i + 1 < N; i += 2) {
        const Double2 yv{y[i], y[i + 1]};
        const Double2 xv{x[i], x[i + 1]};
        const Double2 ay = Abs(yv);
        const Double2 ax = Abs(xv);
        // InAtan2Range lane by lane.
        const Mask2 inRange = (ax <= Large) & (ay <= Large) & ((ax >= Small) | (ay >= Small));
        if ((inRange[0] & inRange[1]) == 0) {
            angle[i] = FastTrig::Atan2(y[i], x[i]);
            angle[i + 1] = FastTrig::Atan2(y[i + 1], x[i + 1]);
            continue;
        }
        const Double2 z = AtanOfRatio(ay, ax);
        const Double2 angleAbs = xv < 0.0 ? Pi - (z - PiLo) : z;
        // copysign(angleAbs, y)
        const Double2 v = FromBits((Bits(angleAbs) & ~Sign) | (Bits(yv) & Sign));
        angle[i] = v[0];
        angle[i + 1] = v[1];
    }
    if (i < N)
        angle[i] = FastTrig::Atan2(y[i], x[i]);
}

#ifdef VELKOR_FASTTRIG_FOUR_LANES
template <std::size_t N>
inline void Atan2FourLanes(const std::array<double, N>& y, const std::array<double, N>& x,
                           std::array<double, N>& angle)
{
    if constexpr (N % 4 == 0) {
        for (std::size_t i = 0; i < N; i += 4) {
            if (!Atan2Four(y[i], y[i + 1], y[i + 2], y[i + 3], x[i], x[i + 1], x[i + 2], x[i + 3], &angle[i])) {
                for (std::size_t k = i; k < i + 4; ++k)
                    angle[k] = FastTrig::Atan2(y[k], x[k]);
            }
        }
        return;
    }
    for (std::size_t i = 0; i < N; i += 4) {
        // The last group filled up with atan2(0, 1).
        std::array<double, 4> ys{};
        std::array<double, 4> xs{1.0, 1.0, 1.0, 1.0};
        std::array<double, 4> as;
        for (std::size_t k = 0; k < 4 && i + k < N; ++k) {
            ys[k] = y[i + k];
            xs[k] = x[i + k];
        }
        if (Atan2Four(ys[0], ys[1], ys[2], ys[3], xs[0], xs[1], xs[2], xs[3], as.data())) {
            for (std::size_t k = 0; k < 4 && i + k < N; ++k)
                angle[i + k] = as[k];
        } else {
            for (std::size_t k = 0; k < 4 && i + k < N; ++k)
                angle[i + k] = FastTrig::Atan2(y[i + k], x[i + k]);
        }
    }
}
#endif

} // namespace Detail

} // namespace DataTypes::FastTrig

