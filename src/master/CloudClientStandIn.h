#pragma once

#include <mutex>
#include <string>

#include "master/ICloudClient.h"

namespace Velkor::Cloud {

// Stands in for the cloud client where none is built (the project manager's
// default): keeps the settings it is given (enabled or not, the enciphered
// credentials unchanged) and hands them back to the project writer; it never
// connects. Plain-text credentials are only noted as given: the stand-in
// cannot encipher them, so they never reach the project file. Any thread.
class CloudClientStandIn : public ICloudClient {
public:
    void SetClientId(const std::string& clientId) override;
    void SetEncryptedCredentials(const std::string& credentials) override;
    void SetRobotName(const std::string& robotName) override;
    void SetRobotOwner(const std::string& robotOwner) override;
    void SetEnabled(bool enabled) override;
    void SetCameraEnvironment(const std::string& camera) override;
    void SetCameraWorkarea(const std::string& camera) override;
    // Kept; the stand-in never changes by itself and never calls it.
    void SetChangeCallback(std::function<void()> callback) override;
    void SetCredentials(const std::string& user, const std::string& password) override;
    void ClearCredentials() override;

    bool IsEnabled() const override;
    bool IsConnected() const override { return false; }
    bool AreCredentialsSet() const override;
    std::string GetEncryptedCredentials() const override;
    std::string GetClientId() const override;
    std::string GetRobotName() const override;
    std::string GetRobotOwner() const override;
    std::string GetCameraEnvironment() const override;
    std::string GetCameraWorkarea() const override;

private:
    // Stores value into field under the lock.
    void Store(std::string& field, const std::string& value);
    std::string Load(const std::string& field) const;

    mutable std::mutex m_mutex;
    bool m_enabled = false;
    std::string m_credentials;
    bool m_plainCredentialsGiven = false;
    std::string m_clientId;
    std::string m_robotName;
    std::string m_robotOwner;
    std::string m_cameraEnvironment;
    std::string m_cameraWorkarea;
    std::function<void()> m_changeCallback;
};

} // namespace Velkor::Cloud
