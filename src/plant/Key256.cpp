/*
 * Copies up to 32 characters of a text into a zero-filled key.
 */
#include "plant/Key256.h"

#include <algorithm>

namespace Velkor::Encryption {

Key256::Key256(const std::string& text)
{
    std::copy_n(text.begin(), std::min(text.size(), Size), m_bytes.begin());
}

} // namespace Velkor::Encryption
