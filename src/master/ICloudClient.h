#pragma once

#include <functional>
#include <string>

namespace Velkor::Cloud {

// What the project manager and the CRI connections need of the cloud link:
// the settings that the project file stores, as the link holds them. The MQTT
// cloud client implements it; start-up hands it around as a shared pointer and
// the CRI connections keep a weak one. Each call may be made from any thread
// and takes the implementation's own lock. Getters return copies and never
// wait for the network; SetEnabled(false) and the removal of the credentials
// (ClearCredentials, a refused SetCredentials) may wait about 1.5 s for the
// link to close.
class ICloudClient {
public:
    virtual ~ICloudClient() = default;

    // ---- settings read from the project file ----
    virtual void SetClientId(const std::string& clientId) = 0;
    // The credentials in their enciphered, stored form.
    virtual void SetEncryptedCredentials(const std::string& credentials) = 0;
    virtual void SetRobotName(const std::string& robotName) = 0;
    virtual void SetRobotOwner(const std::string& robotOwner) = 0;
    // A change to true connects and starts the updater; false disconnects.
    virtual void SetEnabled(bool enabled) = 0;
    // Names of the cameras whose pictures the cloud receives.
    virtual void SetCameraEnvironment(const std::string& camera) = 0;
    virtual void SetCameraWorkarea(const std::string& camera) = 0;
    // Called after the connection state or the credentials changed, so that
    // CRI clients can be told: on the caller's thread or on a thread of the
    // link's library, with no lock of the client held, so it may call the
    // getters back. Replaces the one installed before; an empty function
    // removes it.
    virtual void SetChangeCallback(std::function<void()> callback) = 0;
    // Enciphers and stores user name and password (plain text). A name with
    // '/', '#' or '+', an empty password or a line feed in either is refused:
    // the link is switched off, stored credentials are removed and the change
    // callback runs.
    virtual void SetCredentials(const std::string& user, const std::string& password) = 0;
    // Switches the link off when it is on, removes the stored credentials and
    // calls the change callback.
    virtual void ClearCredentials() = 0;

    // ---- the stored values, for writing the project file ----
    virtual bool IsEnabled() const = 0;
    // The broker accepted the connection and no loss was reported since.
    virtual bool IsConnected() const = 0;
    // Stored credentials exist (whether they can be read is not checked).
    virtual bool AreCredentialsSet() const = 0;
    virtual std::string GetEncryptedCredentials() const = 0;
    virtual std::string GetClientId() const = 0;
    virtual std::string GetRobotName() const = 0;
    virtual std::string GetRobotOwner() const = 0;
    virtual std::string GetCameraEnvironment() const = 0;
    virtual std::string GetCameraWorkarea() const = 0;
};

} // namespace Velkor::Cloud
