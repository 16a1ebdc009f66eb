// Modbus TCP requests from untrusted clients: the input bytes arrive on one
// end of a socket pair and run through the request framing and the request
// wrapper exactly as the listener runs them (libmodbus replies on the same
// socket; the peer's end is read and dropped after every input), on real
// tables with the server's own handlers and a robot master in simulation.
// Whatever the bytes hold, nothing may read or write outside the request
// buffer or the tables, and a complete request is never longer than a frame.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <modbus.h>

#include "FuzzSupport.h"
#include "foundation/StateSingleton.h"
#include "master/RobotMaster.h"
#include "plant/ModbusRequestBuffer.h"
#include "plant/ModbusServer.h"
#include "plant/ModbusWrapper.h"

namespace {

constexpr const char* TARGET = "modbus_dispatch";

struct Harness {
    int server = -1; // the listener's end
    int peer = -1;   // the client's end
    modbus_t* context = nullptr;
    modbus_mapping_t* tables = nullptr;
    std::shared_ptr<Velkor::RobotMaster> master;
};

Harness& TheHarness()
{
    static Harness harness;
    return harness;
}

// Reads and drops whatever waits on the socket.
void Drain(int socket)
{
    char bytes[4096];
    while (::recv(socket, bytes, sizeof bytes, MSG_DONTWAIT) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    Velkor::StateSingleton::m_Instance.m_RootPath = VelkorFuzz::Scratch().Path();
    Harness& h = TheHarness();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    h.server = pair[0];
    h.peer = pair[1];
    h.context = modbus_new_tcp_pi(nullptr, "502");
    h.tables = modbus_mapping_new(Velkor::Modbus::ModbusServer::COIL_COUNT,
                                  Velkor::Modbus::ModbusServer::DISCRETE_INPUT_COUNT,
                                  Velkor::Modbus::ModbusServer::HOLDING_REGISTER_COUNT,
                                  Velkor::Modbus::ModbusServer::INPUT_REGISTER_COUNT);
    if (h.context == nullptr || h.tables == nullptr) {
        std::fprintf(stderr, "fuzz harness: no libmodbus context or tables\n");
        std::abort();
    }
    modbus_set_response_timeout(h.context, 0, 1);
    modbus_set_socket(h.context, h.server);
    h.master = std::make_shared<Velkor::RobotMaster>(0, true);
    Velkor::Modbus::ModbusServer* const server = Velkor::Modbus::ModbusServer::Instance();
    server->Init(h.master, {});
    server->SetTablesForTest(h.tables);
    // A coil command (a reset, set to zero) still under way when the fuzzer
    // exits ends before the exit destroys what it uses.
    std::atexit([] {
        if (!Velkor::Modbus::ModbusServer::Instance()->EndCoilOperations(std::chrono::minutes(1)))
            VelkorFuzz::Fail(TARGET, "a coil operation did not end within a minute of the exit");
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drainLog;
    Harness& h = TheHarness();
    // The socket pair holds far more than libFuzzer's inputs.
    if (size == 0 || size > 65536)
        return 0;
    if (::send(h.peer, data, size, MSG_DONTWAIT) != static_cast<ssize_t>(size))
        VelkorFuzz::Fail(TARGET, "the socket pair took only part of the input");

    Velkor::Modbus::ModbusRequestBuffer buffer;
    for (;;) {
        const int length = buffer.ReadFrom(h.server);
        if (length > 0) {
            if (static_cast<std::size_t>(length) > Velkor::Modbus::ModbusRequestBuffer::CAPACITY ||
                buffer.Missing() != 0)
                VelkorFuzz::Fail(TARGET, "a request of " + std::to_string(length) + " bytes was handed on");
            modbus_set_socket(h.context, h.server);
            (void)Velkor::Modbus::Reply(h.context, buffer.Data(), length, h.tables);
            buffer.Clear();
            Drain(h.peer);
            continue;
        }
        if (length == -1 && errno == EMBBADDATA)
            continue; // too long: dropped, the rest is read as it comes
        break;        // the rest is an incomplete request
    }
    Drain(h.server);
    Drain(h.peer);
    return 0;
}
