/*
 * Connects Modbus table accesses to their handlers through six replaceable function pointers.
 * SetupCallbacks stores the pointers, and the CallOn methods load the matching one and run it with
 * the start address and count. The free functions at the end fit the handler type and pass the
 * call on to the ModbusServer instance, so they can be installed as these pointers. The pointers
 * are static and therefore shared by the whole process.
 */
#include "plant/ModbusCallbacks.h"

#include "plant/ModbusServer.h"

namespace Velkor::Modbus {

namespace {

void Call(const std::atomic<Callbacks::Handler>& handler, std::uint16_t address, int count)
{
    // Loads the pointer once, so that the function tested is the one called even if SetupCallbacks
    // replaces it in between.
    if (const Callbacks::Handler function = handler.load())
        function(address, count);
}

} // namespace

void Callbacks::SetupCallbacks(Handler onReadDiscreteInputs, Handler onReadCoils, Handler onReadInputRegisters,
                               Handler onReadHoldingRegisters, Handler onWriteCoils, Handler onWriteHoldingRegisters)
{
    // These are six separate atomic stores, so a request served during the change can meet a mix
    // of old and new handlers.
    s_onReadDiscreteInputs = onReadDiscreteInputs;
    s_onReadCoils = onReadCoils;
    s_onReadInputRegisters = onReadInputRegisters;
    s_onReadHoldingRegisters = onReadHoldingRegisters;
    s_onWriteCoils = onWriteCoils;
    s_onWriteHoldingRegisters = onWriteHoldingRegisters;
}

void Callbacks::CallOnReadDiscreteInputs(std::uint16_t address, int count) { Call(s_onReadDiscreteInputs, address, count); }
void Callbacks::CallOnReadCoils(std::uint16_t address, int count) { Call(s_onReadCoils, address, count); }
void Callbacks::CallOnReadInputRegisters(std::uint16_t address, int count) { Call(s_onReadInputRegisters, address, count); }
void Callbacks::CallOnReadHoldingRegisters(std::uint16_t address, int count)
{
    Call(s_onReadHoldingRegisters, address, count);
}
void Callbacks::CallOnWriteCoils(std::uint16_t address, int count) { Call(s_onWriteCoils, address, count); }
void Callbacks::CallOnWriteHoldingRegisters(std::uint16_t address, int count)
{
    Call(s_onWriteHoldingRegisters, address, count);
}

void onReadDiscreteInputs(std::uint16_t address, int count) { ModbusServer::Instance()->OnReadDiscreteInputs(address, count); }
void onReadCoils(std::uint16_t address, int count) { ModbusServer::Instance()->OnReadCoils(address, count); }
void onReadInputRegisters(std::uint16_t address, int count) { ModbusServer::Instance()->OnReadInputRegisters(address, count); }
void onReadHoldingRegisters(std::uint16_t address, int count)
{
    ModbusServer::Instance()->OnReadHoldingRegisters(address, count);
}
void onWriteCoils(std::uint16_t address, int count) { ModbusServer::Instance()->OnWriteCoils(address, count); }
void onWriteHoldingRegisters(std::uint16_t address, int count)
{
    ModbusServer::Instance()->OnWriteHoldingRegisters(address, count);
}

} // namespace Velkor::Modbus
