#pragma once

// A camera manager for the CRI tests: keeps the settings clients configure
// (as the stand-in does), records each call in order, answers the camera
// lines the test gives it and knows the cameras it is given by name, recording
// every trigger. Any thread.

#include <list>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "master/CameraManagerStandIn.h"

namespace VelkorTest {

class RecordingCameraManager : public Velkor::Camera::CameraManagerStandIn {
public:
    explicit RecordingCameraManager(std::set<std::string> cameras = {}) : m_cameras(std::move(cameras)) {}

    void Add(const Velkor::Camera::CameraSettings& settings) override
    {
        Record("Add " + settings.name);
        CameraManagerStandIn::Add(settings);
    }
    void Remove(const std::string& name) override
    {
        Record("Remove " + name);
        CameraManagerStandIn::Remove(name);
    }
    void Clear() override
    {
        Record("Clear");
        CameraManagerStandIn::Clear();
    }
    std::list<std::string> GetCRIConfigStrings() override
    {
        const std::lock_guard lock(m_recordMutex);
        return m_lines;
    }
    bool TriggerCamera(const std::string& name) override
    {
        const std::lock_guard lock(m_recordMutex);
        if (m_cameras.count(name) == 0)
            return false;
        m_triggered.push_back(name);
        return true;
    }

    void SetLines(std::list<std::string> lines)
    {
        const std::lock_guard lock(m_recordMutex);
        m_lines = std::move(lines);
    }
    std::vector<std::string> Calls() const
    {
        const std::lock_guard lock(m_recordMutex);
        return m_calls;
    }
    // The cameras triggered so far, in order.
    std::vector<std::string> Triggered() const
    {
        const std::lock_guard lock(m_recordMutex);
        return m_triggered;
    }

private:
    void Record(const std::string& call)
    {
        const std::lock_guard lock(m_recordMutex);
        m_calls.push_back(call);
    }

    mutable std::mutex m_recordMutex;
    const std::set<std::string> m_cameras;
    std::vector<std::string> m_calls;
    std::vector<std::string> m_triggered;
    std::list<std::string> m_lines;
};

} // namespace VelkorTest
