#pragma once

// A cloud client for the CRI tests: keeps the values (as the stand-in does,
// never connected unless told), records the calls that change the link in
// order ("SetEnabled true", "SetClientId id1", "SetCredentials user",
// "ClearCredentials", ...; never a password), and can throw from a chosen
// call. Any thread.

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "master/CloudClientStandIn.h"

namespace VelkorTest {

class RecordingCloudClient : public Velkor::Cloud::CloudClientStandIn {
public:
    void SetEnabled(bool enabled) override
    {
        Record(std::string("SetEnabled ") + (enabled ? "true" : "false"));
        CloudClientStandIn::SetEnabled(enabled);
    }
    void SetClientId(const std::string& clientId) override
    {
        Record("SetClientId " + clientId);
        CloudClientStandIn::SetClientId(clientId);
    }
    void SetCredentials(const std::string& user, const std::string& password) override
    {
        Record("SetCredentials " + user);
        CloudClientStandIn::SetCredentials(user, password);
        const std::lock_guard lock(m_recordMutex);
        m_password = password;
    }
    void ClearCredentials() override
    {
        Record("ClearCredentials");
        CloudClientStandIn::ClearCredentials();
    }
    void SetRobotName(const std::string& name) override
    {
        Record("SetRobotName " + name);
        CloudClientStandIn::SetRobotName(name);
    }
    bool IsConnected() const override { return m_connected; }

    // The call whose name starts with this text throws std::runtime_error
    // "<call> failed" instead of acting; empty: none.
    void ThrowOn(const std::string& call)
    {
        const std::lock_guard lock(m_recordMutex);
        m_throwOn = call;
    }
    void SetConnected(bool connected) { m_connected = connected; }
    std::vector<std::string> Calls() const
    {
        const std::lock_guard lock(m_recordMutex);
        return m_calls;
    }
    std::string Password() const
    {
        const std::lock_guard lock(m_recordMutex);
        return m_password;
    }

private:
    void Record(const std::string& call)
    {
        const std::lock_guard lock(m_recordMutex);
        if (!m_throwOn.empty() && call.starts_with(m_throwOn))
            throw std::runtime_error(call + " failed");
        m_calls.push_back(call);
    }

    mutable std::mutex m_recordMutex;
    std::vector<std::string> m_calls;
    std::string m_throwOn;
    std::string m_password;
    std::atomic<bool> m_connected { false };
};

} // namespace VelkorTest
