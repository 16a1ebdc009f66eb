/*
 * Holds cloud settings in memory, with one mutex guarding every field. The text setters and
 * getters go through Store and Load, while the flags, the callback and the credential changes take
 * the lock themselves.
 */
#include "master/CloudClientStandIn.h"

#include <utility>

namespace Velkor::Cloud {

void CloudClientStandIn::Store(std::string& field, const std::string& value)
{
    const std::lock_guard lock(m_mutex);
    field = value;
}

// The callers pass only a reference to the member; the text is read and copied here, under the
// lock, so the result stays valid when another thread stores a new value.
std::string CloudClientStandIn::Load(const std::string& field) const
{
    const std::lock_guard lock(m_mutex);
    return field;
}

void CloudClientStandIn::SetClientId(const std::string& clientId) { Store(m_clientId, clientId); }
void CloudClientStandIn::SetEncryptedCredentials(const std::string& credentials) { Store(m_credentials, credentials); }
void CloudClientStandIn::SetRobotName(const std::string& robotName) { Store(m_robotName, robotName); }
void CloudClientStandIn::SetRobotOwner(const std::string& robotOwner) { Store(m_robotOwner, robotOwner); }
void CloudClientStandIn::SetCameraEnvironment(const std::string& camera) { Store(m_cameraEnvironment, camera); }
void CloudClientStandIn::SetCameraWorkarea(const std::string& camera) { Store(m_cameraWorkarea, camera); }

void CloudClientStandIn::SetEnabled(bool enabled)
{
    const std::lock_guard lock(m_mutex);
    m_enabled = enabled;
}

void CloudClientStandIn::SetChangeCallback(std::function<void()> callback)
{
    const std::lock_guard lock(m_mutex);
    m_changeCallback = std::move(callback);
}

void CloudClientStandIn::SetCredentials(const std::string&, const std::string&)
{
    const std::lock_guard lock(m_mutex);
    // The stored text belongs to the earlier credentials and must not be written out for the new
    // ones. From here AreCredentialsSet is true while GetEncryptedCredentials returns an empty
    // string.
    m_credentials.clear();
    m_plainCredentialsGiven = true;
}

void CloudClientStandIn::ClearCredentials()
{
    const std::lock_guard lock(m_mutex);
    m_credentials.clear();
    // Both traces have to go, since either one alone makes AreCredentialsSet true.
    m_plainCredentialsGiven = false;
}

bool CloudClientStandIn::AreCredentialsSet() const
{
    const std::lock_guard lock(m_mutex);
    return !m_credentials.empty() || m_plainCredentialsGiven;
}

bool CloudClientStandIn::IsEnabled() const
{
    const std::lock_guard lock(m_mutex);
    return m_enabled;
}

std::string CloudClientStandIn::GetEncryptedCredentials() const { return Load(m_credentials); }
std::string CloudClientStandIn::GetClientId() const { return Load(m_clientId); }
std::string CloudClientStandIn::GetRobotName() const { return Load(m_robotName); }
std::string CloudClientStandIn::GetRobotOwner() const { return Load(m_robotOwner); }
std::string CloudClientStandIn::GetCameraEnvironment() const { return Load(m_cameraEnvironment); }
std::string CloudClientStandIn::GetCameraWorkarea() const { return Load(m_cameraWorkarea); }

} // namespace Velkor::Cloud
