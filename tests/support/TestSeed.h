#pragma once

// Seeds of randomized tests. A test draws its seed with TestSeed() and shows it
// on failure with SCOPED_TRACE(SeedText(seed)), so that a failing draw can be
// replayed by running the test again with VELKOR_TEST_SEED=<seed>.

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace VelkorTest {

// VELKOR_TEST_SEED when set, else a fresh seed.
inline std::uint32_t TestSeed()
{
    if (const char* text = std::getenv("VELKOR_TEST_SEED"))
        return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
    return std::random_device{}();
}

// "seed 42 (replay with VELKOR_TEST_SEED)"
inline std::string SeedText(std::uint32_t seed)
{
    return "seed " + std::to_string(seed) + " (replay with VELKOR_TEST_SEED)";
}

} // namespace VelkorTest
