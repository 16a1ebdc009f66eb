#pragma once

// A camera manager for tests of the callers: it knows the cameras it is given
// by name and records every trigger. Header-only; the suites that use it link
// the master library, which declares the interface.

#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "master/ICameraManager.h"

namespace VelkorTest {

class RecordingCameraManager : public Velkor::Camera::ICameraManager {
public:
    explicit RecordingCameraManager(std::set<std::string> cameras) : m_cameras(std::move(cameras)) {}

    void Read(tinyxml2::XMLElement*) override {}
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument&) override { return nullptr; }
    std::list<std::string> GetCRIResultStrings() override { return {}; }
    std::list<std::string> GetCRIImageStrings() override { return {}; }
    std::string GetCLIStateString() override { return {}; }

    bool TriggerCamera(const std::string& name) override
    {
        const std::lock_guard lock(m_mutex);
        if (m_cameras.count(name) == 0)
            return false;
        m_triggered.push_back(name);
        return true;
    }

    // The cameras triggered so far, in order.
    std::vector<std::string> Triggered() const
    {
        const std::lock_guard lock(m_mutex);
        return m_triggered;
    }

private:
    mutable std::mutex m_mutex;
    const std::set<std::string> m_cameras;
    std::vector<std::string> m_triggered;
};

} // namespace VelkorTest
