/*
 * Splits the rest of a CONFIG request into words and turns single words into numbers, leniently
 * for floating point and strictly for integers.
 */
#include "cri/CRIConfigTokens.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "cri/CRIMessage.h"

namespace Velkor {

std::vector<std::string> ConfigTokens(CRIMessage& message)
{
    std::vector<std::string> tokens;
    for (std::string_view word = message.NextWord(); !word.empty(); word = message.NextWord())
        tokens.emplace_back(word);
    // Only a last word is dropped: a "CRIEND" earlier in the request stays as an ordinary token.
    if (!tokens.empty() && tokens.back() == "CRIEND")
        tokens.pop_back();
    return tokens;
}

std::optional<float> ConfigFloat(const std::string& token)
{
    // strtof reads a leading number and ignores the rest, so "12abc" gives 12; an overflow gives
    // infinity, which the next test turns away.
    const float value = std::strtof(token.c_str(), nullptr);
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<int> ConfigInt(const std::string& token)
{
    std::string_view text = token;
    // from_chars accepts a minus but no plus.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> ConfigDouble(const std::string& token)
{
    const double value = std::strtod(token.c_str(), nullptr);
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

bool HasNonFiniteNumber(const std::vector<std::string>& tokens)
{
    for (const std::string& token : tokens) {
        char* end = nullptr;
        const float value = std::strtof(token.c_str(), &end);
        // A word such as "nano" starts with a nan but leaves text over, so it does not count.
        if (end != token.c_str() && *end == '\0' && !std::isfinite(value))
            return true;
    }
    return false;
}

} // namespace Velkor
