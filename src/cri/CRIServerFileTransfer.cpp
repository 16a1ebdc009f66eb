// File transfer over CRI: listing the data folder, uploads line by line or in
// Base64 chunks, and downloads on a thread of their own.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cri/CRIFieldScan.h"
#include "cri/CRIMessage.h"
#include "cri/CRIServer.h"
#include "cri/CRIServerManager.h"
#include "foundation/AtomicWriteError.h"
#include "foundation/Base64.h"
#include "foundation/Filesystem.h"
#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"

namespace Velkor {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view START_TOKEN = CRIMessage::START_WORD;
constexpr std::string_view END_TOKEN = CRIMessage::END_WORD;
// " CRIEND" at the end of every frame.
constexpr std::size_t FRAME_TAIL = 7;
// How often a waiting download looks at the queue and the connection.
constexpr std::chrono::milliseconds DOWNLOAD_POLL { 1 };

std::string DataFolder() { return (StateSingleton::m_Instance.m_RootPath / "Data").string(); }

// The full path of a name: the data folder, "/", the name.
std::string FullPath(const std::string& name) { return DataFolder() + "/" + name; }

bool HasToken(std::string_view text) { return CRIMessage::HoldsFrameWord(text); }

// Whether the name may be used: relative, without a ".." component, and
// (links followed as far as the path exists) not leaving the data folder;
// the data folder itself only when allowRoot.
bool InsideData(const std::string& name, bool allowRoot)
{
    return Filesystem::StaysInsideFolder(DataFolder(), name, allowRoot);
}

// The text between begin and end of text; empty when end lies before begin.
std::string Between(std::string_view text, std::size_t begin, std::size_t end)
{
    end = std::min(end, text.size());
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

// The text up to " CRIEND" at the frame's end, from begin.
std::string UpToTail(std::string_view text, std::size_t begin)
{
    return Between(text, begin, text.size() >= FRAME_TAIL ? text.size() - FRAME_TAIL : 0);
}

// A decimal chunk index: digits only, within the int range.
std::optional<int> ParseIndex(std::string_view text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > INT_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

// A "%d" or "%i" field that overflowed reads as INT_MIN or INT_MAX: not read.
bool Overflowed(int value) { return value == INT_MIN || value == INT_MAX; }

// Reads up to count bytes; fewer only at the end of the file. -1 on a read error.
ssize_t ReadFully(int descriptor, char* buffer, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(descriptor, buffer + done, count - done);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// The Base64 text of the first bytes of data whose text holds no reserved
// token (at least one byte of a non-empty chunk); used is how many bytes it
// covers. Cutting inside a group of three bytes changes how the rest is
// encoded in the next chunk.
std::string EncodeWithoutToken(const std::string& data, std::size_t& used)
{
    used = data.size();
    for (;;) {
        std::string text = Base64::Encode(data.data(), static_cast<unsigned int>(used));
        if (used <= 1 || !HasToken(text))
            return text;
        const std::size_t start = std::min(text.find(START_TOKEN), text.find(END_TOKEN));
        // Whole groups before the token, then one byte more.
        const std::size_t shorter = start / 4 * 3 + 1;
        used = shorter < used ? shorter : used - 1;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Listing

void CRIServer::CmdListFiles(CRIMessage& message, int counter)
{
    std::string path;
    if (CRIFieldScan::Scan(message.Text(), "CRISTART %d CMD ListFiles %s", &counter, &path) < 2) {
        SendCmdError(counter, "invalid format");
        return;
    }
    if (!InsideData(path, true)) {
        LogRefusal(Logging::ERROR, "CRI-Server: Refused to list '%s': not below the data folder",
                   path);
        SendCmdError(counter, "path does not exist");
        return;
    }
    const std::string data = DataFolder();
    std::string reply = path;
    try {
        for (const auto& entry : fs::directory_iterator(data + "/" + path)) {
            std::string text;
            for (const char c : entry.path().string())
                if (c != '"')
                    text += c == '\\' ? '/' : c;
            const std::size_t at = text.find(data);
            if (at != std::string::npos)
                text = Between(text, at + data.size() + 1, text.size());
            reply += " " + text;
        }
    } catch (const std::exception&) {
        SendCmdError(counter, "path does not exist");
        return;
    }
    SendToClient(counter, "INFO FileList " + reply);
}

// ---------------------------------------------------------------------------
// Upload

void CRIServer::AbandonUpload()
{
    const std::lock_guard lock(m_UploadMutex);
    AbandonUploadLocked();
}

void CRIServer::AbandonUploadLocked()
{
    if (!m_Upload.file.IsOpen())
        return;
    m_Upload.file.Close();
    ::unlink(m_Upload.temporary.c_str());
    Log::instance()->addInternal(Logging::WARN, "CRI-Server: Upload of '%s' abandoned, the file stays as it was",
                                 m_Upload.name);
}

void CRIServer::EndUploadOnRoleLoss()
{
    const std::lock_guard lock(m_UploadMutex);
    if (!m_Upload.file.IsOpen())
        return;
    SendToClient("MESSAGE " + UploadEndedText(EndUploadLocked()));
}

CRIServer::Upload::Ended& CRIServer::EndUploadLocked()
{
    // A passive client's chunks are not taken: the rest would never come.
    AbandonUploadLocked();
    m_Upload.ended = Upload::Ended { m_Upload.name, m_Upload.target, "the file stays as it was", false };
    return *m_Upload.ended;
}

std::string CRIServer::UploadEndedText(const Upload::Ended& ended)
{
    return "CRI-Server: Upload of " + ended.name + " ended, the connection lost the active role; " + ended.outcome;
}

void CRIServer::OnUploadStoredElsewhere(const std::string& uploader, const std::string& name,
                                        const std::string& target, const std::string& amount)
{
    std::string text;
    {
        const std::lock_guard lock(m_UploadMutex);
        if (m_Upload.ended
            && fs::path(m_Upload.ended->target).lexically_normal() == fs::path(target).lexically_normal()) {
            m_Upload.ended->outcome = "client " + uploader + " has since replaced the file with its own upload, " + amount;
            text = UploadEndedText(*m_Upload.ended);
        }
    }
    // Never the uploader's own words: nobody takes another's upload for theirs.
    if (text.empty())
        text = "CRI-Server: client " + uploader + " uploaded " + name + ", " + amount;
    SendToClient("MESSAGE " + text);
}

void CRIServer::ReportUploadStored(const std::string& name, const std::string& target, const std::string& amount)
{
    for (const CRIServerManager::Connection& other : CRIServerManager::Instance().GetInstances())
        if (other.get() != this)
            other->OnUploadStoredElsewhere(m_Peer, name, target, amount);
}

void CRIServer::CmdUploadFileInit(CRIMessage& message, int counter)
{
    const std::lock_guard lock(m_UploadMutex);
    AbandonUploadLocked();
    m_Upload.announced = 0;
    m_Upload.chunks = 0;
    m_Upload.bytes = 0;
    m_Upload.fault.clear();
    m_Upload.ended.reset();

    std::string name;
    int count = 0;
    int mode = 0;
    int items = CRIFieldScan::Scan(message.Text(), "CRISTART %d CMD UploadFileInit %s %d %d CRIEND", &counter, &name,
                                   &count, &mode);
    if (items >= 3 && Overflowed(count))
        items = 2;
    if (items >= 4 && Overflowed(mode))
        items = 3;
    if (items < 3) {
        LogRefusal(Logging::ERROR, "CRI-Server: Received incomplete UploadFileInit message");
        SendCmdError(counter, "incomplete message");
        return;
    }
    if (items < 4)
        mode = 0;
    m_Upload.name = name;
    m_Upload.base64 = mode == 1;
    Log::addInfo("");
    Log::instance()->addInternal(Logging::INFO, "CRI-Server: Starting file upload: %s, %d, %s", name, count,
                                 m_Upload.base64 ? "base64" : "text");
    m_Upload.announced = count;

    const std::string full = FullPath(name);
    const auto refuse = [](Logging::LogLevel level, const std::string& text) {
        Log::instance()->addInternal(level, "%s", text);
        StateSingleton::ServerSetMessage(text);
    };
    // ".." anywhere, an absolute name and a folder leading out of the data
    // folder are refused alike.
    if (name.find("..") != std::string::npos || !InsideData(name, false)) {
        refuse(Logging::INFO, "CRI-Server: Invalid path: " + full + ", must not be relative!");
        return;
    }
    for (std::size_t slash = full.find('/', 1); slash != std::string::npos; slash = full.find('/', slash + 1)) {
        if (full[slash - 1] == '/') {
            refuse(Logging::ERROR, "CRI-Server: Invalid path: " + full);
            return;
        }
        const std::string prefix = full.substr(0, slash);
        std::error_code error;
        const fs::file_status status = fs::status(prefix, error);
        if (!fs::exists(status)) {
            fs::create_directories(prefix, error);
            if (error) {
                refuse(Logging::ERROR, "CRI-Server: Could not create path '" + prefix + "': " + error.message());
                return;
            }
        } else if (!fs::is_directory(status)) {
            refuse(Logging::ERROR, "CRI-Server: Could not create path '" + prefix + "': exists but is no directory");
            return;
        }
    }
    std::string temporary;
    const int descriptor = Filesystem::CreateTemporaryBeside(full, temporary);
    if (descriptor < 0 || !(::close(descriptor) == 0 && m_Upload.file.Open(temporary))) {
        const std::string reason = std::system_category().message(errno);
        if (descriptor >= 0)
            ::unlink(temporary.c_str());
        refuse(Logging::ERROR, "CRI-Server: Could not store uploaded file '" + name + "': " + reason);
        return;
    }
    m_Upload.target = full;
    m_Upload.temporary = temporary;
    Log::instance()->addInternal(Logging::INFO, "   Full path: %s", full);
}

void CRIServer::CmdUploadFileLine(CRIMessage& message, int counter)
{
    (void)counter;
    const std::lock_guard lock(m_UploadMutex);
    if (!m_Upload.file.IsOpen())
        return;
    const std::string_view text = message.Text();
    // "CRISTART <counter> CMD UploadFileLine " comes before the line.
    CRIMessage words(text);
    words.NextWord();
    const std::size_t counterLength = words.NextWord().size();
    if (!text.ends_with(" CRIEND") && m_Upload.fault.empty())
        m_Upload.fault = "line " + std::to_string(m_Upload.chunks) + " was cut short";
    const std::string line = UpToTail(text, 29 + counterLength);
    Log::instance()->addInternal(Logging::INFO, "   File upload line %d: %s", m_Upload.chunks, line);
    if (m_Upload.fault.empty())
        m_Upload.file.Write(line + "\n");
    ++m_Upload.chunks;
}

void CRIServer::CmdUploadFileChunk(CRIMessage& message, int counter)
{
    (void)counter;
    const std::lock_guard lock(m_UploadMutex);
    if (!m_Upload.file.IsOpen())
        return;
    const std::string_view text = message.Text();
    const std::size_t word = text.find("UploadFileChunk");
    const std::size_t space = word == std::string_view::npos ? word : text.find(' ', word + 16);
    const std::optional<int> index =
        word == std::string_view::npos || word == 0 || space == std::string_view::npos
        ? std::nullopt
        : ParseIndex(text.substr(word + 16, space - (word + 16)));
    if (!index) {
        LogRefusal(Logging::ERROR, "File upload: could not parse message");
        if (m_Upload.fault.empty())
            m_Upload.fault = "chunk " + std::to_string(m_Upload.chunks) + " could not be read";
    } else {
        // The file is stored only when every chunk came once and in order.
        if (*index != m_Upload.chunks) {
            LogRefusal(Logging::WARN, "File upload: Incorrect chunk index, the upload will not be stored");
            if (m_Upload.fault.empty())
                m_Upload.fault = *index > m_Upload.chunks
                    ? "chunk " + std::to_string(m_Upload.chunks) + " is missing"
                    : "chunk " + std::to_string(*index) + " came again or out of order";
        } else if (!text.ends_with(" CRIEND") && m_Upload.fault.empty()) {
            m_Upload.fault = "chunk " + std::to_string(*index) + " was cut short";
        }
        const std::string data = UpToTail(text, space + 1);
        if (!m_Upload.fault.empty()) {
            // Nothing more is written: the file will not be stored.
        } else if (m_Upload.base64) {
            const std::vector<unsigned char> bytes = Base64::Decode(data);
            Log::instance()->addInternal(Logging::INFO, "   File upload chunk %d, %d bytes", m_Upload.chunks,
                                         static_cast<int>(bytes.size()));
            m_Upload.file.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            m_Upload.bytes += static_cast<long long>(bytes.size());
        } else {
            Log::instance()->addInternal(Logging::INFO, "   File upload line %d: %s", m_Upload.chunks, data);
            m_Upload.file.Write(data + "\n");
            m_Upload.bytes += static_cast<long long>(data.size()) + 1;
        }
        ++m_Upload.chunks;
    }
    // A long upload keeps the connection alive, and so does whatever the
    // client sends after it (an app installer waiting for its answer).
    KeepAliveByAnyFrame();
}

void CRIServer::CmdUploadFileFinish(CRIMessage& message, int counter)
{
    (void)message;
    std::string amount;
    std::string name;
    std::string target;
    {
        const std::lock_guard lock(m_UploadMutex);
        if (!FinishUploadLocked(counter, amount))
            return;
        name = m_Upload.name;
        target = m_Upload.target;
    }
    // Outside this connection's upload lock: the others take theirs.
    ReportUploadStored(name, target, amount);
}

bool CRIServer::FinishUploadLocked(int counter, std::string& amount)
{
    // The role went while this finish came (open to passive connections for
    // this answer): the upload ends as the loss ends it.
    if (m_Upload.file.IsOpen() && m_Passive.load(std::memory_order_acquire))
        EndUploadLocked();
    if (!m_Upload.file.IsOpen()) {
        // The finish of an upload that the loss of the role ended is
        // answered with what became of the file.
        if (m_Upload.ended && !m_Upload.ended->finishAnswered) {
            m_Upload.ended->finishAnswered = true;
            SendCmdError(counter, UploadEndedText(*m_Upload.ended));
        }
        return false;
    }
    std::string failure = m_Upload.fault;
    if (failure.empty() && m_Upload.chunks < m_Upload.announced)
        failure = "only " + std::to_string(m_Upload.chunks) + " of " + std::to_string(m_Upload.announced) + " "
            + (m_Upload.base64 ? "chunks" : "lines") + " came";
    if (failure.empty() && !m_Upload.file.Sync())
        failure = "could not write the file";
    m_Upload.file.Close();
    if (failure.empty()) {
        try {
            Filesystem::ReplaceWithTemporary(m_Upload.temporary, m_Upload.target);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (!failure.empty()) {
        ::unlink(m_Upload.temporary.c_str());
        const std::string text = "CRI-Server: Could not store uploaded file '" + m_Upload.name + "': " + failure
            + "; the file stays as it was";
        Log::addError(text);
        StateSingleton::ServerSetMessage(text);
        return false;
    }
    amount = m_Upload.base64 ? std::to_string(m_Upload.bytes) + " bytes" : std::to_string(m_Upload.announced) + " lines";
    const std::string text = m_Upload.name + " uploaded, " + amount;
    Log::addInfo(text);
    Log::addInfo("");
    // The uploader's own words go to the uploader only (and the display).
    SendToClient("MESSAGE " + text);
    StateSingleton::DisplaySetMessage(text);
    return true;
}

// ---------------------------------------------------------------------------
// Download

void CRIServer::CmdDownloadFile(CRIMessage& message, int counter)
{
    int mode = 0;
    if (CRIFieldScan::Scan(message.Text(), "CRISTART %d CMD DownloadFile %i", &counter, &mode) < 2 ||
        Overflowed(mode)) {
        LogRefusal(Logging::ERROR, "CRIServer: Download failed, could not parse request");
        SendCmdError(counter, "Could not parse request");
        return;
    }
    // The name: after the fifth blank, up to " CRIEND", blanks trimmed.
    const std::string_view text = message.Text();
    std::size_t position = std::string_view::npos;
    for (int blank = 0, from = 0; blank < 5; ++blank, from = static_cast<int>(position) + 1) {
        position = text.find(' ', static_cast<std::size_t>(from));
        if (position == std::string_view::npos)
            break;
    }
    std::string name =
        position == std::string_view::npos ? std::string() : StringUtils::Trim(UpToTail(text, position + 1), ' ');
    if (name.empty()) {
        LogRefusal(Logging::ERROR, "CRIServer: Download failed, could not parse file name in request");
        SendCmdError(counter, "Invalid file name");
        return;
    }
    if (!InsideData(name, false)) {
        LogRefusal(Logging::ERROR, "CRI-Server: Refused download of '%s': not below the data folder",
                   name);
        SendCmdError(counter, "Invalid file name");
        return;
    }
    HandleDownload(counter, mode, name);
}

void CRIServer::HandleDownload(int counter, int mode, const std::string& name)
{
    const std::string path = FullPath(name);
    Filesystem::ReadStatus status = Filesystem::ReadStatus::Ok;
    const int descriptor = Filesystem::OpenRegularFile(path, status);
    if (descriptor < 0) {
        LogRefusal(Logging::WARN, "Download failed: could not find %s", path);
        SendCmdError(counter, "File \"" + name + "\" not found.");
        return;
    }
    if (!m_Downloads && !weak_from_this().expired()) {
        // The queue's thread finds the connection again for each download
        // and drops it once the connection has gone.
        m_Downloads = std::make_shared<CRIDownloadQueue>(
            [connection = weak_from_this()](CRIDownloadQueue::Job& job) {
                if (const std::shared_ptr<CRIServer> self = connection.lock())
                    self->RunDownload(job);
            });
    }
    CRIDownloadQueue::Job job { descriptor, mode, path };
    const DownloadHook hook = downloadHook.load();
    // Without shared ownership (no queue) no download could find the
    // connection again.
    CRIDownloadQueue::Admission admission = CRIDownloadQueue::Admission::NO_THREAD;
    if (m_Downloads)
        admission = m_Downloads->Submit(job, [&](bool waiting) {
            SendCmdAck(counter);
            if (waiting && hook)
                hook(DownloadStep::WAITING_FOR_TURN, path);
        });
    if (admission == CRIDownloadQueue::Admission::ACCEPTED) {
        m_DownloadRefusalLogged = false;
        return;
    }
    ::close(descriptor);
    std::string reason;
    switch (admission) {
    case CRIDownloadQueue::Admission::CONNECTION_FULL:
        reason = "Too many downloads in progress, at most " + std::to_string(CRIDownloadQueue::PER_CONNECTION) +
            " per connection";
        break;
    case CRIDownloadQueue::Admission::PROCESS_FULL:
        reason = "Too many downloads in progress, at most " + std::to_string(CRIDownloadQueue::OVERALL) +
            " on the controller";
        break;
    default:
        reason = "Download could not be started";
        break;
    }
    // One line per burst: a client that floods is told each time, the log once.
    if (!m_DownloadRefusalLogged) {
        m_DownloadRefusalLogged = true;
        LogRefusal(Logging::WARN, "CRI-Server: Download of '%s' refused: %s", path, reason);
    }
    SendCmdError(counter, reason);
}

void CRIServer::RunDownload(CRIDownloadQueue::Job& job)
{
    const int descriptor = std::exchange(job.descriptor, -1);
    const DownloadHook hook = downloadHook.load();
    if (hook)
        hook(DownloadStep::STARTING, job.path);
    bool complete = false;
    if (job.mode == 0)
        complete = DownloadText(descriptor, job.path);
    else if (job.mode == 1)
        complete = DownloadBase64(descriptor, job.path);
    else
        ::close(descriptor);
    // The next download starts only once this one's messages are out.
    if (complete)
        WaitDownloadSent(job.path);
}

bool CRIServer::QueueDownloadMessage(const std::string& text, const std::string& path)
{
    if (!WaitDownloadRoom(DOWNLOAD_UNSENT_LIMIT, path))
        return false;
    SendToClientLowPrio(text);
    return true;
}

bool CRIServer::WaitDownloadSent(const std::string& path)
{
    return WaitDownloadRoom(0, path);
}

bool CRIServer::WaitDownloadRoom(std::uint64_t unsent, const std::string& path)
{
    using Clock = std::chrono::steady_clock;
    std::uint64_t bytes = m_BytesSent.load(std::memory_order_acquire);
    Clock::time_point progress = Clock::now();
    while (IsRunning() && !m_Stop.load(std::memory_order_acquire)) {
        if (m_LowQueued.load(std::memory_order_acquire) - m_LowSent.load(std::memory_order_acquire) <= unsent)
            return true;
        const std::uint64_t now = m_BytesSent.load(std::memory_order_acquire);
        if (now != bytes) {
            bytes = now;
            progress = Clock::now();
        } else if (Clock::now() - progress >= m_DownloadStallLimit) {
            // Its other downloads would wait behind this one for good, and
            // their places with them: the connection goes.
            Log::instance()->addInternal(
                Logging::ERROR, "CRI-Server: Download of '%s' stopped: client %s has taken no data for %lld ms, "
                                "closing the connection",
                path, PeerText(m_Socket.load(std::memory_order_acquire)),
                static_cast<long long>(m_DownloadStallLimit.count()));
            m_Watchdog.store(-1, std::memory_order_release);
            StopRunning();
            return false;
        }
        std::this_thread::sleep_for(DOWNLOAD_POLL);
    }
    return false;
}

bool CRIServer::DownloadText(int descriptor, const std::string& path)
{
    SendToClient("CMD DownloadFileInit 0");
    // Holds at most two chunks' worth of the file, whatever its lines: a line
    // longer than DOWNLOAD_CHUNK_BYTES goes out as several chunks of that size
    // (the last one with the rest), so every frame stays within the limit.
    std::string pending;
    std::string buffer(DOWNLOAD_CHUNK_BYTES, '\0');
    // The end of the previous piece of a line cut into pieces, so that a
    // reserved word across a cut is found too.
    std::string cutTail;
    const std::size_t tailLength = std::max(START_TOKEN.size(), END_TOKEN.size()) - 1;
    int index = 0;
    int line = 1;
    bool end = false;
    bool ok = true;
    while (ok) {
        const std::size_t lineEnd = pending.find('\n');
        // Read on until a line end or more than a chunk is at hand, so that a
        // line of exactly one chunk is not followed by an empty piece.
        if (lineEnd == std::string::npos && !end && pending.size() <= DOWNLOAD_CHUNK_BYTES) {
            const ssize_t n = ReadFully(descriptor, buffer.data(), buffer.size());
            if (n < 0) {
                Log::instance()->addInternal(Logging::ERROR, "CRI-Server: Could not read '%s', download stopped", path);
                ok = false;
                break;
            }
            pending.append(buffer.data(), static_cast<std::size_t>(n));
            end = static_cast<std::size_t>(n) < buffer.size();
            continue;
        }
        if (lineEnd == std::string::npos && pending.empty())
            break;
        std::size_t take = DOWNLOAD_CHUNK_BYTES;
        std::size_t skip = DOWNLOAD_CHUNK_BYTES;
        bool lineComplete = false;
        if (lineEnd != std::string::npos && lineEnd <= DOWNLOAD_CHUNK_BYTES) {
            take = lineEnd;
            skip = lineEnd + 1;
            lineComplete = true;
        } else if (lineEnd == std::string::npos && end && pending.size() <= DOWNLOAD_CHUNK_BYTES) {
            take = skip = pending.size();
            lineComplete = true;
        }
        const std::string piece = pending.substr(0, take);
        pending.erase(0, skip);
        if (HasToken(cutTail + piece)) {
            const std::string text = "Download of \"" + path + "\" stopped: line " + std::to_string(line) +
                " holds a reserved word of the protocol";
            Log::addError("CRI-Server: " + text);
            ShowErrorDialog(text, false);
            ok = false;
            break;
        }
        if (lineComplete) {
            cutTail.clear();
            ++line;
        } else {
            cutTail = piece.substr(piece.size() - std::min(piece.size(), tailLength));
        }
        if (!QueueDownloadMessage("CMD DownloadFileChunk " + std::to_string(index) + " " + piece, path)) {
            Log::addError("CRI-Server: Lost connection during file download");
            ok = false;
            break;
        }
        ++index;
    }
    ::close(descriptor);
    return ok && QueueDownloadMessage("CMD DownloadFileFinished " + std::to_string(index), path);
}

bool CRIServer::DownloadBase64(int descriptor, const std::string& path)
{
    SendToClient("CMD DownloadFileInit 1");
    std::string carry; // bytes read but not yet sent
    std::string chunk;
    int index = 0;
    bool end = false;
    bool ok = true;
    while (ok && (!end || !carry.empty())) {
        chunk = std::move(carry);
        carry.clear();
        const std::size_t wanted = DOWNLOAD_CHUNK_BYTES - chunk.size();
        const std::size_t had = chunk.size();
        chunk.resize(DOWNLOAD_CHUNK_BYTES);
        const ssize_t n = end ? 0 : ReadFully(descriptor, chunk.data() + had, wanted);
        if (n < 0) {
            Log::instance()->addInternal(Logging::ERROR, "CRI-Server: Could not read '%s', download stopped", path);
            ok = false;
            break;
        }
        chunk.resize(had + static_cast<std::size_t>(n));
        // The end shows as a read that comes up short: a file of whole
        // chunks ends with an empty one.
        end = end || static_cast<std::size_t>(n) < wanted;
        std::size_t used = 0;
        const std::string text = EncodeWithoutToken(chunk, used);
        carry = chunk.substr(used);
        if (!QueueDownloadMessage("CMD DownloadFileChunk " + std::to_string(index) + " " + text, path)) {
            Log::addError("CRI-Server: Lost connection during file download");
            ok = false;
            break;
        }
        ++index;
    }
    ::close(descriptor);
    if (!ok || !QueueDownloadMessage("CMD DownloadFileFinished " + std::to_string(index), path))
        return false;
    Log::addInfo("Finished download of " + path + ".");
    return true;
}

} // namespace Velkor
