#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace DataTypes {

// A float vector of any length whose arithmetic insists on equal lengths.
// The values live in one standard vector; element access, the length and
// iteration are those of that vector (operator[] does not check the index).
class VectorN {
public:
    std::vector<float> values;

    VectorN() = default;
    explicit VectorN(std::size_t size, float value = 0.0f) : values(size, value) {}
    VectorN(std::initializer_list<float> init) : values(init) {}
    explicit VectorN(std::vector<float> v) : values(std::move(v)) {}

    VectorN(const VectorN&) = default;
    VectorN(VectorN&&) noexcept = default;
    VectorN& operator=(const VectorN& other);
    VectorN& operator=(VectorN&&) noexcept = default;

    // Access of the underlying vector.
    float& operator[](std::size_t i) { return values[i]; }
    const float& operator[](std::size_t i) const { return values[i]; }
    std::size_t size() const { return values.size(); }
    bool empty() const { return values.empty(); }
    void resize(std::size_t n, float value = 0.0f) { values.resize(n, value); }
    void push_back(float v) { values.push_back(v); }
    float* data() { return values.data(); }
    const float* data() const { return values.data(); }
    std::vector<float>::iterator begin() { return values.begin(); }
    std::vector<float>::iterator end() { return values.end(); }
    std::vector<float>::const_iterator begin() const { return values.begin(); }
    std::vector<float>::const_iterator end() const { return values.end(); }

    // Element-wise arithmetic; different lengths throw std::invalid_argument and
    // leave both operands unchanged.
    VectorN operator+(const VectorN& other) const;
    VectorN operator-(const VectorN& other) const;
    VectorN& operator+=(const VectorN& other);
    VectorN& operator-=(const VectorN& other);
    VectorN operator-() const;

    // Scaling; the double forms compute in double. Division is not guarded.
    VectorN operator*(float f) const;
    VectorN operator*(double f) const;
    VectorN operator/(float f) const;
    VectorN operator/(double f) const;

    // Euclidean norm and its square, summed in double; 0 for an empty vector.
    double Magnitude() const;
    double MagnitudeQ() const;
    // Scales to unit length; a zero or empty vector stays as it is.
    void Normalize();

    // "(v0, v1, ...)" in fixed notation with the given number of decimals.
    std::string ToString(int decimals) const;
};

} // namespace DataTypes
