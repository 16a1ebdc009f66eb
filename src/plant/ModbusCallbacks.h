#pragma once

#include <atomic>
#include <cstdint>

namespace Velkor::Modbus {

// The six handlers that Reply runs around libmodbus's reply, as plain
// function pointers (start address, count). The server installs the free
// functions below; tests install their own. Any thread; a handler runs on
// the listener thread.
class Callbacks {
public:
    using Handler = void (*)(std::uint16_t address, int count);

    static void SetupCallbacks(Handler onReadDiscreteInputs, Handler onReadCoils, Handler onReadInputRegisters,
                               Handler onReadHoldingRegisters, Handler onWriteCoils,
                               Handler onWriteHoldingRegisters);

    // Each calls its handler when one is set, else does nothing.
    static void CallOnReadDiscreteInputs(std::uint16_t address, int count);
    static void CallOnReadCoils(std::uint16_t address, int count);
    static void CallOnReadInputRegisters(std::uint16_t address, int count);
    static void CallOnReadHoldingRegisters(std::uint16_t address, int count);
    static void CallOnWriteCoils(std::uint16_t address, int count);
    static void CallOnWriteHoldingRegisters(std::uint16_t address, int count);

private:
    static inline std::atomic<Handler> s_onReadDiscreteInputs{nullptr};
    static inline std::atomic<Handler> s_onReadCoils{nullptr};
    static inline std::atomic<Handler> s_onReadInputRegisters{nullptr};
    static inline std::atomic<Handler> s_onReadHoldingRegisters{nullptr};
    static inline std::atomic<Handler> s_onWriteCoils{nullptr};
    static inline std::atomic<Handler> s_onWriteHoldingRegisters{nullptr};
};

// The server's handlers: each calls the member of the same name (with a
// capital letter) on ModbusServer::Instance(). Listener thread.
void onReadDiscreteInputs(std::uint16_t address, int count);
void onReadCoils(std::uint16_t address, int count);
void onReadInputRegisters(std::uint16_t address, int count);
void onReadHoldingRegisters(std::uint16_t address, int count);
void onWriteCoils(std::uint16_t address, int count);
void onWriteHoldingRegisters(std::uint16_t address, int count);

} // namespace Velkor::Modbus
