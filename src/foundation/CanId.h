#pragma once

#include <compare>
#include <string>

namespace Velkor::Hardware {

// A CAN identifier, copied and passed by value. -1 stands for "no identifier";
// valid identifiers lie in the 11-bit standard range.
class CanId {
public:
    CanId() = default;
    CanId(int id) : m_Id(id) {} // NOLINT: an int converts implicitly
    CanId(const CanId&) = default;
    CanId& operator=(const CanId&) = default;
    virtual ~CanId() = default;

    // true when 0 <= identifier < 2048.
    virtual bool IsValid() const;

    // "0x%02X" for identifiers >= 0, "%d" for negative ones.
    std::string to_string() const;

    int GetId() const { return m_Id; }

    friend bool operator==(const CanId& a, const CanId& b) { return a.m_Id == b.m_Id; }
    friend std::strong_ordering operator<=>(const CanId& a, const CanId& b) { return a.m_Id <=> b.m_Id; }

private:
    int m_Id = -1;
};

} // namespace Velkor::Hardware
