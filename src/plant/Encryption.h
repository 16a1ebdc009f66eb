#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "plant/InitializationVector.h"
#include "plant/Key256.h"

// AES-256-CBC with PKCS#7 padding through OpenSSL's libcrypto. Every call uses
// a cipher context of its own, so any thread may call at any time. Failures
// log one "OpenSSL: ..." line (INFO) and throw std::runtime_error
// "Encryption failed" or "Decryption failed" (": Could not create context"
// when no context could be made).
namespace Velkor::Encryption {

// One-time start-up of the library (ciphers, digests, error texts); the
// functions below run it themselves.
void InitializeOpenSSL();

// Callback for ERR_print_errors_cb: logs "OpenSSL: <text>" and returns 0, so
// only the first queued error is printed. length: OpenSSL 3 passes a size_t.
int printErrorLog(const char* text, std::size_t length, void* context);

// Enciphers length bytes into out, which must hold length + 16 bytes; returns
// the bytes written. key: 32 bytes, iv: 16 bytes.
int Encrypt(const unsigned char* plaintext, int length, const unsigned char* key, const unsigned char* iv,
            unsigned char* out);
int Encrypt(const unsigned char* plaintext, int length, const Key256& key, const InitializationVector& iv,
            unsigned char* out);
// Deciphers length bytes into out, which must hold length bytes; returns the
// plaintext length.
int Decrypt(const unsigned char* ciphertext, int length, const unsigned char* key, const unsigned char* iv,
            unsigned char* out);
int Decrypt(const unsigned char* ciphertext, int length, const Key256& key, const InitializationVector& iv,
            unsigned char* out);
// The plaintext as a byte vector.
std::vector<unsigned char> Decrypt(const unsigned char* ciphertext, int length, const Key256& key,
                                   const InitializationVector& iv);

// The Base64 text of the ciphertext of a text (the vector is not included).
std::string Encrypt(const std::string& plaintext, const unsigned char* key, const unsigned char* iv);
std::string Encrypt(const std::string& plaintext, const Key256& key, const InitializationVector& iv);
// The plaintext of a Base64 ciphertext as made by the Encrypt above.
std::string Decrypt(const std::string& base64, const unsigned char* key, const unsigned char* iv);
std::string Decrypt(const std::string& base64, const Key256& key, const InitializationVector& iv);

} // namespace Velkor::Encryption
