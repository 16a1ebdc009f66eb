// The register map: what each table entry shows and what writing it does.
// Every handler runs on the listener thread, copies the published robot state
// once per request and walks the requested entries; a block is filled as a
// whole when the request touches it, and the walk goes on after it.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "foundation/SystemVar.h"
#include "hardware/HardwareProtocol.h"
#include "master/RobotMaster.h"
#include "master/Shutdown.h"
#include "plant/ModbusServer.h"
#include "programs/IPO.h"
#include "programs/MemoryPosition.h"

namespace Velkor::Modbus {

namespace {

using Hardware::HardwareProtocol;

// The coil refusals' code of a move refused after an error stop (0 and 1:
// a coil command that found no room, while running and while ending).
constexpr std::int64_t ERROR_STOP_REFUSAL = 2;

// The walk of every handler over the entries address .. address + count - 1
// (taken as unsigned 16-bit), ending at the table's end: handle(r) deals
// with entry r (and the block it opens) and returns the next entry. A guard
// ends a walk that would pass more often than count.
template <typename Handle>
void WalkEntries(std::uint16_t address, int count, int entryCount, const char* what, Handle handle)
{
    // Counts handler calls. A handler that moves on by at least one entry per call needs no more
    // than count of them, so a higher number means that one returned an entry it had already
    // passed.
    int passes = 0;
    for (int i = 0; i < count;) {
        const int r = static_cast<std::uint16_t>(address + i);
        // Tested before the handler is called, so a handler never gets an entry outside the table.
        // A request reaching past the end is served up to the last entry.
        if (r >= entryCount)
            break;
        if (++passes > count) {
            Log::instance()->addInternal(Logging::ERROR,
                                         std::string("ERROR: Modbus Watchdog overflow detected: possible "
                                                     "infinite loop while ") +
                                             what + " %d. Leaving loop.",
                                         r);
            break;
        }
        // The handler returns a table entry while the loop counts from the start address. For
        // address 140 and count 5, entry 140 lies in the pose block and returns 142, so the loop
        // goes on at 2; entry 142 opens the joint block and returns 166, so the loop stands at 26
        // and ends. Registers 130 to 165 are then filled, although five were asked for.
        i = handle(r) - address;
    }
}

// Constants of the input registers 0..3: software version and map version.
constexpr std::array<std::uint16_t, 4> VERSION_REGISTERS{980, 14, 2, ModbusServer::MAPPING_VERSION};

// Module kinds in the protocol's module order, with the run of registers
// each kind has in the module blocks.
enum ModuleKind { ROBOT, EXTERNAL, TOOL, PLATFORM, DIGITAL_IO, KINDS };
// Indexed by ModuleKind, so the order must match the enumeration. The run starts in the blocks
// below follow from these lengths.
constexpr std::array<int, KINDS> RUN_LENGTH{6, 3, 3, 4, 3};

// A module block: its first register, its last, and the first register of
// each kind's run (-1: the kind has no run in it).
struct ModuleBlock {
    int first;
    int last;
    std::array<int, KINDS> runStart;
};
// The runs lie back to back: 25 + 6 = 31, + 3 = 34, + 3 = 37, + 4 = 41, and the last three
// registers end at 43. The other three blocks leave out the digital I/O run and are 16 registers
// long.
constexpr ModuleBlock ERROR_CODES{25, 43, {25, 31, 34, 37, 41}};
constexpr ModuleBlock BOARD_TEMPERATURES{44, 59, {44, 50, 53, 56, -1}};
constexpr ModuleBlock MOTOR_TEMPERATURES{60, 75, {60, 66, 69, 72, -1}};
constexpr ModuleBlock CURRENTS{76, 91, {76, 82, 85, 88, -1}};

constexpr int POSE_FIRST = 130, POSE_LAST = 141;
constexpr int JOINTS_FIRST = 142, JOINTS_LAST = 165;
constexpr int INPUTS_FIRST = 207, INPUTS_LAST = 210;
// Names ending in END are the first register behind a block, whereas those ending in LAST still
// belong to it. The range tests use < for the one and <= for the other.
constexpr int ENTRY_NAME_FIRST = 333, ENTRY_NAME_END = 365;
constexpr int DIRECTORY_FIRST = 365, DIRECTORY_END = 397;
constexpr int MESSAGE_FIRST = 400, MESSAGE_END = 432;
constexpr int TEXT_REGISTERS = 32;
constexpr int NUMBER_VARIABLES_FIRST = 440, NUMBER_VARIABLES_LAST = 455;
// 256 registers, that is 16 position variables of POSITION_BLOCK registers each.
constexpr int POSITION_VARIABLES_FIRST = 456, POSITION_VARIABLES_LAST = 711;
constexpr int POSITION_BLOCK = 16;
constexpr int MODBUS_VARIABLES = 16;

// A value's low 16 bits (two's complement for negative values).
std::uint16_t Low16(std::int64_t value)
{
    // Examples: -1 becomes 0xFFFF, and 70000 becomes 4464 because the upper half is dropped.
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(value) & 0xFFFF);
}

// value x factor truncated toward zero as an unsigned number (negative and
// NaN give 0, too large saturates), then its low 16 bits.
std::uint16_t UnsignedLow16(double value, double factor)
{
    // Truncates before the range tests, so 0.9 counts as 0 and -0.9 is not treated as a negative
    // number of its own.
    const double scaled = std::trunc(value * factor);
    // Written as a negated comparison because comparisons with NaN are false; NaN therefore takes
    // this way out too.
    if (!(scaled > 0))
        return 0;
    // Converting a double beyond the target's range is undefined in C++, so large values are
    // caught first. 0xFFFF is the low half of the largest 32-bit number. Values between 65536 and
    // that limit do not saturate but lose their upper half.
    if (scaled >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return 0xFFFF;
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(scaled) & 0xFFFF);
}

// A single-register value x factor, truncated and saturated to int32, low 16
// bits.
std::uint16_t SignedLow16(double value, double factor) { return Low16(ModbusServer::ScaleToInt32(value, factor)); }

// The module counts of the five kinds. The counts never wait for the module
// lists; the registers index only their own arrays with them.
std::array<unsigned, KINDS> ModuleCounts(const HardwareProtocol& protocol)
{
    // The order must be that of ModuleKind: ForEachShownModule adds the counts up to overall
    // module indices, and registers 20 to 24 show them by position.
    return {protocol.GetRobotAxisCount(), protocol.GetExternalAxisCount(), protocol.GetToolAxisCount(),
            protocol.GetPlatformAxisCount(), protocol.GetDigitalIOModuleCount()};
}

// Walks the modules shown in a block: for every kind with a run, every
// module whose index within its kind lies below the run and whose overall
// module index lies below the 16 of the reports; fill(register, index).
template <typename Fill>
void ForEachShownModule(const ModuleBlock& block, const std::array<unsigned, KINDS>& counts, Fill fill)
{
    // With six robot axes, one external axis and one tool axis, the external axis has overall
    // index 6 and the tool axis 7. In the board temperature block they go to registers 50 and 53,
    // wherever the registers between stay untouched.
    unsigned first = 0; // overall index of the kind's first module
    for (int kind = 0; kind < KINDS; ++kind) {
        if (block.runStart[kind] >= 0) {
            // The run length keeps a kind with many modules from spilling into the next kind's
            // registers.
            for (unsigned k = 0; k < counts[kind] && k < static_cast<unsigned>(RUN_LENGTH[kind]); ++k) {
                const unsigned index = first + k;
                // Callers use the index on arrays of 16 entries, so modules from the 17th on are
                // left out.
                if (index < HardwareProtocol::REPORT_SIZE)
                    fill(block.runStart[kind] + static_cast<int>(k), index);
            }
        }
        // Adds the full count even if the kind has no run or more modules than its run shows. With
        // eight robot axes six are shown, yet the first external axis must still be looked up at
        // index 8.
        first += counts[kind];
    }
}

const ModuleBlock* ModuleBlockOf(int r)
{
    // Returns pointers to the constants themselves, which lets FillModuleBlock tell the blocks
    // apart by comparing addresses.
    for (const ModuleBlock* block : {&ERROR_CODES, &BOARD_TEMPERATURES, &MOTOR_TEMPERATURES, &CURRENTS})
        if (r >= block->first && r <= block->last)
            return block;
    return nullptr;
}

// Rounds to the nearest integer (halves away from zero), as an unsigned
// 32-bit number (negative and NaN give 0, too large saturates), low 16 bits.
std::uint16_t RoundedUnsignedLow16(double value) { return UnsignedLow16(std::round(value), 1.0); }

// A value of a position variable: (float x 10 in double), truncated, saturated.
std::uint16_t PositionValue(float value) { return SignedLow16(static_cast<double>(value), 10.0); }

// A position variable's block of 16 registers: joints 1..9, X, Y, Z, A, B, C
// (x10 each); offset 15 is not written.
void PositionToRegisters(const DataTypes::RobotState& position, std::uint16_t* block)
{
    // The nine joints take offsets 0 to 8, so the position starts at 9. A value of 12.5 is stored
    // as 125, and -12.5 as 65411, the two's complement of -125.
    for (std::size_t j = 0; j < position.jointsSetPoint.size(); ++j)
        block[j] = PositionValue(position.jointsSetPoint[j]);
    block[9] = PositionValue(position.pose(0, 3));
    block[10] = PositionValue(position.pose(1, 3));
    block[11] = PositionValue(position.pose(2, 3));
    block[12] = PositionValue(position.angleA);
    block[13] = PositionValue(position.angleB);
    block[14] = PositionValue(position.angleC);
}

} // namespace

// What one input-register request copies once and shares between its entries.
struct ModbusServer::InputRegisterWalk {
    // Lives for one request. It refers to the master and to the register table without owning
    // them, so OnReadInputRegisters must keep its shared pointer to the master until the walk has
    // ended.
    RobotMaster& master;
    std::uint16_t* registers;
    DataTypes::RobotState state;
    // The optional members are filled when an entry first needs them and kept for the rest of the
    // request. Requests that need none of them save the calls, and registers of one request that
    // belong together come from the same reading.
    std::optional<std::array<unsigned, KINDS>> counts;
    std::optional<Programs::IPO::ProgramListSummary> programList; // empty: not read yet
    std::optional<Programs::IPO::BrowserView> browser;

    const std::array<unsigned, KINDS>& Counts()
    {
        if (!counts)
            counts = ModuleCounts(*master.m_protocol);
        return *counts;
    }
    // The program count and active command count; zeros while a changer holds the
    // list.
    const Programs::IPO::ProgramListSummary& ProgramList()
    {
        // A failed attempt is stored as zeros as well, so it is not repeated within the request,
        // and registers 262 and 264 cannot show one real and one missing count.
        if (!programList) {
            Programs::IPO::ProgramListSummary summary;
            if (!master.m_ipo.TryGetProgramListSummary(summary))
                summary = {};
            programList = summary;
        }
        return *programList;
    }
    const Programs::IPO::BrowserView& Browser()
    {
        // Registers 331, 332 and the directory text share this view, so the selection belongs to
        // the entry count and directory beside it.
        if (!browser)
            browser = master.m_ipo.GetBrowserView();
        return *browser;
    }
};

void ModbusServer::FillModuleBlock(int r, InputRegisterWalk& walk)
{
    // Must be called with a register inside one of the four module blocks; otherwise the null
    // pointer from ModuleBlockOf would be dereferenced. FillInputRegister makes that test first.
    const ModuleBlock& block = *ModuleBlockOf(r);
    const std::array<unsigned, KINDS>& counts = walk.Counts();
    std::uint16_t* const registers = walk.registers;
    if (&block == &ERROR_CODES) {
        // Only tries the module lists: a busy protocol leaves the last codes.
        walk.master.m_protocol->GetErrorCodes(m_lastErrorCodes);
        // Reads the member array and not a local one, so codes from an earlier request are shown
        // again when the protocol could not deliver new ones.
        ForEachShownModule(block, counts, [&](int reg, unsigned index) {
            registers[reg] = Low16(static_cast<std::uint32_t>(m_lastErrorCodes[index]));
        });
    } else if (&block == &BOARD_TEMPERATURES || &block == &MOTOR_TEMPERATURES) {
        const std::array<float, 16>& temperatures =
            &block == &BOARD_TEMPERATURES ? walk.state.temperaturesBoard : walk.state.temperaturesMotor;
        ForEachShownModule(block, counts, [&](int reg, unsigned index) {
            // The product is rounded to float before it is truncated. As a float, 4.1 is about
            // 4.0999999; ten times that is 40.999999 in double and would be cut to 40, whereas
            // rounding to float first gives 41.
            const auto tenfold = static_cast<float>(static_cast<double>(temperatures[index]) * 10.0);
            registers[reg] = SignedLow16(tenfold, 1.0);
        });
    } else {
        ForEachShownModule(block, counts,
                           [&](int reg, unsigned index) { registers[reg] = Low16(walk.state.jointCurrents[index]); });
    }
}

int ModbusServer::FillInputRegister(int r, InputRegisterWalk& walk)
{
    // The blocks are tested first and return the entry behind them, so the walk does not fill them
    // twice. What is left goes through the switch, one register at a time. Registers that no
    // branch knows keep what stands in the table.
    std::uint16_t* const registers = walk.registers;
    RobotMaster& master = walk.master;
    const DataTypes::RobotState& state = walk.state;
    StateSingleton& system = StateSingleton::m_Instance;

    if (const ModuleBlock* block = ModuleBlockOf(r)) {
        FillModuleBlock(r, walk);
        return block->last + 1;
    }
    if (r >= MESSAGE_FIRST && r < MESSAGE_END) {
        std::string message;
        // When there is no message to fetch, an empty text goes to the registers, whatever the
        // call left in the string.
        if (!system.DisplayGetMessage(&message))
            message.clear();
        StringToRegisters(message, registers + MESSAGE_FIRST, TEXT_REGISTERS);
        return MESSAGE_END;
    }
    if (r >= POSE_FIRST && r <= POSE_LAST) {
        const std::array<float, 6> pose{state.pose(0, 3), state.pose(1, 3), state.pose(2, 3),
                                        state.angleA,     state.angleB,     state.angleC};
        // Two registers per value, in hundredths: X lies in 130 and 131, and the angle A, the
        // fourth value, in 136 and 137. A position of 123.5 is sent as 12350.
        for (std::size_t k = 0; k < pose.size(); ++k)
            Int32ToRegisters(ScaleToInt32(pose[k], 100.0), registers + POSE_FIRST + 2 * k);
        return POSE_LAST + 1;
    }
    if (r >= JOINTS_FIRST && r <= JOINTS_LAST) {
        // Nine joints take 18 registers, 142 to 159, and the tool set points follow directly from
        // 160 on. The running pointer relies on both arrays together having 12 values, as many as
        // the 24 registers hold.
        std::uint16_t* next = registers + JOINTS_FIRST;
        for (const float joint : state.jointsSetPoint) {
            Int32ToRegisters(ScaleToInt32(joint, 100.0), next);
            next += 2;
        }
        for (const float tool : state.toolSetPoint) {
            Int32ToRegisters(ScaleToInt32(tool, 100.0), next);
            next += 2;
        }
        return JOINTS_LAST + 1;
    }
    if (r >= NUMBER_VARIABLES_FIRST && r <= NUMBER_VARIABLES_LAST) {
        // Register 440 shows mb_num_r1 and register 455 shows mb_num_r16.
        const int n = r - NUMBER_VARIABLES_FIRST + 1;
        const Programs::MemoryPosition variable = master.m_programMemory.GetVariable("mb_num_r" + std::to_string(n));
        registers[r] = RoundedUnsignedLow16(variable.value);
        return r + 1;
    }
    if (r >= POSITION_VARIABLES_FIRST && r <= POSITION_VARIABLES_LAST) {
        // Goes back to the start of the variable's block. Register 475 is 19 behind 456, so it has
        // offset 3 in the second block: first becomes 472, the variable is mb_pos_r2, and the walk
        // goes on at 488.
        const int first = r - (r - POSITION_VARIABLES_FIRST) % POSITION_BLOCK;
        const int n = (first - POSITION_VARIABLES_FIRST) / POSITION_BLOCK + 1;
        PositionToRegisters(master.m_programMemory.GetVariable("mb_pos_r" + std::to_string(n)).position,
                            registers + first);
        return first + POSITION_BLOCK;
    }
    if (r >= INPUTS_FIRST && r <= INPUTS_LAST) {
        // Packs 16 inputs into a register, the lowest index in bit 0. Input 20 is bit 4 of
        // register 208.
        for (int w = 0; w <= INPUTS_LAST - INPUTS_FIRST; ++w) {
            std::uint16_t bits = 0;
            for (int b = 0; b < 16; ++b)
                if (state.digitalInputs[static_cast<std::size_t>(16 * w + b)])
                    bits = static_cast<std::uint16_t>(bits | (1u << b));
            registers[INPUTS_FIRST + w] = bits;
        }
        return INPUTS_LAST + 1;
    }
    // The text is renewed when the walk arrives at its first register. A request that starts
    // further inside gets the characters standing in the table, and the walk passes them one by
    // one through the switch. The directory below works the same way.
    if (r == ENTRY_NAME_FIRST) {
        const std::string name = Programs::IPO::LastPathElement(master.m_ipo.GetCurrentProgShowName());
        StringToRegisters(name, registers + ENTRY_NAME_FIRST, TEXT_REGISTERS);
        return ENTRY_NAME_END;
    }
    if (r == DIRECTORY_FIRST) {
        StringToRegisters(walk.Browser().directory, registers + DIRECTORY_FIRST, TEXT_REGISTERS);
        return DIRECTORY_END;
    }

    switch (r) {
    case 0:
    case 1:
    case 2:
    case 3:
        registers[r] = VERSION_REGISTERS[static_cast<std::size_t>(r)];
        break;
    case 4:
    case 6:
    case 8:
    case 10:
    case 12:
        // Up-time complete, since the last start, enabled, in motion; program
        // starts.
        registers[r] = Low16(system.GetSystemVar(static_cast<SystemVar>((r - 4) / 2)));
        break;
    case 13:
        // Tenths of a millisecond: 12.5 ms reads as 125.
        registers[r] = UnsignedLow16(master.m_cycleTimeMS, 10.0);
        break;
    case 14: {
        // The longest cycle in whole milliseconds, at the scale of register 13.
        const std::int64_t longestNs = master.m_timer ? master.m_timer->m_CycleTimeMax.load() : 0;
        // The integer division drops the fraction before scaling: 12,900,000 ns become 12 ms and
        // read as 120, not 129.
        registers[r] = UnsignedLow16(static_cast<double>(longestNs / 1'000'000), 10.0);
        break;
    }
    case 15:
        // The timer may be absent; the register then shows 0 instead of an older value.
        registers[r] = master.m_timer ? UnsignedLow16(master.m_timer->m_CyclesPerSecond.load(), 100.0) : 0;
        break;
    case 16:
        // The load is a share (1 is 100 %); the register carries percent x100.
        registers[r] = UnsignedLow16(master.m_cycleLoad.load(), 10000.0);
        break;
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
        registers[r] = Low16(walk.Counts()[static_cast<std::size_t>(r - 20)]);
        break;
    case 92:
        // The factor makes the number smaller here: a reading of 24000 is sent as 2400.
        registers[r] = UnsignedLow16(master.m_protocol->GetSupplyVoltage(), 0.1);
        break;
    case 93:
        registers[r] = Low16(state.supplyCurrent);
        break;
    case 95:
        registers[r] = FromKinematicState(static_cast<Kinematic::KinematicState>(state.kinematicState));
        break;
    case 96:
        registers[r] = FromOperationMode(system.m_OperationMode.load());
        break;
    case 262:
        registers[r] = Low16(walk.ProgramList().programCount);
        break;
    case 263:
        registers[r] = Low16(master.m_ipo.m_ActiveProgram.load());
        break;
    case 264:
        registers[r] = Low16(walk.ProgramList().activeCommandCount);
        break;
    case 265:
        registers[r] = Low16(master.m_ipo.m_CurrentCommand.load());
        break;
    case 266:
        registers[r] = FromIPOStopReason(master.m_ipo.m_LastStopReason.load());
        break;
    case 331:
        registers[r] = Low16(walk.Browser().entryCount);
        break;
    case 332:
        registers[r] = Low16(walk.Browser().selection);
        break;
    default:
        break; // not written
    }
    return r + 1;
}

void ModbusServer::OnReadInputRegisters(std::uint16_t address, int count)
{
    modbus_mapping_t* const tables = m_mapping;
    // The shared pointer keeps the master alive until the request has been served, even if the
    // server lets go of it meanwhile.
    const std::shared_ptr<RobotMaster> master = Master();
    if (tables == nullptr || master == nullptr || master->m_protocol == nullptr)
        return;
    // An exception ends the walk but does not reach the caller. Registers filled before it keep
    // their new values, and the others keep those they had.
    try {
        InputRegisterWalk walk{*master, tables->tab_input_registers, {}, {}, {}, {}};
        master->UpdateRobotState(walk.state);
        WalkEntries(address, count, tables->nb_input_registers, "reading input register",
                    [&](int r) { return FillInputRegister(r, walk); });
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR,
                                     "Exception in Modbus::OnReadInputRegisters (address %d, num %d): %s",
                                     static_cast<int>(address), count, e.what());
    }
}

// ---------------------------------------------------------------------------
// Holding registers

namespace {

constexpr int MOVE_FIRST = 130, MOVE_LAST = 180;
constexpr int VELOCITIES_FIRST = ModbusServer::EXTERNAL_VELOCITY_REGISTER, VELOCITIES_LAST = 186;
constexpr int OVERRIDE = 187, MOTION_TYPE = 188;
constexpr int SIGNAL_BITS_FIRST = 200, SIGNAL_BITS_LAST = 206;
constexpr int OUTPUT_BITS_FIRST = 207, OUTPUT_BITS_LAST = 210;
constexpr int RUN_COMMAND = 260, REPLAY_MODE = 261;
constexpr int MOTION_NAME_FIRST = 267, LOGIC_NAME_FIRST = 299, NAMES_END = 331;
constexpr int BROWSER_SELECTION = 332;
constexpr int GLOBAL_SIGNALS = 100, DIGITAL_OUTPUTS = 64;

// Bits of a run of registers from a list of flags (bit b of register w: item
// 16w + b).
template <std::size_t N>
void FlagsToRegisters(const std::array<bool, N>& flags, std::uint16_t* registers)
{
    // Rounds the register count up: 100 signals need 7 registers, of which the last carries
    // signals 96 to 99 in bits 0 to 3 and zeros above. 64 outputs need exactly 4.
    for (std::size_t w = 0; w < (N + 15) / 16; ++w) {
        std::uint16_t bits = 0;
        for (std::size_t b = 0; b < 16 && 16 * w + b < N; ++b)
            if (flags[16 * w + b])
                bits = static_cast<std::uint16_t>(bits | (1u << b));
        registers[w] = bits;
    }
}

// A value taken as a signed 16-bit number.
double Signed16(std::uint16_t value) { return static_cast<double>(static_cast<std::int16_t>(value)); }

// A program name that stays inside the programs folder: relative, no ".." part.
bool StaysInProgramsFolder(const std::string& name)
{
    // The name must not be empty, since front() needs a character; LoadNamedProgram returns on an
    // empty name before calling this. Both kinds of slash count, whatever the platform's own
    // separator is.
    if (name.front() == '/' || name.front() == '\\')
        return false;
    std::size_t start = 0;
    // Takes the name apart at the slashes. Equality is allowed because a name ending in a slash
    // leaves start at its size, where substr still gives an empty part.
    while (start <= name.size()) {
        const std::size_t end = name.find_first_of("/\\", start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Compares whole parts, so "a/../b" is refused while "a/..b" or a file name with two dots
        // inside passes.
        if (part == "..")
            return false;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

} // namespace

int ModbusServer::FillHoldingRegister(int r, RobotMaster& master, const DataTypes::RobotState& state)
{
    std::uint16_t* const registers = m_mapping->tab_registers;
    // The move targets belong to the client. They are not refreshed, so reading them returns what
    // was last written, and the walk jumps over them.
    if (r >= MOVE_FIRST && r <= MOVE_LAST)
        return VELOCITIES_FIRST;
    if (r >= VELOCITIES_FIRST && r <= VELOCITIES_LAST) {
        std::array<float, 3> velocities{};
        master.GetVelocities(velocities[0], velocities[1], velocities[2]);
        for (std::size_t n = 0; n < velocities.size(); ++n)
            Int32ToRegisters(ScaleToInt32(velocities[n], 10.0), registers + VELOCITIES_FIRST + 2 * n);
        // Called once the new values stand in the table, whereas ActOnHoldingRegister calls it
        // before it reads the velocities from there.
        MirrorVelocities();
        return VELOCITIES_LAST + 1;
    }
    if (r >= SIGNAL_BITS_FIRST && r <= SIGNAL_BITS_LAST) {
        FlagsToRegisters(state.globalSignals, registers + SIGNAL_BITS_FIRST);
        return SIGNAL_BITS_LAST + 1;
    }
    if (r >= OUTPUT_BITS_FIRST && r <= OUTPUT_BITS_LAST) {
        FlagsToRegisters(state.digitalOutputs, registers + OUTPUT_BITS_FIRST);
        return OUTPUT_BITS_LAST + 1;
    }
    if (r >= MOTION_NAME_FIRST && r < NAMES_END) {
        // The two names lie next to each other, 32 registers apiece. Register 300 belongs to the
        // logic program: the text from 299 on is filled and the walk goes on at 331.
        const bool logic = r >= LOGIC_NAME_FIRST;
        const int first = logic ? LOGIC_NAME_FIRST : MOTION_NAME_FIRST;
        const std::string name = (logic ? master.m_logicIpo : master.m_ipo).getMainProgramFile();
        StringToRegisters(name, registers + first, TEXT_REGISTERS);
        return first + TEXT_REGISTERS;
    }
    if (r >= NUMBER_VARIABLES_FIRST && r <= NUMBER_VARIABLES_LAST) {
        const int n = r - NUMBER_VARIABLES_FIRST + 1;
        registers[r] = RoundedUnsignedLow16(master.m_programMemory.GetVariable("mb_num_w" + std::to_string(n)).value);
        return r + 1;
    }
    if (r >= POSITION_VARIABLES_FIRST && r <= POSITION_VARIABLES_LAST) {
        const int first = r - (r - POSITION_VARIABLES_FIRST) % POSITION_BLOCK;
        const int n = (first - POSITION_VARIABLES_FIRST) / POSITION_BLOCK + 1;
        PositionToRegisters(master.m_programMemory.GetVariable("mb_pos_w" + std::to_string(n)).position,
                            registers + first);
        return first + POSITION_BLOCK;
    }
    switch (r) {
    case OVERRIDE:
        // Hundredths of a percent: an override of 40 reads as 4000. Writing uses the inverse
        // factor 0.01.
        registers[r] = UnsignedLow16(master.m_override.load(), 100.0);
        break;
    case MOTION_TYPE:
        registers[r] = FromMotionType(master.m_motionMode.load());
        break;
    case RUN_COMMAND:
        registers[r] = FromRunState(master.m_ipo.GetRunState());
        break;
    case REPLAY_MODE:
        registers[r] = FromReplayMode(master.m_ipo.m_ReplayMode.load());
        break;
    case BROWSER_SELECTION:
        registers[r] = Low16(master.m_ipo.GetBrowserView().selection);
        break;
    default:
        break;
    }
    return r + 1;
}

void ModbusServer::LoadNamedProgram(int first, bool logic, RobotMaster& master)
{
    const std::string name = StringFromRegisters(m_mapping->tab_registers + first, TEXT_REGISTERS);
    // An empty name is no request to unload; the loaded program stays.
    if (name.empty())
        return;
    if (!StaysInProgramsFolder(name)) {
        // The name is refused in either case; the condition merely decides whether a line is
        // logged, so a client repeating its request need not fill the log.
        if (AdmitRefusal(PROGRAM_NAME_OUTSIDE))
            Log::instance()->addInternal(Logging::WARN,
                                         "Modbus: Program file name '%s' refused, it leaves the programs folder", name);
        return;
    }
    // The interpreter depends on the program kind, but the path below is built from the motion
    // interpreter's programs folder for both.
    Programs::IPO& ipo = logic ? master.m_logicIpo : master.m_ipo;
    const std::filesystem::path path = std::filesystem::path(master.m_ipo.GetProgramsDirectoryAbsolute()) / name;
    std::error_code error;
    // symlink_status looks at the entry itself and not at what it points to, so a link whose
    // target is gone still counts as present. If the query reports an error, the else branch is
    // taken.
    if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error) {
        Log::instance()->addInternal(Logging::INFO,
                                     logic ? "Modbus: Loading logic program '%s' requested"
                                           : "Modbus: Loading motion program '%s' requested",
                                     name);
        // In line, and the server goes on serving; the program loaded stays
        // (and runs) until this one has loaded, and a load that fails
        // changes nothing.
        ipo.RequestLoad(name, false, true);
    } else {
        // One bounded line serves as log entry, as message to the clients and as reason of the
        // stop, so the three agree.
        const std::string line = StringUtils::FormatBounded(
            512,
            logic ? "Modbus: Logic program file '%s' requested but does not exist, clearing loaded program"
                  : "Modbus: Robot program file '%s' requested but does not exist, clearing loaded program",
            name.c_str());
        Log::addInfo(line);
        // Every client hears why; a program that runs ends as a stop ends it,
        // with the line in its EXECEND.
        StateSingleton::DisplayAndServerSetMessage(line);
        if (logic)
            master.StopLogicProgram(Programs::IPO::MODBUS, line);
        else
            master.StopProgram(Programs::IPO::MODBUS, line);
        ipo.DeleteAll();
    }
    // Both branches come here, so a load request and a cleared program are followed by saving; an
    // empty or refused name has returned before.
    SaveProject();
}

int ModbusServer::ActOnHoldingRegister(int r, RobotMaster& master)
{
    std::uint16_t* const registers = m_mapping->tab_registers;
    const std::uint16_t value = registers[r];
    // Writing targets or the move velocity starts nothing. The values wait in the table until one
    // of the coils 100 to 104 runs a move with them.
    if (r >= MOVE_FIRST && r <= MOVE_LAST)
        return VELOCITIES_FIRST;
    if (r >= VELOCITIES_FIRST && r <= VELOCITIES_LAST) {
        MirrorVelocities();
        std::array<float, 3> velocities{};
        // Tenths, as on the reading side: 1250 becomes 125.0. The three values are read from the
        // table, so a request covering one of them passes the other two on as they stand there.
        for (std::size_t n = 0; n < velocities.size(); ++n)
            velocities[n] =
                static_cast<float>(static_cast<double>(Int32FromRegisters(registers + VELOCITIES_FIRST + 2 * n)) * 0.1);
        master.SetVelocities(velocities[0], velocities[1], velocities[2]);
        return VELOCITIES_LAST + 1;
    }
    if (r >= MOTION_NAME_FIRST && r < NAMES_END) {
        // Touching one of the 32 registers loads the name that stands in all of them, and
        // returning the end of the block makes this happen once per request. A client that splits
        // a name over two requests therefore triggers two loads, the first with a mixture of new
        // and old characters.
        const bool logic = r >= LOGIC_NAME_FIRST;
        const int first = logic ? LOGIC_NAME_FIRST : MOTION_NAME_FIRST;
        LoadNamedProgram(first, logic, master);
        return first + TEXT_REGISTERS;
    }
    if (r >= SIGNAL_BITS_FIRST && r <= SIGNAL_BITS_LAST) {
        const int w = r - SIGNAL_BITS_FIRST;
        // Acts on the register's own 16 signals and moves on by one, unlike the reading side,
        // because registers outside the request must not be acted on. The second limit matters in
        // register 206, where signals 96 to 99 use bits 0 to 3 and the other bits have no signal.
        for (int b = 0; b < 16 && 16 * w + b < GLOBAL_SIGNALS; ++b)
            master.SetGlobalSignal(16 * w + b, ((value >> b) & 1u) != 0);
        return r + 1;
    }
    if (r >= OUTPUT_BITS_FIRST && r <= OUTPUT_BITS_LAST) {
        const int w = r - OUTPUT_BITS_FIRST;
        // Bit 0 of register 208 is output 16. The four registers cover the 64 outputs exactly.
        for (int b = 0; b < 16 && 16 * w + b < DIGITAL_OUTPUTS; ++b)
            master.SetManualDOut(16 * w + b, ((value >> b) & 1u) != 0);
        return r + 1;
    }
    if (r >= NUMBER_VARIABLES_FIRST && r <= NUMBER_VARIABLES_LAST) {
        const int n = r - NUMBER_VARIABLES_FIRST + 1;
        master.m_programMemory.SetVariableSingle("mb_num_w" + std::to_string(n), Signed16(value), true);
        return r + 1;
    }
    if (r >= POSITION_VARIABLES_FIRST && r <= POSITION_VARIABLES_LAST) {
        // Every covered register of the block stores the whole block again.
        const int first = r - (r - POSITION_VARIABLES_FIRST) % POSITION_BLOCK;
        const int n = (first - POSITION_VARIABLES_FIRST) / POSITION_BLOCK + 1;
        // Starts from the stored variable, so fields that have no register keep their values when
        // it is stored again.
        Programs::MemoryPosition variable = master.m_programMemory.GetVariable("mb_pos_w" + std::to_string(n));
        const std::uint16_t* const block = registers + first;
        DataTypes::RobotState& position = variable.position;
        // The registers hold signed tenths: 0xFF38 is -200 and becomes -20.0. Only 16 bits are
        // available, which limits a value to -3276.8 to 3276.7.
        for (std::size_t j = 0; j < position.jointsSetPoint.size(); ++j)
            position.jointsSetPoint[j] = static_cast<float>(Signed16(block[j]) * 0.1);
        position.pose.SetTranslation(static_cast<float>(Signed16(block[9]) * 0.1),
                                     static_cast<float>(Signed16(block[10]) * 0.1),
                                     static_cast<float>(Signed16(block[11]) * 0.1));
        const double a = Signed16(block[12]) * 0.1, b = Signed16(block[13]) * 0.1, c = Signed16(block[14]) * 0.1;
        // The orientation is stored twice, in the pose matrix and as three angles. Both must be
        // set from the same numbers, because PositionToRegisters shows the angles and not the
        // matrix.
        position.pose.SetRotationABCDeg(a, b, c);
        position.angleA = static_cast<float>(a);
        position.angleB = static_cast<float>(b);
        position.angleC = static_cast<float>(c);
        // The last register of the block chooses which part is stored. Reading the block does not
        // write this register, so a client's choice stays there for later writes.
        switch (block[15]) {
        case 0:
            master.m_programMemory.SetVariable(variable, Programs::StoreContentType::BOTH);
            break;
        case 1:
            master.m_programMemory.SetVariable(variable, Programs::StoreContentType::JOINTS);
            break;
        case 2:
            master.m_programMemory.SetVariable(variable, Programs::StoreContentType::CARTESIAN);
            break;
        default:
            break; // stores nothing
        }
        return r + 1;
    }
    switch (r) {
    case OVERRIDE: {
        // The largest register value would be 655.35 percent, so the result is limited; 10000 and
        // above mean 100.
        const float percent = std::clamp(static_cast<float>(value) * 0.01f, 0.0f, 100.0f);
        // Small differences are ignored, so a client writing the same override in a cycle does not
        // save the project each time. At an override of 40, a written 4005 (40.05) changes
        // nothing, while 4050 (40.5) is taken over and saved.
        if (std::fabs(percent - master.m_override.load()) > 0.1f) {
            master.m_override = percent;
            SaveProject();
        }
        break;
    }
    case MOTION_TYPE:
        master.SetMotionMode(ToMotionType(value));
        break;
    case RUN_COMMAND:
        // Acts on every write and not on a change: writing the start value again requests another
        // start, unlike coil 122, which needs a rising edge. Whatever ToRunState turns into
        // neither running nor paused stops the program.
        switch (ToRunState(value)) {
        case Programs::IPO::RUNNING:
            Log::addInfo("Modbus: Start program requested");
            master.StartProgramWhenLoaded();
            break;
        case Programs::IPO::PAUSED:
            Log::addInfo("Modbus: Pause program requested");
            master.PauseProgram(Programs::IPO::MODBUS);
            break;
        default:
            Log::addInfo("Modbus: Stop program requested");
            master.StopProgram(Programs::IPO::MODBUS);
            break;
        }
        break;
    case REPLAY_MODE: {
        const Programs::IPO::ReplayMode mode = ToReplayMode(value);
        // Compared first, so repeating the current mode neither logs nor saves the project.
        if (mode != master.m_ipo.m_ReplayMode.load()) {
            Log::instance()->addInternal(Logging::INFO, "Modbus: Replaymode '%s' requested", ReplayModeToString(mode));
            master.m_ipo.m_ReplayMode = mode;
            SaveProject();
        }
        break;
    }
    case BROWSER_SELECTION:
        // The order of the conditions matters: AdmitRefusal is asked when the selection was
        // refused, so successful selections do not count towards its limit.
        if (!master.m_ipo.SetBrowserSelection(value) && AdmitRefusal(NO_BROWSER_ENTRY))
            Log::instance()->addInternal(Logging::WARN, "Modbus: Program browser selection %d is not an entry, ignored",
                                         value);
        break;
    default:
        break;
    }
    return r + 1;
}

void ModbusServer::OnReadHoldingRegisters(std::uint16_t address, int count)
{
    const std::shared_ptr<RobotMaster> master = Master();
    if (m_mapping == nullptr || master == nullptr)
        return;
    try {
        // One copy of the state serves the whole walk, so signals and outputs read in one request
        // belong to the same moment.
        DataTypes::RobotState state;
        master->UpdateRobotState(state);
        WalkEntries(address, count, m_mapping->nb_registers, "reading holding register",
                    [&](int r) { return FillHoldingRegister(r, *master, state); });
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR,
                                     "Exception in Modbus::OnReadHoldingRegisters (address %d, num %d): %s",
                                     static_cast<int>(address), count, e.what());
    }
}

void ModbusServer::OnWriteHoldingRegisters(std::uint16_t address, int count)
{
    const std::shared_ptr<RobotMaster> master = Master();
    if (m_mapping == nullptr || master == nullptr)
        return;
    try {
        // The handlers take the values from the table, so the written registers must already stand
        // there when this is called. An exception ends the walk; actions taken for earlier
        // registers remain in effect.
        WalkEntries(address, count, m_mapping->nb_registers, "writing holding register",
                    [&](int r) { return ActOnHoldingRegister(r, *master); });
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR,
                                     "Exception in Modbus::OnWriteHoldingRegisters (address %d, num %d): %s",
                                     static_cast<int>(address), count, e.what());
    }
}

void ModbusServer::OnReadDiscreteInputs(std::uint16_t address, int count)
{
    // Differs from OnReadCoils in the table alone: both fill it through OnReadBits, so discrete
    // inputs and coils show the same status under the same number.
    if (m_mapping != nullptr)
        OnReadBits(Master(), m_mapping->tab_input_bits, m_mapping->nb_input_bits, address, count);
}

void ModbusServer::OnReadCoils(std::uint16_t address, int count)
{
    if (m_mapping != nullptr)
        OnReadBits(Master(), m_mapping->tab_bits, m_mapping->nb_bits, address, count);
}

// ---------------------------------------------------------------------------
// Coil commands

namespace {

// Coils 100 to 102 are cartesian moves, 103 and 104 joint moves; 105 is the first coil behind
// them.
constexpr int MOVE_GROUP_CARTESIAN = 100, MOVE_GROUP_JOINT = 103, MOVE_GROUPS_END = 105;
constexpr int SIGNAL_COILS_FIRST = 200, SIGNAL_COILS_LAST = 299;
constexpr int OUTPUT_COILS_FIRST = 300, OUTPUT_COILS_LAST = 363;

// Move targets in the holding registers: X, Y, Z, A, B, C from 130 on, the
// nine joints from 142 on (E1..E3 of cartesian moves are joints 7..9), two
// registers each, x0.01; the velocity in 180, x0.1.
constexpr int TARGET_POSITION = 130, TARGET_ORIENTATION = 136, TARGET_JOINTS = 142, TARGET_EXTERNAL = 154;
constexpr int TARGET_VELOCITY = 180;

float CartesianTarget(const std::uint16_t* registers, int first)
{
    // Example: 12345 in the register pair is 123.45.
    return static_cast<float>(ModbusServer::Int32FromRegisters(registers + first)) * 0.01f;
}

DataTypes::Vector3 VectorTarget(const std::uint16_t* registers, int first)
{
    return {CartesianTarget(registers, first), CartesianTarget(registers, first + 2),
            CartesianTarget(registers, first + 4)};
}

// The move that coil c names (100..104), built from the targets standing in
// the registers, then started on the move-to interpreter.
void RunMove(int c, const std::uint16_t* registers, Programs::IPO& moveTo)
{
    // Taken from one unsigned register, so it cannot be negative and reaches 6553.5 at most.
    const auto velocity = static_cast<float>(static_cast<double>(registers[TARGET_VELOCITY]) * 0.1);
    if (c >= MOVE_GROUP_JOINT) {
        // Joint k stands in 142 + 2k, so the ninth one uses 158 and 159. For coil 104 the same
        // registers are read as distances and not as positions.
        std::array<float, 9> joints{};
        for (std::size_t k = 0; k < joints.size(); ++k)
            joints[k] = static_cast<float>(
                static_cast<double>(static_cast<float>(
                    ModbusServer::Int32FromRegisters(registers + TARGET_JOINTS + 2 * static_cast<int>(k)))) *
                0.01);
        if (c == MOVE_GROUP_JOINT)
            moveTo.MoveJoint(joints, velocity);
        else
            moveTo.MoveRelativeJoint(joints, velocity);
    } else {
        const DataTypes::Vector3 position = VectorTarget(registers, TARGET_POSITION);
        const DataTypes::Vector3 orientation = VectorTarget(registers, TARGET_ORIENTATION);
        // These are the registers of joints 7 to 9: 142 + 2 x 6 = 154. A client that alternates
        // between joint and cartesian moves shares them between both.
        const std::array<float, 3> external{CartesianTarget(registers, TARGET_EXTERNAL),
                                            CartesianTarget(registers, TARGET_EXTERNAL + 2),
                                            CartesianTarget(registers, TARGET_EXTERNAL + 4)};
        // 100 moves to the position, 101 by an offset in the base frame and 102 by an offset in
        // the tool frame, which is why the last call takes no frame name.
        if (c == MOVE_GROUP_CARTESIAN)
            moveTo.MoveLinear(position, orientation, external, velocity, "#base");
        else if (c == MOVE_GROUP_CARTESIAN + 1)
            moveTo.MoveRelativeBase(position, orientation, external, velocity, "#base");
        else
            moveTo.MoveRelativeTool(position, orientation, external, velocity);
    }
    // The calls above set up the move; it begins here.
    moveTo.Start();
}

} // namespace

int ModbusServer::ActOnCoil(int c, CoilWrite& write)
{
    RobotMaster& master = *write.master;
    const int end = write.end;
    const std::uint8_t* const coils = m_mapping->tab_bits;
    HardwareProtocol& protocol = *master.m_protocol;
    if (c >= SIGNAL_COILS_FIRST && c <= SIGNAL_COILS_LAST) {
        // Starts at the coil reached and stops at the end of the request, so signals the client
        // did not write are left alone. The values count as levels: a 0 switches the signal off.
        for (int n = c; n <= SIGNAL_COILS_LAST && n < end; ++n)
            master.SetGlobalSignal(n - SIGNAL_COILS_FIRST, coils[n] != 0);
        return SIGNAL_COILS_LAST + 1;
    }
    if (c >= OUTPUT_COILS_FIRST && c <= OUTPUT_COILS_LAST) {
        // Coil 310 sets output 10, again limited to the coils in the request.
        for (int n = c; n <= OUTPUT_COILS_LAST && n < end; ++n)
            master.SetManualDOut(n - OUTPUT_COILS_FIRST, coils[n] != 0);
        return OUTPUT_COILS_LAST + 1;
    }
    if (c >= MOVE_GROUP_CARTESIAN && c < MOVE_GROUPS_END) {
        // Only the lowest coil of a group in the request is examined; the
        // others only enter the snapshot.
        // Nothing moves that the master refuses now (an error stop until
        // its Reset, motors off, a serious failure).
        if (CoilRisingEdge(c)) {
            // An empty text means that motion is allowed.
            if (const std::string refusal = master.MotionRefusal().text; !refusal.empty()) {
                // The key joins coil and reason, so refusals of different coils are limited apart
                // from each other. The message to the clients goes by the same limit as the log
                // line. The coil is not marked in write.refused, so its snapshot moves on, in
                // contrast to a refusal in PostCoilOperation.
                if (m_coilRefusalLog.Admit({c, ERROR_STOP_REFUSAL}, std::chrono::steady_clock::now())) {
                    Log::instance()->addInternal(Logging::ERROR, "Modbus: Coil %d not acted on: %s", c, refusal);
                    StateSingleton::DisplayAndServerSetMessage("Cannot move, " + refusal);
                }
            } else {
                RunMove(c, m_mapping->tab_registers, master.m_moveToIpo);
            }
        }
        // From 100, 101 or 102 the walk goes on at 103, and from 103 or 104 at 105. A request over
        // 100 to 104 thus examines 100 and 103 and can start one move of each group.
        return c < MOVE_GROUP_JOINT ? MOVE_GROUP_JOINT : MOVE_GROUPS_END;
    }
    if (c == 111) {
        // Level: every write passes the value on.
        Log::addInfo(coils[c] != 0 ? "Modbus: Zero torque mode requested"
                                   : "Modbus: Disabling zero torque mode requested");
        master.SetZeroTorqueMode(coils[c] != 0);
        return c + 1;
    }
    // From here on a coil is a command and acts when it goes from 0 to 1. Writing 0, or 1 once
    // more, does nothing, so a client can repeat its whole coil table without repeating commands.
    if (!CoilRisingEdge(c))
        return c + 1;
    if (c >= 61 && c <= 66) {
        Log::instance()->addInternal(Logging::INFO, "Modbus: Reference joint %d requested", c - 60);
        // The axis index counts from 0 while the log line counts from 1: coil 61 is index 0,
        // logged as joint 1.
        master.ReferenceJoint(Kinematic::AxisType::Robot, static_cast<unsigned>(c - 61));
        return c + 1;
    }
    if (c >= 67 && c <= 69) {
        Log::instance()->addInternal(Logging::INFO, "Modbus: Reference joint E%d requested", c - 66);
        master.ReferenceJoint(Kinematic::AxisType::External, static_cast<unsigned>(c - 67));
        return c + 1;
    }
    if (c >= 70 && c <= 72) {
        const auto index = static_cast<unsigned>(c - 70);
        // GetToolAxis needs an index below the count. A coil for a tool axis that is not there
        // does nothing and logs nothing.
        if (protocol.GetToolAxisCount() > index) {
            Log::instance()->addInternal(Logging::INFO, "Modbus: Reference joint T%d requested", c - 69);
            master.ReferenceJoint(protocol.GetToolAxis(index), "");
        }
        return c + 1;
    }
    switch (c) {
    case 51:
        Log::addInfo("Modbus: Shutdown requested");
        // Posts the request; the main loop carries the shutdown out.
        Shutdown::ShutdownSystem(true);
        break;
    case 52:
    case 53:
    case 73:
        // Long operations: the worker runs them, the PLC has its answer at once.
        PostCoilOperation(c, write);
        break;
    case 74:
        Log::addInfo("Modbus: Reference all joints with referencing programm requested");
        master.ReferenceAllWithProgram();
        break;
    case 122:
        Log::addInfo("Modbus: Start program requested");
        master.StartProgramWhenLoaded();
        break;
    case 123:
        Log::addInfo("Modbus: Pause program");
        master.PauseProgram(Programs::IPO::MODBUS);
        break;
    case 124:
        Log::addInfo("Modbus: Stop program requested");
        master.StopProgram(Programs::IPO::MODBUS);
        break;
    case 130:
        master.m_ipo.ProgShowCntIncrease();
        break;
    case 131:
        master.m_ipo.ProgShowCntDecrease();
        break;
    case 133:
        master.LoadProgram(master.m_ipo.GetCurrentProgShowName(), RobotMaster::LoadWait::None);
        break;
    case 134:
        master.m_ipo.GotoBasedir();
        break;
    case 135:
        Log::addInfo("Modbus: Unload robot program requested");
        master.m_ipo.DeleteAll();
        SaveProject();
        break;
    case 136:
        Log::addInfo("Modbus: Unload logic program requested");
        master.m_logicIpo.DeleteAll();
        SaveProject();
        break;
    default:
        break; // no command
    }
    return c + 1;
}

void ModbusServer::RunCoilOperation(int c, RobotMaster& master)
{
    // Runs on the coil worker's thread, not on the listener. Exceptions pass to the function
    // object made in PostCoilOperation, which logs them.
    switch (c) {
    case 52:
        Log::addInfo("Modbus: Reset requested");
        master.Reset();
        break;
    // A toggle whose direction is decided when the operation runs, not when the coil was written.
    // If two rising edges wait in the queue, the second sees the motor state that the first one
    // left.
    case 53:
        // The master's view: after a disable it holds the motors off (and
        // refuses motion) even where the drives still report them enabled.
        if (master.MotorsEnabled()) {
            Log::addInfo("Modbus: Disable motors requested");
            master.EnableMotors(false);
        } else {
            Log::addInfo("Modbus: Reset+Enable motors requested");
            master.Reset();
            master.EnableMotors(true);
        }
        break;
    case 73:
        Log::addInfo("Modbus: Set-to-zero requested");
        // As the CRI command: the reset follows; a joint not set to zero is named.
        if (!master.ResetAllJointsToZero())
            Log::addError("Modbus: Could not set every joint to zero");
        // Runs even if a joint could not be set to zero.
        master.Reset();
        break;
    default:
        break;
    }
}

void ModbusServer::PostCoilOperation(int c, CoilWrite& write)
{
    // Copied because the write record lives on the listener's stack and may be gone when the
    // worker gets to the operation. The captured shared pointer keeps the master alive until then.
    const std::uint16_t address = write.address;
    const int count = write.count;
    const bool posted = m_coilWorker.Post([this, c, address, count, master = write.master] {
        // Catches here and not in the worker, so that the log line can name the request's address
        // and count.
        try {
            RunCoilOperation(c, *master);
        } catch (const std::exception& e) {
            Log::instance()->addInternal(Logging::ERROR,
                                         "Exception in Modbus::OnWriteCoils (address %d, num %d): %s",
                                         static_cast<int>(address), count, e.what());
        }
    });
    if (posted)
        return;
    // Nothing is lost unsaid: the coil keeps its snapshot, so that writing
    // it again repeats the command.
    write.refused.set(static_cast<std::size_t>(c));
    // The refusal itself does not say whether the queue was full or closed, so the worker is
    // asked. The answer chooses the log text and the second part of the limiter's key, which keeps
    // the two reasons apart.
    const bool ending = m_coilWorker.IsClosed();
    if (m_coilRefusalLog.Admit({c, ending ? 1 : 0}, std::chrono::steady_clock::now())) {
        if (ending)
            Log::instance()->addInternal(Logging::ERROR, "Modbus: Coil %d not acted on, the process ends", c);
        else
            Log::instance()->addInternal(Logging::ERROR,
                                         "Modbus: Coil %d not acted on, %d coil commands are still waiting", c,
                                         static_cast<int>(ModbusCoilWorker::CAPACITY));
    }
}

void ModbusServer::ReportCoilRefusals(const LogRateLimiter::Key* kind, std::uint64_t count)
{
    // Without a kind there is no coil to name, so nothing is logged. Otherwise its source is the
    // coil number that was given as the first part of the key.
    if (kind == nullptr)
        return;
    Log::instance()->addInternal(Logging::ERROR, "Modbus: Coil %d not acted on: repeated %llu times",
                                 static_cast<int>(kind->source), static_cast<unsigned long long>(count));
}

bool ModbusServer::WaitForCoilOperations(std::chrono::milliseconds timeout)
{
    return m_coilWorker.WaitIdle(timeout);
}

bool ModbusServer::EndCoilOperations(std::chrono::milliseconds timeout)
{
    // Closes before waiting; otherwise a coil written meanwhile could add work and keep the worker
    // from becoming idle. The operation under way is not dropped, so the result is false if it
    // outlasts the timeout.
    if (const std::size_t dropped = m_coilWorker.Close(); dropped > 0)
        Log::instance()->addInternal(Logging::WARN, "Modbus: %d coil commands not acted on, the process ends",
                                     static_cast<int>(dropped));
    return m_coilWorker.WaitIdle(timeout);
}

void ModbusServer::OnWriteCoils(std::uint16_t address, int count)
{
    const std::shared_ptr<RobotMaster> master = Master();
    // ActOnCoil dereferences the protocol without a test of its own, so a master without one is
    // turned away here.
    if (m_mapping == nullptr || master == nullptr || master->m_protocol == nullptr || count < 1)
        return;
    // The end is clipped to the coil map, because the signal and output loops and the snapshot
    // loop below run up to it.
    CoilWrite write{master, address, count, std::min(static_cast<int>(address) + count, COIL_COUNT), {}};
    try {
        WalkEntries(address, count, std::min(m_mapping->nb_bits, COIL_COUNT), "writing coil",
                    [&](int c) { return ActOnCoil(c, write); });
    } catch (const std::exception& e) {
        // The snapshot keeps its values: writing the same again repeats the commands.
        Log::instance()->addInternal(Logging::ERROR, "Exception in Modbus::OnWriteCoils (address %d, num %d): %s",
                                     static_cast<int>(address), count, e.what());
        return;
    }
    // Updated after the walk, so that the handlers see the values from before the request. Coils
    // the walk jumped over, such as 101 behind 100, are taken over too and need a new rising edge.
    // Refused coils keep their old value.
    for (int n = address; n < write.end; ++n)
        if (!write.refused.test(static_cast<std::size_t>(n)))
            m_coilSnapshot[static_cast<std::size_t>(n)] = m_mapping->tab_bits[n];
}

// ---------------------------------------------------------------------------
// Status bits

namespace {

constexpr int ERROR_SUMMARY_FIRST = 20, ERROR_SUMMARY_LAST = 30;
constexpr int KINEMATIC_FIRST = 37, KINEMATIC_LAST = 44;
constexpr int REFERENCED_FIRST = 61, REFERENCED_LAST = 72;
constexpr int SIGNALS_FIRST = 200, SIGNALS_LAST = 299;
constexpr int OUTPUTS_FIRST = 300, OUTPUTS_LAST = 363;
constexpr int INPUT_BITS_FIRST = 364, INPUT_BITS_LAST = 427;
// Entries up to here read the modules; the walk holds the module lists for
// them.
constexpr int LAST_MODULE_ENTRY = 72;

// Shared state of one bit request. The lock is a member, so it is released when the walk goes out
// of scope, also after an exception.
struct BitWalk {
    RobotMaster& master;
    HardwareProtocol& protocol;
    std::uint8_t* table;
    DataTypes::RobotState state;
    std::optional<HardwareProtocol::ModuleLock> modules;

    // The module lists held for a consistent view of counts and modules.
    void HoldModules()
    {
        // Taken once and kept for the following entries, so counts and modules cannot change
        // between the check of an index and its use.
        if (!modules)
            modules.emplace(protocol.LockModules());
    }
};

template <std::size_t N>
int CopyBlock(std::uint8_t* table, int first, const std::array<bool, N>& values)
{
    // The table must have room for the whole array behind first; nothing is checked here.
    for (std::size_t n = 0; n < N; ++n)
        table[static_cast<std::size_t>(first) + n] = values[n] ? 1 : 0;
    return first + static_cast<int>(N);
}

// Fills bit entry r (and the block it opens); returns the next entry.
int FillBit(int r, BitWalk& walk)
{
    std::uint8_t* const table = walk.table;
    HardwareProtocol& protocol = walk.protocol;
    RobotMaster& master = walk.master;
    // Entries rise during a walk, so the lock is given up at the first entry above 72 and not
    // needed again in this request. A request that starts above 72 never takes it.
    if (r <= LAST_MODULE_ENTRY)
        walk.HoldModules();
    else
        walk.modules.reset();

    if (r >= ERROR_SUMMARY_FIRST && r <= ERROR_SUMMARY_LAST) {
        const unsigned modules = protocol.GetAllAxisCount() + protocol.GetDigitalIOModuleCount();
        // Joins the error bits of all axis and digital I/O modules, so a bit is set if at least
        // one module reports it.
        std::uint32_t combined = 0;
        for (unsigned index = 0; index < modules; ++index)
            combined |= static_cast<std::uint32_t>(protocol.GetModule(index)->m_ErrorCode.load());
        // Entry 20 is 1 when there is no error, the reverse of the entries behind it, which show
        // bits 0 to 9. For combined = 5, entry 20 is 0 and entries 21 and 23 are 1. Higher bits
        // have no entry of their own and show in entry 20 alone.
        table[ERROR_SUMMARY_FIRST] = combined == 0 ? 1 : 0;
        for (int bit = 0; bit < ERROR_SUMMARY_LAST - ERROR_SUMMARY_FIRST; ++bit)
            table[ERROR_SUMMARY_FIRST + 1 + bit] = (combined >> bit) & 1u;
        return ERROR_SUMMARY_LAST + 1;
    }
    if (r >= KINEMATIC_FIRST && r <= KINEMATIC_LAST) {
        // One state is compared with the meaning of each entry, so 37 stands for KinOK and 38 for
        // JointMin. The virtual box limits are tested as a range and share entry 43, which relies
        // on their enumeration values being consecutive.
        const int k = walk.state.kinematicState;
        const std::array<bool, KINEMATIC_LAST - KINEMATIC_FIRST + 1> flags{k == Kinematic::KinOK,
                                                                           k == Kinematic::JointMin,
                                                                           k == Kinematic::JointMax,
                                                                           k == Kinematic::CenterSingularity,
                                                                           k == Kinematic::OutOfReach,
                                                                           k == Kinematic::WristSingularity,
                                                                           k >= Kinematic::VirtualBoxXPos &&
                                                                               k <= Kinematic::VirtualBoxZNeg,
                                                                           k == Kinematic::MotionNotAllowed};
        return CopyBlock(table, KINEMATIC_FIRST, flags);
    }
    if (r >= REFERENCED_FIRST && r <= REFERENCED_LAST) {
        // Slots 0 to 5 belong to robot axes, 6 to 8 to external axes and 9 to 11 to tool axes.
        // Slots without an axis stay false, so an absent axis reads as not referenced.
        std::array<bool, REFERENCED_LAST - REFERENCED_FIRST + 1> flags{};
        for (unsigned k = 0; k < protocol.GetRobotAxisCount() && k < 6; ++k)
            flags[k] = protocol.GetRobotAxis(k)->m_IsReferenced.load();
        // Looks at all external axes, because the slot comes from the axis number and not from its
        // place in the list. Number 1 goes to slot 7, entry 68. The unsigned cast makes negative
        // numbers large, so they fail the test as well.
        for (unsigned k = 0; k < protocol.GetExternalAxisCount(); ++k) {
            const std::shared_ptr<Hardware::AxisModule> axis = protocol.GetExternalAxis(k);
            if (static_cast<unsigned>(axis->m_ExternalNumber) < 3) // E1 to E3 by number
                flags[6 + static_cast<unsigned>(axis->m_ExternalNumber)] = axis->m_IsReferenced.load();
        }
        for (unsigned k = 0; k < protocol.GetToolAxisCount() && k < 3; ++k)
            flags[9 + k] = protocol.GetToolAxis(k)->m_IsReferenced.load();
        return CopyBlock(table, REFERENCED_FIRST, flags);
    }
    if (r >= SIGNALS_FIRST && r <= SIGNALS_LAST)
        return CopyBlock(table, SIGNALS_FIRST, walk.state.globalSignals);
    if (r >= OUTPUTS_FIRST && r <= OUTPUTS_LAST)
        return CopyBlock(table, OUTPUTS_FIRST, walk.state.digitalOutputs);
    if (r >= INPUT_BITS_FIRST && r <= INPUT_BITS_LAST)
        return CopyBlock(table, INPUT_BITS_FIRST, walk.state.digitalInputs);

    // Stays empty for entries without a status, so their value in the table is kept and not
    // overwritten with 0.
    std::optional<bool> value;
    switch (r) {
    case 10:
        value = protocol.GetRobotAxisCount() != 0;
        break;
    case 11:
        value = protocol.GetExternalAxisCount() != 0;
        break;
    case 12:
        value = protocol.GetToolAxisCount() != 0;
        break;
    case 13:
        value = protocol.GetPlatformAxisCount() != 0;
        break;
    case 14:
        value = protocol.GetDigitalIOModuleCount() != 0;
        break;
    case 50:
        value = protocol.GetConnectionStatus();
        break;
    case 53:
        value = master.MotorsEnabled(); // as the motor coil's toggle sees them
        break;
    case 54:
        value = StateSingleton::m_Instance.m_OperationMode.load() == operationMode::Normal;
        break;
    case 60:
        value = protocol.IsReferenced();
        break;
    case 110:
        value = master.IsZeroTorqueAllowed();
        break;
    case 111:
        value = master.m_zeroTorqueActive.load();
        break;
    case 112:
        value = master.IsMoving();
        break;
    case 120:
        value = master.m_ipo.IsProgramLoaded();
        break;
    case 121:
        value = master.m_logicIpo.IsProgramLoaded();
        break;
    case 122:
        // Entries 122, 123 and 124 compare the run state separately, each with a reading of its
        // own.
        value = master.m_ipo.GetRunState() == Programs::IPO::RUNNING;
        break;
    case 123:
        value = master.m_ipo.GetRunState() == Programs::IPO::PAUSED;
        break;
    case 124:
        value = master.m_ipo.GetRunState() == Programs::IPO::STOPPED;
        break;
    case 132:
        value = master.m_ipo.IsSelectedEntryAFile();
        break;
    default:
        break; // not refreshed
    }
    if (value)
        table[r] = *value ? 1 : 0;
    return r + 1;
}

} // namespace

void OnReadBits(std::shared_ptr<RobotMaster> master, std::uint8_t* table, int entryCount, std::uint16_t address,
                int count)
{
    // Every block of the map ends inside a table of the map's size.
    if (master == nullptr || master->m_protocol == nullptr || table == nullptr || entryCount < ModbusServer::COIL_COUNT)
        return;
    try {
        BitWalk walk{*master, *master->m_protocol, table, {}, {}};
        // The state is copied while no module lock is held yet; the lock comes with the first
        // entry that needs it.
        master->UpdateRobotState(walk.state);
        WalkEntries(address, count, entryCount, "reading coil/discrete input", [&](int r) { return FillBit(r, walk); });
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "Exception in Modbus::OnReadBits (address %d, num %d): %s",
                                     static_cast<int>(address), count, e.what());
    }
}

} // namespace Velkor::Modbus
