// Modbus server under load on loopback: one libmodbus client sends a PLC's
// mix of requests in a loop for a while (MODBUS_LOAD_SECONDS, default 10,
// about the time of the slower side): reads of coils, discrete inputs,
// holding and input registers and writes of single and multiple coils and
// registers, over the status, settings, signal and variable blocks (MIX),
// while a second client trickles one byte of a request every 400 ms. Beside
// it, in the same run and by turns of the same number of requests (as many
// as the slower server answers in about half a second, whole scans of the
// mix), a second client sends the same sequence to a bare libmodbus server
// of this program (modbus_receive and modbus_reply on tables of the same
// size, a thread per client, no handlers) with a trickling client of its
// own: the transport's floor under the same load. Every request must be
// answered with its count on both sides and the targets each scan writes
// must read back; the run fails otherwise.
//
// Reported: requests per second, p50, p99 and the longest round trip of each
// (ours_request_*, base_request_*) and their ratios.
// Goals: at least 20,000 requests/s, at least 0.8 times the bare server's
// rate, and the first client's p99 at most 10 ms while the second trickles.
//
// BM_ModbusStalledClient: the same load while a second client sends read
// requests as fast as its socket takes them and never reads a reply (its
// socket fills and stays full), against the same load alone, by turns of the
// same number of requests (a stalled client connected for each turn beside
// it); then the time the server takes to stop with the last stalled client
// still connected. Goals: the loaded client's p99 at most 10 ms beside the stalled
// one, and the stop within 1.5 s.
//
// BM_ModbusCoilOperation: a PLC raises coil 73 (set to zero, then the reset)
// on a robot whose six joints take 400 ms each to be set to zero (about the
// time a CANopen drive's homing start takes), and goes on with its mix while
// that runs; by turns with the same number of requests of the mix while
// nothing runs. Reported: the coil write's answer time (coil_write_max_ms),
// the mix beside the operation (ours_request_*) and alone (base_request_*),
// the longest round trip beside it (beside_request_max_ms) and whether every
// turn ran beside it (beside_operation). Goal: every request answered within
// 50 ms while the operation runs.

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

#include "hardware/HardwareProtocolSimulation.h"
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

// One request of the PLC's mix.
enum class Function { ReadCoils, ReadDiscreteInputs, ReadHoldingRegisters, ReadInputRegisters, WriteCoil,
                      WriteRegister, WriteCoils, WriteRegisters };

struct Request {
    Function function;
    int address;
    int count;
};

// What a PLC asks of the robot in one scan, in its order: the status blocks
// (versions and axis counts, pose and joints, inputs, program state, display
// text), the settings it keeps (velocity, override, signals), the next move's
// target joints written and read back, a number variable, the global signals
// as coils and the robot's status bits.
constexpr Request MIX[] = {
    {Function::ReadInputRegisters, 0, 25},      {Function::ReadInputRegisters, 130, 36},
    {Function::ReadInputRegisters, 207, 4},     {Function::ReadInputRegisters, 262, 5},
    {Function::ReadHoldingRegisters, 180, 9},   {Function::WriteRegisters, 142, 12},
    {Function::ReadHoldingRegisters, 142, 12},  {Function::WriteRegister, 440, 1},
    {Function::WriteCoils, 200, 16},            {Function::WriteCoil, 216, 1},
    {Function::ReadCoils, 0, 128},              {Function::ReadDiscreteInputs, 0, 128},
    {Function::ReadInputRegisters, 400, 32},    {Function::ReadInputRegisters, 0, REGISTERS},
};
constexpr std::size_t MIX_SIZE = sizeof MIX / sizeof MIX[0];

// Sends request `n` of the mix (values that change with n); false when the
// server refused it, answered another count or, for the read of what the
// mix wrote before it, other values.
bool Send(modbus_t* client, long n)
{
    const Request& request = MIX[static_cast<std::size_t>(n) % MIX_SIZE];
    const long scan = n / static_cast<long>(MIX_SIZE);
    std::uint16_t registers[REGISTERS];
    std::uint8_t bits[128];
    switch (request.function) {
    case Function::ReadCoils:
        return modbus_read_bits(client, request.address, request.count, bits) == request.count;
    case Function::ReadDiscreteInputs:
        return modbus_read_input_bits(client, request.address, request.count, bits) == request.count;
    case Function::ReadInputRegisters:
        return modbus_read_input_registers(client, request.address, request.count, registers) == request.count;
    case Function::ReadHoldingRegisters: {
        if (modbus_read_registers(client, request.address, request.count, registers) != request.count)
            return false;
        if (request.address != 142)
            return true;
        // The targets this scan wrote.
        for (int i = 0; i < request.count; ++i)
            if (registers[i] != static_cast<std::uint16_t>(scan + i))
                return false;
        return true;
    }
    case Function::WriteCoil:
        return modbus_write_bit(client, request.address, static_cast<int>(scan & 1)) == 1;
    case Function::WriteRegister:
        return modbus_write_register(client, request.address, static_cast<std::uint16_t>(scan)) == 1;
    case Function::WriteCoils:
        for (int i = 0; i < request.count; ++i)
            bits[i] = static_cast<std::uint8_t>((scan >> (i % 8)) & 1);
        return modbus_write_bits(client, request.address, request.count, bits) == request.count;
    case Function::WriteRegisters:
        for (int i = 0; i < request.count; ++i)
            registers[i] = static_cast<std::uint16_t>(scan + i);
        return modbus_write_registers(client, request.address, request.count, registers) == request.count;
    }
    return false;
}

// Sends the next `count` requests of the mix (from *next on), each timed.
VelkorBench::Timings Mix(modbus_t* client, long& next, long count)
{
    VelkorBench::Timings timings;
    for (long n = 0; n < count; ++n, ++next) {
        const auto start = Clock::now();
        timings.AddOperation(start, !Send(client, next));
    }
    return timings;
}

// Reads 125 input registers from address 0, `count` times, each timed.
VelkorBench::Timings Load(modbus_t* client, long count)
{
    VelkorBench::Timings timings;
    std::uint16_t registers[REGISTERS];
    for (long n = 0; n < count; ++n) {
        const auto start = Clock::now();
        timings.AddOperation(start, modbus_read_input_registers(client, 0, REGISTERS, registers) != REGISTERS);
    }
    return timings;
}

// How many requests of the mix the client gets answered in about `slice`
// (whole scans, at least one); its sequence goes on from *next.
long RequestsIn(modbus_t* client, long& next, std::chrono::milliseconds slice)
{
    long count = 0;
    const auto end = Clock::now() + slice;
    do {
        for (std::size_t i = 0; i < MIX_SIZE; ++i, ++next)
            Send(client, next);
        count += static_cast<long>(MIX_SIZE);
    } while (Clock::now() < end);
    return count;
}

// How many reads the client gets answered in about `slice` (at least one).
long ReadsIn(modbus_t* client, std::chrono::milliseconds slice)
{
    std::uint16_t registers[REGISTERS];
    long count = 0;
    const auto end = Clock::now() + slice;
    do {
        modbus_read_input_registers(client, 0, REGISTERS, registers);
        ++count;
    } while (Clock::now() < end);
    return count;
}

// The bare libmodbus server: a thread per client, receive and reply until it
// leaves; accepts until Stop.
class BareServer {
public:
    explicit BareServer(int port) : m_Service(std::to_string(port))
    {
        m_Context = modbus_new_tcp_pi(nullptr, m_Service.c_str());
        m_Tables = modbus_mapping_new(428, 428, 750, 750);
        m_Listener = modbus_tcp_pi_listen(m_Context, 4);
        if (m_Listener >= 0)
            m_Acceptor = std::thread([this] { Accept(); });
    }
    ~BareServer()
    {
        Stop();
        modbus_mapping_free(m_Tables);
        modbus_free(m_Context);
    }
    BareServer(const BareServer&) = delete;
    BareServer& operator=(const BareServer&) = delete;

    bool Listening() const { return m_Listener >= 0; }
    // Stops accepting and waits for the connected clients to leave.
    void Stop()
    {
        if (m_Listener >= 0) {
            ::shutdown(m_Listener, SHUT_RDWR);
            m_Acceptor.join();
            ::close(m_Listener);
            m_Listener = -1;
        }
        for (std::thread& connection : m_Connections)
            connection.join();
        m_Connections.clear();
    }

private:
    void Accept()
    {
        for (;;) {
            const int socket = ::accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            m_Connections.emplace_back([this, socket] { Serve(socket); });
        }
    }
    void Serve(int socket)
    {
        modbus_t* const context = modbus_new_tcp_pi(nullptr, m_Service.c_str());
        modbus_set_socket(context, socket);
        std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            const int length = modbus_receive(context, request);
            if (length > 0)
                modbus_reply(context, request, length, m_Tables);
            else if (length < 0 && errno != ETIMEDOUT) // a trickled request outlasts the byte time-out
                break;
        }
        modbus_close(context);
        modbus_free(context);
    }

    std::string m_Service;
    modbus_t* m_Context = nullptr;
    modbus_mapping_t* m_Tables = nullptr;
    int m_Listener = -1;
    std::thread m_Acceptor;
    std::vector<std::thread> m_Connections; // the acceptor's until it has ended
};

// A client that trickles one byte of a read request every 400 ms to the
// server on `port` until `trickling` falls.
void Trickle(int port, const std::atomic<bool>& trickling)
{
    const std::uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 4, 0, 0, 0, 1};
    std::unique_ptr<VelkorTest::LoopbackClient> client;
    VelkorTest::WaitUntil([&] {
        try {
            client = std::make_unique<VelkorTest::LoopbackClient>(port);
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

// A client of the server on `port`; null, with the run skipped and the
// server stopped, when it does not connect.
modbus_t* ClientOrSkip(benchmark::State& state, Velkor::Modbus::ModbusServer& server, int port)
{
    modbus_t* const client = Connect(port);
    if (client == nullptr) {
        state.SkipWithError("the server did not accept the client");
        server.Stop();
        server.WaitForListenerEnd(5s);
    }
    return client;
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
        BareServer bare(barePort.Port());

        // A trickler beside each server.
        std::atomic<bool> trickling{true};
        std::thread oursTrickler(Trickle, serverPort.Port(), std::cref(trickling));
        std::thread bareTrickler(Trickle, barePort.Port(), std::cref(trickling));
        // Our server and the bare one by turns of the same number of reads,
        // each client connected for the whole run.
        VelkorBench::Timings ours;
        VelkorBench::Timings floor;
        modbus_t* const oursClient = Connect(serverPort.Port());
        modbus_t* const bareClient = bare.Listening() ? Connect(barePort.Port()) : nullptr;
        if (oursClient != nullptr && bareClient != nullptr) {
            // Each client's own sequence of the mix, the same on both sides.
            long oursNext = 0;
            long bareNext = 0;
            const long requests = std::min(RequestsIn(oursClient, oursNext, 500ms), RequestsIn(bareClient, bareNext, 500ms));
            oursNext = bareNext = std::max(oursNext, bareNext);
            std::vector<VelkorBench::Timings> timings;
            VelkorBench::Interleave(static_cast<int>(std::max<long>(1, duration / 500ms)),
                                    {[&] { return Mix(oursClient, oursNext, requests); },
                                     [&] { return Mix(bareClient, bareNext, requests); }},
                                    timings);
            ours = timings[0];
            floor = timings[1];
            if (ours.failures + floor.failures > 0)
                state.SkipWithError("a request was refused or read back other values");
        } else {
            state.SkipWithError("a server did not accept the client");
        }
        for (modbus_t* client : {oursClient, bareClient}) {
            if (client != nullptr) {
                modbus_close(client);
                modbus_free(client);
            }
        }
        trickling = false;
        oursTrickler.join();
        bareTrickler.join();
        server->Stop();
        server->WaitForListenerEnd(5s);
        bare.Stop();

        VelkorBench::Report(state, "request", ours, floor);
        state.counters["ours_request_max_us"] = VelkorBench::Quantile(ours.microseconds, 1.0);
        state.counters["base_request_max_us"] = VelkorBench::Quantile(floor.microseconds, 1.0);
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
        modbus_t* const client = ClientOrSkip(state, *server, serverPort.Port());
        if (client == nullptr)
            break;
        // By turns: the load alone, then beside a stalled client connected
        // for that turn (the last one stays for the stop).
        const long reads = ReadsIn(client, 500ms);
        const int rounds = static_cast<int>(std::max<long>(1, duration / 2s));
        VelkorBench::Timings alone;
        VelkorBench::Timings beside;
        std::atomic<bool> running{true};
        std::atomic<bool> full{false};
        std::thread stalled;
        bool allFull = true;
        for (int round = 0; round < rounds; ++round) {
            if (stalled.joinable()) {
                running = false;
                stalled.join();
            }
            alone.Add(Load(client, reads));
            running = true;
            full = false;
            stalled = std::thread(StalledClient, serverPort.Port(), std::ref(running), std::ref(full));
            // Loaded from the moment the stalled client's socket is full.
            allFull = VelkorTest::WaitUntil([&] { return full.load(); }, 60s) && allFull;
            beside.Add(Load(client, reads));
        }
        modbus_close(client);
        modbus_free(client);

        const auto stopStart = Clock::now();
        server->Stop();
        const bool stopped = server->WaitForListenerEnd(5s);
        const double stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopStart).count();
        running = false;
        stalled.join();
        server->WaitForListenerEnd(60s);

        state.counters["stalled_socket_full"] = allFull ? 1 : 0;
        // "ours" is the load beside the stalled client, "base" the same load alone.
        VelkorBench::Report(state, "beside_stalled", beside, alone);
        state.counters["stop_ms"] = stopped ? stopMs : -1;
    }
    Velkor::Modbus::ModbusServer::Instance()->Init(nullptr, {});
}

BENCHMARK(BM_ModbusStalledClient)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A simulated robot of six joints whose set to zero takes its time per joint.
class SlowZeroProtocol final : public Velkor::Hardware::HardwareProtocolSimulation {
public:
    static constexpr auto ZERO_TIME = 400ms;
    std::shared_ptr<Velkor::Hardware::AxisModule> GetRobotAxis(unsigned index) override
    {
        return m_Axes.at(index);
    }
    unsigned GetRobotAxisCount() const override { return static_cast<unsigned>(m_Axes.size()); }
    void SetToZeroPos(std::shared_ptr<Velkor::Hardware::AxisModule> axis) override
    {
        ++zeroing;
        std::this_thread::sleep_for(ZERO_TIME);
        HardwareProtocolSimulation::SetToZeroPos(std::move(axis));
        --zeroing;
    }
    // A joint is being set to zero now.
    std::atomic<int> zeroing{0};

private:
    std::vector<std::shared_ptr<Velkor::Hardware::AxisModule>> m_Axes{
        std::make_shared<Velkor::Hardware::AxisModule>(), std::make_shared<Velkor::Hardware::AxisModule>(),
        std::make_shared<Velkor::Hardware::AxisModule>(), std::make_shared<Velkor::Hardware::AxisModule>(),
        std::make_shared<Velkor::Hardware::AxisModule>(), std::make_shared<Velkor::Hardware::AxisModule>()};
};

void BM_ModbusCoilOperation(benchmark::State& state)
{
    const auto master = std::make_shared<Velkor::RobotMaster>(0, true);
    auto slow = std::make_unique<SlowZeroProtocol>();
    SlowZeroProtocol& protocol = *slow;
    master->m_protocol = std::move(slow);
    const VelkorTest::HeldPort serverPort;

    for (auto _ : state) {
        Velkor::Modbus::ModbusServer* const server = StartServer(master, serverPort.Port());
        modbus_t* const client = ClientOrSkip(state, *server, serverPort.Port());
        if (client == nullptr)
            break;
        // The coil's answer is waited for as long as it takes.
        modbus_set_response_timeout(client, 30, 0);
        long next = 0;
        // Half of the operation's first joint: the turn beside it ends while it runs.
        const long requests = RequestsIn(client, next, SlowZeroProtocol::ZERO_TIME / 2);
        VelkorBench::Timings alone;
        VelkorBench::Timings beside;
        std::vector<double> coilWrites;
        bool ranBeside = true;
        for (int round = 0; round < 3; ++round) {
            alone.Add(Mix(client, next, requests));
            modbus_write_bit(client, 73, 0);
            const auto start = Clock::now();
            const bool written = modbus_write_bit(client, 73, 1) == 1;
            coilWrites.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            beside.Add(Mix(client, next, requests));
            ranBeside = ranBeside && written && protocol.zeroing.load() > 0;
            server->WaitForCoilOperations(60s);
        }
        modbus_close(client);
        modbus_free(client);
        server->Stop();
        server->WaitForListenerEnd(5s);
        // 1: every turn of the mix ran while the set to zero did.
        state.counters["beside_operation"] = ranBeside ? 1 : 0;
        VelkorBench::Report(state, "request", beside, alone);
        state.counters["beside_request_max_ms"] = VelkorBench::Quantile(beside.microseconds, 1.0) / 1000.0;
        state.counters["coil_write_max_ms"] = *std::max_element(coilWrites.begin(), coilWrites.end());
    }
    Velkor::Modbus::ModbusServer::Instance()->Init(nullptr, {});
}

BENCHMARK(BM_ModbusCoilOperation)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
