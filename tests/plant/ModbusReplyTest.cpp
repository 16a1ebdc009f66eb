// Requests through the listener: which handler runs before or after
// libmodbus's reply, refused requests, failing handlers and the framing of
// requests that arrive in pieces, together or too long.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plant/ModbusWrapper.h"
#include "ModbusTestSupport.h"

using namespace std::chrono_literals;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using VelkorTest::ModbusClient;
using VelkorTest::RawModbusClient;
using VelkorTest::RecordingHandlers;

namespace {

// Each test gets a freshly started server on the fixture's port with recording handlers in place
// of working ones. The tests drive it over TCP and compare three things: the reply, the recorded
// handler calls and the log. A read handler has already run when its reply arrives, so its call
// can be checked at once. A write handler may still be running then, so those checks need a later
// request or a wait on the log.
class ModbusReplyTest : public VelkorTest::ModbusTest {
protected:
    void SetUp() override
    {
        ModbusTest::SetUp();
        // The handlers go in before the listener starts, so the first request already meets the
        // recording ones.
        RecordingHandlers::Install();
        StartServer();
    }
    void TearDown() override
    {
        RecordingHandlers::Reset();
        ModbusTest::TearDown();
    }
};

TEST_F(ModbusReplyTest, HandlersRunForValidReadsBeforeAndStoredWritesAfterTheReply)
{
    ModbusClient client(port);
    ASSERT_TRUE(client.Connected());
    modbus_t* const c = client.Context();
    std::uint16_t registers[130] = {};
    std::uint8_t bits[2000] = {};
    const std::uint16_t values[3] = {1, 2, 3};
    const std::uint8_t coils[10] = {1, 0, 1};
    // A request as given (unit, function code, data); -1 with errno for an exception reply.
    auto raw = [&](std::vector<std::uint8_t> request) {
        // Sized for the largest TCP frame, since modbus_receive_confirmation fills the buffer
        // without being told its size.
        std::uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
        // libmodbus puts the transaction id, protocol id and length in front itself; the request
        // it is given has to begin with the unit id, here 1.
        request.insert(request.begin(), 1);
        // A failed send gives -2, which no case expects, so it can't pass for an exception reply.
        if (modbus_send_raw_request(c, request.data(), static_cast<int>(request.size())) < 0)
            return -2;
        if (modbus_receive_confirmation(c, reply) < 0)
            return -1;
        // The header takes bytes 0 to 6, so byte 7 is the function code, with its top bit set in
        // an exception reply. modbus_receive_confirmation doesn't turn such a reply into an error
        // as the modbus_read and modbus_write calls do, so it is done here.
        if ((reply[7] & 0x80) == 0)
            return 1;
        // Byte 8 is the exception code. libmodbus numbers its errors from MODBUS_ENOBASE, so code
        // 3 becomes EMBXILVAL and raw requests compare like the library's own calls.
        errno = MODBUS_ENOBASE + reply[8];
        return -1;
    };

    struct Case {
        const char* what;
        std::function<int()> request;
        int result;   // what the libmodbus call returns
        int error;    // its errno when it failed
        std::vector<std::string> calls;
    };
    // The cases share one connection and one set of tables, so their order counts. "write
    // registers" stores 1, 2, 3 in 747 to 749 and "mask write" then changes the 3. The refused
    // writes that follow must store nothing: if the one at 748 were carried out in part, the read
    // after the loop would no longer find 2 in 748. Raw requests stand where the client library
    // would refuse the arguments itself or can't form the malformed frame.
    const std::vector<Case> cases = {
        {"read input", [&] { return modbus_read_input_registers(c, 10, 2, registers); }, 2, 0, {"read input 10 2"}},
        {"read input 126", [&] { return raw({MODBUS_FC_READ_INPUT_REGISTERS, 0, 0, 0, 126}); }, -1, EMBXILVAL, {}},
        // A valid count past the table: the handler runs, libmodbus refuses.
        {"read holding past the end", [&] { return modbus_read_registers(c, 740, 20, registers); }, -1, EMBXILADD,
         {"read holding 740 20"}},
        // More bits than the table holds: no handler.
        {"read coils 2000", [&] { return modbus_read_bits(c, 0, 2000, bits); }, -1, EMBXILADD, {}},
        {"read discrete", [&] { return modbus_read_input_bits(c, 427, 1, bits); }, 1, 0, {"read discrete 427 1"}},
        {"read coils", [&] { return modbus_read_bits(c, 3, 5, bits); }, 5, 0, {"read coils 3 5"}},
        {"write coil", [&] { return modbus_write_bit(c, 5, 1); }, 1, 0, {"write coils 5 1"}},
        {"write register", [&] { return modbus_write_register(c, 5, 9); }, 1, 0, {"write holding 5 1"}},
        {"write coils", [&] { return modbus_write_bits(c, 0, 10, coils); }, 10, 0, {"write coils 0 10"}},
        {"write registers", [&] { return modbus_write_registers(c, 747, 3, values); }, 3, 0,
         {"write holding 747 3"}},
        {"mask write", [&] { return modbus_mask_write_register(c, 749, 0xFF00, 0x0012); }, 1, 0,
         {"write holding 749 1"}},
        {"write and read", [&] { return modbus_write_and_read_registers(c, 20, 2, values, 30, 3, registers); }, 3, 0,
         {"read holding 30 3", "write holding 20 2"}},
        // Refused writes run no handler.
        {"write coils past 427", [&] { return modbus_write_bits(c, 420, 10, coils); }, -1, EMBXILADD, {}},
        {"write registers past 749", [&] { return modbus_write_registers(c, 748, 3, values); }, -1, EMBXILADD, {}},
        {"write register 750", [&] { return modbus_write_register(c, 750, 1); }, -1, EMBXILADD, {}},
        {"mask write 750", [&] { return modbus_mask_write_register(c, 750, 0, 0); }, -1, EMBXILADD, {}},
        // Its read part is refreshed all the same.
        {"write and read past the end", [&] { return modbus_write_and_read_registers(c, 749, 2, values, 0, 1, registers); },
         -1, EMBXILADD, {"read holding 0 1"}},
        // The value of a single coil must be 0xFF00 or 0x0000.
        {"write coil 0x1234", [&] { return raw({MODBUS_FC_WRITE_SINGLE_COIL, 0, 5, 0x12, 0x34}); }, -1, EMBXILVAL,
         {}},
        {"write coils with too few bytes", [&] { return raw({MODBUS_FC_WRITE_MULTIPLE_COILS, 0, 0, 0, 9, 1, 0xFF}); },
         -1, EMBXILVAL, {}},
        {"write registers with a wrong byte count",
         [&] { return raw({MODBUS_FC_WRITE_MULTIPLE_REGISTERS, 0, 0, 0, 1, 4, 0, 1, 0, 2}); }, -1, EMBXILVAL, {}},
    };
    // A write handler runs after the reply: a read of discrete input 400
    // behind each request shows that the request's handlers have run.
    const std::string fence = "read discrete 400 1";
    for (const Case& test : cases) {
        RecordingHandlers::Reset();
        // A successful call leaves errno as it was, so an old error is cleared first.
        errno = 0;
        const int result = test.request();
        // Saved before the next libmodbus call, which may set errno again.
        const int error = errno;
        // Requests of one connection are handled in turn, so this reply can't arrive before the
        // write handler of the request ahead of it has finished.
        ASSERT_EQ(modbus_read_input_bits(c, 400, 1, bits), 1);
        std::vector<std::string> calls = RecordingHandlers::Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), fence);
        // With the extra read taken off, what remains belongs to the case alone; for a refused
        // write that is an empty list.
        calls.pop_back();
        EXPECT_EQ(result, test.result) << test.what;
        if (test.result < 0) {
            EXPECT_EQ(error, test.error) << test.what << ": " << modbus_strerror(error);
        }
        EXPECT_EQ(calls, test.calls) << test.what;
    }
    // The stored values are libmodbus's (749 masked: (3 & 0xFF00) | (0x12 & 0x00FF)).
    EXPECT_EQ(client.ReadHolding(747, 3), (std::vector<std::uint16_t>{1, 2, 0x12}));
}

TEST_F(ModbusReplyTest, AThrowingReadHandlerSendsNoReplyAndKeepsTheClient)
{
    ModbusClient client(port);
    ASSERT_TRUE(client.Connected());
    // The arguments are seconds and microseconds: 300 ms is enough to notice the missing reply
    // without a long wait.
    modbus_set_response_timeout(client.Context(), 0, 300000);
    RecordingHandlers::ThrowWith([] { throw std::runtime_error("sensor gone"); });
    EXPECT_TRUE(client.ReadInput(10, 2).empty());
    // Tells a reply that never came from an exception reply or a closed connection, which would
    // leave another error.
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(log.Count(ERROR, "Modbus: Exception during read (function code 4, address 10, count 2)"), 1);
    EXPECT_TRUE(log.WaitFor(INFO, "Modbus: Error while replying (Operation canceled)"));

    RecordingHandlers::ThrowWith(nullptr);
    // The same connection is used again, so an answer here shows that the failed read neither
    // closed it nor left it out of step.
    EXPECT_EQ(client.ReadInput(10, 2), (std::vector<std::uint16_t>{0, 0}));
    EXPECT_EQ(log.Count(INFO, "Modbus: Lost client"), 0);
}

TEST_F(ModbusReplyTest, AThrowingWriteHandlerIsLoggedAfterTheReply)
{
    ModbusClient client(port);
    ASSERT_TRUE(client.Connected());
    RecordingHandlers::ThrowWith([] { throw std::invalid_argument("no such program"); });
    EXPECT_TRUE(client.WriteRegister(5, 1)); // the reply went out first
    // The client's call may return before the handler has thrown, hence a wait. It also keeps the
    // next ThrowWith from replacing this exception before it was used.
    EXPECT_TRUE(log.WaitFor(
        ERROR, "Modbus: Exception during write (function code 6, address 5, count 1): no such program"));
    // An int has no what(), so this takes the path for exceptions not derived from std::exception.
    RecordingHandlers::ThrowWith([] { throw 42; });
    EXPECT_EQ(modbus_write_bit(client.Context(), 7, 1), 1);
    EXPECT_TRUE(
        log.WaitFor(ERROR, "Modbus: Exception during write (function code 5, address 7, count 1): unknown exception"));
    RecordingHandlers::ThrowWith(nullptr);
    // The value was stored before the handler threw, and the exception doesn't undo it.
    EXPECT_EQ(client.ReadHolding(5, 1), std::vector<std::uint16_t>{1});
}

TEST_F(ModbusReplyTest, RequestsInPiecesDelayNoOtherClientAndPipelinedOnesAreAnsweredInOrder)
{
    RawModbusClient trickler(port);
    // Transaction 7 asks for two holding registers from 180. The frame has 12 bytes: 7 of header,
    // the function code and 4 of data.
    const std::vector<std::uint8_t> request = RawModbusClient::Frame(7, 3, {0, 180, 0, 2});
    // Five bytes end in the middle of the length field (bytes 4 and 5), so the server can't yet
    // know how long the request will be.
    ASSERT_TRUE(trickler.Send({request.begin(), request.begin() + 5}));
    ModbusClient other(port);
    ASSERT_TRUE(other.Connected());
    // Between the trickler's bytes the other client is served at once, again and again.
    for (std::size_t next = 5; next < request.size(); ++next) {
        // Twenty reads before each of the 7 remaining bytes make 140 round trips while the request
        // is incomplete. A server that blocked on the partial frame would fail the first of them.
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(other.ReadHolding(180, 1), std::vector<std::uint16_t>{500});
        ASSERT_TRUE(trickler.Send({request[next]}));
    }
    // Four data bytes: 0x01F4 is the 500 in register 180, followed by the 0 in 181.
    EXPECT_EQ(trickler.Receive(), RawModbusClient::Frame(7, 3, {4, 0x01, 0xF4, 0, 0}));

    // Two requests in one segment: two replies, in order.
    std::vector<std::uint8_t> two = RawModbusClient::Frame(8, 6, {0, 3, 0, 9});
    const std::vector<std::uint8_t> read = RawModbusClient::Frame(9, 3, {0, 3, 0, 1});
    two.insert(two.end(), read.begin(), read.end());
    ASSERT_TRUE(trickler.Send(two));
    EXPECT_EQ(trickler.Receive(), RawModbusClient::Frame(8, 6, {0, 3, 0, 9}));
    // The 9 read back comes from the write just ahead of it, so the first request was carried out
    // before the second was answered.
    EXPECT_EQ(trickler.Receive(), RawModbusClient::Frame(9, 3, {2, 0, 9}));
    EXPECT_EQ(RecordingHandlers::Calls().back(), "read holding 3 1");
}

TEST_F(ModbusReplyTest, RequestsAreFramedByTheirLengthField)
{
    // A frame whose length field says length instead of what its bytes count.
    const auto withLength = [](std::vector<std::uint8_t> frame, std::uint16_t length) {
        // Bytes 4 and 5 hold the length, high byte first. It counts what follows it: unit id,
        // function code and data.
        frame[4] = static_cast<std::uint8_t>(length >> 8);
        frame[5] = static_cast<std::uint8_t>(length & 0xFF);
        return frame;
    };
    const auto then = [](std::vector<std::uint8_t> first, const std::vector<std::uint8_t>& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    const std::vector<std::uint8_t> next = RawModbusClient::Frame(2, 3, {0, 180, 0, 1});
    const std::vector<std::uint8_t> nextReply = RawModbusClient::Frame(2, 3, {2, 0x01, 0xF4});
    struct Case {
        const char* what;
        std::vector<std::uint8_t> request; // sent in one piece with the next request
        std::uint8_t function;
        int lengthField;
    };
    // The length is 2 plus the data bytes: six give 8, two give 4, five give 7 and nine give 11.
    // In the third case, trusting the byte count of 255 would swallow the next request. In the
    // fourth, the count of 2 fits one register but four bytes follow, and stopping there would
    // leave two stray bytes ahead of the next header.
    const std::vector<Case> cases = {
        {"two bytes more than a read needs, sent along", RawModbusClient::Frame(1, 3, {0, 180, 0, 1, 0xBE, 0xEF}), 3, 8},
        {"two bytes fewer than a read needs", withLength(RawModbusClient::Frame(1, 3, {0, 180}), 4), 3, 4},
        {"a byte count beyond the frame", RawModbusClient::Frame(1, 16, {0, 0, 0, 123, 255}), 16, 7},
        {"a byte count short of the frame", RawModbusClient::Frame(1, 16, {0, 0, 0, 1, 2, 0, 7, 0, 0}), 16, 11},
    };
    RawModbusClient client(port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingHandlers::Reset();
        ASSERT_TRUE(client.Send(then(c.request, next)));
        // Refused with an exception under its own transaction id; the next
        // request starts where the length field said and gets its own.
        EXPECT_EQ(client.Receive(), RawModbusClient::Frame(1, static_cast<std::uint8_t>(c.function | 0x80), {3}));
        EXPECT_EQ(client.Receive(), nextReply);
        // The log isn't cleared between cases; the four pairs of function code and length differ,
        // so an earlier line can't satisfy a later case.
        EXPECT_TRUE(log.WaitFor(INFO, "Modbus: Request with function code " + std::to_string(c.function) +
                                          " and length field " + std::to_string(c.lengthField) +
                                          " does not match its data, refused"));
        // Only the valid request that followed reached a handler.
        EXPECT_EQ(RecordingHandlers::Calls(), std::vector<std::string>{"read holding 180 1"});
    }
    EXPECT_EQ(log.Count(INFO, "Modbus: Lost client"), 0);

    // A length field that frames nothing: nothing after it can be read, the
    // client is closed.
    for (const std::uint16_t length : {1, 0, 255, 0xFFFF}) {
        // A request needs at least 2 bytes here, unit id and function code, and the largest frame
        // of 260 bytes leaves 254 after the first six. So 0 and 1 are too short, and 255 is the
        // first value too long.
        SCOPED_TRACE(length);
        // A new connection for each length, as the server closes the one before.
        RawModbusClient framing(port);
        // Every round logs the same text, so the count from before the send is needed to recognise
        // this round's line.
        const int closed = log.Count(INFO, "Modbus: Closed a client whose request header frames no request");
        ASSERT_TRUE(framing.Send(then(withLength(RawModbusClient::Frame(1, 3, {0, 180, 0, 1}), length), next)));
        EXPECT_TRUE(framing.Receive().empty());
        EXPECT_TRUE(VelkorTest::WaitUntil([&] {
            return log.Count(INFO, "Modbus: Closed a client whose request header frames no request") > closed;
        }));
    }
}

TEST(ModbusReply, RefusesWithoutAContextOrTables)
{
    // No server or fixture is used here, so the test watches the log itself.
    VelkorTest::LogWatch log;
    // A well-formed read of one holding register, so the refusal can only come from the null
    // arguments.
    const std::uint8_t request[12] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    errno = 0;
    EXPECT_EQ(Velkor::Modbus::Reply(nullptr, request, sizeof request, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log.Count(ERROR, "Modbus: Can not send response, context is NULL"), 1);
}

TEST(ModbusReply, ValidatorsFollowTheProtocolLimits)
{
    using namespace Velkor::Modbus;
    struct Limits {
        bool (*valid)(int);
        int most;
    };
    // A frame's function code and data hold 253 bytes. A read reply spends 2 on function code and
    // byte count, which leaves room for 125 registers or 2000 bits (250 bytes). A write request
    // spends 6, with address and count as well, which leaves 123 registers or 1968 bits (246
    // bytes).
    for (const Limits& limits : {Limits{&validCoilCntRead, 2000}, Limits{&validCoilCntWrite, 1968},
                                 Limits{&validRegisterCntRead, 125}, Limits{&validRegisterCntWrite, 123}}) {
        EXPECT_FALSE(limits.valid(0));
        EXPECT_TRUE(limits.valid(1));
        EXPECT_TRUE(limits.valid(limits.most));
        EXPECT_FALSE(limits.valid(limits.most + 1));
        // The count is a signed int, so a negative one has to be refused by the lower bound too.
        EXPECT_FALSE(limits.valid(-1));
    }
}

} // namespace
