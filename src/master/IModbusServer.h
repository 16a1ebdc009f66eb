#pragma once

namespace Velkor::Modbus {

// What the project manager and the CRI server need of the Modbus server: its
// port and its maximum number of clients, as the project file stores them.
// The Modbus server implements it; until it is installed the project manager
// keeps the values itself (ModbusServerStandIn). Any thread; none of the
// calls blocks (Stop and Restart only ask the server's thread to act).
class IModbusServer {
public:
    static constexpr int DEFAULT_PORT = 502;
    static constexpr unsigned DEFAULT_MAX_CONNECTIONS = 5;

    virtual ~IModbusServer() = default;

    // TCP port the server listens on.
    virtual void SetPort(int port) = 0;
    // Largest number of clients served at one time.
    virtual void SetMaxConnections(unsigned maxConnections) = 0;
    virtual int GetPort() const = 0;
    virtual unsigned GetMaxConnections() const = 0;
    // Ends the server; its thread closes every connection within about 1 s.
    virtual void Stop() = 0;
    // Serves again on the current port and limit (starts a server that does
    // not run).
    virtual void Restart() = 0;
};

} // namespace Velkor::Modbus
