/*
 * Draws random hex digits for a version-4 UUID from one static generator, seeded on first use. The
 * text holds 8+4+1+3+1+3+12 = 32 digits and four dashes, which is the reserved 36.
 */
#include "foundation/UUID.h"

#include <random>

namespace uuid {

namespace {

// Members initialise in declaration order, so device must stay above engine, which draws its seed
// from it.
struct Generator {
    std::random_device device;
    std::mt19937 engine{device()};
    std::uniform_int_distribution<int> digit{0, 15};
    std::uniform_int_distribution<int> variant{8, 11};
};

Generator& TheGenerator()
{
    static Generator generator;
    return generator;
}

// Built during static initialisation like the other process-wide state.
[[maybe_unused]] Generator& s_Generator = TheGenerator();

} // namespace

std::string generate_uuid_v4()
{
    static constexpr char Hex[] = "0123456789abcdef";
    Generator& g = TheGenerator();
    std::string text;
    text.reserve(36);
    auto digits = [&](int count) {
        for (int i = 0; i < count; ++i)
            text += Hex[g.digit(g.engine)];
    };
    digits(8);
    text += '-';
    digits(4);
    text += "-4";
    digits(3);
    text += '-';
    text += Hex[g.variant(g.engine)];
    digits(3);
    text += '-';
    digits(12);
    return text;
}

} // namespace uuid
