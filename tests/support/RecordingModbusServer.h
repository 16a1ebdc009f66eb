#pragma once

// A Modbus server for the CRI tests: keeps port and maximum (as the stand-in
// does) and records Stop and Restart in order. Any thread.

#include <mutex>
#include <string>
#include <vector>

#include "master/ModbusServerStandIn.h"

namespace VelkorTest {

class RecordingModbusServer : public Velkor::Modbus::ModbusServerStandIn {
public:
    void Stop() override { Record("Stop"); }
    void Restart() override { Record("Restart"); }

    std::vector<std::string> Calls() const
    {
        const std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    void Record(const std::string& call)
    {
        const std::lock_guard lock(m_mutex);
        m_calls.push_back(call);
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

} // namespace VelkorTest
