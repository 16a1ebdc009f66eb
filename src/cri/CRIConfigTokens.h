#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Velkor {

class CRIMessage;

// Field reading shared by the CONFIG requests. Reader thread; allocate.

// The blank-separated words that follow the words already taken from message
// (the subcommand), up to and not including the frame's final "CRIEND".
// Takes those words from message.
std::vector<std::string> ConfigTokens(CRIMessage& message);

// A token as a float the way the CONFIG requests read numbers: a text that
// is no number counts as 0; none for "nan", "inf" or a number beyond the
// float range.
std::optional<float> ConfigFloat(const std::string& token);

// A token that is wholly a decimal int ("+" allowed); none for anything else,
// also for a number outside the int range.
std::optional<int> ConfigInt(const std::string& token);

// ConfigFloat for a double: none for "nan", "inf" or beyond the double range.
std::optional<double> ConfigDouble(const std::string& token);

// Whether a token is wholly a number that is not a finite float ("nan",
// "inf", "1e99"): a request carrying one is refused as a whole.
bool HasNonFiniteNumber(const std::vector<std::string>& tokens);

} // namespace Velkor
