/*
 * Encrypts and decrypts byte buffers and Base64 text with AES-256-CBC through OpenSSL. The
 * overloads reduce their arguments to raw pointers and end in the pointer form of Encrypt or
 * Decrypt, which calls RunCipher with the direction as a flag. RunCipher has the library
 * initialised, works on a fresh context and returns the byte count; a failing step ends in Fail,
 * which logs and throws. The text overloads put Base64 around this, after encryption and before
 * decryption. The initialisation flag, guarded by its mutex, is the state shared between calls.
 */
#include "plant/Encryption.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "foundation/Base64.h"
#include "foundation/Log.h"

namespace Velkor::Encryption {

namespace {

std::mutex initializationMutex;
bool isInitialized = false;

struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

// Logs the first queued OpenSSL error, clears the queue and throws.
[[noreturn]] void Fail(const char* text)
{
    // The callback returns 0, which ends the printing after one error. OpenSSL queues errors per
    // thread, so entries left behind would turn up as the cause of a later failure on this thread.
    ERR_print_errors_cb(printErrorLog, nullptr);
    ERR_clear_error();
    throw std::runtime_error(text);
}

// AES-256-CBC over length bytes in one direction; returns the bytes written.
int RunCipher(bool encrypt, const unsigned char* in, int length, const unsigned char* key, const unsigned char* iv,
              unsigned char* out)
{
    InitializeOpenSSL();
    const CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        Fail(encrypt ? "Encryption failed: Could not create context" : "Decryption failed: Could not create context");
    int written = 0;
    int last = 0;
    // The chain stops at the first step that fails. The final step writes behind what the update
    // wrote: when encrypting it adds the padding, so 16 input bytes give 32 and an empty input
    // gives 16; when decrypting it checks and strips the padding.
    if (EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1
        || EVP_CipherUpdate(context.get(), out, &written, in, length) != 1
        || EVP_CipherFinal_ex(context.get(), out + written, &last) != 1)
        Fail(encrypt ? "Encryption failed" : "Decryption failed");
    return written + last;
}

} // namespace

void InitializeOpenSSL()
{
    const std::lock_guard lock(initializationMutex);
    if (isInitialized)
        return;
    // Set while the mutex is held, so a second thread arriving during the two calls below waits
    // for them instead of going ahead.
    isInitialized = true;
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

int printErrorLog(const char* text, std::size_t length, void*)
{
    std::string_view line(text, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\0'))
        line.remove_suffix(1);
    Log::instance()->addInternal(Logging::INFO, "OpenSSL: %s", line);
    return 0;
}

int Encrypt(const unsigned char* plaintext, int length, const unsigned char* key, const unsigned char* iv,
            unsigned char* out)
{
    return RunCipher(true, plaintext, length, key, iv, out);
}

int Decrypt(const unsigned char* ciphertext, int length, const unsigned char* key, const unsigned char* iv,
            unsigned char* out)
{
    return RunCipher(false, ciphertext, length, key, iv, out);
}

int Encrypt(const unsigned char* plaintext, int length, const Key256& key, const InitializationVector& iv,
            unsigned char* out)
{
    return Encrypt(plaintext, length, key.Data(), iv.Data(), out);
}

int Decrypt(const unsigned char* ciphertext, int length, const Key256& key, const InitializationVector& iv,
            unsigned char* out)
{
    return Decrypt(ciphertext, length, key.Data(), iv.Data(), out);
}

std::vector<unsigned char> Decrypt(const unsigned char* ciphertext, int length, const Key256& key,
                                   const InitializationVector& iv)
{
    // Deciphering never yields more bytes than it is given.
    std::vector<unsigned char> plaintext(static_cast<std::size_t>(std::max(length, 0)), 0);
    const int size = Decrypt(ciphertext, length, key, iv, plaintext.data());
    // Cuts off the room the padding took: 32 bytes of ciphertext that hold 20 characters leave a
    // vector of 20.
    plaintext.resize(static_cast<std::size_t>(size));
    return plaintext;
}

std::string Encrypt(const std::string& plaintext, const unsigned char* key, const unsigned char* iv)
{
    // Padding adds 1 to 16 bytes; the 16 is needed when the text length is a multiple of 16.
    std::vector<unsigned char> out(plaintext.size() + 16, 0);
    const int size = Encrypt(reinterpret_cast<const unsigned char*>(plaintext.data()),
                             static_cast<int>(plaintext.size()), key, iv, out.data());
    return Base64::Encode(reinterpret_cast<const char*>(out.data()), static_cast<unsigned int>(size));
}

std::string Encrypt(const std::string& plaintext, const Key256& key, const InitializationVector& iv)
{
    return Encrypt(plaintext, key.Data(), iv.Data());
}

std::string Decrypt(const std::string& base64, const unsigned char* key, const unsigned char* iv)
{
    // Base64 text is longer than the bytes it encodes, so its own length is room enough for them.
    std::vector<char> ciphertext(base64.size(), 0);
    const int length = Base64::Decode(base64, ciphertext.data(), ciphertext.size());
    std::vector<unsigned char> out(base64.size() + 16, 0);
    const int size = Decrypt(reinterpret_cast<const unsigned char*>(ciphertext.data()), length, key, iv, out.data());
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(size));
}

std::string Decrypt(const std::string& base64, const Key256& key, const InitializationVector& iv)
{
    return Decrypt(base64, key.Data(), iv.Data());
}

} // namespace Velkor::Encryption
