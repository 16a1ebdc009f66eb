/*
 * Answers Modbus TCP requests through libmodbus and gives the plant's handlers a turn on either
 * side of the reply. Control enters at Reply, which decodes function code, address and count
 * straight from the request bytes, runs a read handler so that the tables are current, lets
 * modbus_reply send and store, and then works out from the same bytes whether a write was stored
 * and runs its handler. The order matters because modbus_reply copies read values out of the
 * tables and puts written ones into them. Nothing is kept between calls; results go back as the
 * return value and errno.
 */
#include "plant/ModbusWrapper.h"

#include <cerrno>
#include <exception>
#include <string>

#include "foundation/Log.h"
#include "plant/ModbusCallbacks.h"

namespace Velkor::Modbus {

// The upper limits are libmodbus's own; a count of 0 is refused too, so a handler is not called
// for an empty range.
bool validCoilCntRead(int count) { return count >= 1 && count <= MODBUS_MAX_READ_BITS; }
bool validCoilCntWrite(int count) { return count >= 1 && count <= MODBUS_MAX_WRITE_BITS; }
bool validRegisterCntRead(int count) { return count >= 1 && count <= MODBUS_MAX_READ_REGISTERS; }
bool validRegisterCntWrite(int count) { return count >= 1 && count <= MODBUS_MAX_WRITE_REGISTERS; }

namespace {

// Offsets in a Modbus TCP request.
constexpr int FUNCTION = 7;
// The address takes bytes 8 and 9 and the count bytes 10 and 11, which gives the minimum length of
// 12 below.
constexpr int ADDRESS = 8;
constexpr int COUNT = 10;
constexpr int MIN_ADDRESSED_LENGTH = 12; // header, function, address, count or value

// Modbus sends 16-bit values high byte first: 0x01, 0x2C gives 300. The caller must make sure that
// offset + 1 still lies inside the request.
std::uint16_t Word(const std::uint8_t* request, int offset)
{
    return static_cast<std::uint16_t>((request[offset] << 8) | request[offset + 1]);
}

// A write handler to run after the reply, when libmodbus stored the write.
struct WriteAction {
    // Null means that there is no write to report; Reply tests it before the call.
    void (*handler)(std::uint16_t, int) = nullptr;
    std::uint16_t address = 0;
    int count = 0;
};

// The write that libmodbus accepts and stores for this request, by the tests
// libmodbus applies itself; no handler for a refused one.
WriteAction AcceptedWrite(const std::uint8_t* request, int length, const modbus_mapping_t& mapping)
{
    const int function = request[FUNCTION];
    const std::uint16_t address = Word(request, ADDRESS);
    // For the single writes this word is the new value and not a count, hence the fixed count of 1
    // they return.
    const int count = Word(request, COUNT);
    switch (function) {
    case MODBUS_FC_WRITE_SINGLE_COIL:
        // A coil is switched with 0xFF00 (on) or 0x0000 (off); a value such as 0x0001 is refused
        // and must not reach the handler.
        if (address < mapping.nb_bits && (count == 0xFF00 || count == 0x0000))
            return {&Callbacks::CallOnWriteCoils, address, 1};
        break;
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        if (address < mapping.nb_registers)
            return {&Callbacks::CallOnWriteHoldingRegisters, address, 1};
        break;
    case MODBUS_FC_MASK_WRITE_REGISTER:
        // The AND mask and the OR mask follow the address with two bytes each, so the request is
        // 14 bytes long.
        if (length >= MIN_ADDRESSED_LENGTH + 2 && address < mapping.nb_registers)
            return {&Callbacks::CallOnWriteHoldingRegisters, address, 1};
        break;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
        // Byte 12 is the number of data bytes: 10 coils need 2 of them, and 2 * 8 = 16 covers 10.
        // The sum address + count is formed as int, so 65535 + 2 gives 65537 and does not wrap
        // round to a small address.
        if (length > MIN_ADDRESSED_LENGTH && validCoilCntWrite(count) && request[12] * 8 >= count
            && address + count <= mapping.nb_bits)
            return {&Callbacks::CallOnWriteCoils, address, count};
        break;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        if (length > MIN_ADDRESSED_LENGTH && validRegisterCntWrite(count) && request[12] == 2 * count
            && address + count <= mapping.nb_registers)
            return {&Callbacks::CallOnWriteHoldingRegisters, address, count};
        break;
    case MODBUS_FC_WRITE_AND_READ_REGISTERS: {
        // The write address, write count and byte count end at byte 16, so 17 bytes are needed
        // before they can be read.
        if (length < 17)
            break;
        const std::uint16_t writeAddress = Word(request, 12);
        const int writeCount = Word(request, 14);
        // The read range is tested as well, although only the write is reported: one bad part
        // makes libmodbus refuse the whole request.
        if (validRegisterCntRead(count) && count <= MODBUS_MAX_WR_READ_REGISTERS && writeCount >= 1
            && writeCount <= MODBUS_MAX_WR_WRITE_REGISTERS && request[16] == 2 * writeCount
            && address + count <= mapping.nb_registers && writeAddress + writeCount <= mapping.nb_registers)
            return {&Callbacks::CallOnWriteHoldingRegisters, writeAddress, writeCount};
        break;
    }
    default:
        break;
    }
    return {};
}

// Refreshes the entries a read asks for; returns false when the handler
// threw (logged).
bool RefreshBeforeReply(const std::uint8_t* request, const modbus_mapping_t& mapping)
{
    const int function = request[FUNCTION];
    const std::uint16_t address = Word(request, ADDRESS);
    const int count = Word(request, COUNT);
    void (*handler)(std::uint16_t, int) = nullptr;
    switch (function) {
    case MODBUS_FC_READ_COILS:
        if (validCoilCntRead(count) && count <= mapping.nb_bits)
            handler = &Callbacks::CallOnReadCoils;
        break;
    case MODBUS_FC_READ_DISCRETE_INPUTS:
        if (validCoilCntRead(count) && count <= mapping.nb_input_bits)
            handler = &Callbacks::CallOnReadDiscreteInputs;
        break;
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_WRITE_AND_READ_REGISTERS: // its read part
        if (validRegisterCntRead(count) && count <= mapping.nb_registers)
            handler = &Callbacks::CallOnReadHoldingRegisters;
        break;
    case MODBUS_FC_READ_INPUT_REGISTERS:
        if (validRegisterCntRead(count) && count <= mapping.nb_input_registers)
            handler = &Callbacks::CallOnReadInputRegisters;
        break;
    default:
        break;
    }
    // Writes and reads refused above need no refresh; true lets libmodbus form the reply,
    // including an exception response.
    if (handler == nullptr)
        return true;
    try {
        handler(address, count);
        return true;
    } catch (...) {
        Log::instance()->addInternal(Logging::ERROR, "Modbus: Exception during read (function code %d, address %d, count %d)",
                                     function, static_cast<int>(address), count);
        return false;
    }
}

} // namespace

// Rethrows the exception in flight to find its type. With none in flight, the bare throw would
// call std::terminate.
std::string CurrentExceptionText()
{
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

int Reply(modbus_t* context, const std::uint8_t* request, int length, modbus_mapping_t* mapping)
{
    if (context == nullptr) {
        Log::addError("Modbus: Can not send response, context is NULL");
        errno = EINVAL;
        return -1;
    }
    if (mapping == nullptr || request == nullptr) {
        Log::addError("Modbus: Can not send response, there are no tables");
        errno = EINVAL;
        return -1;
    }
    // Too short for the address and count words, so nothing is decoded and no handler runs;
    // libmodbus deals with it alone.
    if (length < MIN_ADDRESSED_LENGTH)
        return modbus_reply(context, request, length, mapping);

    if (!RefreshBeforeReply(request, *mapping)) {
        errno = ECANCELED;
        return -1;
    }
    const int rc = modbus_reply(context, request, length, mapping);
    // Kept because the write handler and the logging below may change errno before the caller
    // reads it.
    const int replyError = errno;

    // The decision rests on the request and not on rc: a stored write still reaches its handler
    // when sending the reply failed.
    const WriteAction write = AcceptedWrite(request, length, *mapping);
    if (write.handler != nullptr) {
        try {
            write.handler(write.address, write.count);
        } catch (...) {
            const std::string what = CurrentExceptionText();
            Log::instance()->addInternal(Logging::ERROR,
                                         "Modbus: Exception during write (function code %d, address %d, count %d): %s",
                                         static_cast<int>(request[FUNCTION]), static_cast<int>(write.address),
                                         write.count, what);
            errno = ECANCELED;
            return -1;
        }
    }
    errno = replyError;
    return rc;
}

} // namespace Velkor::Modbus
