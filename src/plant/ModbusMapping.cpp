// The register map: what each table entry shows and what writing it does.

#include "plant/ModbusServer.h"

namespace Velkor::Modbus {

void ModbusServer::OnReadInputRegisters(std::uint16_t, int) {}

void ModbusServer::OnReadHoldingRegisters(std::uint16_t, int) {}

void ModbusServer::OnWriteHoldingRegisters(std::uint16_t, int) {}

void ModbusServer::OnReadDiscreteInputs(std::uint16_t, int) {}

void ModbusServer::OnReadCoils(std::uint16_t, int) {}

void ModbusServer::OnWriteCoils(std::uint16_t, int) {}

} // namespace Velkor::Modbus
