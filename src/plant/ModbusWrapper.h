#pragma once

#include <cstdint>
#include <string>

#include <modbus.h>

namespace Velkor::Modbus {

// Request sizes of the Modbus application protocol.
bool validCoilCntRead(int count);      // function codes 1, 2: 1..2000
bool validCoilCntWrite(int count);     // function code 15: 1..1968
bool validRegisterCntRead(int count);  // function codes 3, 4: 1..125
bool validRegisterCntWrite(int count); // function code 16: 1..123

// Answers one complete Modbus TCP request (MBAP header, function code and
// data, as ModbusRequestBuffer frames it) from the tables: a read handler
// (Callbacks) refreshes the addressed entries first; libmodbus replies; a
// write handler then acts on what was written, only when libmodbus accepted
// and stored the write (a refused write runs no handler). A function-23
// request refreshes its read part before the reply and acts on its write
// part after it.
//
// Returns what modbus_reply returned, with its errno; -1 with errno EINVAL
// without a context or tables, -1 with errno ECANCELED (nothing sent for a
// read) when a handler throws. Listener thread; blocks while the reply is
// sent.
int Reply(modbus_t* context, const std::uint8_t* request, int length, modbus_mapping_t* mapping);

// The what text of the exception being handled; "unknown exception" for one
// not derived from std::exception. Only inside a catch block.
std::string CurrentExceptionText();

} // namespace Velkor::Modbus
