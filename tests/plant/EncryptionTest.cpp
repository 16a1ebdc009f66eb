/*
 * Checks the key and vector types and the encrypt and decrypt functions built on them. A plaintext
 * goes through the typed, raw pointer and string forms, which must agree with one another and give
 * the text back. The last test covers the failure path, where decryption throws and logs.
 */
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/LogLevel.h"
#include "plant/Encryption.h"
#include "support/LogCapture.h"
#include "support/ThrownText.h"

using namespace Velkor::Encryption;
using VelkorTest::LogCapture;

namespace {

// Copies the bytes into a vector so that comparisons look at contents, not addresses. The caller
// must know the length.
std::vector<unsigned char> Bytes(const unsigned char* data, std::size_t n) { return {data, data + n}; }

} // namespace

TEST(Key256Test, TakesTheFirst32CharactersAndZeroFillsTheRest)
{
    const std::string long40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    // Of the 40 characters only the first 32 may count; the last eight are dropped without an
    // error.
    const Key256 fromLong(long40);
    EXPECT_EQ(Bytes(fromLong.Data(), 32), Bytes(reinterpret_cast<const unsigned char*>(long40.data()), 32));

    const Key256 fromShort("hello");
    std::vector<unsigned char> expected(32, 0);
    // Copies 5 characters without the terminator; the other 27 bytes stay zero.
    std::memcpy(expected.data(), "hello", 5);
    EXPECT_EQ(Bytes(fromShort.Data(), 32), expected);
}

TEST(InitializationVectorTest, FreshVectorsDifferAndTheirFormsRoundTrip)
{
    const InitializationVector first;
    const InitializationVector second;
    EXPECT_NE(Bytes(first.Data(), 16), Bytes(second.Data(), 16));
    EXPECT_EQ(Bytes(InitializationVector(first.ToBase64()).Data(), 16), Bytes(first.Data(), 16));
    // The cast selects the form that takes the 16 raw bytes instead of Base64 text. They have no
    // terminator and may contain zeros.
    EXPECT_EQ(Bytes(InitializationVector(reinterpret_cast<const char*>(first.Data())).Data(), 16),
              Bytes(first.Data(), 16));
}

TEST(EncryptionTest, EveryFormRoundTrips)
{
    const Key256 key("device-key");
    const InitializationVector iv;
    // The lengths are 0, 14, 16 and 8, so empty, partly filled and exactly full blocks are
    // covered. The last string needs its explicit length because it starts with a zero byte.
    for (const std::string& plaintext : {std::string(""), std::string("user\npassword\n"), std::string(16, 'x'),
                                        std::string("\0binary\xff", 8)}) {
        SCOPED_TRACE(plaintext.size());
        const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
        const int n = static_cast<int>(plaintext.size());
        // Padding adds between 1 and 16 bytes, so 16 spare bytes are enough for any length.
        std::vector<unsigned char> cipher(plaintext.size() + 16);
        const int cipherLength = Encrypt(in, n, key, iv, cipher.data());
        // A full block still gets a whole block of padding: lengths 0, 8 and 14 give 16, and 16
        // gives 32.
        EXPECT_EQ(cipherLength, static_cast<int>(16 * (plaintext.size() / 16 + 1)));

        std::vector<unsigned char> raw(plaintext.size() + 16);
        EXPECT_EQ(Encrypt(in, n, key.Data(), iv.Data(), raw.data()), cipherLength);
        EXPECT_EQ(Bytes(raw.data(), static_cast<std::size_t>(cipherLength)),
                  Bytes(cipher.data(), static_cast<std::size_t>(cipherLength)));

        // Has room for the padded length; only the first n bytes are plaintext afterwards.
        std::vector<unsigned char> back(static_cast<std::size_t>(cipherLength));
        EXPECT_EQ(Decrypt(cipher.data(), cipherLength, key.Data(), iv.Data(), back.data()), n);
        EXPECT_EQ(Bytes(back.data(), plaintext.size()), Bytes(in, plaintext.size()));
        EXPECT_EQ(Decrypt(cipher.data(), cipherLength, key, iv), Bytes(in, plaintext.size()));

        EXPECT_EQ(Decrypt(Encrypt(plaintext, key, iv), key, iv), plaintext);
        EXPECT_EQ(Decrypt(Encrypt(plaintext, key.Data(), iv.Data()), key.Data(), iv.Data()), plaintext);
    }
}

TEST(EncryptionTest, AWrongKeyThrowsAndLogsOneOpenSslLine)
{
    // Fixed key, vector and text: the wrong key fails the padding check
    // every time, not by chance.
    const std::array<unsigned char, 32> zeroKey{};
    const std::array<unsigned char, 16> zeroIv{};
    // Encrypted before the log capture starts, so the captured lines come from the failing
    // decryption alone.
    const std::string fixed = Encrypt(std::string("user\npassword\n"), zeroKey.data(), zeroIv.data());
    LogCapture log;
    // The temporary key lives until the call has ended, so its data pointer stays valid
    // throughout.
    EXPECT_EQ(VelkorTest::ThrownText([&] { Decrypt(fixed, Key256("wrong").Data(), zeroIv.data()); }),
              "Decryption failed");
    int openSslLines = 0;
    // Searching backwards from position 0 matches only at the start of the text, so other INFO
    // lines are not counted.
    for (const std::string& text : log.Texts(Velkor::Logging::INFO))
        openSslLines += text.rfind("OpenSSL: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(openSslLines, 1);
}
