#pragma once

#include <atomic>

#include "master/IModbusServer.h"

namespace Velkor::Modbus {

// Stands in for the Modbus server while none is installed: keeps the port
// and the maximum it is given (502 and 5 until then) and hands them back to
// the project writer. Any thread, lock-free.
class ModbusServerStandIn : public IModbusServer {
public:
    void SetPort(int port) override { m_port = port; }
    void SetMaxConnections(unsigned maxConnections) override { m_maxConnections = maxConnections; }
    int GetPort() const override { return m_port; }
    unsigned GetMaxConnections() const override { return m_maxConnections; }
    void Stop() override {}
    void Restart() override {}

private:
    std::atomic<int> m_port{DEFAULT_PORT};
    std::atomic<unsigned> m_maxConnections{DEFAULT_MAX_CONNECTIONS};
};

} // namespace Velkor::Modbus
