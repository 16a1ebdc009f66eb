#pragma once

// Fixture of the Modbus server's tests: the singleton on a held port of
// 127.0.0.1 with a real master in simulation and its project manager in a
// temporary root; libmodbus clients; the log read back as it grows; handlers
// that record their calls.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <modbus.h>

#include "hardware/HardwareProtocol.h"
#include "master/ProjectTestSupport.h"
#include "plant/ModbusCallbacks.h"
#include "plant/ModbusServer.h"
#include "support/LogCapture.h"
#include "support/LoopbackTcp.h"
#include "support/WaitUntil.h"

namespace VelkorTest {

// A libmodbus client of 127.0.0.1:port, connected once the server listens.
class ModbusClient {
public:
    explicit ModbusClient(int port, std::chrono::milliseconds wait = std::chrono::seconds(10))
        : m_context(modbus_new_tcp("127.0.0.1", port))
    {
        if (m_context == nullptr)
            throw std::runtime_error("modbus_new_tcp");
        modbus_set_response_timeout(m_context, 5, 0);
        m_connected = WaitUntil([&] { return modbus_connect(m_context) == 0; }, wait);
    }
    ~ModbusClient()
    {
        modbus_close(m_context);
        modbus_free(m_context);
    }
    ModbusClient(const ModbusClient&) = delete;
    ModbusClient& operator=(const ModbusClient&) = delete;

    bool Connected() const { return m_connected; }
    modbus_t* Context() const { return m_context; }
    int Socket() const { return modbus_get_socket(m_context); }

    // The registers read, empty when the read failed (errno tells why).
    std::vector<std::uint16_t> ReadHolding(int address, int count) { return Read(address, count, false); }
    std::vector<std::uint16_t> ReadInput(int address, int count) { return Read(address, count, true); }
    bool WriteRegister(int address, std::uint16_t value)
    {
        return modbus_write_register(m_context, address, value) == 1;
    }

private:
    std::vector<std::uint16_t> Read(int address, int count, bool input)
    {
        std::vector<std::uint16_t> values(static_cast<std::size_t>(count));
        const int got = input ? modbus_read_input_registers(m_context, address, count, values.data())
                              : modbus_read_registers(m_context, address, count, values.data());
        if (got != count)
            return {};
        return values;
    }

    modbus_t* m_context;
    bool m_connected = false;
};

// A plain TCP client that sends Modbus TCP frames byte for byte as given
// and reads replies with poll (any descriptor number).
class RawModbusClient {
public:
    // A receiveBuffer above 0 sets the socket's receive buffer before it connects.
    explicit RawModbusClient(int port, int receiveBuffer = 0)
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0)
            ThrowSocketError("socket");
        if (receiveBuffer > 0 &&
            ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) {
            ::close(m_socket);
            ThrowSocketError("set the receive buffer");
        }
        const sockaddr_in address = LoopbackAddress(port);
        if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_socket);
            ThrowSocketError("connect to 127.0.0.1");
        }
    }
    ~RawModbusClient() { ::close(m_socket); }
    RawModbusClient(const RawModbusClient&) = delete;
    RawModbusClient& operator=(const RawModbusClient&) = delete;

    int Socket() const { return m_socket; }
    bool Send(const std::vector<std::uint8_t>& bytes)
    {
        return ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // A Modbus TCP request: MBAP header (transaction id, protocol 0, length,
    // unit 1), function code and data.
    static std::vector<std::uint8_t> Frame(std::uint16_t transaction, std::uint8_t function,
                                           const std::vector<std::uint8_t>& data)
    {
        const auto length = static_cast<std::uint16_t>(data.size() + 2);
        std::vector<std::uint8_t> frame = {
            static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction & 0xFF), 0, 0,
            static_cast<std::uint8_t>(length >> 8),      static_cast<std::uint8_t>(length & 0xFF),      1, function};
        frame.insert(frame.end(), data.begin(), data.end());
        return frame;
    }
    // One reply frame (header and PDU); empty when none arrives in time or
    // the server closed the connection.
    std::vector<std::uint8_t> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::vector<std::uint8_t> frame;
        if (!ReceiveBytes(frame, 6, end))
            return {};
        const std::size_t length = (static_cast<std::size_t>(frame[4]) << 8) | frame[5];
        if (!ReceiveBytes(frame, 6 + length, end))
            return {};
        return frame;
    }

private:
    bool ReceiveBytes(std::vector<std::uint8_t>& bytes, std::size_t size, std::chrono::steady_clock::time_point end)
    {
        while (bytes.size() < size) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd descriptor{m_socket, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) != 1)
                return false;
            std::uint8_t chunk[300];
            const ssize_t got = ::recv(m_socket, chunk, std::min(sizeof chunk, size - bytes.size()), 0);
            if (got <= 0)
                return false;
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return true;
    }

    int m_socket = -1;
};

// A raw client that writes 0, 1, 2, ... into holding register 42, as many
// requests as its socket takes each time it floods, and reads no reply.
class StalledModbusClient {
public:
    static constexpr std::size_t REQUEST_SIZE = 12;

    // A small receive buffer: the server's replies fill it soon.
    explicit StalledModbusClient(int port) : m_client(port, 4096)
    {
        const int noDelay = 1;
        if (::setsockopt(m_client.Socket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0 ||
            ::fcntl(m_client.Socket(), F_SETFL, ::fcntl(m_client.Socket(), F_GETFL) | O_NONBLOCK) != 0)
            ThrowSocketError("set up a stalled client");
    }

    // Sends requests until the socket takes no more.
    void Flood()
    {
        for (;;) {
            if (m_pending.empty())
                for (int i = 0; i < 256; ++i, ++m_requests) {
                    const auto value = static_cast<std::uint16_t>(m_requests);
                    const std::vector<std::uint8_t> request = RawModbusClient::Frame(
                        value, 6, {0, 42, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
                    m_pending.insert(m_pending.end(), request.begin(), request.end());
                }
            const ssize_t n = ::send(m_client.Socket(), m_pending.data(), m_pending.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            m_accepted += static_cast<std::uint64_t>(n);
            m_pending.erase(m_pending.begin(), m_pending.begin() + n);
        }
    }
    // Whole requests the socket took so far.
    std::uint64_t RequestsSent() const { return m_accepted / REQUEST_SIZE; }

private:
    RawModbusClient m_client;
    std::vector<std::uint8_t> m_pending;
    std::uint64_t m_requests = 0; // made so far
    std::uint64_t m_accepted = 0; // bytes the socket took
};

// The log since the watch was made, read as it grows.
class LogWatch {
public:
    // Whether an entry of that level holding text arrived, waiting up to timeout.
    bool WaitFor(Velkor::Logging::LogLevel level, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return WaitUntil([&] { return Count(level, text) > 0; }, timeout);
    }
    // Entries of that level holding text.
    int Count(Velkor::Logging::LogLevel level, const std::string& text)
    {
        Collect();
        int count = 0;
        for (const LogCapture::Entry& entry : m_entries)
            if (entry.level == level && entry.text.find(text) != std::string::npos)
                ++count;
        return count;
    }
    // Texts of the entries beginning with "Modbus", in order.
    std::vector<std::string> ModbusTexts()
    {
        Collect();
        std::vector<std::string> texts;
        for (const LogCapture::Entry& entry : m_entries)
            if (entry.text.rfind("Modbus", 0) == 0)
                texts.push_back(entry.text);
        return texts;
    }
    void Clear()
    {
        Collect();
        m_entries.clear();
    }

private:
    void Collect()
    {
        for (LogCapture::Entry& entry : m_capture.Take())
            m_entries.push_back(std::move(entry));
    }

    LogCapture m_capture;
    std::vector<LogCapture::Entry> m_entries;
};

// Handlers that record their calls ("read input 10 2") and may throw.
class RecordingHandlers {
public:
    static void Install()
    {
        Reset();
        Velkor::Modbus::Callbacks::SetupCallbacks(&ReadDiscreteInputs, &ReadCoils, &ReadInputRegisters,
                                                  &ReadHoldingRegisters, &WriteCoils, &WriteHoldingRegisters);
    }
    static void Reset()
    {
        const std::lock_guard lock(s_mutex);
        s_calls.clear();
        s_throw = nullptr;
    }
    static std::vector<std::string> Calls()
    {
        const std::lock_guard lock(s_mutex);
        return s_calls;
    }
    // Every handler then throws what raise throws (null: nothing).
    static void ThrowWith(std::function<void()> raise)
    {
        const std::lock_guard lock(s_mutex);
        s_throw = std::move(raise);
    }

private:
    static void Record(const char* what, std::uint16_t address, int count)
    {
        std::function<void()> raise;
        {
            const std::lock_guard lock(s_mutex);
            s_calls.push_back(std::string(what) + " " + std::to_string(address) + " " + std::to_string(count));
            raise = s_throw;
        }
        if (raise)
            raise();
    }
    static void ReadDiscreteInputs(std::uint16_t a, int n) { Record("read discrete", a, n); }
    static void ReadCoils(std::uint16_t a, int n) { Record("read coils", a, n); }
    static void ReadInputRegisters(std::uint16_t a, int n) { Record("read input", a, n); }
    static void ReadHoldingRegisters(std::uint16_t a, int n) { Record("read holding", a, n); }
    static void WriteCoils(std::uint16_t a, int n) { Record("write coils", a, n); }
    static void WriteHoldingRegisters(std::uint16_t a, int n) { Record("write holding", a, n); }

    static inline std::mutex s_mutex;
    static inline std::vector<std::string> s_calls;
    static inline std::function<void()> s_throw;
};

// The server's own handlers, as its constructor installs them.
inline void InstallServerHandlers()
{
    namespace M = Velkor::Modbus;
    M::Callbacks::SetupCallbacks(&M::onReadDiscreteInputs, &M::onReadCoils, &M::onReadInputRegisters,
                                 &M::onReadHoldingRegisters, &M::onWriteCoils, &M::onWriteHoldingRegisters);
}

class ModbusTest : public ProjectTest {
protected:
    void SetUp() override
    {
        ProjectTest::SetUp();
        server = Velkor::Modbus::ModbusServer::Instance();
        StopServer();
        server->SetPort(port);
        server->SetMaxConnections(Velkor::Modbus::IModbusServer::DEFAULT_MAX_CONNECTIONS);
        server->SetReplyStallBound(Velkor::Modbus::ModbusServer::DEFAULT_REPLY_STALL_BOUND);
        server->SetPartialRequestBound(Velkor::Modbus::ModbusServer::DEFAULT_PARTIAL_REQUEST_BOUND);
        server->SetSilenceBound(Velkor::Modbus::ModbusServer::DEFAULT_SILENCE_BOUND);
        server->Init(master, manager);
        InstallServerHandlers();
        log.Clear();
    }
    void TearDown() override
    {
        StopServer();
        // The coil operations of this test's master end with it.
        EXPECT_TRUE(server->WaitForCoilOperations());
        server->Init(nullptr, {});
        InstallServerHandlers();
        ProjectTest::TearDown();
    }

    // Starts the server and waits until it serves.
    void StartServer()
    {
        const int started = log.Count(Velkor::Logging::INFO, "Modbus Server started");
        server->Start();
        ASSERT_TRUE(WaitUntil([&] { return log.Count(Velkor::Logging::INFO, "Modbus Server started") > started; }));
    }
    void StopServer()
    {
        server->Stop();
        ASSERT_TRUE(server->WaitForListenerEnd(std::chrono::seconds(30)));
    }

    const HeldPort heldPort; // the server's port, held for it
    const int port = heldPort.Port();
    Velkor::Modbus::ModbusServer* server = nullptr;
    LogWatch log;
};

// The handlers on tables of the test's own (no listener), with the robot of
// the project fixture read and its modules error-free.
class ModbusTablesTest : public ModbusTest {
public:
    static constexpr std::uint16_t UNTOUCHED = 0xEEEE;

protected:
    void SetUp() override
    {
        ModbusTest::SetUp();
        ASSERT_EQ(Read(ROBOT), 0);
        tables = modbus_mapping_new(
            Velkor::Modbus::ModbusServer::COIL_COUNT, Velkor::Modbus::ModbusServer::DISCRETE_INPUT_COUNT,
            Velkor::Modbus::ModbusServer::HOLDING_REGISTER_COUNT, Velkor::Modbus::ModbusServer::INPUT_REGISTER_COUNT);
        ASSERT_NE(tables, nullptr);
        server->SetTablesForTest(tables);
        protocol().EnableMotors(true);
        for (unsigned k = 0; k < protocol().GetAllAxisCount() + protocol().GetDigitalIOModuleCount(); ++k)
            protocol().GetModule(k)->m_ErrorCode = Velkor::Hardware::JointErrorCode{};
    }
    void TearDown() override
    {
        server->SetTablesForTest(nullptr);
        modbus_mapping_free(tables);
        ModbusTest::TearDown();
    }

    Velkor::Hardware::HardwareProtocol& protocol() { return *master->m_protocol; }
    DataTypes::RobotState& published() { return master->m_publishedState; }

    // The input registers [first, first + count) after a read of them.
    std::vector<std::uint16_t> Input(int first, int count)
    {
        server->OnReadInputRegisters(static_cast<std::uint16_t>(first), count);
        return Table(first, count);
    }
    // The input-register table as it stands.
    std::vector<std::uint16_t> Table(int first, int count) const
    {
        return {tables->tab_input_registers + first, tables->tab_input_registers + first + count};
    }
    void Fill(std::uint16_t value) { std::fill_n(tables->tab_input_registers, tables->nb_input_registers, value); }

    // Coil entries [first, first + count) after a coil read of them.
    std::vector<int> Coils(int first, int count)
    {
        server->OnReadCoils(static_cast<std::uint16_t>(first), count);
        return {tables->tab_bits + first, tables->tab_bits + first + count};
    }

    void AddModules(int external, int tool, int platform, int digitalIO)
    {
        for (int n = 0; n < external; ++n) {
            Velkor::Hardware::ExternalAxis axis;
            axis.Number = n;
            axis.ID = 0x160 + n; // identifiers of their own, apart from the robot axes'
            protocol().AddExternalJoint(axis, n);
        }
        for (int n = 0; n < tool; ++n)
            protocol().AddTool(Velkor::Hardware::CanId(0x70 + n), 1.0f, 0.0f, n);
        if (platform > 0)
            protocol().AddPlatform(platform);
        for (int n = 0; n < digitalIO; ++n)
            protocol().AddDIOModule(Velkor::Hardware::CanId(0x120 + n), n);
        for (unsigned k = 0; k < protocol().GetAllAxisCount() + protocol().GetDigitalIOModuleCount(); ++k)
            protocol().GetModule(k)->m_ErrorCode = Velkor::Hardware::JointErrorCode{};
    }
    void WriteProgram(const std::string& name, int commands) const
    {
        std::string elements;
        for (int nr = 1; nr <= commands; ++nr)
            elements += "  <Wait Nr=\"" + std::to_string(nr) + "\" Type=\"Time\" Seconds=\"0.01\"/>\n";
        tmp.Write("Data/Programs/" + name,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Program>\n" + elements + "</Program>\n");
    }

    modbus_mapping_t* tables = nullptr;
};

} // namespace VelkorTest
