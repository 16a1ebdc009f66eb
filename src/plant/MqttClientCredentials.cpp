// The cloud credentials: user name and password, stored only as one Base64
// text of a random initialisation vector followed by the AES-256-CBC
// ciphertext of "<user>\n<password>\n" under a key from the device identifier.

#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/Log.h"
#include "plant/DeviceIdentifier.h"
#include "plant/Encryption.h"
#include "plant/MqttClient.h"

namespace Velkor::Cloud {

namespace {

constexpr std::size_t IV_SIZE = Encryption::InitializationVector::Size;

} // namespace

// A refused value does not leave the old credentials in place: each refusing branch ends in
// RemoveCredentials, which also switches the link off. Success only replaces the stored text; it
// neither reconnects nor calls the change callback.
void MqttClient::SetCredentials(const std::string& user, const std::string& password)
{
    if (user.find_first_of("/#+") != std::string::npos) {
        Log::instance()->addInternal(Logging::INFO, "MQTT Client: Could not set username '%s', invalid character",
                                     user);
    } else if (password.empty()) {
        Log::addInfo("MQTT Client: Could not set password, empty std::string");
    } else if (user.find('\n') != std::string::npos || password.find('\n') != std::string::npos) {
        // A line feed ends each of the two in the stored form.
        Log::addInfo("MQTT Client: Could not set credentials, line feed in username or password");
    } else {
        try {
            const std::string plaintext = user + "\n" + password + "\n";
            const Encryption::InitializationVector iv;
            const Encryption::Key256 key(DeviceIdentifier::Get());
            // Room for the vector plus a ciphertext up to IV_SIZE bytes longer than the plaintext.
            // For "bob" and "pw" the plaintext has 7 bytes, so with a 16-byte vector the buffer
            // has 39, of which 23 are left for the ciphertext.
            std::vector<unsigned char> buffer(plaintext.size() + 2 * IV_SIZE, 0);
            std::memcpy(buffer.data(), iv.Data(), IV_SIZE);
            const int length = Encryption::Encrypt(reinterpret_cast<const unsigned char*>(plaintext.data()),
                                                   static_cast<int>(plaintext.size()), key, iv,
                                                   buffer.data() + IV_SIZE);
            // Encodes the vector and the returned ciphertext length only, so the unused tail of
            // the buffer stays out of the stored text.
            const std::string stored = Base64::Encode(reinterpret_cast<const char*>(buffer.data()),
                                                      static_cast<unsigned int>(IV_SIZE) + static_cast<unsigned int>(length));
            const std::lock_guard lock(m_settingsMutex);
            m_encryptedCredentials = stored;
        } catch (const std::exception& e) {
            // Unwinding has already released the settings lock, so the removal can take it again.
            // The return below keeps RemoveCredentials from running twice.
            ClearCredentials();
            Log::instance()->addInternal(Logging::INFO, "MQTT Client: Could not encrypt credentials: %s", e.what());
        }
        return;
    }
    RemoveCredentials();
}

bool MqttClient::GetCredentials(std::string& user, std::string& password) const
{
    const std::string stored = GetEncryptedCredentials();
    if (stored.empty())
        return false;
    std::string text;
    try {
        const std::vector<unsigned char> bytes = Base64::Decode(stored);
        // At least one byte must follow the vector; this also keeps the size subtraction below
        // from wrapping round.
        if (bytes.size() <= IV_SIZE)
            throw std::runtime_error("Decryption failed");
        const Encryption::InitializationVector iv(reinterpret_cast<const char*>(bytes.data()));
        const Encryption::Key256 key(DeviceIdentifier::Get());
        const std::vector<unsigned char> plaintext =
            Encryption::Decrypt(bytes.data() + IV_SIZE, static_cast<int>(bytes.size() - IV_SIZE), key, iv);
        // Read as a C text: it ends at the first zero byte.
        const char* chars = reinterpret_cast<const char*>(plaintext.data());
        text.assign(chars, strnlen(chars, plaintext.size()));
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::INFO, "MQTT Client: Could not decrypt credentials: %s", e.what());
        return false;
    }
    const std::size_t first = text.find('\n');
    // Stays npos when there is no first line feed, because npos + 1 would wrap to 0 and restart
    // the search. In "bob\npw\n" first is 3 and second is 6, so the user is substr(0, 3) and the
    // password substr(4, 2).
    const std::size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    if (second == std::string::npos) {
        Log::addInfo("MQTT Client: Could not parse credentials");
        return false;
    }
    user = text.substr(0, first);
    password = text.substr(first + 1, second - first - 1);
    return true;
}

void MqttClient::ClearCredentials() { RemoveCredentials(); }

void MqttClient::RemoveCredentials()
{
    {
        const std::lock_guard switchLock(m_switchMutex);
        // Only a link that was on is shut down. The updater ends before Disconnect, as it could
        // otherwise reconnect.
        if (m_enabled.exchange(false)) {
            StopUpdater();
            Disconnect();
        }
        const std::lock_guard lock(m_settingsMutex);
        m_encryptedCredentials.clear();
    }
    // Outside the block, so a callback that calls back into this client does not meet a mutex its
    // own thread holds.
    CallChangeCallback();
}

} // namespace Velkor::Cloud
