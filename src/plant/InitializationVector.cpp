/*
 * Fills a 16-byte initialisation vector from OpenSSL's random generator, from raw bytes or from
 * Base64 text, and gives it back as Base64.
 */
#include "plant/InitializationVector.h"

#include <cstring>
#include <stdexcept>

#include <openssl/rand.h>

#include "foundation/Base64.h"

namespace Velkor::Encryption {

InitializationVector::InitializationVector()
{
    if (RAND_bytes(m_bytes.data(), static_cast<int>(Size)) != 1)
        throw std::runtime_error("Could not make an initialization vector");
}

InitializationVector::InitializationVector(const char* bytes)
{
    // The caller must supply 16 readable bytes; a zero byte among them does not end the copy.
    std::memcpy(m_bytes.data(), bytes, Size);
}

InitializationVector::InitializationVector(const std::string& base64)
{
    Base64::Decode(base64, reinterpret_cast<char*>(m_bytes.data()), Size);
}

std::string InitializationVector::ToBase64() const
{
    return Base64::Encode(reinterpret_cast<const char*>(m_bytes.data()), static_cast<unsigned int>(Size));
}

} // namespace Velkor::Encryption
