#pragma once

#include <string>
#include <vector>

#include "support/WaitUntil.h"

namespace VelkorTest {

// The texts that begin with the prefix.
inline std::vector<std::string> StartingWith(const std::vector<std::string>& texts, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& text : texts)
        if (text.rfind(prefix, 0) == 0)
            found.push_back(text);
    return found;
}

} // namespace VelkorTest
