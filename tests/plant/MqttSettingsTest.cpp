// The cloud client's settings, credentials and refusals to connect: none of
// these reach a broker.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Base64.h"
#include "foundation/LogLevel.h"
#include "plant/DeviceIdentifier.h"
#include "plant/Encryption.h"
#include "plant/MqttClient.h"
#include "CloudTestSupport.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

using namespace Velkor;
using namespace VelkorTest;

namespace {

// Made once for the identifier "another-device-identifier" (vector 00 01 .. 0F):
// under this suite's identifier it fails the padding check.
constexpr const char* FOREIGN_CREDENTIALS = "AASHQyEPGoaAVFiXPZ4GM8gu+DLmXbYQuz5sbfF5RA3=";

// Each byte becomes two lowercase digits, so 0x0a gives "0a" and n bytes give 2n characters;
// `pair` has a third char for the terminating null that snprintf writes.
std::string Hex(const unsigned char* bytes, std::size_t n)
{
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Whether `expected` stands in `lines` in this order (other lines between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected)
{
    // `next` indexes the first expected line not yet found. It moves at most once per log line, so
    // an expected line listed twice must also be logged twice, and an empty `expected` is met at
    // once.
    std::size_t next = 0;
    for (const std::string& line : lines)
        if (next < expected.size() && line == expected[next])
            ++next;
    return next == expected.size();
}

// Adds nothing to CloudTest. The tests take MakeClient, `root`, `clock` and `changes` from there.
class MqttSettingsTest : public CloudTest {};

} // namespace

TEST_F(MqttSettingsTest, ClientIdFallsBackToTheDeviceIdentifierAndIsCheckedWhenSet)
{
    LogCapture log;
    // The suite's identifier, of which at least 12 characters exist, yields an eight-character ID.
    // An identifier of only eight characters yields an empty one, which the refusal test below
    // uses to arrange a missing client ID.
    EXPECT_EQ(Cloud::MqttClient(nullptr).GetClientId(), "01234567");
    Cloud::DeviceIdentifier::SetForTesting(std::string("01234567"));
    EXPECT_EQ(Cloud::MqttClient(nullptr).GetClientId(), "");
    // The identifier is set through a static call and outlives any client, so the suite's own is
    // put back before the fallback is checked again with "a/b".
    Cloud::DeviceIdentifier::SetForTesting(std::string(TEST_DEVICE_ID));

    Cloud::MqttClient client(nullptr, "ssl://localhost:1");
    // Drops what construction may have logged, so that the emptiness check below speaks for
    // SetClientId alone.
    log.Take();
    client.SetClientId(std::string(23, 'a'));
    EXPECT_EQ(client.GetClientId(), std::string(23, 'a'));
    EXPECT_TRUE(log.Take().empty());

    // 23 characters are the longest ID taken as it is; with 24 the last one is cut off and the log
    // quotes the full text.
    const std::string long24 = "abcdefghijklmnopqrstuvwx";
    client.SetClientId(long24);
    EXPECT_EQ(client.GetClientId(), long24.substr(0, 23));
    EXPECT_EQ(log.Texts(Logging::INFO),
              std::vector<std::string>{"MQTT Client: Could not set client ID '" + long24 + "', too long, will be truncated"});

    // A refused ID does not leave the previous one in force: the truncated 23 characters give way
    // to the identifier's fallback.
    client.SetClientId("a/b");
    EXPECT_EQ(client.GetClientId(), "01234567");
    EXPECT_EQ(log.Texts(Logging::INFO),
              std::vector<std::string>{"MQTT Client: Could not set client ID 'a/b', invalid character"});

    client.SetClientId("01234567");
    EXPECT_TRUE(log.Take().empty());
}

TEST_F(MqttSettingsTest, StoredCredentialsAreTheVectorAndTheCiphertextUnderTheDeviceKey)
{
    auto client = MakeClient();
    client->SetCredentials("user", "password");
    const std::string stored = client->GetEncryptedCredentials();
    // "user\npassword\n" is 14 bytes, padded to one 16-byte cipher block. With the 16-byte vector
    // in front that makes 32 bytes, and Base64 turns 32 bytes into 44 characters.
    ASSERT_EQ(stored.size(), 44u);
    const std::vector<unsigned char> bytes = Base64::Decode(stored);
    ASSERT_EQ(bytes.size(), 32u);

    // The openssl command deciphers it with the identifier as key, zero-filled.
    const std::string key = Hex(reinterpret_cast<const unsigned char*>(TEST_DEVICE_ID), 12) + std::string(40, '0');
    // The first 16 bytes are the vector and go on the command line; openssl gets only what follows
    // them as its input file.
    const std::filesystem::path cipher = root.Write("cipher", std::string(bytes.begin() + 16, bytes.end()));
    // The key argument has 64 hex digits for the 32 bytes of AES-256: 24 from the identifier's 12
    // characters and 40 zeros.
    const std::string command = "openssl enc -d -aes-256-cbc -K " + key + " -iv " + Hex(bytes.data(), 16) + " -in "
                                + cipher.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string plaintext;
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        plaintext.append(buffer, n);
    // pclose returns the command's exit status, so a failed decryption shows here even if some
    // output was read before it.
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(plaintext, "user\npassword\n");

    std::string user;
    std::string password;
    ASSERT_TRUE(client->GetCredentials(user, password));
    EXPECT_EQ(user, "user");
    EXPECT_EQ(password, "password");

    // 16 bytes of plaintext take a second block; equal input, fresh vector.
    client->SetCredentials("abcdefg", "hijklmn");
    // "abcdefg\nhijklmn\n" fills 16 bytes exactly, and padding then adds a whole block: 16 for the
    // vector plus 32 of ciphertext is 48.
    EXPECT_EQ(Base64::Decode(client->GetEncryptedCredentials()).size(), 48u);
    const std::string first = client->GetEncryptedCredentials();
    client->SetCredentials("abcdefg", "hijklmn");
    EXPECT_NE(client->GetEncryptedCredentials(), first);
}

TEST_F(MqttSettingsTest, RefusedCredentialsRemoveTheStoredOnesAndSwitchTheLinkOff)
{
    struct Case {
        std::string user;
        std::string password;
        std::string message;
    };
    // The order of the checks shows in the second case: the user name is bad and the password
    // empty, yet the message names the user name.
    const std::vector<Case> cases = {
        {"a#b", "pw", "MQTT Client: Could not set username 'a#b', invalid character"},
        {"a+b", "", "MQTT Client: Could not set username 'a+b', invalid character"},
        {"user", "", "MQTT Client: Could not set password, empty std::string"},
        {"us\ner", "pw", "MQTT Client: Could not set credentials, line feed in username or password"},
        {"user", "pass\nword", "MQTT Client: Could not set credentials, line feed in username or password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto client = MakeClient();
        // Enabled without a CA file: switched on, refused, the updater retrying.
        std::filesystem::remove(root.Path() / "ISRG_Root_X1.pem");
        client->SetEnabled(true);
        // copy_file throws if the target exists, which the removal above rules out. The file is
        // back in place before the credentials are refused and before the next case makes its
        // client.
        std::filesystem::copy_file(TestCertificates::Instance().Ca(), root.Path() / "ISRG_Root_X1.pem");
        ASSERT_TRUE(client->IsEnabled());
        // Read after SetEnabled, so that only the changes caused by the refused credentials count.
        // Removing the credentials and switching off together must report one change, not two.
        const int before = changes.load();
        // Capturing starts after the client was enabled, which keeps the lines about the absent CA
        // file out of it.
        LogCapture log;
        client->SetCredentials(c.user, c.password);
        EXPECT_TRUE(Contains(log.Texts(Logging::INFO), c.message));
        EXPECT_FALSE(client->AreCredentialsSet());
        EXPECT_EQ(client->GetEncryptedCredentials(), "");
        EXPECT_FALSE(client->IsEnabled());
        EXPECT_EQ(changes.load(), before + 1);
    }
}

TEST_F(MqttSettingsTest, EveryProcessEncryptsCredentialsUnderVectorsOfItsOwn)
{
    // Two processes each store the same credentials 500 times. A generator
    // that starts alike in every process would repeat the first one's vectors
    // in the second; over the 16000 bytes every byte value turns up.
    std::set<std::vector<unsigned char>> vectors;
    std::set<unsigned char> values;
    std::vector<std::string> repeated;
    for (int run = 0; run < 2; ++run) {
        const TempDir dir;
        const ProgramResult result = RunProgram("credentials_child", {"500"}, dir.Path());
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::istringstream lines(result.out);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            const std::vector<unsigned char> bytes = Base64::Decode(line);
            // Stops before the ranges below would read 16 bytes from a shorter result, and
            // requires some ciphertext behind the vector.
            ASSERT_GT(bytes.size(), 16u) << line;
            if (!vectors.emplace(bytes.begin(), bytes.begin() + 16).second)
                repeated.push_back(Hex(bytes.data(), 16));
            values.insert(bytes.begin(), bytes.begin() + 16);
        }
        EXPECT_EQ(count, 500);
    }
    EXPECT_EQ(repeated.size(), 0u) << "first repeated vector: " << (repeated.empty() ? "" : repeated.front());
    // 2 x 500 vectors of 16 bytes give 16000 bytes, about 62 for each of the 256 values, so a
    // sound random source practically cannot miss one.
    EXPECT_EQ(values.size(), 256u) << "byte values the vectors never hold";
}

TEST_F(MqttSettingsTest, UnreadableCredentialsAreRefusedAndKept)
{
    const Encryption::Key256 key{std::string(TEST_DEVICE_ID)};
    const Encryption::InitializationVector iv;
    // Builds a stored form by hand: vector first, then ciphertext. It deciphers under the right
    // key but holds a single line feed where the parser needs two lines.
    std::vector<unsigned char> noSecondLine(16 + 32);
    std::memcpy(noSecondLine.data(), iv.Data(), 16);
    const std::string text = "useronly\n";
    const int n = Encryption::Encrypt(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
                                      key, iv, noSecondLine.data() + 16);
    // The 9 bytes of text pad to one 16-byte block, so 16 + n is 32 and the unused end of the
    // 48-byte buffer is not encoded.
    const std::string unparsable = Base64::Encode(reinterpret_cast<const char*>(noSecondLine.data()),
                                                  static_cast<unsigned int>(16 + n));
    const std::string decryptFailed = "MQTT Client: Could not decrypt credentials: Decryption failed";
    // The cases fail at different depths: a wrong key, a vector with nothing behind it, 3 decoded
    // bytes that are too short even for a vector, and a text that deciphers but cannot be split.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {FOREIGN_CREDENTIALS, decryptFailed},
        {"AAAAAAAAAAAAAAAAAAAAAA==", decryptFailed}, // 16 bytes: no ciphertext
        {"AAAA", decryptFailed},
        {unparsable, "MQTT Client: Could not parse credentials"},
    };
    auto client = MakeClient();
    for (const auto& [stored, message] : cases) {
        SCOPED_TRACE(stored);
        client->SetEncryptedCredentials(stored);
        // The marker values show that a failed read leaves both output strings untouched.
        std::string user = "before";
        std::string password = "before";
        LogCapture log;
        EXPECT_FALSE(client->GetCredentials(user, password));
        EXPECT_TRUE(Contains(log.Texts(Logging::INFO), message));
        EXPECT_EQ(user, "before");
        EXPECT_EQ(password, "before");
        // Unlike a refusal in SetCredentials, a failed read does not clear the stored form, and
        // the credentials still count as set.
        EXPECT_EQ(client->GetEncryptedCredentials(), stored);
        EXPECT_TRUE(client->AreCredentialsSet());
    }
}

TEST_F(MqttSettingsTest, RefusalsToConnectAreLoggedAgainAtEachRetry)
{
    const std::string caPath = (root.Path() / "ISRG_Root_X1.pem").string();
    const std::string connecting =
        "MQTT Client: Connecting, username=user, client ID=\"\", robot name=\"r1\" robot owner=\"o1\"";
    struct Case {
        const char* name;
        std::function<void(Cloud::MqttClient&)> arrange;
        std::vector<std::string> lines;
    };
    // Ordered as the connect attempt meets its checks: CA file, credentials, their decryption,
    // client ID. The last case therefore logs the connecting line before it is refused.
    const std::vector<Case> cases = {
        {"no CA file", [&](Cloud::MqttClient&) { std::filesystem::remove(caPath); },
         {"MQTT Client: Tried to connect but CA file '" + caPath + "' does not exist"}},
        {"no credentials", [](Cloud::MqttClient& client) { client.ClearCredentials(); },
         {"MQTT Client: Tried to connect but credentials are not set"}},
        {"foreign credentials",
         [](Cloud::MqttClient& client) { client.SetEncryptedCredentials(FOREIGN_CREDENTIALS); },
         {"MQTT Client: Could not decrypt credentials: Decryption failed",
          "MQTT Client: Tried to connect but could not get credentials"}},
        {"no client ID",
         [](Cloud::MqttClient& client) {
             // The key follows the identifier: credentials made under the new one.
             Cloud::DeviceIdentifier::SetForTesting(std::string("01234567"));
             client.SetCredentials("user", TEST_PASSWORD);
             // The invalid ID falls back to the identifier, and the eight-character one set above
             // yields an empty ID.
             client.SetClientId("a/b");
         },
         {connecting, "MQTT Client: Could not connect, client ID not defined!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = MakeClient();
        c.arrange(*client);
        LogCapture log;
        client->SetEnabled(true);
        // Read without moving the clock: the first attempt is made by SetEnabled itself. Reading
        // also empties the capture, so the later checks see only new lines.
        EXPECT_TRUE(InOrder(log.Texts(Logging::INFO), c.lines));
        ASSERT_TRUE(clock->AdvanceTo(clock->Now()));
        // After exactly 15 s nothing may be tried; the further second makes 16, which is past the
        // pause, and the same lines must come again.
        ASSERT_TRUE(clock->AdvanceTo(clock->Now() + 15));
        EXPECT_TRUE(log.Take().empty()) << "no attempt before more than 15 s";
        ASSERT_TRUE(clock->AdvanceTo(clock->Now() + 1));
        EXPECT_TRUE(InOrder(log.Texts(Logging::INFO), c.lines));
        EXPECT_FALSE(client->IsConnected());
        client->SetEnabled(false);
        Cloud::DeviceIdentifier::SetForTesting(std::string(TEST_DEVICE_ID));
        // Undoes what a case may have changed before the next one starts. Only the first case
        // removes the file, so without skip_existing the copy would throw in the others.
        std::filesystem::copy_file(TestCertificates::Instance().Ca(), caPath, std::filesystem::copy_options::skip_existing);
    }
}

TEST_F(MqttSettingsTest, PublishingWhileNotConnectedSendsAndLogsNothing)
{
    auto client = MakeClient();
    LogCapture log;
    // MakeClient leaves the link off here, and -1 is the result for a message that was not sent.
    EXPECT_EQ(client->PublishMessage("user/user/robot/robot01/x", "payload", 1, false), -1);
    client->SetRobotName("r2");
    EXPECT_EQ(client->GetRobotName(), "r2");
    EXPECT_TRUE(log.Take().empty());
}
