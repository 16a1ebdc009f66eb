#include "cri/CRIServer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <arpa/inet.h>

#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cri/CRIFrameReader.h"
#include "cri/CRIMessage.h"
#include "foundation/RealTimeMemory.h"
#include "cri/CRIVariableText.h"
#include "foundation/CriLogWriter.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/LogLane.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"
#include "hardware/CanMessage.h"
#include "kinematics/RobotKinematic.h"
#include "master/ICloudClient.h"
#include "master/RobotMaster.h"
#include "programs/MemoryPosition.h"
#include "foundation/ThreadName.h"

namespace Velkor {

namespace {

constexpr std::string_view START_TOKEN = "CRISTART";
constexpr std::string_view END_TOKEN = "CRIEND";

// Writes the reserved tokens in text in lower case ("cristart", "criend"),
// which is ordinary text; whether any was.
bool LowerReservedTokens(std::string& text)
{
    bool changed = false;
    if (text.find(START_TOKEN) != std::string::npos) {
        text = StringUtils::Replace(text, std::string(START_TOKEN), "cristart");
        changed = true;
    }
    if (text.find(END_TOKEN) != std::string::npos) {
        text = StringUtils::Replace(text, std::string(END_TOKEN), "criend");
        changed = true;
    }
    return changed;
}

// One sendmsg of the pieces (count > 0); on success drops the pieces that
// left whole and shortens the one that left in part. Returns what sendmsg
// returned (errno as it set it).
ssize_t SendSome(int socket, iovec*& pieces, std::size_t& count, int flags)
{
    msghdr message {};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(socket, &message, flags);
    if (sent <= 0)
        return sent;
    auto left = static_cast<std::size_t>(sent);
    while (count > 0 && left >= pieces->iov_len) {
        left -= pieces->iov_len;
        ++pieces;
        --count;
    }
    if (count > 0) {
        pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
        pieces->iov_len -= left;
    }
    return sent;
}

// "CRISTART <counter> " at head (room for any int); returns its length.
std::size_t FormatFrameHead(char* head, int counter)
{
    std::memcpy(head, "CRISTART ", 9);
    char* const end = std::to_chars(head + 9, head + 9 + 11, counter).ptr;
    *end = ' ';
    return static_cast<std::size_t>(end + 1 - head);
}

// A connection whose queue once held this much returns the heap's free
// memory to the system when it goes.
constexpr std::size_t TRIM_AFTER_BYTES = 1024 * 1024;

// Interpreter and CAN-bridge messages are formatted into buffers of this size.
constexpr std::size_t EVENT_BUFFER_SIZE = 512;
// A LOGMSG message is at most this long, its terminating zero included.
constexpr std::size_t LOG_MESSAGE_BUFFER_SIZE = 1024;

// "LOGMSG <level> <milliseconds> <text>[ note]" as "LOGMSG %s %lld %s%s" in a
// buffer of LOG_MESSAGE_BUFFER_SIZE gives it: the text up to a NUL byte, the
// whole cut after LOG_MESSAGE_BUFFER_SIZE - 1 characters. Without printf and
// with one allocation of the size needed.
std::string LogMessageText(const std::string& level, long long milliseconds, const std::string& text, bool changed)
{
    static constexpr std::string_view NOTE = " (CRI logger: reserved token were changed)";
    char number[24];
    // Twenty characters hold any long long: the conversion cannot fail.
    const char* const numberEnd = std::to_chars(number, number + sizeof number, milliseconds).ptr;
    const std::string_view entry(text.c_str());
    std::string message;
    message.reserve(std::min(LOG_MESSAGE_BUFFER_SIZE - 1,
                             7 + level.size() + 1 + static_cast<std::size_t>(numberEnd - number) + 1 + entry.size()
                                 + (changed ? NOTE.size() : 0)));
    message += "LOGMSG ";
    message += level;
    message += ' ';
    message.append(number, static_cast<std::size_t>(numberEnd - number));
    message += ' ';
    message += entry;
    if (changed)
        message += NOTE;
    if (message.size() > LOG_MESSAGE_BUFFER_SIZE - 1)
        message.resize(LOG_MESSAGE_BUFFER_SIZE - 1);
    return message;
}

// The client generation that identifies itself; older ones get the warning.
constexpr int CURRENT_CLIENT_VERSION = 14;

// Joins a thread, or detaches it when it is the calling thread (a connection
// released for the last time on its own reader).
void JoinOrDetach(std::thread& thread)
{
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

std::string ErrnoText(int error)
{
    return std::system_category().message(error);
}

} // namespace

CRIServer::CRIServer(std::shared_ptr<RobotMaster> master, std::weak_ptr<ProjectManager> projectManager,
                     std::weak_ptr<Cloud::ICloudClient> cloud, int socket) :
    m_Peer(PeerText(socket)),
    m_Socket(socket),
    m_Master(std::move(master)),
    m_ProjectManager(std::move(projectManager)),
    m_Cloud(std::move(cloud)),
    m_CreationTime(std::chrono::steady_clock::now())
{
    if (m_Master == nullptr)
        throw std::invalid_argument("CRI-Server: a connection needs the robot master");
    m_LastHeard.store(m_CreationTime.time_since_epoch().count(), std::memory_order_release);
    {
        const std::lock_guard lock(m_Master->m_kinematicMutex);
        if (const Kinematic::RobotKinematic* kinematic = m_Master->ConfigurationKinematic())
            m_Kinematic.reset(kinematic->clone());
    }
    if (m_Kinematic != nullptr)
        m_Kinematic->ignoreJointLimits = true;
    else
        Log::addError("CRI-Server: Kinematic of robot master is not initialized, simulation will not be available!");
}

CRIServer::~CRIServer()
{
    RequestStop();
    JoinOrDetach(m_ReaderThread);
    JoinOrDetach(m_WriterThread);
    if (!m_Started.load(std::memory_order_acquire))
        CloseSocket();
    AbandonUpload();
    // What a client that stopped reading left queued goes back to the
    // system, not only to this process's heap.
    const std::size_t peak = std::max(m_HighQueue.PeakBytes(), m_LowQueue.PeakBytes());
    m_HighQueue.Clear();
    m_LowQueue.Clear();
    if (peak >= TRIM_AFTER_BYTES)
        TrimFreedMemory();
    // A transfer that still runs holds the connection: it cannot be here.
    // Waiting downloads are dropped; nothing waits for the queue's thread.
    if (m_Downloads)
        m_Downloads->Close();
}

std::string CRIServer::PeerText(int socket)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (socket < 0 || ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return "(address unknown)";
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (address.ss_family == AF_INET) {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &ipv4.sin_addr, host, sizeof host);
        port = ntohs(ipv4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &ipv6.sin6_addr, host, sizeof host);
        port = ntohs(ipv6.sin6_port);
    } else {
        return "(address unknown)";
    }
    return std::string(host) + ":" + std::to_string(port);
}

// ---------------------------------------------------------------------------
// Refused requests

bool CRIServer::AdmitRefusal(Logging::LogLevel level, const char* format, std::string_view line)
{
    // A client that reconnects is still the same client: the server's log
    // counts per host across its connections.
    if (m_ConnectionLog != nullptr)
        return m_ConnectionLog->AdmitRefusal(m_Peer, level, format, line);
    if (!m_RefusalLog)
        return true;
    const LogRateLimiter::Key kind { static_cast<std::int64_t>(level),
                                     static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(format)) };
    return m_RefusalLog->Admit(kind, std::chrono::steady_clock::now(), {}, line);
}

void CRIServer::ReportRefusals(const LogRateLimiter::Key* kind, std::string_view line, std::uint64_t count)
{
    const auto repeats = static_cast<unsigned long long>(count);
    if (kind == nullptr) {
        Log::instance()->addInternal(Logging::WARN,
                                     "CRI-Server: %llu more lines about refused requests of client %s suppressed",
                                     repeats, m_Peer);
        return;
    }
    const auto level = static_cast<Logging::LogLevel>(kind->source);
    Log::instance()->addInternal(level, "CRI-Server: %llu more lines like \"%s\" about client %s suppressed", repeats,
                                 line, m_Peer);
}

// ---------------------------------------------------------------------------
// Lifecycle

void CRIServer::SetConnectionClosedCallback(ConnectionClosedCallback callback)
{
    m_ConnectionClosed = std::move(callback);
}

void CRIServer::SetChangeActiveRequestCallback(ChangeActiveRequestCallback callback)
{
    m_ChangeActiveRequest = std::move(callback);
}

void CRIServer::SetEndingCallback(ConnectionClosedCallback callback)
{
    m_ConnectionEnding = std::move(callback);
}

void CRIServer::StartServer()
{
    if (m_Started.exchange(true, std::memory_order_acq_rel)) {
        Log::addError("CRI-Server: connection already started");
        return;
    }
    if (m_ConnectLogged)
        Log::addInfo("CRI-Server: starting");
    if (m_ConnectionLog == nullptr && m_RefusalInterval > std::chrono::nanoseconds::zero())
        m_RefusalLog.emplace(
            LogRateLimiter::DetailedReporter([this](const LogRateLimiter::Key* kind, std::string_view,
                                                    std::string_view line,
                                                    std::uint64_t count) { ReportRefusals(kind, line, count); }),
            REFUSAL_KINDS, std::chrono::duration_cast<LogRateLimiter::Clock::duration>(m_RefusalInterval));
    m_Stop.store(false, std::memory_order_release);
    bool readerStarted = false;
    try {
        m_ReaderThread = std::thread(&CRIServer::ReadLoop, this);
        readerStarted = true;
        m_WriterThread = std::thread(&CRIServer::WriteLoop, this);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "CRI-Server: could not start the connection's threads: %s",
                                     e.what());
        m_Stop.store(true, std::memory_order_release);
        m_WriterDone.store(true, std::memory_order_release);
        m_WriterDone.notify_all();
        // Without a reader nothing would ever end the connection: end it here.
        if (!readerStarted)
            EndConnection();
    }
}

void CRIServer::RequestStop()
{
    m_StopRequested.store(true, std::memory_order_release);
    m_Stop.store(true, std::memory_order_release);
    WakeWriter();
    WakeReader();
}

void CRIServer::StopServer()
{
    RequestStop();
    JoinOrDetach(m_ReaderThread);
    JoinOrDetach(m_WriterThread);
}

void CRIServer::CloseSocket()
{
    const std::lock_guard lock(m_SocketMutex);
    const int socket = m_Socket.exchange(-1, std::memory_order_acq_rel);
    if (socket >= 0 && ::close(socket) != 0)
        Log::instance()->addInternal(Logging::ERROR, "Error while closing socket: %s", ErrnoText(errno));
}

void CRIServer::WakeReader()
{
    // Busy: the reader is closing the socket or another thread is waking it.
    const std::unique_lock lock(m_SocketMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    const int socket = m_Socket.load(std::memory_order_acquire);
    if (socket >= 0)
        ::shutdown(socket, SHUT_RD);
}

bool CRIServer::StopRunning()
{
    if (!m_Running.exchange(false, std::memory_order_acq_rel))
        return false;
    WakeReader();
    return true;
}

void CRIServer::SetConnectionLog(std::shared_ptr<CRIConnectionLog> log, bool connectLogged)
{
    m_ConnectionLog = std::move(log);
    m_ConnectLogged = connectLogged;
}

bool CRIServer::AdmitClose(CRIConnectionLog::Event event)
{
    const bool logged = m_ConnectionLog == nullptr || m_ConnectionLog->Admit(event, m_Peer);
    m_CloseLogged.store(logged, std::memory_order_release);
    return logged;
}

void CRIServer::SetFrameTimeLimit(std::chrono::milliseconds limit)
{
    m_FrameTimeLimit = limit;
}

void CRIServer::SetDownloadStallLimit(std::chrono::milliseconds limit)
{
    m_DownloadStallLimit = limit;
}

void CRIServer::SetDrainLimit(std::chrono::milliseconds limit)
{
    m_DrainLimit = limit;
}

void CRIServer::SetCloseDelay(std::chrono::milliseconds delay)
{
    m_CloseDelay = delay;
}

// ---------------------------------------------------------------------------
// Reader

long CRIServer::ReadBytes(char* buffer, std::size_t size)
{
    // A start in these bytes was asked when they came. Bytes that waited
    // already came while the reader was busy, and keep the older sample;
    // bytes this receive waits for are sampled once they are here, not when
    // the wait began (a load may end meanwhile, and its failure be heard).
    int waiting = 0;
    const bool waited = ::ioctl(m_Socket.load(std::memory_order_acquire), FIONREAD, &waiting) == 0 && waiting > 0;
    for (;;) {
        const ssize_t result = ::recv(m_Socket.load(std::memory_order_acquire), buffer, size, 0);
        if (result < 0 && errno == EINTR)
            continue;
        if (result > 0 && !waited)
            m_LoadsEndedAtRead = m_Master->m_ipo.AskStart().loadsEnded;
        return static_cast<long>(result);
    }
}

// ---------------------------------------------------------------------------
// Command interpreter

void CRIServer::ParseMessage(char* message, int length)
{
    if (message == nullptr || length <= 0)
        return;
    CRIMessage frame(std::string_view(message, static_cast<std::size_t>(length)));
    const std::optional<int> counter = frame.ReadCounter();
    if (!counter)
        return;
    frame.NextWord(); // "CRISTART"
    frame.NextWord(); // the counter
    if (frame.NextWord().empty())
        return; // no type word
    try {
        DispatchMessage(frame, *counter);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "CRI-Server: Exception while parsing message of type '%s': %s",
                                     frame.LastWord(), e.what());
        throw std::exception();
    }
}

void CRIServer::DispatchMessage(CRIMessage& message, int counter)
{
    const std::string_view typeWord = message.LastWord();
    const CRIMessageType* type = CRICommandTable::FindType(typeWord, m_Passive.load(std::memory_order_acquire));
    if (type == nullptr) {
        LogRefusal(Logging::WARN, "CRI message read but not parsed: %s: %s", typeWord, message.Text());
        return;
    }
    switch (type->kind) {
    case CRIMessageKind::AliveJog:
        AliveJog(message);
        return;
    case CRIMessageKind::Cmd:
    case CRIMessageKind::Var:
    case CRIMessageKind::System:
    case CRIMessageKind::CanBridge:
        RunCommandFamily(type->kind, message, counter);
        return;
    case CRIMessageKind::Quit:
        Quit();
        return;
    default:
        // The families without command words apply the passive rule themselves.
        if (type->handler != nullptr)
            (this->*type->handler)(message, counter);
        return;
    }
}

void CRIServer::RunCommandFamily(CRIMessageKind family, CRIMessage& message, int counter)
{
    const std::string_view word = message.NextWord();
    const CRICommand* command = CRICommandTable::FindCommand(family, word);
    // Read just before the command runs: arbitration may change it meanwhile.
    const bool passive = m_Passive.load(std::memory_order_acquire);
    if (command != nullptr && command->handler != nullptr && (command->openToPassive || !passive)) {
        if (family != CRIMessageKind::Cmd) {
            (this->*command->handler)(message, counter);
            return;
        }
        // A CMD that fails (an unknown user frame, points that span no
        // plane) is answered with why; the connection stays.
        try {
            (this->*command->handler)(message, counter);
        } catch (const std::exception& e) {
            LogRefusal(Logging::ERROR, "CRI-Server: Exception while parsing message of type '%s': %s",
                       message.LastWord(), e.what());
            SendCmdError(counter, e.what());
        }
        return;
    }
    if (passive)
        return; // unknown to a passive connection: no log, no reply
    switch (family) {
    case CRIMessageKind::Cmd:
        LogRefusal(Logging::ERROR, "CRI-Server: Could not parse robot command '%s'!", word);
        SendCmdError(counter, "could not parse command");
        return;
    case CRIMessageKind::Var:
        LogRefusal(Logging::ERROR, "CRI-Server: Could not parse VAR command!");
        return;
    case CRIMessageKind::System:
        LogRefusal(Logging::ERROR, "CRI-Server: ERROR Could not parse system command '%s'", message.Text());
        return;
    default:
        LogRefusal(Logging::ERROR, "CRI-Server: ERROR Could not parse CANBridge command: '%s'", message.Text());
        return;
    }
}

void CRIServer::AliveJog(const CRIMessage& message)
{
    // The fields of "CRISTART %d ALIVEJOG %f %f %f %f %f %f %f %f %f CRIEND":
    // values are read until the first that is not a number; the others keep
    // their previous value. A value that is not finite counts as 0.
    std::string_view rest = message.Text();
    const std::size_t type = rest.find("ALIVEJOG");
    JogValues values {};
    int read = 0;
    if (type != std::string_view::npos) {
        // The message is a private zero-terminated copy: strtof stops there.
        const char* next = rest.data() + type + std::string_view("ALIVEJOG").size();
        while (read < JOG_VALUE_COUNT) {
            char* end = nullptr;
            const float value = std::strtof(next, &end);
            if (end == next)
                break;
            values[static_cast<std::size_t>(read++)] = std::isfinite(value) ? value : 0.0f;
            next = end;
        }
    }
    {
        const std::lock_guard lock(m_JogMutex);
        std::copy_n(values.begin(), read, m_JogValues.begin());
        m_JogWatchdog = WATCHDOG_START;
    }
    m_AnyFrameKeepsAlive.store(false, std::memory_order_release);
    ResetWatchdog();
}

void CRIServer::Quit()
{
    LogRefusal(Logging::INFO, "CRI-Server: Client requested disconnect");
    StopRunning();
    m_Stop.store(true, std::memory_order_release);
}

void CRIServer::ReadLoop()
{
    SetThreadName(ThreadNames::CRI_READER);
    // The receive buffer lives in this function: after the connection-closed
    // callback nothing here touches the connection any more.
    std::unique_ptr<CRIFrameReader> frames;
    // The lines of the client's commands take no lock that other threads
    // that log share: a command is answered without waiting for one.
    std::optional<Logging::LogLane> lane;
    try {
        lane.emplace(*Log::instance());
        frames = std::make_unique<CRIFrameReader>(CRIFrameReader::MAX_FRAME_LENGTH, m_FrameTimeLimit);
        m_PendingCommand.SetCode(0);
        m_LoadsEndedAtRead = m_Master->m_ipo.AskStart().loadsEnded;
        m_Running.store(true, std::memory_order_release);
        m_ReaderId.store(std::this_thread::get_id(), std::memory_order_release);
        const CRIFrameReader::ChunkSource readBytes = [this](char* buffer, std::size_t size) {
            return ReadBytes(buffer, size);
        };
        const CRIFrameReader::KeepReading keepReading = [this] {
            return m_Running.load(std::memory_order_acquire) && !m_Stop.load(std::memory_order_acquire);
        };
        while (keepReading()) {
            // Waits in the receive itself, so a client's frame costs one
            // system call and one wake-up: every end of the connection wakes
            // the reader (WakeReader), and the socket's receive time-out
            // brings it back to its flags at the latest.
            if (!frames->WaitForBytes(readBytes, keepReading))
                continue;
            if (frames->ReadFrame(readBytes, keepReading)) {
                m_LastHeard.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                  std::memory_order_release);
                if (m_AnyFrameKeepsAlive.load(std::memory_order_acquire))
                    ResetWatchdog();
                const HandlingMessage handling(*this);
                ParseMessage(frames->Frame(), frames->Length());
            }
        }
        // Ended from this side: a stop, the watchdog, a failed send, QUIT.
        AdmitClose(CRIConnectionLog::Event::CLOSED_BY_SERVER);
    } catch (const CRIFrameReader::ClosedByClient&) {
        // The ordinary end of a client: no error.
        m_Watchdog.store(-1, std::memory_order_release);
        if (AdmitClose(CRIConnectionLog::Event::CLOSED_BY_CLIENT))
            Log::instance()->addInternal(Logging::INFO, "CRI-Server: connection closed by the client %s", m_Peer);
    } catch (const std::exception& e) {
        m_Watchdog.store(-1, std::memory_order_release);
        if (AdmitClose(CRIConnectionLog::Event::READ_ERROR))
            Log::instance()->addInternal(Logging::ERROR, "CRIServer read error %s", e.what());
    } catch (...) {
        m_Watchdog.store(-1, std::memory_order_release);
        if (AdmitClose(CRIConnectionLog::Event::READ_ERROR))
            Log::addError("CRIServer read error unknown exception");
    }
    m_ReaderId.store(std::thread::id(), std::memory_order_release);
    // The reader's lines so far are handed on before those of the end.
    lane.reset();
    try {
        EndConnection();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "CRI-Server: error while closing the connection: %s", e.what());
    } catch (...) {
        Log::addError("CRI-Server: error while closing the connection: unknown exception");
    }
}

void CRIServer::EndConnection()
{
    StopRunning();
    ResetJogValues();
    // Its place is free now; the close delay below takes none.
    m_Ended.store(true, std::memory_order_release);
    if (m_ConnectionEnding)
        m_ConnectionEnding(this);
    AbandonUpload();
    // A running transfer ends at its next step, the waiting ones go now.
    if (m_Downloads)
        m_Downloads->Close();
    // The writer may still send what is queued; then it ends and only after
    // that is the socket closed, so nothing is ever sent on a reused number.
    const auto delayEnd = std::chrono::steady_clock::now() + m_CloseDelay;
    for (auto now = std::chrono::steady_clock::now();
         now < delayEnd && !m_StopRequested.load(std::memory_order_acquire); now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(delayEnd - now, CLOSE_DELAY_STEP));
    m_Ending.store(true, std::memory_order_release);
    WakeWriter();
    const int socket = m_Socket.load(std::memory_order_acquire);
    if (socket >= 0)
        ::shutdown(socket, SHUT_RDWR);
    m_WriterDone.wait(false, std::memory_order_acquire);
    const EndReason lagging = m_EndReason.load(std::memory_order_acquire);
    CloseSocket();
    if (lagging != EndReason::NONE && CloseLogged())
        LogLagging(lagging);
    // What the client's last requests left counted.
    if (m_RefusalLog)
        m_RefusalLog->Flush(std::chrono::steady_clock::now() + m_RefusalInterval);
    if (CloseLogged())
        Log::addInfo("CRI-Server: connection closed");

    if (!m_Passive.load(std::memory_order_acquire)) {
        operationMode expected = operationMode::CANBridge;
        if (StateSingleton::m_Instance.m_OperationMode.compare_exchange_strong(expected, operationMode::Normal))
            Log::addWarn("CRI-Server: CANBridge was still active, switching off");
    }
    if (m_ConnectionClosed)
        m_ConnectionClosed(this);
}

// ---------------------------------------------------------------------------
// Writer

void CRIServer::WakeWriter()
{
    m_WriterWake.fetch_add(1, std::memory_order_release);
    m_WriterWake.notify_all();
}

void CRIServer::WriteLoop()
{
    SetThreadName(ThreadNames::CRI_WRITER);
    try {
        CRIMessageQueue::Batch high;
        CRIMessageQueue::Batch low;
        // The VARIABLES round being sent and its next message. Its messages
        // after the first leave one per pass, after the pass's high-priority
        // messages, so that STATUS and the other state never wait behind a
        // whole round for a client that takes it slowly, nor long for its
        // formatting.
        std::shared_ptr<const CRIVariableRound> round;
        std::size_t roundNext = 0;
        bool streamFailed = false;
        for (;;) {
            // Read before the flags and the queues: whatever changes them
            // afterwards also advances the count, so the wait below returns.
            const std::uint32_t wake = m_WriterWake.load(std::memory_order_acquire);
            if (streamFailed || m_Stop.load(std::memory_order_acquire) || m_Ending.load(std::memory_order_acquire))
                break;
            // A direct send of the reader is either over or has left its
            // carry, which goes first.
            std::unique_lock sendLock(m_SendMutex);
            if (high.empty())
                m_HighQueue.TakeAll(high);
            if (low.empty())
                m_LowQueue.TakeAll(low);
            if (!ClientKeepsUp()) {
                streamFailed = true;
                continue;
            }
            const bool roundComplete = round && round->WaitComplete(std::chrono::milliseconds::zero());
            // A round's next part goes once the socket has passed on nearly
            // all it holds: what is queued meanwhile never waits behind more
            // than about one part for a client that reads slowly.
            const bool roundReady
                = roundComplete && (!round->Failure().empty() || SocketBacklog() <= ROUND_BACKLOG);
            if (high.empty() && low.empty() && m_Carry.empty() && !roundReady) {
                sendLock.unlock();
                // Waits a short step at most while a round is pending, to
                // look at the queues and the socket again.
                if (roundComplete)
                    std::this_thread::sleep_for(ROUND_WAIT);
                else if (round)
                    round->WaitComplete(ROUND_WAIT);
                else
                    m_WriterWake.wait(wake, std::memory_order_acquire);
                continue;
            }
            if (!SendCarry()) {
                streamFailed = true;
                continue;
            }
            // Every high-priority message, then the round's next message and
            // the next low-priority one, leave in one send (more only past
            // GATHER_FRAMES frames).
            bool roundPlaced = false; // a round's first part went in its place
            for (CRIQueuedMessage& message : high) {
                if (m_GatheredFrames == GATHER_FRAMES && !SendGathered()) {
                    streamFailed = true;
                    break;
                }
                if (!message.variables) {
                    GatherFrame(message);
                    continue;
                }
                // The main loop queues no round while one is unsent.
                if (round)
                    continue;
                round = std::move(message.variables);
                roundNext = 0;
                m_MessagesSent.fetch_add(1, std::memory_order_release);
                // What came before the round leaves now. A round formatted
                // within ROUND_PLACE_WAIT keeps its place: its first part
                // (a short list whole) follows the pass's other messages;
                // otherwise what comes after it goes on meanwhile.
                if (m_GatheredFrames > 0 && !SendGathered()) {
                    streamFailed = true;
                    break;
                }
                if (round->WaitComplete(ROUND_PLACE_WAIT) && round->Failure().empty()
                    && !round->Messages().empty()) {
                    GatherFrame(-1, round->Messages()[roundNext++]);
                    roundPlaced = true;
                }
            }
            bool roundSent = false;
            if (!streamFailed && roundPlaced && roundNext >= round->Messages().size()) {
                roundSent = true;
            } else if (!streamFailed && roundReady) {
                if (!round->Failure().empty()) {
                    Log::instance()->addInternal(Logging::ERROR, "CRI-Server write error: %s", round->Failure());
                    m_Watchdog.store(-1, std::memory_order_release);
                    StopRunning();
                    streamFailed = true;
                } else {
                    if (roundNext < round->Messages().size()) {
                        if (m_GatheredFrames == GATHER_FRAMES && !SendGathered())
                            streamFailed = true;
                        else
                            GatherFrame(-1, round->Messages()[roundNext++]);
                    }
                    roundSent = roundNext >= round->Messages().size();
                }
            }
            const bool lowTaken = !streamFailed && !low.empty();
            if (lowTaken && m_GatheredFrames == GATHER_FRAMES && !SendGathered())
                streamFailed = true;
            if (lowTaken && !streamFailed)
                GatherFrame(low.front());
            if (!streamFailed && !SendGathered())
                streamFailed = true;
            high.clear();
            // The round's texts were gathered in place: it goes only now.
            if (roundSent) {
                round.reset();
                m_VariablesQueued.store(false, std::memory_order_release);
            }
            if (lowTaken) {
                low.pop_front();
                m_LowSent.fetch_add(1, std::memory_order_release);
            }
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "CRIServer write error %s", e.what());
    } catch (...) {
        Log::addError("CRIServer write error unknown exception");
    }
    StopRunning();
    m_WriterDone.store(true, std::memory_order_release);
    m_WriterDone.notify_all();
}

std::size_t CRIServer::SocketBacklog() const
{
    int unsent = 0;
    if (::ioctl(m_Socket.load(std::memory_order_acquire), SIOCOUTQ, &unsent) != 0 || unsent < 0)
        return 0;
    return static_cast<std::size_t>(unsent);
}

bool CRIServer::InternalSendMessage(CRIQueuedMessage& message)
{
    GatherFrame(message);
    return SendGathered();
}

void CRIServer::GatherFrame(const CRIQueuedMessage& message)
{
    ++m_GatheredMessages;
    GatherFrame(message.counter, message.text);
}

void CRIServer::GatherFrame(int counter, const std::string& message)
{
    static constexpr char TRAILER[] = " CRIEND\n";
    // The text as the frame's "%s" takes it: up to a NUL byte.
    const std::string_view text(message.c_str());
    if (text.find(START_TOKEN) != std::string_view::npos || text.find(END_TOKEN) != std::string_view::npos) {
        Log::instance()->addInternal(
            Logging::ERROR, "CRI-Server: Could not send message to CRI client, it contains a reserved token: %s", text);
        return;
    }
    if (counter < 0) {
        counter = m_MessageCounter;
        m_MessageCounter = (m_MessageCounter + 1) % MESSAGE_COUNTER_MODULUS;
    }
    if (!m_FrameHeads) {
        m_FrameHeads = std::make_unique<FrameHead[]>(GATHER_FRAMES);
        m_Gather.reserve(GATHER_FRAMES * 3);
    }
    FrameHead& head = m_FrameHeads[m_GatheredFrames++];
    const std::size_t headLength = FormatFrameHead(head.data(), counter);
    m_Gather.push_back({ head.data(), headLength });
    m_Gather.push_back({ const_cast<char*>(text.data()), text.size() });
    m_Gather.push_back({ const_cast<char*>(TRAILER), sizeof TRAILER - 1 });
}

bool CRIServer::SendGathered()
{
    const bool sent = SendPieces(m_Gather.data(), m_Gather.size());
    if (sent)
        m_MessagesSent.fetch_add(m_GatheredMessages, std::memory_order_release);
    m_GatheredMessages = 0;
    m_Gather.clear();
    m_GatheredFrames = 0;
    return sent;
}

bool CRIServer::SendPieces(iovec* pieces, std::size_t count)
{
    while (count > 0) {
        // Never waits in the send itself (the socket's own time-out is a
        // second): a client that reads too slowly is waited for below, the
        // flags and its progress looked at every WRITE_WAIT.
        const ssize_t sent
            = SendSome(m_Socket.load(std::memory_order_acquire), pieces, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            m_BytesSent.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_release);
            continue;
        }
        const int error = sent < 0 ? errno : EIO;
        // Stopped for good: a stop, or the reader's close delay is over.
        const bool over = m_Stop.load(std::memory_order_acquire) || m_Ending.load(std::memory_order_acquire);
        if (error == EINTR)
            continue;
        if ((error == EAGAIN || error == EWOULDBLOCK) && !over) {
            // In the close delay the writer goes on sending as long as the
            // client takes bytes; the drain limit is for a running connection.
            if (m_Running.load(std::memory_order_acquire) && !ClientKeepsUp())
                return false;
            // The client reads slowly: wait until the socket takes bytes
            // again, looking at the flags at least every WRITE_WAIT.
            pollfd descriptor { m_Socket.load(std::memory_order_acquire), POLLOUT, 0 };
            ::poll(&descriptor, 1, static_cast<int>(WRITE_WAIT.count()));
            continue;
        }
        // A failure once the connection is ending is expected, not news.
        m_Watchdog.store(-1, std::memory_order_release);
        // A client that went away resets the stream: its ordinary end.
        if (StopRunning() && !m_Ending.load(std::memory_order_acquire)) {
            if (error == ECONNRESET)
                LogRefusal(Logging::INFO, "CRI-Server: Could not write to stream, closing connection (%s)",
                           ErrnoText(error));
            else
                LogRefusal(Logging::ERROR, "CRI-Server: Could not write to stream, closing connection (%s)",
                           ErrnoText(error));
        }
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Send operations

void CRIServer::Enqueue(CRIMessageQueue& queue, CRIQueuedMessage message)
{
    m_MessagesQueued.fetch_add(1, std::memory_order_release);
    if (queue.Append(std::move(message))) {
        WakeWriter();
        return;
    }
    QueueFull();
}

void CRIServer::EnqueueAll(CRIMessageQueue& queue, CRIMessageQueue::Batch& batch)
{
    if (batch.empty())
        return;
    const std::size_t count = batch.size();
    m_MessagesQueued.fetch_add(count, std::memory_order_release);
    const std::size_t dropped = queue.AppendAll(batch);
    if (dropped < count)
        WakeWriter();
    if (dropped > 0)
        QueueFull();
}

void CRIServer::QueueFull()
{
    // Only the high-priority queue has a limit: the client stopped reading.
    EndLagging(EndReason::QUEUE_FULL);
}

void CRIServer::EndLagging(EndReason reason)
{
    m_Watchdog.store(-1, std::memory_order_release);
    if (!m_Running.load(std::memory_order_acquire))
        return; // ended already, for another reason
    EndReason none = EndReason::NONE;
    m_EndReason.compare_exchange_strong(none, reason, std::memory_order_acq_rel);
    StopRunning();
}

bool CRIServer::ClientKeepsUp()
{
    const auto now = std::chrono::steady_clock::now();
    const std::size_t backlog = SocketBacklog();
    const std::uint64_t sent = m_BytesSent.load(std::memory_order_acquire);
    const std::uint64_t taken = sent >= backlog ? sent - backlog : 0;
    // The client keeps up when it has all it was handed, however long ago
    // the last byte went, or when since the drain clock started it took
    // DRAIN_PROGRESS bytes or all that waited for it then. A client that
    // reads nothing still has its system take a few hundred bytes now and
    // then, as its receive buffer is compacted; that restarts no clock.
    if (backlog == 0 || m_TakenAt == std::chrono::steady_clock::time_point {}
        || taken >= m_Taken + DRAIN_PROGRESS || taken >= m_WaitingUpTo) {
        m_Taken = taken;
        m_WaitingUpTo = sent;
        m_TakenAt = now;
        return true;
    }
    if (now - m_TakenAt < m_DrainLimit)
        return true;
    EndLagging(EndReason::NOT_DRAINED);
    return false;
}

void CRIServer::LogLagging(EndReason reason)
{
    const std::uint64_t queued = m_MessagesQueued.load(std::memory_order_acquire);
    const std::uint64_t sent = m_MessagesSent.load(std::memory_order_acquire);
    const auto lost = static_cast<unsigned long long>(queued > sent ? queued - sent : 0);
    if (reason == EndReason::NOT_DRAINED)
        Log::instance()->addInternal(Logging::WARN,
                                     "CRI-Server: client %s has taken next to nothing for %lld ms, closing "
                                     "connection; %llu messages to it lost",
                                     m_Peer, static_cast<long long>(m_DrainLimit.count()), lost);
    else
        Log::instance()->addInternal(Logging::WARN,
                                     "CRI-Server: client %s is not reading, %llu MiB wait for it, closing connection; "
                                     "%llu messages to it lost",
                                     m_Peer, static_cast<unsigned long long>(HIGH_QUEUE_BYTE_LIMIT >> 20), lost);
}

bool CRIServer::SendCarry()
{
    if (m_Carry.empty())
        return true;
    iovec piece { m_Carry.data(), m_Carry.size() };
    const bool sent = SendPieces(&piece, 1);
    m_Carry.clear();
    if (sent)
        m_MessagesSent.fetch_add(1, std::memory_order_release);
    return sent;
}

bool CRIServer::SendDirect(int counter, const std::string& text)
{
    if (m_ReaderId.load(std::memory_order_acquire) != std::this_thread::get_id())
        return false;
    std::unique_lock lock(m_SendMutex, std::try_to_lock);
    if (!lock.owns_lock() || !m_Carry.empty() || !m_HighQueue.Empty())
        return false;
    if (!m_Running.load(std::memory_order_acquire) || m_Stop.load(std::memory_order_acquire)
        || m_Ending.load(std::memory_order_acquire))
        return false;
    const CRIQueuedMessage framed { counter, text };
    GatherFrame(framed);
    m_GatheredMessages = 0; // counted here, not by SendGathered
    m_MessagesQueued.fetch_add(1, std::memory_order_release);
    iovec* pieces = m_Gather.data();
    std::size_t count = m_Gather.size();
    while (count > 0) {
        const ssize_t sent
            = SendSome(m_Socket.load(std::memory_order_acquire), pieces, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
            m_BytesSent.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_release);
        if (sent <= 0 && !(sent < 0 && errno == EINTR))
            break; // full (the writer waits for it) or failed (the writer reports it)
    }
    for (std::size_t i = 0; i < count; ++i)
        m_Carry.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
    m_Gather.clear();
    m_GatheredFrames = 0;
    if (!m_Carry.empty()) {
        lock.unlock();
        WakeWriter();
    } else {
        m_MessagesSent.fetch_add(1, std::memory_order_release);
    }
    return true;
}

void CRIServer::SendToClient(const std::string& text)
{
    if (!SendDirect(-1, text))
        Enqueue(m_HighQueue, { -1, text });
}

void CRIServer::SendToClient(int counter, const std::string& text)
{
    if (!SendDirect(counter, text))
        Enqueue(m_HighQueue, { counter, text });
}

void CRIServer::SendToClientLowPrio(const std::string& text)
{
    m_LowQueued.fetch_add(1, std::memory_order_release);
    Enqueue(m_LowQueue, { -1, text });
}

void CRIServer::SendToClientLowPrio(int counter, const std::string& text)
{
    m_LowQueued.fetch_add(1, std::memory_order_release);
    Enqueue(m_LowQueue, { counter, text });
}

void CRIServer::SendCmdAck(int counter)
{
    SendToClient("CMDACK " + std::to_string(counter));
}

void CRIServer::SendCmdError(int counter, const std::string& text)
{
    // The reason may quote the client's words ("CRIEND" in a missing
    // argument's place): lowered, the answer still goes out.
    std::string reason = text;
    LowerReservedTokens(reason);
    SendToClient("CMDERROR " + std::to_string(counter) + " " + reason);
}

// ---------------------------------------------------------------------------
// Jog values and watchdog

void CRIServer::ResetWatchdog()
{
    m_Watchdog.store(WATCHDOG_START, std::memory_order_release);
}

void CRIServer::KeepAliveByAnyFrame()
{
    m_AnyFrameKeepsAlive.store(true, std::memory_order_release);
    ResetWatchdog();
}

void CRIServer::SetJogValues(const JogValues& values)
{
    const std::lock_guard lock(m_JogMutex);
    m_JogValues = values;
    m_JogWatchdog = WATCHDOG_START;
}

CRIServer::HandlingMessage::HandlingMessage(CRIServer& connection) : m_Connection(connection)
{
    const std::lock_guard lock(m_Connection.m_JogMutex);
    m_Connection.m_HandlingMessage = true;
}

CRIServer::HandlingMessage::~HandlingMessage()
{
    const std::lock_guard lock(m_Connection.m_JogMutex);
    m_Connection.m_HandlingMessage = false;
    // The client's messages of meanwhile come next: it gets its full time again.
    if (std::exchange(m_Connection.m_WatchdogHeld, false)) {
        int held = 1;
        m_Connection.m_Watchdog.compare_exchange_strong(held, WATCHDOG_START, std::memory_order_acq_rel);
    }
    if (std::exchange(m_Connection.m_JogWatchdogHeld, false) && m_Connection.m_JogWatchdog == 1)
        m_Connection.m_JogWatchdog = WATCHDOG_START;
}

void CRIServer::GetJogValues(JogValues& values)
{
    bool expired = false;
    bool held = false;
    std::unique_lock lock(m_JogMutex);
    // Only the active connection jogs: one that lost the role meanwhile
    // gives nothing and counts nothing down.
    if (m_Passive.load(std::memory_order_acquire)) {
        values.fill(0.0f);
        return;
    }
    // The jog ends with its ALIVEJOGs, even where other frames keep the
    // connection (held, as the watchdog, while the reader carries out a message).
    const bool jogHeld = m_JogWatchdog == 1 && m_HandlingMessage;
    m_JogWatchdogHeld = m_JogWatchdogHeld || jogHeld;
    if (m_JogWatchdog > 0 && !jogHeld && --m_JogWatchdog == 0)
        m_JogValues.fill(0.0f);
    int watchdog = m_Watchdog.load(std::memory_order_acquire);
    for (;;) {
        if (watchdog == 1 && m_HandlingMessage) {
            held = true;
            m_WatchdogHeld = true;
            break;
        }
        // A watchdog that was never armed counts down and stops at the bottom.
        const int next = watchdog == 1 ? -1 : (watchdog == INT_MIN ? INT_MIN : watchdog - 1);
        if (m_Watchdog.compare_exchange_weak(watchdog, next, std::memory_order_acq_rel)) {
            expired = watchdog == 1;
            break;
        }
    }
    if (expired) {
        lock.unlock();
        StopRunning();
        Log::addInfo("CRI-Server: client does not send anymore (watchdog), closing connection");
        lock.lock();
        m_JogValues.fill(0.0f);
    }
    // A client that could not send for the watchdog's time jogs nothing.
    if (held || jogHeld)
        values.fill(0.0f);
    else
        values = m_JogValues;
}

int CRIServer::GetWatchdog() const
{
    return m_Watchdog.load(std::memory_order_acquire);
}

void CRIServer::ResetJogValues()
{
    const std::lock_guard lock(m_JogMutex);
    m_JogValues.fill(0.0f);
}

// ---------------------------------------------------------------------------
// Pending master command

void CRIServer::SetPendingCommand(int code) { m_PendingCommand.SetCode(code); }

void CRIServer::SetPendingCommand(int code, int integer, float number) { m_PendingCommand.Set(code, integer, number); }

PendingCommand CRIServer::TakePendingCommand() { return m_PendingCommand.Take(); }

// ---------------------------------------------------------------------------
// Active and passive

bool CRIServer::IsActive() const
{
    return !m_Passive.load(std::memory_order_acquire);
}

void CRIServer::SetActive(bool active, bool retaking)
{
    bool changed = false;
    {
        // A change of role drops the jog: values a client left while it lost
        // the role are not taken up when it gains it again. The watchdog, if
        // armed, starts again; it runs only while the connection is active.
        const std::lock_guard lock(m_JogMutex);
        // The passive flag equals `active` exactly when the state has to change.
        bool expected = active;
        changed = m_Passive.compare_exchange_strong(expected, !active, std::memory_order_acq_rel);
        if (changed) {
            m_JogValues.fill(0.0f);
            m_JogWatchdog = 0;
            m_JogWatchdogHeld = false;
            m_WatchdogHeld = false;
            int armed = m_Watchdog.load(std::memory_order_acquire);
            while (armed > 0
                   && !m_Watchdog.compare_exchange_weak(armed, WATCHDOG_START, std::memory_order_acq_rel)) {
            }
        }
    }
    if (!changed)
        return;
    PublishActiveState();
    if (!active && !retaking)
        EndUploadOnRoleLoss();
}

void CRIServer::PublishActiveState()
{
    m_RoleReports.fetch_add(1, std::memory_order_acq_rel);
    SendToClient(IsActive() ? "CMD Active true" : "CMD Active false");
}

bool CRIServer::AdmitRoleRequestLine(bool active)
{
    return m_RoleRequestLog.Admit({0, active ? 1 : 0}, LogRateLimiter::Clock::now());
}

void CRIServer::ReportRoleRequests(const LogRateLimiter::Key* kind, std::uint64_t repeats)
{
    const auto count = static_cast<unsigned long long>(repeats);
    if (kind != nullptr)
        Log::instance()->addInternal(Logging::INFO, "CRIServerManager: Instance requested %s mode: repeated %llu times",
                                     kind->code == 1 ? "active" : "passive", count);
}

void CRIServer::RequestActivate(bool active)
{
    if (m_ChangeActiveRequest)
        m_ChangeActiveRequest(this, active);
}

void CRIServer::SetPassive(bool passive)
{
    if (m_Passive.exchange(passive, std::memory_order_acq_rel) != passive)
        Log::addInfo(passive ? "CRI-Server: Switching to passive mode" : "CRI-Server: Switching to active mode");
}

// ---------------------------------------------------------------------------
// Events, CAN bridge, legacy check

void CRIServer::ProcessIPOResults(CRIEventType event, int command, int programIndex, const std::string& programName,
                                  const std::string& text)
{
    if (!IsRunning())
        return;
    const char* name = programName.empty() ? "n/a" : programName.c_str();
    std::string message;
    switch (event) {
    case EXECACK:
        message = StringUtils::FormatBounded(EVENT_BUFFER_SIZE, "EXECACK %d %d %s", command, programIndex, name);
        break;
    case EXECPAUSE:
        message = StringUtils::FormatBounded(EVENT_BUFFER_SIZE, "EXECPAUSE %d %d %s", command, programIndex, name);
        break;
    case EXECEND:
        message = StringUtils::FormatBounded(EVENT_BUFFER_SIZE, "EXECEND %d %d %s %s", command, programIndex, name,
                                             text.c_str());
        break;
    case EXECERROR:
        message = StringUtils::FormatBounded(EVENT_BUFFER_SIZE, "EXECERROR %d %d %s %s", command, programIndex, name,
                                             text.c_str());
        break;
    default:
        return;
    }
    SendToClient(message);
}

bool CRIServer::CANReceiveCallback(const Hardware::CanMessage& frame)
{
    if (StateSingleton::m_Instance.m_OperationMode.load() != operationMode::CANBridge)
        return false;
    const Hardware::CanMessage::Data& data = frame.GetData();
    const long long systemTime
        = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_CreationTime)
              .count();
    SendToClient(StringUtils::FormatBounded(
        EVENT_BUFFER_SIZE, "CANBridge Msg ID %d Len %d Data %d %d %d %d %d %d %d %d Time %ld SystemTime %lld",
        frame.GetId().GetId(), static_cast<int>(frame.GetLength()), data[0], data[1], data[2], data[3], data[4],
        data[5], data[6], data[7], 0L, systemTime));
    return true;
}

void CRIServer::CheckLegacyClient()
{
    if (m_LegacyWarningSent || m_CurrentClient.load(std::memory_order_acquire))
        return;
    if (std::chrono::steady_clock::now() - m_CreationTime <= m_LegacyClientDelay)
        return;
    m_LegacyWarningSent = true;
    Log::addWarn(
        "CRI client appears to be legacy Zirbo/Quenda or a custom application. Sending compatibility warning.");
    OnServerMessage(std::string("Serious Failure ")
                    + "You seem to be using a legacy client. Please update Zirbo/Quenda on your PC to V"
                    + std::to_string(CURRENT_CLIENT_VERSION)
                    + "! Ignore this if you are using a custom CRI application.");
}

void CRIServer::SetCurrentClient()
{
    m_CurrentClient.store(true, std::memory_order_release);
}

void CRIServer::SetRefusalLogInterval(std::chrono::nanoseconds interval)
{
    m_RefusalInterval = interval;
}

void CRIServer::SetLegacyClientDelay(std::chrono::nanoseconds delay)
{
    m_LegacyClientDelay = delay;
}

// ---------------------------------------------------------------------------
// Server messages

void CRIServer::OnServerMessage(const std::string& text)
{
    const std::lock_guard lock(m_ServerMessageMutex);
    if (!IsRunning())
        return;
    m_ServerMessages.push_back(text);
    if (m_ServerMessages.size() > SERVER_MESSAGE_LIMIT)
        m_ServerMessages.pop_front();
}

void CRIServer::SendServerMessage()
{
    if (!IsRunning())
        return;
    // Held while queuing (message mutex, then queue mutex): a text added
    // meanwhile waits for the next pass.
    const std::lock_guard lock(m_ServerMessageMutex);
    while (!m_ServerMessages.empty()) {
        SendToClient("MESSAGE " + m_ServerMessages.front());
        m_ServerMessages.pop_front();
    }
}

// ---------------------------------------------------------------------------
// Publications: filled in with the cyclic publication and the later families

void CRIServer::PublishLogMessage()
{
    if (!IsRunning())
        return;
    Log& log = *Log::instance();
    const std::shared_ptr<Logging::CriLogWriter> writer = log.GetCriLogWriter();
    if (writer == nullptr)
        return;
    std::chrono::steady_clock::time_point stamp;
    Logging::LogLevel level {};
    std::string text;
    // The lines of this call join the queue together, with one wake of the
    // writer, so they leave in one send rather than one by one.
    CRIMessageQueue::Batch lines;
    while (writer->FetchEntry(stamp, level, text)) {
        // Reserved tokens would end the frame early: lower them and say so.
        const bool changed = LowerReservedTokens(text);
        const long long milliseconds
            = std::chrono::duration_cast<std::chrono::nanoseconds>(stamp - log.GetStartTime()).count() / 1000000;
        lines.push_back({ -1, LogMessageText(Logging::LogLevelToString(level), milliseconds, text, changed) });
    }
    EnqueueAll(m_HighQueue, lines);
}

void CRIServer::ShowErrorDialog(const std::string& text, bool serious)
{
    OnServerMessage((serious ? "Serious Failure " : "ErrorMsg ") + text);
}

void CRIServer::SendVariable(const std::shared_ptr<const Programs::MemoryPosition>& variable)
{
    if (variable == nullptr || variable->name == "#position" || !IsRunning())
        return;
    std::string message = "VARINFO ";
    if (CRIVariableText::Append(message, *variable))
        SendToClient(message);
}

void CRIServer::PublishCameraConfig(const std::list<std::string>& lines)
{
    for (const std::string& line : lines)
        SendToClient(line);
}

void CRIServer::PublishCloudInfo()
{
    const std::shared_ptr<Cloud::ICloudClient> cloud = m_Cloud.lock();
    if (!cloud)
        return;
    // The texts go out as they are: a client reads them between quotes.
    SendToClient(std::string("CONFIG Cloud ") + (cloud->IsEnabled() ? "True" : "False") +
                 (cloud->AreCredentialsSet() ? " True" : " False") + (cloud->IsConnected() ? " True" : " False") +
                 " \"" + cloud->GetClientId() + "\" \"" + cloud->GetRobotName() + "\" \"" + cloud->GetRobotOwner() +
                 "\" \"" + cloud->GetCameraEnvironment() + "\" \"" + cloud->GetCameraWorkarea() + "\"");
}

} // namespace Velkor
