/*
 * Talks to a bin picking system over TCP: a worker thread asks for results, cuts the received
 * bytes into answers and publishes the target and the picture. Start puts MainLoop on the worker,
 * which reconnects until it is stopped and runs ConnectedLoop for each connection. From there
 * bytes pass through Assemble and TakeAnswers to ParseMessage, which stores the result that
 * GetTargetPos reads. Dropped answers travel separately, as a flag that GetStatus reports. The
 * transfer matrix has to exist before the first connect.
 */
#include "camera/CameraBinPicking.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "camera/CameraAttributes.h"
#include "camera/ImageBitmap8BppIndexed.h"
#include "camera/TransferMatrix.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "master/XmlAttributes.h"

namespace Velkor::Camera {

using namespace CameraAttributes;

namespace {

constexpr auto kPollWait = std::chrono::milliseconds(100);
constexpr int kPolls = 10;
// The least time between two "REQUEST"s: one poll interval.
constexpr auto kRequestInterval = kPollWait;
constexpr auto kEmptyReadPause = std::chrono::milliseconds(50);
// Compared with ">" on whole seconds, so the count must grow by 5. After bytes at 10.9 s the
// timeout holds from 15.0 s, after bytes at 10.0 s also from 15.0 s.
constexpr long long kAnswerTimeoutSeconds = 4;
// A connection that ended sooner than this is followed by the pause of a failed connect.
constexpr auto kShortConnection = std::chrono::seconds(1);
// TakeAnswers and CheckPictureBound look for "#BMP#" in the same window that ParseMessage copies.
// A different size in one place would make them disagree on whether an answer carries a picture.
constexpr unsigned int kParsedBytes = 128;

// Whole seconds of the steady clock.
long long SteadySeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

const std::string CameraBinPicking::TYPE_ID = "SolutionBinPicking";

CameraBinPicking::CameraBinPicking(const std::string& name) : CameraInterface(TYPE_ID, name)
{
    // The order is angle, model, valid, as in ParseMessage. The last 0 makes GetTargetPos return
    // false until an answer has been taken.
    m_Result.Set({0, -1, 0});
}

CameraBinPicking::~CameraBinPicking()
{
    // The worker runs on this object, so it has to be stopped before the members are destroyed.
    Stop();
}

void CameraBinPicking::Start()
{
    // An inactive camera gets no worker. Clearing active later makes MainLoop end, and after that
    // a new Start is needed.
    if (active)
        m_Worker.Start([this] { ThreadMainLoop(this); });
}

void CameraBinPicking::Stop()
{
    m_Worker.Stop();
}

bool CameraBinPicking::GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& model) const
{
    // The outputs are reset first, so a false return leaves zeros and model -1 instead of the
    // caller's old values.
    position = DataTypes::Vector3(0, 0, 0);
    orientation = DataTypes::Vector3(0, 0, 0);
    model = -1;
    // All three values come from one Get, so angle, model and validity belong to the same answer.
    const auto result = m_Result.Get();
    if (!m_Connected || result[VALID] == 0.0)
        return false;
    // The angle is the only part of the pose an answer supplies; position and the other two
    // components stay 0. An angle of 270 is reported as -90.
    orientation.x = static_cast<float>(FoldAngle(result[ANGLE]));
    model = static_cast<int>(result[MODEL]);
    return true;
}

int CameraBinPicking::Read(const tinyxml2::XMLElement& element)
{
    Log::addInfo("Camera BinPicking: Loading configuration");
    ReadConnection(element, "BinPicking", m_Name, m_Description, ip, port, active, imageEnabled);
    ReadFrame(element, origin, look, up, zDistance);
    Log::instance()->addInternal(Logging::INFO, "Camera BinPicking '%s': Configuration loaded", m_Name);
    return 0;
}

tinyxml2::XMLElement* CameraBinPicking::Write(tinyxml2::XMLDocument& document) const
{
    tinyxml2::XMLElement* element =
        NewConnectionElement(document, TYPE_ID, m_Name, active, imageEnabled, m_Description, ip, port);
    {
        const std::lock_guard lock(m_FrameLock);
        WriteFrame(*element, origin, look, up, zDistance);
    }
    return element;
}

std::string CameraBinPicking::GetCRIConfigString(int cameraCount) const
{
    const std::lock_guard lock(m_FrameLock);
    // Room for the whole name and address besides the numbers: nothing is cut.
    return StringUtils::FormatBounded(
        m_Type.size() + m_Name.size() + ip.size() + 512,
        "CONFIG Camera %d %s %s %s %s %d %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %s", cameraCount,
        m_Type.c_str(), m_Name.c_str(), TrueFalse(active), ip.c_str(), port, static_cast<double>(origin.x),
        static_cast<double>(origin.y), static_cast<double>(origin.z), static_cast<double>(look.x),
        static_cast<double>(look.y), static_cast<double>(look.z), static_cast<double>(up.x),
        static_cast<double>(up.y), static_cast<double>(up.z), zDistance, TrueFalse(imageEnabled));
}

int CameraBinPicking::GetStatus() const
{
    // active is tested first because m_Connected can stay true until the worker has left its loop.
    // 0 is inactive, 1 not connected, 2 connected, and 3 connected with a dropped answer not yet
    // followed by a good one.
    if (!active)
        return 0;
    if (!m_Connected)
        return 1;
    return m_AnswerDropped ? 3 : 2;
}

void CameraBinPicking::PrintConfig() const
{
    const std::string prefix = "Camera BinPicking '" + m_Name + "': ";
    std::ostringstream first;
    first << prefix << "Active=" << (active ? "true" : "false") << ", IP=" << ip << ", Port=" << port
          << ", Image enabled=" << (imageEnabled ? "true" : "false");
    Log::addInfo(first.str());
    std::ostringstream second;
    second << prefix << "Origin=" << origin.ToString() << ", Look=" << look.ToString() << ", Up=" << up.ToString()
           << ", ZDistance=" << zDistance;
    Log::addInfo(second.str());
}

void CameraBinPicking::CreateTransferMatrix()
{
    // The qualified name selects the free function instead of this method. If it throws, the ready
    // flag stays false and the next MainLoop tries again.
    m_TransferMatrix = Camera::CreateTransferMatrix(up, look, origin, m_FrameLock);
    m_TransferMatrixReady = true;
}

int CameraBinPicking::Find(const char* data, unsigned int length, const std::string& text)
{
    if (data == nullptr || text.empty() || text.size() > length)
        return -1;
    const char* end = data + length;
    // The search goes by length, so zero bytes inside a picture do not end it as they would a C
    // string search. The index counts from data: a caller that passes an offset pointer has to add
    // the offset again.
    const char* found = std::search(data, end, text.begin(), text.end());
    return found == end ? -1 : static_cast<int>(found - data);
}

int CameraBinPicking::ParseMessage(const char* message, unsigned int length)
{
    // Only the answer itself, and at most its first 128 bytes.
    const std::string head(message, std::min(length, kParsedBytes));
    // 0 stands for PASS, -1 for FAIL and -2 for neither. In all three cases a result is stored
    // below, so a FAIL also replaces an earlier target by an invalid one.
    int verdict = -2;
    double angle = 0.0;
    int model = -1;
    bool valid = false;
    if (head.find("0000startFAIL") != std::string::npos) {
        verdict = -1;
    } else if (const std::size_t pass = head.find("0000startPASS"); pass != std::string::npos) {
        verdict = 0;
        float first = 0, sixth = 0, seventh = 0;
        int second = 0, third = 0, fourth = 0, fifth = 0;
        // head is a terminated copy, which sscanf needs and the receive buffer does not offer.
        // "0000startPASS#1.0#2#3#4#5#12.5#0.9" gives model 3 and angle 12.5; the other fields are
        // read only to reach these and for the check below.
        std::sscanf(head.c_str() + pass, "0000startPASS#%f#%d#%d#%d#%d#%f#%f", &first, &second, &third, &fourth,
                    &fifth, &sixth, &seventh);
        // A value that is not a number makes it an answer without object.
        if (std::isfinite(first) && std::isfinite(sixth) && std::isfinite(seventh)) {
            model = third;
            angle = sixth;
            valid = true;
        }
    }
    // The picture first, so that it is in place when the result shows.
    EvaluatePicture(message, length, head);
    m_Result.Set({angle, static_cast<double>(model), valid ? 1.0 : 0.0});
    // Set after the result is stored, so whoever reacts to the flag finds the new values.
    newResult = true;
    return verdict;
}

void CameraBinPicking::EvaluatePicture(const char* message, unsigned int length, const std::string& head)
{
    const std::size_t mark = head.find("#BMP#");
    if (!imageEnabled || mark == std::string::npos) {
        // An answer without a picture also removes the previous one, so an old picture never
        // stands beside a newer result.
        SetImage(nullptr);
        return;
    }
    // The length's digits, within the answer.
    std::size_t at = mark + 5;
    unsigned long size = 0;
    bool digits = false;
    // The bound on size stops the loop before a long row of digits can overflow; the oversized
    // value then fails the length check below.
    while (at < length && message[at] >= '0' && message[at] <= '9' && size <= MESSAGE_SIZE) {
        size = size * 10 + static_cast<unsigned long>(message[at] - '0');
        digits = true;
        ++at;
    }
    // Skips the closing "#". With mark at 20, "#BMP#1000#" has its digits at 25 to 28 and the "#"
    // at 29, so the picture starts at 30 and length must be at least 1030.
    const std::size_t start = at + 1;
    if (!digits || at >= length || message[at] != '#' || size == 0 || start + size > length) {
        if (AdmitRefusal(0, "picture of the answer incomplete", Logging::ERROR))
            Log::instance()->addInternal(Logging::ERROR,
                                         "Camera BinPicking '%s': picture of the answer is incomplete, dropped", m_Name);
        SetImage(nullptr);
        return;
    }
    // Picture data refused with invalid_argument costs only the picture: ParseMessage still stores
    // the result. Any other exception passes up to MainLoop and ends the connection.
    try {
        SetImage(std::make_shared<const Imaging::ImageBitmap8BppIndexed>(
            reinterpret_cast<const unsigned char*>(message + start), static_cast<unsigned int>(size)));
    } catch (const std::invalid_argument& error) {
        if (AdmitRefusal(1, "parsing image failed", Logging::INFO))
            Log::instance()->addInternal(Logging::INFO, "Camera BinPicking '%s': parsing image failed: %s", m_Name,
                                         error.what());
        SetImage(nullptr);
    }
}

void CameraBinPicking::AssembleReceived(const char* data, std::size_t count)
{
    // These buffers are separate from the ones MainLoop fills, and are created on first use and
    // kept between calls, so an answer may arrive in several pieces.
    if (!m_ReceivedBuffers)
        m_ReceivedBuffers = std::make_unique<Buffers>();
    Assemble(*m_ReceivedBuffers, data, count);
    m_MessageFill = m_ReceivedBuffers->fill;
}

void CameraBinPicking::Assemble(Buffers& buffers, const char* data, std::size_t count)
{
    char* message = buffers.message.data();
    // Reset once for each read, not for each answer: a good answer in the same read as a drop must
    // not clear the drop before it was reported.
    buffers.dropInThisRead = false;
    if (buffers.fill == 0) {
        // Bytes in front of the first "0000start" are discarded. This sets up the rule TakeAnswers
        // relies on: a filled buffer begins with a start mark. The mark has nine characters, so
        // eight bytes or fewer cannot hold it.
        const int start = Find(data, static_cast<unsigned int>(count), "0000start");
        if (start < 0 || count <= 8)
            return;
        buffers.fill = count - static_cast<std::size_t>(start);
        std::memcpy(message, data + start, buffers.fill);
        buffers.imageMode = false;
    } else if (buffers.fill + count > MESSAGE_SIZE) {
        // Both the collected bytes and the new ones are given up; the next read looks for a fresh
        // start mark.
        buffers.fill = 0;
        buffers.imageMode = false;
        if (AdmitRefusal(2, "answer too long", Logging::ERROR))
            Log::instance()->addInternal(Logging::ERROR,
                                         "Camera BinPicking '%s': answer longer than %zu bytes, dropped", m_Name,
                                         MESSAGE_SIZE);
        ShowDrop(buffers);
        return;
    } else {
        std::memcpy(message + buffers.fill, data, count);
        buffers.fill += count;
    }
    TakeAnswers(buffers);
}

namespace {

// What the picture announcement of an answer says.
struct Announcement {
    // Only WAITING can change when more bytes arrive; the other kinds are final for this
    // announcement.
    enum Kind { WAITING, MALFORMED, FITS, TOO_LARGE } kind = WAITING;
    std::size_t end = 0;    // FITS: the index just after the picture's bytes
    unsigned long size = 0; // FITS and TOO_LARGE: the announced length
};

// The announcement "#BMP#<digits>#" at mark within the fill bytes of message.
Announcement ReadAnnouncement(const char* message, std::size_t fill, std::size_t mark, std::size_t capacity)
{
    // The loop reads at most one digit beyond this limit, which is enough to tell a number that is
    // too long. Leading zeros count as digits.
    constexpr std::size_t kMaxDigits = 10;
    Announcement result;
    std::size_t at = mark + 5;
    unsigned long size = 0;
    std::size_t digits = 0;
    for (; at < fill && digits <= kMaxDigits && message[at] >= '0' && message[at] <= '9'; ++at, ++digits)
        size = size * 10 + static_cast<unsigned long>(message[at] - '0');
    if (digits > kMaxDigits) {
        result.kind = Announcement::MALFORMED;
        return result;
    }
    // Has to come before the test for "#", because message[at] is not a received byte here.
    if (at >= fill)
        return result; // the rest of the length has not arrived yet
    if (digits == 0 || message[at] != '#') {
        result.kind = Announcement::MALFORMED;
        return result;
    }
    result.size = size;
    // "stop" must fit behind the picture.
    if (size > capacity || at + 1 + size + 4 > capacity) {
        // The size is compared on its own first, so that the sum with the position cannot wrap for
        // a huge number.
        result.kind = Announcement::TOO_LARGE;
        return result;
    }
    result.kind = Announcement::FITS;
    result.end = at + 1 + size;
    return result;
}

} // namespace

void CameraBinPicking::TakeAnswers(Buffers& buffers)
{
    const char* message = buffers.message.data();
    // Each pass handles the answer at the front of the buffer. It returns when bytes are missing,
    // removes bytes from the front, or changes the mode and looks again. Without a picture the
    // answer ends at the first "stop"; with one the search for "stop" begins behind the picture.
    while (buffers.fill > 0) {
        const auto fill = static_cast<unsigned int>(buffers.fill);
        const int mark =
            buffers.fill > 4 ? Find(message, std::min(fill, static_cast<unsigned int>(kParsedBytes)), "#BMP#") : -1;
        if (!buffers.imageMode) {
            // The answer at the start ends at its own "stop"; a following
            // start before that "stop" means the answer lost its end. Only a
            // picture announced before either belongs to this answer.
            const int stop = buffers.fill > 3 ? Find(message, fill, "stop") : -1;
            // The search begins at 9 to step over this answer's own start mark, and the result is
            // moved back by 9 in the next line. The test for more than 9 bytes keeps fill - 9 from
            // wrapping.
            const int next = buffers.fill > 9 ? Find(message + 9, fill - 9, "0000start") : -1;
            const int nextStart = next < 0 ? -1 : next + 9;
            if (mark >= 0 && (stop < 0 || mark < stop) && (nextStart < 0 || mark < nextStart)) {
                buffers.imageMode = true;
                // CheckPictureBound measures from this moment, when the announcement was noticed,
                // not from the last byte received.
                buffers.pictureSince = Clock::now();
                continue;
            }
            if (nextStart >= 0 && (stop < 0 || nextStart < stop)) {
                // Bytes before an answer's start are dropped, as in front of the first one.
                buffers.fill -= static_cast<std::size_t>(nextStart);
                std::memmove(buffers.message.data(), message + nextStart, buffers.fill);
                continue;
            }
            if (stop < 0)
                return; // the answer's end has not arrived yet
            TakeAnswer(buffers, static_cast<std::size_t>(stop));
            continue;
        }

        if (mark < 0) { // cannot happen: the start stays while the picture arrives
            buffers.imageMode = false;
            continue;
        }
        // The picture's bytes are not searched: its end follows from its length.
        const Announcement announcement = ReadAnnouncement(message, buffers.fill, static_cast<std::size_t>(mark),
                                                           MESSAGE_SIZE);
        // A malformed announcement is treated as plain text, with the search going on right behind
        // its mark. For a picture that fits, the search starts after its last byte, since picture
        // data may contain "stop" by chance.
        std::size_t searchFrom = 0;
        switch (announcement.kind) {
        case Announcement::WAITING: return;
        case Announcement::MALFORMED: searchFrom = static_cast<std::size_t>(mark) + 5; break;
        case Announcement::FITS: searchFrom = announcement.end; break;
        case Announcement::TOO_LARGE:
            // Waiting would be useless, as this picture and its "stop" can never be in the buffer
            // together. Picture bytes that arrive later are discarded by Assemble until a new
            // start mark appears.
            DropAnswer(buffers, static_cast<std::size_t>(mark) + 5,
                       "picture of " + std::to_string(announcement.size) + " bytes does not fit", 3);
            continue;
        }
        // Besides waiting for four bytes of "stop", this keeps the subtraction below from wrapping
        // while the picture is still arriving.
        if (buffers.fill < searchFrom + 4)
            return;
        const int found = Find(message + searchFrom, static_cast<unsigned int>(buffers.fill - searchFrom), "stop");
        if (found < 0)
            return;
        TakeAnswer(buffers, searchFrom + static_cast<std::size_t>(found));
    }
}

void CameraBinPicking::TakeAnswer(Buffers& buffers, std::size_t stop)
{
    char* message = buffers.message.data();
    if (void (*hook)() = answerHook.load())
        hook();
    ParseMessage(message, static_cast<unsigned int>(stop));
    // Any complete answer clears the drop, a FAIL included, because the verdict of ParseMessage is
    // not looked at.
    if (!buffers.dropInThisRead)
        m_AnswerDropped = false;
    // "stop" itself is still in the remaining bytes; it goes away with everything else in front of
    // the next start mark.
    SkipToNextAnswer(buffers, stop);
}

void CameraBinPicking::DropAnswer(Buffers& buffers, std::size_t from, const std::string& why, int refusalKind)
{
    if (AdmitRefusal(refusalKind, "picture too large, answer dropped", Logging::ERROR))
        Log::instance()->addInternal(Logging::ERROR, "Camera BinPicking '%s': %s, answer dropped", m_Name, why);
    // m_Result is not touched, so the last target stays readable after a drop; only the status
    // changes.
    ShowDrop(buffers);
    SkipToNextAnswer(buffers, from);
}

void CameraBinPicking::ShowDrop(Buffers& buffers)
{
    m_AnswerDropped = true;
    buffers.dropInThisRead = true;
    // The manager sends the status with its next result line.
    newResult = true;
}

void CameraBinPicking::SkipToNextAnswer(Buffers& buffers, std::size_t from)
{
    // Each answer carries its own picture or none.
    buffers.imageMode = false;
    char* message = buffers.message.data();
    // The clamp keeps rest from wrapping when from lies behind the received bytes.
    from = std::min(from, buffers.fill);
    const std::size_t rest = buffers.fill - from;
    const int next = rest > 8 ? Find(message + from, static_cast<unsigned int>(rest), "0000start") : -1;
    if (next < 0) {
        buffers.fill = 0;
        return;
    }
    // With 200 bytes, from 120 and the next start 5 further on, 75 bytes remain and move from
    // index 125 to 0. The regions can overlap, hence memmove. The buffer is now either empty or
    // begins with a start mark again.
    buffers.fill = rest - static_cast<std::size_t>(next);
    std::memmove(message, message + from + static_cast<std::size_t>(next), buffers.fill);
}

void CameraBinPicking::CheckPictureBound(Buffers& buffers)
{
    if (!buffers.imageMode || Clock::now() - buffers.pictureSince <= pictureBound)
        return;
    // The answers that came behind the cut picture are still whole.
    const int mark = Find(buffers.message.data(),
                          static_cast<unsigned int>(std::min<std::size_t>(buffers.fill, kParsedBytes)), "#BMP#");
    // Both offsets lie behind this answer's own start mark; searching from 0 would find the same
    // answer again.
    DropAnswer(buffers, mark < 0 ? 9 : static_cast<std::size_t>(mark) + 5,
               "picture incomplete after " + std::to_string(pictureBound.count()) + " ms");
    // Needed because no further read may come to trigger it. dropInThisRead is still set from the
    // drop, so answers taken here leave the drop visible in the status.
    TakeAnswers(buffers);
}

void CameraBinPicking::ConnectedLoop(TcpClient& client, Buffers& buffers)
{
    long long lastAnswer = SteadySeconds();
    // Bytes left from an earlier connection must not be joined with those of this one.
    buffers.fill = 0;
    buffers.imageMode = false;
    std::optional<Clock::time_point> lastRequest;
    while (active && m_Worker.Running()) {
        m_MessageFill = buffers.fill;
        if (SteadySeconds() - lastAnswer > kAnswerTimeoutSeconds) {
            Log::instance()->addInternal(Logging::INFO, "Camera BinPicking '%s' timeout", m_Name);
            return;
        }
        CheckPictureBound(buffers);
        m_MessageFill = buffers.fill;
        // A "REQUEST" at most every poll interval, however fast the system
        // answers; between them the answers' further bytes are read at once.
        const Clock::time_point now = Clock::now();
        bool available = false;
        if (!lastRequest || now - *lastRequest >= kRequestInterval) {
            if (!client.Send("REQUEST"))
                return;
            lastRequest = now;
            // Each unsuccessful poll waits up to 100 ms for data and then sleeps 100 ms, so a
            // silent system holds this loop for about 2 s. The age check at the top of the outer
            // loop runs only between such rounds.
            for (int poll = 0; poll < kPolls && !available; ++poll) {
                available = client.DataAvailable(kPollWait);
                if (!available && !m_Worker.Sleep(kPollWait))
                    return;
            }
            // Tested before available, so that a lost connection leaves at once instead of being
            // logged as missing data.
            if (!client.IsConnected())
                return;
            if (!available) {
                Log::addInfo("Camera BinPicking failed to receive data!");
                continue;
            }
        } else {
            // Waits only for the rest of the interval: 30 ms after the last request this is 70 ms.
            // With no data by then, the next pass sends the next request.
            available = client.DataAvailable(*lastRequest + kRequestInterval - now);
            if (!client.IsConnected())
                return;
            if (!available)
                continue;
        }
        const int received = client.ReadBytes(buffers.read.data(), static_cast<int>(READ_SIZE));
        if (received <= 0) {
            // The client closed a lost connection: leave at once.
            if (!client.IsConnected())
                return;
            m_Worker.Sleep(kEmptyReadPause);
            continue;
        }
        Assemble(buffers, buffers.read.data(), static_cast<std::size_t>(received));
        m_MessageFill = buffers.fill;
        // Any received bytes renew the time, whether or not they complete an answer; a picture
        // that stalls is left to CheckPictureBound.
        lastAnswer = SteadySeconds();
    }
}

void CameraBinPicking::MainLoop()
{
    m_Connected = false;
    if (!m_TransferMatrixReady) {
        try {
            CreateTransferMatrix();
        } catch (const std::invalid_argument& error) {
            Log::instance()->addInternal(Logging::ERROR, "Camera BinPicking '%s' failed to initialize: %s", m_Name,
                                         error.what());
            m_Connected = false;
            // Every way out of MainLoop reports the end to the worker. A frame that gives no
            // matrix is not retried here, since the settings would have to change first.
            m_Worker.Ended();
            return;
        }
    }
    PrintConfig();
    Log::instance()->addInternal(Logging::INFO, "Camera BinPicking '%s' connecting to %s port %d", m_Name, ip, port);
    TcpClient client;
    // The buffers live across reconnects but are created inside the try block, so a failure there
    // is logged and retried after the pause instead of ending the thread.
    std::optional<Buffers> buffers;
    while (m_Worker.Running() && active) {
        std::optional<Clock::time_point> connectTime;
        try {
            if (!buffers)
                buffers.emplace();
            Log::instance()->addInternal(Logging::INFO, "Camera BinPicking '%s' connecting", m_Name);
            if (client.Connect(ip, port)) {
                Log::instance()->addInternal(Logging::INFO, "Camera BinPicking '%s' connected", m_Name);
                connectTime = Clock::now();
                // Cleared before m_Connected is set, so GetStatus does not show a drop from the
                // previous connection as belonging to the new one.
                m_AnswerDropped = false;
                m_Connected = true;
                ConnectedLoop(client, *buffers);
            }
        } catch (const std::exception& error) {
            Log::instance()->addInternal(Logging::ERROR, "Camera BinPicking '%s' exception: %s", m_Name, error.what());
        } catch (...) {
            Log::instance()->addInternal(Logging::ERROR, "Camera BinPicking '%s' exception: %s", m_Name,
                                         "unknown exception");
        }
        // This cleanup also runs after an exception. The last result stays stored, but with
        // m_Connected false GetTargetPos no longer hands it out.
        client.Disconnect(false);
        SetImage(nullptr);
        m_Connected = false;
        // A failed connect, and a system that accepts and closes at once,
        // cost one attempt per pause.
        if (!connectTime || Clock::now() - *connectTime < kShortConnection)
            m_Worker.Sleep(reconnectPause);
    }
    Log::instance()->addInternal(Logging::INFO, "Camera BinPicking '%s' stopped", m_Name);
    m_Worker.Ended();
}

void CameraBinPicking::ThreadMainLoop(void* camera)
{
    // The cast is unchecked, so the pointer must come from a CameraBinPicking, as the this passed
    // by Start does.
    static_cast<CameraBinPicking*>(camera)->MainLoop();
}

} // namespace Velkor::Camera
