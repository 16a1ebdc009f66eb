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
constexpr auto kEmptyReadPause = std::chrono::milliseconds(50);
constexpr long long kAnswerTimeoutSeconds = 4;
// A connection that ended sooner than this is followed by the pause of a failed connect.
constexpr auto kShortConnection = std::chrono::seconds(1);
// Below this many held bytes the first 128 are searched for a picture.
constexpr std::size_t kPictureSearchLimit = 8320;
// An answer with a picture: "stop" is searched from here on, once more than kPictureEnd bytes are held.
constexpr std::size_t kPictureStopSearch = 308278;
constexpr std::size_t kPictureEnd = 308281;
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
    m_Result.Set({0, -1, 0});
}

CameraBinPicking::~CameraBinPicking()
{
    Stop();
}

void CameraBinPicking::Start()
{
    if (active)
        m_Worker.Start([this] { ThreadMainLoop(this); });
}

void CameraBinPicking::Stop()
{
    m_Worker.Stop();
}

bool CameraBinPicking::GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& model) const
{
    position = DataTypes::Vector3(0, 0, 0);
    orientation = DataTypes::Vector3(0, 0, 0);
    model = -1;
    const auto result = m_Result.Get();
    if (!m_Connected || result[VALID] == 0.0)
        return false;
    orientation.x = static_cast<float>(FoldAngle(result[ANGLE]));
    model = static_cast<int>(result[MODEL]);
    return true;
}

int CameraBinPicking::Read(const tinyxml2::XMLElement& element)
{
    Log::addInfo("Camera BinPicking: Loading configuration");
    ReadConnection(element, m_Name, m_Description, ip, port, active, imageEnabled);
    ReadFrame(element, origin, look, up, zDistance);
    Log::instance()->addInternal(Logging::INFO, "Camera BinPicking '%s': Configuration loaded", m_Name);
    return 0;
}

tinyxml2::XMLElement* CameraBinPicking::Write(tinyxml2::XMLDocument& document) const
{
    tinyxml2::XMLElement* element =
        NewConnectionElement(document, TYPE_ID, m_Name, active, imageEnabled, m_Description, ip, port);
    WriteFrame(*element, origin, look, up, zDistance);
    return element;
}

std::string CameraBinPicking::GetCRIConfigString(int cameraCount) const
{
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
    if (!active)
        return 0;
    return m_Connected ? 2 : 1;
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
    m_TransferMatrix = Camera::CreateTransferMatrix(up, look, origin);
    m_TransferMatrixReady = true;
}

int CameraBinPicking::Find(const char* data, unsigned int length, const std::string& text)
{
    if (data == nullptr || text.empty() || text.size() > length)
        return -1;
    const char* end = data + length;
    const char* found = std::search(data, end, text.begin(), text.end());
    return found == end ? -1 : static_cast<int>(found - data);
}

int CameraBinPicking::ParseMessage(const char* message, unsigned int length)
{
    // Only the answer itself, and at most its first 128 bytes.
    const std::string head(message, std::min(length, kParsedBytes));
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
    newResult = true;
    return verdict;
}

void CameraBinPicking::EvaluatePicture(const char* message, unsigned int length, const std::string& head)
{
    const std::size_t mark = head.find("#BMP#");
    if (!imageEnabled || mark == std::string::npos) {
        SetImage(nullptr);
        return;
    }
    // The length's digits, within the answer.
    std::size_t at = mark + 5;
    unsigned long size = 0;
    bool digits = false;
    while (at < length && message[at] >= '0' && message[at] <= '9' && size <= MESSAGE_SIZE) {
        size = size * 10 + static_cast<unsigned long>(message[at] - '0');
        digits = true;
        ++at;
    }
    const std::size_t start = at + 1;
    if (!digits || at >= length || message[at] != '#' || size == 0 || start + size > length) {
        Log::instance()->addInternal(Logging::ERROR,
                                     "Camera BinPicking '%s': picture of the answer is incomplete, dropped", m_Name);
        SetImage(nullptr);
        return;
    }
    try {
        SetImage(std::make_shared<const Imaging::ImageBitmap8BppIndexed>(
            reinterpret_cast<const unsigned char*>(message + start), static_cast<unsigned int>(size)));
    } catch (const std::invalid_argument& error) {
        Log::instance()->addInternal(Logging::INFO, "Camera BinPicking '%s': parsing image failed: %s", m_Name,
                                     error.what());
        SetImage(nullptr);
    }
}

void CameraBinPicking::Assemble(Buffers& buffers, const char* data, std::size_t count)
{
    char* message = buffers.message.data();
    if (buffers.fill == 0) {
        const int start = Find(data, static_cast<unsigned int>(count), "0000start");
        if (start < 0 || count <= 8)
            return;
        buffers.fill = count - static_cast<std::size_t>(start);
        std::memcpy(message, data + start, buffers.fill);
        buffers.imageMode = false;
    } else if (buffers.fill + count > MESSAGE_SIZE) {
        buffers.fill = 0;
        buffers.imageMode = false;
        return;
    } else {
        std::memcpy(message + buffers.fill, data, count);
        buffers.fill += count;
    }

    while (buffers.fill > 0) {
        std::size_t stop = 0;
        if (!buffers.imageMode && buffers.fill < kPictureSearchLimit && buffers.fill > 4 &&
            Find(message, static_cast<unsigned int>(std::min<std::size_t>(buffers.fill, kParsedBytes)), "#BMP#") >= 0) {
            buffers.imageMode = true;
            return;  // the picture follows
        }
        if (!buffers.imageMode) {
            const int found = buffers.fill > 3 ? Find(message, static_cast<unsigned int>(buffers.fill), "stop") : -1;
            if (found < 0)
                return;
            stop = static_cast<std::size_t>(found);
        } else {
            if (buffers.fill <= kPictureEnd)
                return;
            const int found = Find(message + kPictureStopSearch,
                                   static_cast<unsigned int>(buffers.fill - kPictureStopSearch), "stop");
            if (found < 0)
                return;
            stop = kPictureStopSearch + static_cast<std::size_t>(found);
        }
        if (void (*hook)() = answerHook.load())
            hook();
        ParseMessage(message, static_cast<unsigned int>(stop));
        // Each answer carries its own picture or none.
        buffers.imageMode = false;

        const std::size_t rest = buffers.fill - stop;
        const int next = rest > 8 ? Find(message + stop, static_cast<unsigned int>(rest), "0000start") : -1;
        if (next < 0) {
            buffers.fill = 0;
            return;
        }
        buffers.fill = rest - static_cast<std::size_t>(next);
        std::memmove(message, message + stop + static_cast<std::size_t>(next), buffers.fill);
    }
}

void CameraBinPicking::ConnectedLoop(TcpClient& client, Buffers& buffers)
{
    long long lastAnswer = SteadySeconds();
    buffers.fill = 0;
    buffers.imageMode = false;
    while (active && m_Worker.Running()) {
        m_MessageFill = buffers.fill;
        if (SteadySeconds() - lastAnswer > kAnswerTimeoutSeconds) {
            Log::instance()->addInternal(Logging::INFO, "Camera BinPicking '%s' timeout", m_Name);
            return;
        }
        if (!client.Send("REQUEST"))
            return;
        bool available = false;
        for (int poll = 0; poll < kPolls && !available; ++poll) {
            available = client.DataAvailable(kPollWait);
            if (!available && !m_Worker.Sleep(kPollWait))
                return;
        }
        if (!client.IsConnected())
            return;
        if (!available) {
            Log::addInfo("Camera BinPicking failed to receive data!");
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
            m_Worker.Ended();
            return;
        }
    }
    PrintConfig();
    Log::instance()->addInternal(Logging::INFO, "Camera BinPicking '%s' connecting to %s port %d", m_Name, ip, port);
    TcpClient client;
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
                m_Connected = true;
                ConnectedLoop(client, *buffers);
            }
        } catch (const std::exception& error) {
            Log::instance()->addInternal(Logging::ERROR, "Camera BinPicking '%s' exception: %s", m_Name, error.what());
        } catch (...) {
            Log::instance()->addInternal(Logging::ERROR, "Camera BinPicking '%s' exception: %s", m_Name,
                                         "unknown exception");
        }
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
    static_cast<CameraBinPicking*>(camera)->MainLoop();
}

} // namespace Velkor::Camera
