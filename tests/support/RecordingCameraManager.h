#pragma once

// A camera manager for the CRI tests: keeps the settings clients configure
// (as the stand-in does), records each call in order and answers the camera
// lines the test gives it. Any thread.

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "master/CameraManagerStandIn.h"

namespace VelkorTest {

class RecordingCameraManager : public Velkor::Camera::CameraManagerStandIn {
public:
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

private:
    void Record(const std::string& call)
    {
        const std::lock_guard lock(m_recordMutex);
        m_calls.push_back(call);
    }

    mutable std::mutex m_recordMutex;
    std::vector<std::string> m_calls;
    std::list<std::string> m_lines;
};

} // namespace VelkorTest
