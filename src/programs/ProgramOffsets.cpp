/*
 * Lays the joint and cartesian offsets end to end in one flat array, so that a single store or
 * load covers the whole set.
 */
#include "programs/ProgramOffsets.h"

namespace Velkor::Programs {

void ProgramOffsets::Set(const JointOffsets& joint, const CartOffsets& cart)
{
    TwoCopyValues<float, COUNT>::Values values{};
    for (std::size_t i = 0; i < joint.size(); ++i)
        values[i] = joint[i];
    // The cartesian values follow the nine joints: x goes to slot 9, C to slot 14.
    for (std::size_t i = 0; i < cart.size(); ++i)
        values[joint.size() + i] = cart[i];
    m_Values.Set(values);
}

ProgramOffsets::Values ProgramOffsets::Get() const
{
    const auto values = m_Values.Get();
    Values result;
    for (std::size_t i = 0; i < result.joint.size(); ++i)
        result.joint[i] = values[i];
    for (std::size_t i = 0; i < result.cart.size(); ++i)
        result.cart[i] = values[result.joint.size() + i];
    return result;
}

} // namespace Velkor::Programs
