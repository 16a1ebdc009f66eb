/*
 * Implements arithmetic, norm and text output for float vectors of any length. The binary
 * operators copy the left operand and leave the work and the length check to the compound ones,
 * and Normalize rests on Magnitude, which takes the root of MagnitudeQ.
 */
#include "foundation/VectorN.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace DataTypes {

// Takes over the length of other too; unlike the arithmetic, assignment doesn't need equal
// lengths.
VectorN& VectorN::operator=(const VectorN& other)
{
    if (this != &other)
        values = other.values;
    return *this;
}

VectorN VectorN::operator+(const VectorN& other) const
{
    VectorN result(*this);
    result += other;
    return result;
}

VectorN VectorN::operator-(const VectorN& other) const
{
    VectorN result(*this);
    result -= other;
    return result;
}

VectorN& VectorN::operator+=(const VectorN& other)
{
    // Checked before the loop, so a mismatch throws with no element changed yet.
    if (values.size() != other.values.size())
        throw std::invalid_argument("tried to add VectorN with different sizes");
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] += other.values[i];
    return *this;
}

VectorN& VectorN::operator-=(const VectorN& other)
{
    if (values.size() != other.values.size())
        throw std::invalid_argument("tried to subtract VectorN with different sizes");
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] -= other.values[i];
    return *this;
}

VectorN VectorN::operator-() const
{
    VectorN result(*this);
    for (float& v : result.values)
        v = -v;
    return result;
}

VectorN VectorN::operator*(float f) const
{
    VectorN result(*this);
    for (float& v : result.values)
        v *= f;
    return result;
}

VectorN VectorN::operator*(double f) const
{
    VectorN result(*this);
    for (float& v : result.values)
        v = static_cast<float>(v * f);
    return result;
}

VectorN VectorN::operator/(float f) const
{
    VectorN result(*this);
    for (float& v : result.values)
        v /= f;
    return result;
}

VectorN VectorN::operator/(double f) const
{
    VectorN result(*this);
    for (float& v : result.values)
        v = static_cast<float>(v / f);
    return result;
}

double VectorN::MagnitudeQ() const
{
    double sum = 0.0;
    // The cast makes the product a double: 1e20 squared is 1e40, beyond the float range but well
    // within double.
    for (float v : values)
        sum += static_cast<double>(v) * v;
    return sum;
}

double VectorN::Magnitude() const
{
    return std::sqrt(MagnitudeQ());
}

void VectorN::Normalize()
{
    const double magnitude = Magnitude();
    // An exact comparison is enough: even the smallest float has a nonzero square in double, so
    // only an empty or all-zero vector stops here. (3, 4) has magnitude 5 and becomes (0.6, 0.8).
    if (magnitude == 0.0)
        return;
    for (float& v : values)
        v = static_cast<float>(v / magnitude);
}

std::string VectorN::ToString(int decimals) const
{
    // printf treats a negative precision as if none were given and would print six decimals.
    if (decimals < 0)
        decimals = 0;
    std::string text = "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            text += ", ";
        const double value = values[i];
        // The first call only measures, so values of any size fit without a fixed buffer.
        const int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
        if (length <= 0)
            continue;
        const std::size_t start = text.size();
        // One extra character takes the NUL that snprintf writes, and the last resize drops it:
        // 1.5 with two decimals needs 4 characters, so the text grows by 5 and shrinks by 1.
        text.resize(start + static_cast<std::size_t>(length) + 1);
        std::snprintf(text.data() + start, static_cast<std::size_t>(length) + 1, "%.*f", decimals, value);
        text.resize(start + static_cast<std::size_t>(length));
    }
    text += ")";
    return text;
}

} // namespace DataTypes
