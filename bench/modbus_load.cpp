// Modbus server under load on loopback: one libmodbus client reads 125 input
// registers in a loop for a while (MODBUS_LOAD_SECONDS, default 10, both
// sides together) while a second client trickles one byte of a request every
// 400 ms. Beside it, in the same run and by turns of half a second, a second
// client against a bare libmodbus server of this program (modbus_receive and
// modbus_reply on tables of the same size, one client, no handlers): the
// transport's floor.
//
// Reported: requests per second, p50 and p99 of the round trip of each
// (ours_request_*, base_request_*) and their ratios.
// Goals: at least 20,000 requests/s, at least 0.8 times the bare server's
// rate, and the first client's p99 at most 10 ms while the second trickles.
//
// BM_ModbusStalledClient: the same load while a second client sends read
// requests as fast as its socket takes them and never reads a reply (its
// socket fills and stays full), against the same load alone in the same run;
// then the time the server takes to stop with the stalled client still
// connected. Goals: the loaded client's p99 at most 10 ms beside the stalled
// one, and the stop within 1.5 s.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <modbus.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "master/RobotMaster.h"
#include "plant/ModbusServer.h"
#include "support/LoopbackTcp.h"
#include "support/WaitUntil.h"

#include "Interleaved.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int REGISTERS = 125;

// A libmodbus client of the server on `port`; null when it does not connect.
modbus_t* Connect(int port)
{
    modbus_t* const client = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(client, 2, 0);
    if (!VelkorTest::WaitUntil([&] { return modbus_connect(client) == 0; }, 10s)) {
        modbus_free(client);
        return nullptr;
    }
    return client;
}

// Reads 125 input registers from address 0 over and over for `slice`.
VelkorBench::Timings Load(modbus_t* client, std::chrono::milliseconds slice)
{
    VelkorBench::Timings timings;
    std::uint16_t registers[REGISTERS];
    const auto start = Clock::now();
    const auto end = start + slice;
    for (auto now = start; now < end;) {
        const int got = modbus_read_input_registers(client, 0, REGISTERS, registers);
        const auto done = Clock::now();
        if (got == REGISTERS)
            timings.microseconds.push_back(std::chrono::duration<double, std::micro>(done - now).count());
        else
            ++timings.failures;
        now = done;
    }
    timings.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return timings;
}

// The bare libmodbus server: one client, receive and reply until it leaves.
void BareServer(int port, std::atomic<bool>& listening)
{
    const std::string service = std::to_string(port);
    modbus_t* const context = modbus_new_tcp_pi(nullptr, service.c_str());
    modbus_mapping_t* const tables = modbus_mapping_new(428, 428, 750, 750);
    int listener = modbus_tcp_pi_listen(context, 1);
    listening = listener >= 0;
    if (listener >= 0 && modbus_tcp_pi_accept(context, &listener) >= 0) {
        std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            const int length = modbus_receive(context, request);
            if (length > 0)
                modbus_reply(context, request, length, tables);
            else if (length < 0)
                break;
        }
        modbus_close(context);
    }
    if (listener >= 0)
        ::close(listener);
    modbus_mapping_free(tables);
    modbus_free(context);
}

// How long each load runs: MODBUS_LOAD_SECONDS, default 10.
std::chrono::seconds LoadDuration()
{
    const char* seconds = std::getenv("MODBUS_LOAD_SECONDS");
    return std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 10);
}

// Starts the server singleton on port with the master's state.
Velkor::Modbus::ModbusServer* StartServer(const std::shared_ptr<Velkor::RobotMaster>& master, int port)
{
    Velkor::Modbus::ModbusServer* const server = Velkor::Modbus::ModbusServer::Instance();
    server->Init(master, {});
    server->SetPort(port);
    server->Start();
    return server;
}

void BM_ModbusLoad(benchmark::State& state)
{
    const auto duration = LoadDuration();
    const auto master = std::make_shared<Velkor::RobotMaster>(0, true);
    Velkor::Modbus::ModbusServer* server = nullptr;
    const VelkorTest::HeldPort serverPort;
    const VelkorTest::HeldPort barePort;

    for (auto _ : state) {
        server = StartServer(master, serverPort.Port());
        std::atomic<bool> listening{false};
        std::thread bare(BareServer, barePort.Port(), std::ref(listening));

        // The trickler: one byte of a read request every 400 ms.
        std::atomic<bool> trickling{true};
        std::thread trickler([&] {
            const std::uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 4, 0, 0, 0, 1};
            std::unique_ptr<VelkorTest::LoopbackClient> client;
            VelkorTest::WaitUntil([&] {
                try {
                    client = std::make_unique<VelkorTest::LoopbackClient>(serverPort.Port());
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            });
            for (std::size_t next = 0; trickling.load() && client; next = (next + 1) % sizeof request) {
                client->Send(std::string_view(reinterpret_cast<const char*>(request + next), 1));
                for (int i = 0; i < 40 && trickling.load(); ++i)
                    std::this_thread::sleep_for(10ms);
            }
        });
        // Our server and the bare one by turns of half a second, each client
        // connected for the whole run.
        VelkorBench::Timings ours;
        VelkorBench::Timings floor;
        modbus_t* const oursClient = Connect(serverPort.Port());
        modbus_t* const bareClient = Connect(barePort.Port());
        if (oursClient != nullptr && bareClient != nullptr)
            VelkorBench::Interleave(
                duration, 500ms, [&](std::chrono::milliseconds slice) { return Load(oursClient, slice); },
                [&](std::chrono::milliseconds slice) { return Load(bareClient, slice); }, ours, floor);
        else
            state.SkipWithError("a server did not accept the client");
        for (modbus_t* client : {oursClient, bareClient}) {
            if (client != nullptr) {
                modbus_close(client);
                modbus_free(client);
            }
        }
        trickling = false;
        trickler.join();
        server->Stop();
        server->WaitForListenerEnd(5s);
        if (bareClient == nullptr) {
            // The bare server still waits for its one client: give it one.
            modbus_t* const last = Connect(barePort.Port());
            if (last != nullptr) {
                modbus_close(last);
                modbus_free(last);
            }
        }
        bare.join();

        VelkorBench::Report(state, "request", ours, floor);
    }
    Velkor::Modbus::ModbusServer::Instance()->Init(nullptr, {});
}

BENCHMARK(BM_ModbusLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A client that sends reads of 125 input registers as fast as its socket
// takes them and never reads a reply, until stopped.
void StalledClient(int port, std::atomic<bool>& running, std::atomic<bool>& full)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = VelkorTest::LoopbackAddress(port);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return;
    }
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
    const int noDelay = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 256; ++i) {
        const std::uint8_t request[] = {0, static_cast<std::uint8_t>(i), 0, 0, 0, 6, 1, 4, 0, 0, 0, REGISTERS};
        burst.insert(burst.end(), request, request + sizeof request);
    }
    std::size_t offset = 0;
    while (running.load()) {
        const ssize_t sent = ::send(socket, burst.data() + offset, burst.size() - offset, MSG_NOSIGNAL);
        if (sent > 0) {
            offset = (offset + static_cast<std::size_t>(sent)) % burst.size();
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        // No room for 100 ms: the server takes nothing more of it.
        pollfd descriptor{socket, POLLOUT, 0};
        if (::poll(&descriptor, 1, 100) == 0)
            full = true;
    }
    ::close(socket);
}

void BM_ModbusStalledClient(benchmark::State& state)
{
    const auto duration = LoadDuration();
    const auto master = std::make_shared<Velkor::RobotMaster>(0, true);
    const VelkorTest::HeldPort serverPort;

    for (auto _ : state) {
        Velkor::Modbus::ModbusServer* const server = StartServer(master, serverPort.Port());
        modbus_t* const client = Connect(serverPort.Port());
        if (client == nullptr) {
            state.SkipWithError("the server did not accept the client");
            server->Stop();
            server->WaitForListenerEnd(5s);
            break;
        }
        const VelkorBench::Timings alone = Load(client, duration);

        std::atomic<bool> running{true};
        std::atomic<bool> full{false};
        std::thread stalled(StalledClient, serverPort.Port(), std::ref(running), std::ref(full));
        // Loaded from the moment the stalled client's socket is full.
        VelkorTest::WaitUntil([&] { return full.load(); }, 60s);
        const VelkorBench::Timings beside = Load(client, duration);
        modbus_close(client);
        modbus_free(client);

        const auto stopStart = Clock::now();
        server->Stop();
        const bool stopped = server->WaitForListenerEnd(5s);
        const double stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopStart).count();
        running = false;
        stalled.join();
        server->WaitForListenerEnd(60s);

        state.counters["stalled_socket_full"] = full.load() ? 1 : 0;
        // "ours" is the load beside the stalled client, "base" the same load alone.
        VelkorBench::Report(state, "beside_stalled", beside, alone);
        state.counters["stop_ms"] = stopped ? stopMs : -1;
    }
    Velkor::Modbus::ModbusServer::Instance()->Init(nullptr, {});
}

BENCHMARK(BM_ModbusStalledClient)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
