/*
 * Defines the node module's destructor and the conversion of its atomic text bytes to a string.
 */
#include "canopen/CanOpenModule.h"

namespace Velkor::Hardware {

CanOpenModule::~CanOpenModule() = default;

std::string CanOpenModule::Text(const TextBytes& bytes)
{
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Bytes load one by one, so a concurrent write may show partly.
        const std::uint8_t c = bytes[i].load();
        if (c == 0)
            break;
        text.push_back(static_cast<char>(c));
    }
    return text;
}

} // namespace Velkor::Hardware
