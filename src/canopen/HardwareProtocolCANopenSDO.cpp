/*
 * Sends SDO requests to the nodes, one at a time to a node that has answered, and decodes the
 * answers into the module objects. RequestSDO and SendSDO build a frame for Submit, which starts
 * it, queues it or blocks an awaited caller; Write puts it on the link, and TakeAnswer, a refused
 * write or ServeQueues lets the next one go. Threads share the channel table under m_ChannelMutex:
 * functions ending in Locked expect it held, while frames are written with it released.
 * StartLocked and RepeatLocked set a sending mark that Write clears, so a Write must follow each
 * of them. ParseSDOAnswer routes a received value by object and module type, down to the status
 * word and the homing supervision.
 */
#include "canopen/HardwareProtocolCANopenSDO.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "canopen/SDOObjectTable.h"
#include "canopen/CanOpenLog.h"
#include "foundation/Log.h"

namespace Velkor::Hardware {

namespace {

using CanOpenLog::Info;
using CanOpenLog::Error;

constexpr std::uint8_t DOWNLOAD_CONFIRMATION = 0x60;
constexpr std::uint8_t ABORT = 0x80;
constexpr int SDO_REQUEST_BASE = 0x600;

// The fields of an SDO server frame.
struct Answer {
    // The same four data bytes are kept in several widths because the frame is decoded before the
    // object, and with it the value's size, is looked at. Each case picks the width its object
    // has.
    std::uint8_t command;
    int index;
    int subIndex;
    std::uint8_t byte4;
    std::uint16_t u16;
    std::uint32_t u32;

    // Needs a full 8-byte frame; ReceiveCallback drops shorter SDO answers before they get here.
    // Values are little-endian: bytes 4 to 7 of 18 FC FF FF give u32 0xFFFFFC18 and s32 -1000,
    // while u16 is 0xFC18 and s16 is -1000 too. The casts before the shifts keep a high byte of
    // 0x80 or more from running into the sign of an int.
    explicit Answer(const CanMessage& frame)
        : command(frame.GetByte(0)), index(frame.GetByte(1) | (frame.GetByte(2) << 8)), subIndex(frame.GetByte(3)),
          byte4(frame.GetByte(4)), u16(static_cast<std::uint16_t>(frame.GetByte(4) | (frame.GetByte(5) << 8))),
          u32(static_cast<std::uint32_t>(frame.GetByte(4)) | (static_cast<std::uint32_t>(frame.GetByte(5)) << 8) |
              (static_cast<std::uint32_t>(frame.GetByte(6)) << 16) |
              (static_cast<std::uint32_t>(frame.GetByte(7)) << 24))
    {
    }
    std::int16_t s16() const { return static_cast<std::int16_t>(u16); }
    std::int32_t s32() const { return static_cast<std::int32_t>(u32); }
};

bool IsProfileIndex(int index)
{
    // The range of the standardised device profiles. An answer inside it is decoded by the kind of
    // module, one outside it by ParseSDOAnswerGeneral, so a maker object such as 0x2039 takes the
    // general way.
    return index >= 0x6000 && index <= 0x9FFF;
}

// Position of a device name or software version character, or -1.
int TextPosition(int subIndex)
{
    // Subindex 1 is character 0 and subindex 0x20 is character 31. Subindex 0 and those above 0x20
    // give -1, which callers must test before they index the text.
    return subIndex >= 1 && subIndex <= 0x20 ? subIndex - 1 : -1;
}

bool IsTextObject(int index)
{
    return index == 0x1008 || index == 0x100A;
}

CanOpenModule::TextBytes& TextOf(CanOpenModule& module, int index)
{
    // Expects an index that IsTextObject accepted: anything other than 0x1008 ends up at the
    // software version.
    return index == 0x1008 ? module.deviceName : module.softwareVersion;
}

const char* CaptureModeText(std::uint32_t mode)
{
    switch (mode) {
    case 0:
        return "deactivated";
    case 1:
        return "rising edge";
    case 2:
        return "falling edge";
    case 3:
        return "both edges";
    default:
        return "unknown";
    }
}

// This code has a longer text in ABORT_TEXTS that mentions a PDO; ParseSDOError uses the shorter
// one below when the refused object is not a PDO object.
constexpr std::uint32_t NOT_IN_THIS_STATE = 0x08000022;
constexpr const char* NOT_IN_THIS_STATE_TEXT = "data cannot be read ot stored in this state";

struct AbortText {
    std::uint32_t code;
    const char* text;
};

constexpr AbortText ABORT_TEXTS[] = {
    {0x05030000, "toggle bit not changed (missing message)"},
    {0x05040001, "command specifier unknown"},
    {0x06010000, "unsupported access"},
    {0x06010002, "read only entry"},
    {0x06020000, "object not existing"},
    {0x06040041, "object can not be pdo mapped"},
    {0x06040042, "mapped pdo exceed pdo"},
    {0x06070012, "parameter length too long"},
    {0x06070013, "parameter length too short"},
    {0x06090011, "subindex not existing"},
    {0x06090031, "value too great"},
    {0x06090032, "value too small"},
    {0x08000000, "general error"},
    {0x08000022, "data cannot be read ot stored in this state (could not configure PDO)"},
};

// Called by the emergency log's rate limiter with what it held back. A null kind stands for
// messages counted without their node, so that line can give a number but no ID.
void ReportEmergencies(const LogRateLimiter::Key* kind, std::uint64_t repeats)
{
    if (kind == nullptr) {
        Info("CANopen: %llu further EMERGENCY messages of other nodes not logged",
                static_cast<unsigned long long>(repeats));
        return;
    }
    Info("CANopen: EMERGENCY message from node %s repeated %llu times",
            CanId(static_cast<int>(kind->source)).to_string(), static_cast<unsigned long long>(repeats));
}

} // namespace

HardwareProtocolCANopenSDO::HardwareProtocolCANopenSDO(std::shared_ptr<CANInterface> link, bool verbose)
    : canInterface(std::move(link)), parameters(MakeSDOObjectTable()), verbose(verbose),
      m_EmergencyLog(&ReportEmergencies)
{
}

const SDOparameter* HardwareProtocolCANopenSDO::Find(int index, int subIndex) const
{
    // A linear search over the table. The pointer refers into `parameters`, so it holds only as
    // long as that table is not changed.
    for (const SDOparameter& parameter : parameters)
        if (parameter.index == index && parameter.subIndex == subIndex)
            return &parameter;
    return nullptr;
}

AxisModuleCanOpen::CANopenProfile HardwareProtocolCANopenSDO::ProfileOfMode(std::uint8_t mode)
{
    // Mode 6 reads back as Homing, never as HomingSetToZero, although ModeOfProfile gives 6 for
    // both. Code that checks the mode a drive reports therefore compares with Homing alone. A mode
    // not listed becomes None.
    switch (mode) {
    case 1:
        return AxisModuleCanOpen::Position;
    case 3:
        return AxisModuleCanOpen::Velocity;
    case 6:
        return AxisModuleCanOpen::Homing;
    case 7:
        return AxisModuleCanOpen::IPO;
    case 8:
        return AxisModuleCanOpen::CSP;
    case 9:
        return AxisModuleCanOpen::CSV;
    default:
        return AxisModuleCanOpen::None;
    }
}

int HardwareProtocolCANopenSDO::ModeOfProfile(AxisModuleCanOpen::CANopenProfile profile)
{
    switch (profile) {
    case AxisModuleCanOpen::Position:
        return 1;
    case AxisModuleCanOpen::IPO:
        return 7;
    case AxisModuleCanOpen::CSP:
        return 8;
    case AxisModuleCanOpen::Velocity:
        return 3;
    case AxisModuleCanOpen::CSV:
        return 9;
    case AxisModuleCanOpen::Homing:
    case AxisModuleCanOpen::HomingSetToZero:
        return 6;
    default:
        return 0;
    }
}

// ---- the maker's objects ----

namespace {

// The position in this list is the object's bit in a module's missingWarned mask. The list also
// decides which refusals HandleAbort treats as an object the drive can do without.
constexpr int MAKER_OBJECTS[] = {0x2039, 0x3202, 0x3243, 0x3701, 0x4014, 0x6082};

} // namespace

bool HardwareProtocolCANopenSDO::IsMakerObject(int index)
{
    for (const int object : MAKER_OBJECTS)
        if (object == index)
            return true;
    return false;
}

unsigned HardwareProtocolCANopenSDO::MakerObjectBit(int index)
{
    // Counts entries up to the match: 0x2039 gives 0, 0x3243 gives 2 and 0x6082 gives 5. An index
    // not in the list gives 6, the number of entries, so IsMakerObject should be asked first.
    unsigned bit = 0;
    for (const int object : MAKER_OBJECTS) {
        if (object == index)
            return bit;
        ++bit;
    }
    return bit;
}

void HardwareProtocolCANopenSDO::WarnMissingObject(CanOpenModule& module, unsigned bit, const char* what,
                                                   const char* effect)
{
    // fetch_or returns the mask as it was before, so of two threads reporting the same bit one
    // sees it clear and warns, and the other returns. Bits wrap at 32: bit 33 would share its mark
    // with bit 1.
    const std::uint32_t mark = std::uint32_t{1} << (bit & 31u);
    if ((module.missingWarned.fetch_or(mark) & mark) != 0)
        return;
    CanOpenLog::Warn("CANopen: Node %s: %s, %s", module.m_CanId.to_string(), what, effect);
}

// ---- requests ----

void HardwareProtocolCANopenSDO::RequestSDO(CanId node, int index, int subIndex, bool awaited)
{
    // An object missing from the table is never asked for; the log line is all the caller gets.
    // New reads therefore need a table entry first.
    if (Find(index, subIndex) == nullptr) {
        Info("RequestSDO Error: index 0x%02X with subindex %d not defined!", index, subIndex);
        return;
    }
    // 0x40 starts an upload, and the index goes low byte first: a read of 0x6064:00 is sent as 40
    // 64 60 00 followed by four zero bytes.
    const std::uint8_t data[8] = {0x40, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                                  static_cast<std::uint8_t>(subIndex)};
    Submit(node, data, awaited);
}

void HardwareProtocolCANopenSDO::SendSDO(CanId node, int index, int subIndex, int size, std::uint32_t value,
                                         bool awaited)
{
    if (verbose)
        Info("Send SDO ID: %s Index: 0x%04X:%02X value: 0x%08X", node.to_string(), index, subIndex, value);
    // The command byte tells the node how many of the four data bytes count: 0x2F one, 0x2B two,
    // 0x27 three, 0x23 four. A size outside 1 to 4 has no command, and nothing is sent.
    static constexpr std::uint8_t COMMANDS[] = {0x2F, 0x2B, 0x27, 0x23};
    if (size < 1 || size > 4)
        return;
    std::uint8_t data[8] = {COMMANDS[size - 1], static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                            static_cast<std::uint8_t>(subIndex)};
    // Bytes beyond `size` stay zero and higher bits of the value are cut off. Writing 0x000F with
    // size 2 to 0x6040:00 gives 2B 40 60 00 0F 00 00 00.
    for (int n = 0; n < size; ++n)
        data[4 + n] = static_cast<std::uint8_t>(value >> (8 * n));
    Submit(node, data, awaited);
}

void HardwareProtocolCANopenSDO::SendSDO(CanId node, int index, int subIndex, std::uint32_t value, bool awaited)
{
    const SDOparameter* parameter = Find(index, subIndex);
    if (parameter == nullptr) {
        Error("ERROR - could not find SDO 0x%X, subindex %d in list!", index, subIndex);
        return;
    }
    // The table's size codes 0 to 3 mean 1 to 4 bytes. Any other code becomes size 0, which the
    // sized overload refuses, so such an object is not written.
    const int size = parameter->sizeCode >= 0 && parameter->sizeCode <= 3 ? parameter->sizeCode + 1 : 0;
    SendSDO(node, index, subIndex, size, value, awaited);
}

// ---- one request in flight per node ----

namespace {

int IndexOf(const std::uint8_t* data)
{
    return data[1] | (data[2] << 8);
}

bool SameObject(const std::uint8_t* a, const std::uint8_t* b)
{
    return IndexOf(a) == IndexOf(b) && a[3] == b[3];
}

bool IsControlWordWrite(const std::uint8_t* data)
{
    // The top three bits of the command are 1 for a download of any size (0x2B >> 5 is 1) and 2
    // for a read (0x40 >> 5), so a read of the control word does not count.
    return (data[0] >> 5) == 1 && IndexOf(data) == 0x6040 && data[3] == 0;
}

} // namespace

bool HardwareProtocolCANopenSDO::ClearLocked(const Channel& channel, Clock::time_point now)
{
    // A node that never answered is not tracked: its requests go as they come.
    if (!channel.heard)
        return true;
    // `sending` is tested apart from `inFlight` because an answer can come in before the link's
    // write call has returned; the channel is not free until Write has noted the sending time. The
    // spacing is kept only for a node that has shown it drops close requests.
    return !channel.inFlight && !channel.sending && (!channel.drops || now >= channel.lastSent + REQUEST_SPACING);
}

void HardwareProtocolCANopenSDO::StartLocked(Channel& channel, const std::uint8_t* data, Clock::time_point now)
{
    // A node that never answered is not waited for: nothing would free it.
    channel.inFlight = channel.heard;
    // Set under the lock and cleared by Write after the link has taken or refused the frame. Until
    // then no other thread starts a request to a node that has answered before.
    channel.sending = true;
    // Only a request this close after the one before may be dropped.
    channel.close = channel.heard && channel.lastSent != Clock::time_point{} && now < channel.lastSent + REQUEST_SPACING;
    std::copy(data, data + 8, channel.data.begin());
    channel.index = IndexOf(data);
    channel.subIndex = data[3];
    // The bound for the whole request, repeats included; `due` is not moved when the request is
    // sent again.
    channel.due = now + ANSWER_TIME;
    channel.firstSent = now;
    channel.sends = 1;
}

HardwareProtocolCANopenSDO::Clock::duration HardwareProtocolCANopenSDO::RetryTimeLocked(const Channel& channel)
{
    if (!channel.answered)
        return UNMEASURED_RETRY_TIME;
    // The repeat time follows the node's own speed, within fixed limits: a very quick node is not
    // repeated at once, and a slow one does not hold back a repeat for too long.
    return std::clamp<Clock::duration>(channel.usualAnswer * RETRY_FACTOR, MIN_RETRY_TIME, MAX_RETRY_TIME);
}

bool HardwareProtocolCANopenSDO::GivenUpLocked(const Channel& channel, Clock::time_point now)
{
    if (!channel.inFlight)
        return false;
    // Past its bound a request is over even while a repeat is being written. Before that it is
    // over once all repeats have gone out and the wait after the last one has passed too. `sends`
    // counts the first sending, so a request goes out at most RETRIES + 1 times.
    if (now >= channel.due)
        return true;
    return !channel.sending && channel.sends > RETRIES && now >= channel.lastSent + RepeatWaitLocked(channel);
}

HardwareProtocolCANopenSDO::Clock::duration HardwareProtocolCANopenSDO::RepeatWaitLocked(const Channel& channel)
{
    // The wait doubles with each sending: the plain repeat time after the first, twice that after
    // the second, four times after the third. The clamp bounds the shift.
    return RetryTimeLocked(channel) * (1 << std::clamp(channel.sends - 1, 0, RETRIES));
}

bool HardwareProtocolCANopenSDO::RepeatLocked(Channel& channel, Clock::time_point now,
                                              std::array<std::uint8_t, 8>& data)
{
    // Hands out a copy of the frame for the caller to write after releasing the lock. A request
    // past its bound is left alone here; the caller must give it up through GivenUpLocked.
    if (!channel.inFlight || channel.sending || channel.sends > RETRIES ||
        now < channel.lastSent + RepeatWaitLocked(channel) || GivenUpLocked(channel, now))
        return false;
    // Lost on the bus, or dropped by the node. One that came this close
    // after the one before was dropped for that: every later one is spaced.
    if (channel.close)
        channel.drops = true;
    channel.close = false;
    channel.sending = true;
    ++channel.sends;
    data = channel.data;
    return true;
}

HardwareProtocolCANopenSDO::Clock::time_point HardwareProtocolCANopenSDO::NextLookLocked(const Channel& channel,
                                                                                      Clock::time_point now)
{
    // How long an awaited caller may sleep before something can change by time alone: the bound,
    // the next repeat or the end of the spacing. While a frame is being written its sending time
    // is not known yet, so the caller just looks again after one spacing. A notification can wake
    // it earlier.
    if (channel.inFlight) {
        if (channel.sending)
            return std::min(channel.due, now + REQUEST_SPACING);
        return std::min(channel.due, channel.lastSent + RepeatWaitLocked(channel));
    }
    if (channel.sending)
        return now + REQUEST_SPACING;
    return channel.lastSent + REQUEST_SPACING;
}

bool HardwareProtocolCANopenSDO::NextLocked(Channel& channel, Clock::time_point now,
                                            std::array<std::uint8_t, 8>& data)
{
    // A blocked caller goes before the queue, so nothing is taken from it while `waiters` is above
    // zero.
    if (channel.waiters > 0 || channel.queued == 0 || !ClearLocked(channel, now))
        return false;
    data = channel.queue[0].data;
    std::copy(channel.queue.begin() + 1, channel.queue.begin() + static_cast<std::ptrdiff_t>(channel.queued),
              channel.queue.begin());
    --channel.queued;
    // `first` counts the entries at the front that were queued under FirstRequests. It shrinks
    // with them and must never exceed `queued`, as Submit uses it as an insert position.
    if (channel.first > 0)
        --channel.first;
    StartLocked(channel, data.data(), now);
    return true;
}

bool HardwareProtocolCANopenSDO::FreeLocked(std::unique_lock<std::mutex>& lock, Channel& channel,
                                            std::array<std::uint8_t, 8>& next)
{
    // Ends the request in flight and picks what follows. True means `next` is already started and
    // must be written, with the lock still held. After false the lock may have been released to
    // wake a waiting caller, so the channel must not be touched again without locking.
    channel.inFlight = false;
    if (channel.waiters > 0) {
        // An awaited request goes first: its caller sends it.
        lock.unlock();
        m_ChannelFree.notify_all();
        return false;
    }
    return NextLocked(channel, Clock::now(), next);
}

void HardwareProtocolCANopenSDO::Write(int node, const std::uint8_t* data)
{
    std::array<std::uint8_t, 8> next{};
    // Works on its own copy, since the loop replaces it with the next queued frame whenever the
    // link refuses one. Each refused frame is given up, not put back, so the loop ends when a
    // frame is sent or nothing more may go.
    std::copy(data, data + 8, next.begin());
    for (;;) {
        const bool sent = canInterface->WriteMessageChecked(CanId(SDO_REQUEST_BASE + node), 8, next.data());
        if (node < 0 || static_cast<std::size_t>(node) >= CHANNELS)
            return;
        std::unique_lock lock(m_ChannelMutex);
        Channel& channel = (*m_Channels)[static_cast<std::size_t>(node)];
        // Must be cleared before anything below asks for the next request: ClearLocked holds a
        // tracked node back as long as it is set.
        channel.sending = false;
        if (sent) {
            // The spacing runs from here: the frame is on its way to the node.
            channel.lastSent = Clock::now();
        } else if (channel.inFlight && channel.index == IndexOf(next.data()) && channel.subIndex == next[3]) {
            // A frame the link did not take is owed no answer, and its
            // spacing never began: the next one may go.
            if (FreeLocked(lock, channel, next)) {
                lock.unlock();
                continue;
            }
            return;
        } else if (NextLocked(channel, Clock::now(), next)) {
            lock.unlock();
            continue;
        }
        // A waiting caller may have been held up by `sending` alone, for instance when the answer
        // overtook the return of the write. It is woken now rather than at its next timed look.
        const bool waited = channel.waiters > 0;
        lock.unlock();
        if (waited)
            m_ChannelFree.notify_all();
        return;
    }
}

// Per thread, so a thread that marks its requests as awaited or first changes nothing for requests
// made meanwhile by others.
thread_local bool HardwareProtocolCANopenSDO::t_Awaited = false;
thread_local bool HardwareProtocolCANopenSDO::t_First = false;

void HardwareProtocolCANopenSDO::Submit(CanId node, const std::uint8_t* data, bool awaited)
{
    // An awaited request blocks its caller until the channel is clear, not until its own answer.
    // It does not belong on the CAN receive thread: that thread delivers the answers through
    // TakeAnswer and would hold up the very one it waits for.
    awaited = awaited || t_Awaited;
    const int id = node.GetId();
    if (id < 0 || static_cast<std::size_t>(id) >= CHANNELS) {
        // An ID outside the channel table has no state to track, so its frame goes straight to the
        // link with no queue, repeat or timing.
        canInterface->WriteMessage(CanId(SDO_REQUEST_BASE + id), 8, data);
        return;
    }
    {
        std::unique_lock lock(m_ChannelMutex);
        Channel& channel = (*m_Channels)[static_cast<std::size_t>(id)];
        auto now = Clock::now();
        if (GivenUpLocked(channel, now))
            channel.inFlight = false;
        if (awaited) {
            // Waits for the node to owe nothing and for its spacing; the
            // waiting requests stay behind this one meanwhile. A request in
            // flight that went unanswered is sent again from here.
            ++channel.waiters;
            // The condition is tested again after each wake-up, as several callers may be woken
            // and one of them may have taken the channel. The lock is released while a repeat is
            // written, hence the fresh time afterwards.
            while (!ClearLocked(channel, now)) {
                m_ChannelFree.wait_until(lock, NextLookLocked(channel, now));
                now = Clock::now();
                if (GivenUpLocked(channel, now))
                    channel.inFlight = false;
                std::array<std::uint8_t, 8> again{};
                if (RepeatLocked(channel, now, again)) {
                    lock.unlock();
                    Write(id, again.data());
                    lock.lock();
                    now = Clock::now();
                }
            }
            // The waiter count drops and the channel is taken under one lock, so no queued request
            // can slip in between.
            --channel.waiters;
            StartLocked(channel, data, now);
        } else if (channel.waiters == 0 && channel.queued == 0 && ClearLocked(channel, now)) {
            StartLocked(channel, data, now);
        } else {
            // A request made under FirstRequests goes behind the other such
            // ones, ahead of the rest; but the control words waiting (of an
            // operation before the walk) move ahead with it in their order:
            // the walk reads and steps on the state they asked for.
            if (t_First)
                for (std::size_t i = channel.first; i < channel.queued; ++i)
                    if (IsControlWordWrite(channel.queue[i].data.data())) {
                        // Moves entry i to the end of the front part and shifts those between back
                        // by one. With A B in front (first = 2) and C W D behind, a control word W
                        // at 3 gives A B W C D and first = 3.
                        std::rotate(channel.queue.begin() + static_cast<std::ptrdiff_t>(channel.first),
                                    channel.queue.begin() + static_cast<std::ptrdiff_t>(i),
                                    channel.queue.begin() + static_cast<std::ptrdiff_t>(i + 1));
                        ++channel.first;
                    }
            // The same request as the object's last one waiting is not queued twice
            // (a different value after it keeps its order).
            const std::size_t end = t_First ? channel.first : channel.queued;
            bool waiting = false;
            // Searches back to the newest entry for this object and compares all eight bytes. With
            // 0x6040 = 6 and then 0x6040 = 7 waiting, another 6 differs from the 7 and is queued,
            // so the node still ends at 6. Dropping it for the older 6 would leave the node at 7.
            for (std::size_t i = end; i-- > 0;) {
                const std::array<std::uint8_t, 8>& queued = channel.queue[i].data;
                if (SameObject(queued.data(), data)) {
                    waiting = std::equal(data, data + 8, queued.begin());
                    break;
                }
            }
            // A request that finds the queue full is not queued, and the caller is not told.
            // Otherwise the entries from `end` on move up by one to make room; for an ordinary
            // request `end` is the back and nothing moves.
            if (!waiting && channel.queued < QUEUE_SIZE) {
                std::copy_backward(channel.queue.begin() + static_cast<std::ptrdiff_t>(end),
                                   channel.queue.begin() + static_cast<std::ptrdiff_t>(channel.queued),
                                   channel.queue.begin() + static_cast<std::ptrdiff_t>(channel.queued + 1));
                std::copy(data, data + 8, channel.queue[end].data.begin());
                ++channel.queued;
                if (t_First)
                    ++channel.first;
            }
            // The one in flight may have passed its bound meanwhile, or the
            // spacing may have passed: the next goes now, else at a tick.
            std::array<std::uint8_t, 8> next{};
            if (!NextLocked(channel, now, next))
                return;
            lock.unlock();
            Write(id, next.data());
            return;
        }
    }
    // Reached with the request already started under the lock, which the end of the block has
    // released.
    Write(id, data);
}

void HardwareProtocolCANopenSDO::TakeAnswer(int node, int index, int subIndex)
{
    if (node < 0 || static_cast<std::size_t>(node) >= CHANNELS)
        return;
    std::array<std::uint8_t, 8> next{};
    {
        std::unique_lock lock(m_ChannelMutex);
        Channel& channel = (*m_Channels)[static_cast<std::size_t>(node)];
        // From the first answer on the node is tracked: later requests to it wait for one another,
        // are repeated and can be given up.
        const bool first = !channel.heard;
        channel.heard = true;
        // A node's first answer is timed as well (its request was not tracked).
        const bool own = channel.index == index && channel.subIndex == subIndex;
        // Timed only if the link's write has returned, because `lastSent` would otherwise still be
        // that of an earlier frame.
        if (first && own && !channel.sending && channel.lastSent != Clock::time_point{})
            TimeAnswerLocked(channel, Clock::now());
        if (!channel.inFlight || !own)
            return; // a late answer to a request given up: the one in flight still owes its own
        if (!channel.sending)
            TimeAnswerLocked(channel, Clock::now());
        // The next request goes now only when its spacing has passed: else a
        // tick (or its awaited caller) sends it. This thread never waits.
        if (!FreeLocked(lock, channel, next))
            return;
    }
    Write(node, next.data());
}

// Whether the node was found to drop a request sent too soon after the one before, which makes
// ClearLocked space all later ones. The mark stays until ResetQueues.
bool HardwareProtocolCANopenSDO::Spaced(int node) const
{
    if (node < 0 || static_cast<std::size_t>(node) >= CHANNELS)
        return false;
    std::lock_guard lock(m_ChannelMutex);
    return (*m_Channels)[static_cast<std::size_t>(node)].drops;
}

bool HardwareProtocolCANopenSDO::Owes(int node, int index, int subIndex) const
{
    if (node < 0 || static_cast<std::size_t>(node) >= CHANNELS)
        return false;
    std::lock_guard lock(m_ChannelMutex);
    const Channel& channel = (*m_Channels)[static_cast<std::size_t>(node)];
    // A request of a caller still blocked in Submit is not seen here: it enters the channel only
    // when it starts.
    if ((channel.inFlight || channel.sending) && channel.index == index && channel.subIndex == subIndex)
        return true;
    for (std::size_t i = 0; i < channel.queued; ++i)
        if (IndexOf(channel.queue[i].data.data()) == index && channel.queue[i].data[3] == subIndex)
            return true;
    return false;
}

bool HardwareProtocolCANopenSDO::Settled(int node) const
{
    if (node < 0 || static_cast<std::size_t>(node) >= CHANNELS)
        return false;
    std::lock_guard lock(m_ChannelMutex);
    const Channel& channel = (*m_Channels)[static_cast<std::size_t>(node)];
    // Not the opposite of Busy: a node that has never answered is neither settled nor busy when
    // nothing is under way, so silence is not taken for completion.
    return channel.heard && !channel.inFlight && !channel.sending && channel.queued == 0 && channel.waiters == 0;
}

std::optional<std::chrono::microseconds> HardwareProtocolCANopenSDO::AnswerTime(int node) const
{
    if (node < 0 || static_cast<std::size_t>(node) >= CHANNELS)
        return std::nullopt;
    std::lock_guard lock(m_ChannelMutex);
    const Channel& channel = (*m_Channels)[static_cast<std::size_t>(node)];
    if (!channel.answered)
        return std::nullopt;
    // A fast link answers within a microsecond: that is an answer all the same.
    return std::max(std::chrono::ceil<std::chrono::microseconds>(channel.answerTime), std::chrono::microseconds(1));
}

std::chrono::microseconds HardwareProtocolCANopenSDO::RetryTime(int node) const
{
    if (node < 0 || static_cast<std::size_t>(node) >= CHANNELS)
        return UNMEASURED_RETRY_TIME;
    std::lock_guard lock(m_ChannelMutex);
    // Rounded up to whole microseconds. A node outside the table gets the same time as one that
    // has not been measured.
    return std::chrono::ceil<std::chrono::microseconds>(RetryTimeLocked((*m_Channels)[static_cast<std::size_t>(node)]));
}

void HardwareProtocolCANopenSDO::TimeAnswerLocked(Channel& channel, Clock::time_point now)
{
    // Example: the usual answer is 2 ms and the request was sent twice. An answer 5 ms after the
    // second sending exceeds 4 ms, so it is timed from the first sending; one after 3 ms is timed
    // from the second.
    Clock::duration answer = now - channel.lastSent;
    // The answer to a request sent again that comes far later after the
    // last sending than the node's usual answer answers an earlier one: the
    // node is slower now than it was, and is timed from the first sending.
    if (channel.sends > 1 && channel.answered && answer > 2 * channel.usualAnswer)
        answer = now - channel.firstSent;
    // `answerTime` is the latest measurement, `usualAnswer` the smoothed one that sets the repeat
    // time. From a usual 8 ms, an answer after 4 ms lowers it to 7.5 ms, while one after 10 ms
    // raises it to 10 ms at once, so a node turning slow is not repeated too early.
    channel.answerTime = answer;
    // Up at once, down by an eighth of the difference per answer.
    if (!channel.answered || answer >= channel.usualAnswer)
        channel.usualAnswer = answer;
    else
        channel.usualAnswer -= (channel.usualAnswer - answer) / 8;
    channel.answered = true;
}

bool HardwareProtocolCANopenSDO::Busy(int node) const
{
    if (node < 0 || static_cast<std::size_t>(node) >= CHANNELS)
        return false;
    std::lock_guard lock(m_ChannelMutex);
    const Channel& channel = (*m_Channels)[static_cast<std::size_t>(node)];
    return channel.inFlight || channel.sending || channel.queued > 0 || channel.waiters > 0;
}

bool HardwareProtocolCANopenSDO::Idle() const
{
    std::lock_guard lock(m_ChannelMutex);
    // Unlike Busy this leaves out callers blocked in Submit; it covers what is queued, in flight
    // or being written for any node.
    return std::none_of(m_Channels->begin(), m_Channels->end(), [](const Channel& channel) {
        return channel.inFlight || channel.sending || channel.queued > 0;
    });
}

void HardwareProtocolCANopenSDO::ServeQueues()
{
    // Called from the cycle: gives up, repeats or starts what time alone has made due. Without it,
    // a queued request whose spacing has passed, or one whose answer was lost, would wait for the
    // next Submit to that node.
    const auto now = Clock::now();
    for (std::size_t node = 0; node < CHANNELS; ++node) {
        std::array<std::uint8_t, 8> next{};
        {
            // Another thread at the channels (a request, an answer) has
            // them for a few instructions: this node is served next time,
            // the cycle never waits for that thread.
            std::unique_lock lock(m_ChannelMutex, std::try_to_lock);
            if (!lock.owns_lock())
                continue;
            Channel& channel = (*m_Channels)[node];
            // A request given up frees the channel for the next in the queue. If a caller is
            // waiting, FreeLocked wakes it instead and there is nothing to write here.
            if (GivenUpLocked(channel, now)) {
                if (!FreeLocked(lock, channel, next))
                    continue;
            } else if (!RepeatLocked(channel, now, next) && !NextLocked(channel, now, next)) {
                continue;
            }
        }
        Write(static_cast<int>(node), next.data());
    }
}

void HardwareProtocolCANopenSDO::ResetQueues()
{
    {
        std::lock_guard lock(m_ChannelMutex);
        for (Channel& channel : *m_Channels) {
            // With `heard` cleared the nodes count as unknown again, and blocked callers find
            // their channel clear when woken below. `sending` and `waiters` are left as they are,
            // because the threads inside Write and Submit reset them themselves.
            channel.heard = false;
            channel.drops = false;
            channel.answered = false;
            channel.answerTime = {};
            channel.usualAnswer = {};
            channel.inFlight = false;
            channel.queued = 0;
            channel.first = 0;
        }
    }
    m_ChannelFree.notify_all();
}

// Drops only what still waits in the queue. A request in flight stays tracked, and callers blocked
// in Submit still send theirs.
void HardwareProtocolCANopenSDO::ForgetQueued(int node)
{
    if (node < 0 || static_cast<std::size_t>(node) >= CHANNELS)
        return;
    std::lock_guard lock(m_ChannelMutex);
    (*m_Channels)[static_cast<std::size_t>(node)].queued = 0;
    (*m_Channels)[static_cast<std::size_t>(node)].first = 0;
}

// ---- answers ----

bool HardwareProtocolCANopenSDO::ParseSDOAnswer(const std::shared_ptr<CanOpenModule>& module, const CanMessage& frame)
{
    // Returns false only for a drive position that TakePosition refuses, which ReceiveCallback
    // then counts as a dropped frame. Confirmations and aborts are handled first because their
    // data bytes hold no object value.
    const std::uint8_t command = frame.GetByte(0);
    if (command == DOWNLOAD_CONFIRMATION) {
        // The interpolation start waits for its control words to be taken.
        if (frame.GetByte(1) == 0x40 && frame.GetByte(2) == 0x60 && frame.GetByte(3) == 0)
            if (auto* drive = dynamic_cast<AxisModuleCanOpen*>(module.get()))
                ++drive->controlWordConfirmations;
        // Its mode display counts again from the next report on.
        if (frame.GetByte(1) == 0x60 && frame.GetByte(2) == 0x60 && frame.GetByte(3) == 0)
            if (auto* drive = dynamic_cast<AxisModuleCanOpen*>(module.get()))
                drive->modeTakenAt = frame.GetTime().time_since_epoch().count();
        return true;
    }
    if (command == ABORT) {
        HandleAbort(module, frame);
        return true;
    }
    const Answer answer(frame);
    if (!IsProfileIndex(answer.index)) {
        ParseSDOAnswerGeneral(module, frame);
        return true;
    }
    if (auto drive = std::dynamic_pointer_cast<AxisModuleCanOpen>(module))
        return ParseSDOAnswerProfileMotors(drive, frame);
    if (auto node = std::dynamic_pointer_cast<DigitalIOModuleCanOpen>(module)) {
        ParseSDOAnswerProfileIO(node, frame);
        return true;
    }
    Log::addError("Received SDO answer for module of unknown type");
    return true;
}

void HardwareProtocolCANopenSDO::HandleAbort(const std::shared_ptr<CanOpenModule>& module, const CanMessage& frame)
{
    // A standard drive lacks the maker's objects: it goes on without them, said once.
    const Answer refused(frame);
    if (IsMakerObject(refused.index)) {
        char what[96];
        std::snprintf(what, sizeof what, "object 0x%04X:%d refused (abort 0x%08X)", refused.index, refused.subIndex,
                      static_cast<unsigned>(refused.u32));
        WarnMissingObject(*module, MakerObjectBit(refused.index), what, "going on without it");
        return;
    }
    // The text is empty for the name and version objects: a refusal there only marks the end of
    // the text and is not logged as an error.
    const std::string text = ParseSDOError(module, frame);
    if (!text.empty())
        Log::addError("CANopen SDO ERROR: " + text);
    // The abort code is no value of the object: nothing is decoded from it.
    const Answer answer(frame);
    if (IsProfileIndex(answer.index)) {
        // A refusal still shows that an I/O node is alive.
        if (auto* node = dynamic_cast<DigitalIOModuleCanOpen*>(module.get()))
            node->MarkAlive();
    } else if (IsTextObject(answer.index)) {
        // The name or version ends here, so start-up stops asking for more.
        const int position = TextPosition(answer.subIndex);
        // Stores a terminating zero in place of the refused character. With subindexes 1 to 5
        // answered and 6 refused, position 5 becomes 0 and the text has five characters.
        if (position >= 0)
            TextOf(*module, answer.index)[static_cast<std::size_t>(position)] = 0;
    }
}

std::string HardwareProtocolCANopenSDO::ParseSDOError(const std::shared_ptr<CanOpenModule>& module,
                                                      const CanMessage& frame)
{
    const Answer answer(frame);
    if (IsTextObject(answer.index))
        return {};
    char text[160];
    const char* known = nullptr;
    for (const AbortText& entry : ABORT_TEXTS)
        if (entry.code == answer.u32)
            known = entry.text;
    // The table's text of "not in this state" speaks of a PDO: only a PDO's
    // communication or mapping object is one.
    const bool pdoObject = answer.index >= 0x1400 && answer.index <= 0x1BFF;
    // Abort 0x08000022 on 0x1600 keeps the table's text about the PDO; the same code on 0x6040
    // gets the general one. Codes not in the table are given in hex.
    if (known != nullptr && answer.u32 == NOT_IN_THIS_STATE && !pdoObject)
        std::snprintf(text, sizeof text, "%s", NOT_IN_THIS_STATE_TEXT);
    else if (known != nullptr)
        std::snprintf(text, sizeof text, "%s", known);
    else
        std::snprintf(text, sizeof text, "unknown error: %x", answer.u32);
    char where[96];
    std::snprintf(where, sizeof where, " (object: 0x%x, subindex: %d, device ID: %d)", answer.index, answer.subIndex,
                  module->m_CanId.GetId());
    return std::string(text) + where;
}

void HardwareProtocolCANopenSDO::ParseSDOAnswerGeneral(const std::shared_ptr<CanOpenModule>& module,
                                                       const CanMessage& frame)
{
    const Answer answer(frame);
    const CanId node = module->m_CanId;
    switch (answer.index) {
    case 0x1001:
        // The register is kept even when it is zero, so a cleared error shows. A non-zero one also
        // asks for the newest entry of the error history, whose answer comes back through the
        // 0x1003 case below.
        module->errorRegister = answer.byte4;
        if (answer.byte4 != 0) {
            ParsePredefinedErrorField(module, 0, 0xFF, answer.byte4, 0xFFFF);
            RequestSDO(node, 0x1003, 0x01);
        }
        return;
    case 0x1003:
        // Subindex 0 holds the number of entries, the others an entry each: its low 16 bits are
        // passed on as one value, its two upper bytes separately.
        if (answer.subIndex == 0)
            module->errorCount = answer.byte4;
        else
            ParsePredefinedErrorField(module, static_cast<std::uint8_t>(answer.subIndex), frame.GetByte(7),
                                      frame.GetByte(6), answer.u16);
        return;
    case 0x1008:
    case 0x100A: {
        const int position = TextPosition(answer.subIndex);
        if (position >= 0) {
            // A byte outside printable ASCII is stored as 0, so it ends the text as a refused
            // subindex does.
            const bool printable = answer.byte4 >= 0x20 && answer.byte4 < 0x7F;
            TextOf(*module, answer.index)[static_cast<std::size_t>(position)] = printable ? answer.byte4 : 0;
        }
        return;
    }
    default:
        break;
    }

    // The maker objects below have their fields in the drive type, so an answer from another kind
    // of module is ignored here.
    auto* drive = dynamic_cast<AxisModuleCanOpen*>(module.get());
    if (drive == nullptr)
        return;
    switch (answer.index) {
    case 0x2039:
        // Odd subindexes feed one value and even ones the other, scaled by 1/1000: a raw 1500
        // becomes 1.5. UpdateCurrent runs after each answer and so may combine a new value with
        // the other's previous one.
        if (answer.subIndex == 1 || answer.subIndex == 3)
            drive->currentA = static_cast<float>(answer.s32()) / 1000.0f;
        else if (answer.subIndex == 2 || answer.subIndex == 4)
            drive->currentB = static_cast<float>(answer.s32()) / 1000.0f;
        drive->UpdateCurrent();
        break;
    case 0x3202:
        drive->motorDriveSubmode = answer.u32;
        if ((answer.u32 & 0x01) != 0)
            Info("CANopen: Joint %s in closed loop mode", node.to_string());
        else
            Info("CANopen: Joint %s in open loop mode", node.to_string());
        // Warns when bits 0 and 3 are both clear. A submode of 0x08 is logged as open loop without
        // the warning, 0x00 with it, and 0x41 as closed loop and BLDC.
        if ((answer.u32 & 0x09) == 0)
            CanOpenLog::Warn("CANopen: WARNING! Open loop current reduction not enabled for joint %s. Is this intended?",
                             node.to_string());
        if ((answer.u32 & 0x40) != 0)
            Info("CANopen: Joint %s is in BLDC mode", node.to_string());
        break;
    case 0x3243:
        if (answer.subIndex == 1) {
            drive->homingCaptureMode = answer.u32;
            Info("CANopen: Got homing capture mode for joint with ID %s: %s", node.to_string(),
                    CaptureModeText(answer.u32));
        }
        break;
    case 0x3701:
        drive->limitSwitchErrorOptionCode = answer.s16();
        Info("CANopen: Got limit switch error option code of joint with ID %s: %d", node.to_string(),
                static_cast<int>(answer.s16()));
        break;
    case 0x4014:
        // Raw values are signed integers in fixed steps: 24000 on subindex 1 gives 24, and 355 on
        // subindex 3 gives 35.5.
        if (answer.subIndex == 1)
            drive->m_SupplyVoltage = static_cast<double>(static_cast<float>(answer.s32()) * 0.001f);
        else if (answer.subIndex == 3)
            drive->m_BoardTemperature = static_cast<double>(static_cast<float>(answer.s32()) * 0.1f);
        break;
    default:
        break;
    }
}

bool HardwareProtocolCANopenSDO::ParseSDOAnswerProfileMotors(const std::shared_ptr<AxisModuleCanOpen>& drive,
                                                             const CanMessage& frame)
{
    const Answer answer(frame);
    const CanId node = drive->m_CanId;
    switch (answer.index) {
    case 0x6040:
        drive->controlWord = answer.u16;
        break;
    case 0x6041:
        ParseStatusWord(drive, answer.u16);
        // Counted after the word is decoded, so whoever sees the count rise finds the new state in
        // place. It counts SDO answers alone, whereas statusReports rises with each word given to
        // ParseStatusWord.
        ++drive->statusWordAnswers;
        break;
    case 0x6044:
        drive->m_ActualVelocity = static_cast<double>(answer.s16());
        break;
    case 0x6060:
        drive->profile = ProfileOfMode(answer.byte4);
        break;
    case 0x6061: {
        const AxisModuleCanOpen::CANopenProfile actual = ProfileOfMode(answer.byte4);
        drive->actualProfile = actual;
        // Stamped with the frame's time, as modeTakenAt is when a write of 0x6060 is confirmed, so
        // the two can be compared to tell whether the mode shown is newer than the last change.
        drive->modeShownAt = frame.GetTime().time_since_epoch().count();
        const AxisModuleCanOpen::CANopenProfile target = drive->profile.load();
        if (actual != target)
            Info("CANopen: Actual profile %d of joint %s does not match target profile %d.", actual,
                    node.to_string(), target);
        break;
    }
    case 0x6064:
        // A refused position is passed up as false so that the caller drops the frame and does not
        // record it as a fresh position answer.
        if (!drive->TakePosition(answer.s32()))
            return false;
        break;
    case 0x6078:
        drive->m_Current = static_cast<double>(answer.u16);
        break;
    case 0x607C:
        drive->homeOffset = answer.s32();
        Info("CANopen: Got homing offset of joint with id %s: %d", node.to_string(), answer.s32());
        break;
    case 0x6098:
        // The method is a signed byte: 0xFD is method -3, not 253.
        drive->homingMethod = static_cast<std::int8_t>(answer.byte4);
        Info("CANopen: Got homing method of joint with ID %s: %d", node.to_string(),
                static_cast<int>(static_cast<std::int8_t>(answer.byte4)));
        break;
    default:
        break;
    }
    return true;
}

void HardwareProtocolCANopenSDO::ParseSDOAnswerProfileIO(const std::shared_ptr<DigitalIOModuleCanOpen>& node,
                                                         const CanMessage& frame)
{
    const Answer answer(frame);
    if (!IsProfileIndex(answer.index))
        return;
    node->MarkAlive();
    const CanId id = node->m_CanId;
    if (answer.index == 0x6000 && answer.subIndex == 0) {
        node->inputByteCount = answer.byte4;
        // Set after the count, because a count of 0 is a valid answer: the flag tells a node
        // without inputs from one that has not answered yet.
        node->inputCountReceived = true;
        Info("CANopen: Got number of DIn subindices for module with ID %s: %d (up to %d inputs)", id.to_string(),
                static_cast<int>(answer.byte4), 8 * answer.byte4);
        if (answer.byte4 == 0)
            Info("CANopen: No DIn on IO module with ID %s", id.to_string());
    } else if (answer.index == 0x6000 && answer.subIndex <= 8) {
        // Subindex n is byte n - 1 of the 64-bit input image: subindex 3 shifts by 16 and replaces
        // bits 16 to 23. Subindexes above 8 have no place in it and are ignored.
        const unsigned shift = 8u * static_cast<unsigned>(answer.subIndex - 1);
        const std::uint64_t mask = std::uint64_t{0xFF} << shift;
        std::uint64_t inputs = node->inputs.load();
        // Another thread may change the image meanwhile. On a failed exchange `inputs` is loaded
        // anew and the byte is put in again, so a change to another group is not overwritten.
        while (!node->inputs.compare_exchange_weak(inputs, (inputs & ~mask) |
                                                               (static_cast<std::uint64_t>(answer.byte4) << shift))) {
        }
    } else if (answer.index == 0x6200 && answer.subIndex == 0) {
        node->outputByteCount = answer.byte4;
        node->outputCountReceived = true;
        Info("CANopen: Got number of DOut subindices for module with ID %s: %d (up to %d outputs)", id.to_string(),
                static_cast<int>(answer.byte4), 8 * answer.byte4);
        if (answer.byte4 == 0)
            Info("CANopen: No DOut on IO module with ID %s", id.to_string());
    }
}

// ---- status word ----

const char* HardwareProtocolCANopenSDO::ParseStatusWord(const std::shared_ptr<AxisModuleCanOpen>& drive,
                                                        long statusWord)
{
    const auto word = static_cast<std::uint16_t>(statusWord);
    // Order matters below: the entry counters rise before the new state is published, and
    // statusReports rises after it. A reader that sees the state or the count can then rely on
    // what belongs to it.
    const AxisModuleCanOpen::DriveState state = AxisModuleCanOpen::DecodeStatusWord(word);
    const char* name = AxisModuleCanOpen::DriveStateName(state);
    drive->statusWord = word;
    // The text is rewritten only on a change: readers copy it.
    // An entry into operation enabled is counted before the state shows it:
    // the cycle that finds the drive enabled finds the entry too.
    const AxisModuleCanOpen::DriveState previous = drive->driveState.load();
    if (state == AxisModuleCanOpen::OperationEnabled && previous != AxisModuleCanOpen::OperationEnabled)
        ++drive->enabledEntries;
    // An entry into fault is an error report, as an emergency is (counted before it shows).
    const auto faulty = [](AxisModuleCanOpen::DriveState s) {
        return s == AxisModuleCanOpen::Fault || s == AxisModuleCanOpen::FaultReactionActive;
    };
    // Fault reaction active and fault count as one condition, so the usual step from the first to
    // the second is not reported as another error.
    if (faulty(state) && !faulty(previous))
        drive->TakeErrorReport(AxisModuleCanOpen::FAULT_REPORT | word);
    if (drive->driveState.exchange(state) != state)
        drive->SetErrorText(name);
    drive->restartedSinceReport = false;
    ++drive->statusReports;
    // A status word shows the drive alive (the PDO watchdog may mark it dead again).
    drive->m_ErrorCode = JointErrorCode{};
    if (verbose)
        Info("Status ID: 0x%02X Code: 0x%04X value: %s", drive->m_CanId.GetId(), static_cast<unsigned>(word), name);
    // Judged by the target profile, so supervision starts as soon as homing is asked for. Whether
    // the drive really is in homing mode is checked in SuperviseHoming.
    const AxisModuleCanOpen::CANopenProfile profile = drive->profile.load();
    if (profile == AxisModuleCanOpen::Homing || profile == AxisModuleCanOpen::HomingSetToZero)
        SuperviseHoming(*drive, word);
    return name;
}

void HardwareProtocolCANopenSDO::SuperviseHoming(AxisModuleCanOpen& drive, std::uint16_t statusWord)
{
    // Bit 12 means "homing attained" only in homing mode (in interpolation it
    // is "interpolation active"), and only in operation enabled.
    const bool enabled = (statusWord & AxisModuleCanOpen::STATE_MASK) == AxisModuleCanOpen::OPERATION_ENABLED;
    const bool attained = enabled && (statusWord & 0x1000) != 0;
    // Arms the run once a word without "attained" has been seen. Until then a set bit 12 may be
    // left over from an earlier run and must not complete this one.
    if (!attained)
        drive.homingArmed = true; // anything still on its way from before the set-up ends here
    if (drive.actualProfile.load() != AxisModuleCanOpen::Homing)
        return;
    // Keeps bits 10 (target reached), 12 (homing attained) and 13 (homing error). For an enabled
    // drive the word 0x1637 leaves 0x1400, homing done; with the drive not enabled bit 12 is taken
    // out and 0x0400 remains.
    auto bits = static_cast<std::uint16_t>(statusWord & 0x3400);
    if (!enabled)
        bits = static_cast<std::uint16_t>(bits & ~0x1000);
    if ((bits & 0x1000) != 0 && !drive.homingArmed.load())
        return;
    // A run attained is over: what the drive reports while it leaves homing
    // (for its operating mode, or switched off) says nothing more of it; only
    // its target reached completes a run confirmed before.
    const int reached = drive.homingState.load();
    if ((reached == AxisModuleCanOpen::HOMING_DONE || reached == AxisModuleCanOpen::HOMING_CONFIRMED) &&
        bits != 0x1400)
        return;
    // Each combination acts once, when it first appears. A drive repeating its status word would
    // otherwise log and send the requests below every time.
    if (drive.homingStatusBits.exchange(bits) == bits)
        return;
    const std::string node = drive.m_CanId.to_string();
    bool finished = false;
    switch (bits) {
    case 0x0000:
        drive.homingState = 4;
        Info("Joint %s: Homing active", node);
        break;
    case 0x0400:
        drive.homingState = 4;
        Info("Joint %s: Homing interrupted or not started", node);
        break;
    case 0x1000:
        drive.homingState = 6;
        Info("Joint %s: Homing confirmed but target not reached", node);
        finished = true;
        break;
    case 0x1400:
        drive.homingState = 5;
        Info("Joint %s: Homing done", node);
        finished = true;
        break;
    case 0x2000:
        drive.homingState = 7;
        Error("Joint %s: Homing error, motor still moving", node);
        break;
    case 0x2400:
        drive.homingState = 7;
        Error("Joint %s: Homing error, motor stopped", node);
        break;
    // Bits 12 and 13 together (0x3000, 0x3400) have no case: the homing state stays as it was and
    // the run is not finished.
    default:
        break;
    }
    if (!finished)
        return;
    Info("CANopen: Homing finished joint %s", node);
    // Reached for "attained" with or without the target reached, so a run going from 0x1000 to
    // 0x1400 passes here twice. The position is read again because homing changes what the drive's
    // position counts from.
    drive.m_IsReferenced = true;
    RequestSDO(drive.m_CanId, 0x6064, 0x00);
    // Writes back the option code, which ParseSDOAnswerGeneral stores when the drive answers for
    // 0x3701. The detour over a signed 32-bit value extends the sign, so a code of -1 fills
    // whatever number of bytes the table sends with 0xFF.
    SendSDO(drive.m_CanId, 0x3701, 0x00,
            static_cast<std::uint32_t>(static_cast<std::int32_t>(drive.limitSwitchErrorOptionCode.load())));
}

} // namespace Velkor::Hardware
