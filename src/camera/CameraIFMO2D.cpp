/*
 * Polls a vision sensor over TCP on a worker thread and hands its latest result and picture to
 * other threads. Start launches MainLoop, which builds the transfer matrix once, connects again
 * and again and runs ConnectedLoop while a connection stands. Received bytes go into a small
 * sliding window that is searched for results, picture headers and device replies, or, while a
 * picture is expected, into the picture buffer; surplus picture bytes return to the window.
 * Results leave through m_Result as one set of values. A trigger travels the other way:
 * m_PendingTrigger is stored by the caller and handled by the worker.
 */
#include "camera/CameraIFMO2D.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "camera/CameraAttributes.h"
#include "camera/ImageBitmap8BppIndexed.h"
#include "camera/ImageJPEG.h"
#include "camera/TransferMatrix.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "master/XmlAttributes.h"

namespace Velkor::Camera {

namespace {

// The most unparsed bytes kept; m_Window has to hold at least this many, since
// ConsumePartialMessage fills it up to this limit.
constexpr std::size_t kWindowSize = 256;
// Half the window, so a read pushes out unparsed bytes only when more than 128 are still waiting.
constexpr int kReadChunk = 128;
// Bounds one wait for data and one slice of a pause, and with it the delay until a trigger or a
// stop is noticed.
constexpr auto kDataWait = std::chrono::milliseconds(100);
// A connection that ended sooner than this is followed by the pause of a failed connect.
constexpr auto kShortConnection = std::chrono::seconds(1);

// The sensor's texts as the parser searches them (ECMAScript).
const char* const kResultExpression =
    R"(0000start?(?:([PASFIL]{4})#\d{1,10}(?:\.\d{0,5})?#\d{1,10}(#(\d{1,10})#(\d+)#(\d+)#([\+-]?\d+(?:\.\d+)?)#\d{1,3}(?:\.\d?)?)?(?:#([BMPRAW]{3})#(\d{9})#)?)?(#(\d)#([\+-]?\d{1,2})#([\+-]?\d{1,4})#([\+-]?\d{1,3})#(?:\d\.\d{1,4})#(([\+-]?\d{1,3}\.\d{1,4})#([\+-]?\d{1,4})#([\+-]?\d{1,4})#(\d\.\d{1,4})#)?stop)?((M(\d{1,3})#(\d{1,2})(O([\+-]?\d{1,5}(?:\.\d{1,9})?)#([\+-]?\d{1,5}(?:\.\d{1,9})?)#([\+-]?\d{1,5}(?:\.\d{1,9})?)#([\+-]?\d{1,5}(?:\.\d{1,9})?)#)*)+stop)?)";
// One model with its first object: group 1 is the model class, 2 to 4 the coordinates, 5 the
// angle. EvaluateResult runs it on group 19 of the result expression.
const char* const kModelExpression =
    R"(M(\d{1,3})#\d{1,2}O([\+-]?\d{1,5}(?:\.\d{1,9})?)#([\+-]?\d{1,5}(?:\.\d{1,9})?)#([\+-]?\d{1,5}(?:\.\d{1,9})?)#([\+-]?\d{1,5}(?:\.\d{1,9})?)#)";
const char* const kDeviceExpression = "IFM ELECTRONIC\t(\\w+)\t[^\r\n]*";

// Size of the stack buffer in ConnectedLoop and thus the upper limit of one picture read.
constexpr std::size_t kPictureChunk = 8192;

// An integer group: strtol base 10, kept within a range whose pixel arithmetic cannot overflow.
int IntegerOf(const std::string& text)
{
    // The x and y groups of a PASS answer have no digit limit: "99999999999" becomes 1000000000
    // here instead of wrapping in the cast to int.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, -1000000000L, 1000000000L));
}

// A decimal group: strtod rounded to float.
float DecimalOf(const std::string& text)
{
    // The angle group of a PASS answer may have any number of digits, so the value may not be
    // finite; PublishResult checks for that.
    return static_cast<float>(std::strtod(text.c_str(), nullptr));
}

} // namespace

using namespace CameraAttributes;

const std::string CameraIFMO2D::TYPE_ID = "IFMO2D";

// All times start at the moment of construction. The later ones are copied from the earlier ones,
// so the members must stay declared in this order: receive, keepalive, then the two request times.
// The expressions are compiled once here rather than for each answer.
CameraIFMO2D::CameraIFMO2D(const std::string& name)
    : CameraInterface(TYPE_ID, name), m_LastReceive(Clock::now()), m_LastKeepalive(m_LastReceive.load()),
      m_LastPictureRequest(m_LastKeepalive), m_LastDeviceInfoRequest(m_LastKeepalive),
      m_ResultExpression(kResultExpression, std::regex::ECMAScript),
      m_ModelExpression(kModelExpression, std::regex::ECMAScript),
      m_DeviceExpression(kDeviceExpression, std::regex::ECMAScript)
{
    // The order is x, y, z, angle, model, valid, as in PublishResult. Valid 0 makes GetTargetPos
    // return false until the first answer.
    m_Result.Set({0, 0, 0, 0, -1, 0});
}

CameraIFMO2D::~CameraIFMO2D()
{
    // The worker's function holds this object's pointer, so the thread has to end while the
    // members still exist.
    Stop();
}

void CameraIFMO2D::Start()
{
    if (IsRunning() || !active)
        return;
    // Must come before the worker starts: MainLoop calls StopEncoding on its way out, and a worker
    // that fails at once could otherwise stop the encoding before it was started.
    if (imageEnabled)
        StartEncoding();
    m_Worker.Start([this] { ThreadMainLoop(this); });
}

void CameraIFMO2D::Stop()
{
    m_Worker.Stop();
}

bool CameraIFMO2D::GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& model) const
{
    // Set first, so every return below that reports no position leaves zeros and model -1 in the
    // caller's variables.
    position = DataTypes::Vector3(0, 0, 0);
    orientation = DataTypes::Vector3(0, 0, 0);
    model = -1;
    if (!m_Connected)
        return false;
    // A trigger not yet handled by the worker reads as the result without object.
    if (m_PendingTrigger.load() != 0)
        return true;
    // Read after the pending trigger, the reverse of HandleTrigger's order, so a result older than
    // the trigger cannot show up as new. One copy is taken so that the fields belong together.
    const ResultSet result = m_Result.Get();
    // Valid means the sensor answered, not that it found something: after a FAIL this method
    // returns true with model -1, after an error it returns false.
    if (result[VALID] == 0.0)
        return false;
    position = DataTypes::Vector3(static_cast<float>(result[X]), static_cast<float>(result[Y]),
                                  static_cast<float>(result[Z]));
    // Only the first angle is measured; the other two stay 0. GetResult gives the same angle
    // without folding.
    orientation = DataTypes::Vector3(static_cast<float>(FoldAngle(result[ANGLE])), 0, 0);
    model = static_cast<int>(result[MODEL]);
    return true;
}

int CameraIFMO2D::Read(const tinyxml2::XMLElement& element)
{
    Log::addInfo("Camera IFM O2D: Loading configuration");
    ReadConnection(element, "IFM O2D", m_Name, m_Description, ip, port, active, imageEnabled);
    const char* coordinates = element.Attribute("CoordinateType");
    // Only the exact text "RobotCoordinates" selects 1; a missing or different value means image
    // coordinates.
    coordinateType = coordinates != nullptr && std::strcmp(coordinates, "RobotCoordinates") == 0 ? 1 : 0;
    ReadNumber(element, "ScaleX", scaleX);
    ReadNumber(element, "ScaleY", scaleY);
    ReadFrame(element, origin, look, up, zDistance);
    Log::instance()->addInternal(Logging::INFO, "Camera IFM O2D '%s': Configuration loaded", m_Name);
    return 0;
}

tinyxml2::XMLElement* CameraIFMO2D::Write(tinyxml2::XMLDocument& document) const
{
    tinyxml2::XMLElement* element =
        NewConnectionElement(document, TYPE_ID, m_Name, active, imageEnabled, m_Description, ip, port);
    element->SetAttribute("CoordinateType", coordinateType == 1 ? "RobotCoordinates" : "ImageCoordinates");
    XmlAttributes::SetNumber(element, "ScaleX", scaleX);
    XmlAttributes::SetNumber(element, "ScaleY", scaleY);
    {
        // CreateTransferMatrix rewrites up and look on the worker, so they are read under its
        // lock.
        const std::lock_guard lock(m_FrameLock);
        WriteFrame(*element, origin, look, up, zDistance);
    }
    return element;
}

void CameraIFMO2D::TriggerImageRecognition()
{
    // Connection number and flag share one value so that both are stored in one step. Connection 3
    // gives (3 << 1) | 1 = 7; without a connection the value is 1, which still resets the result
    // but sends nothing.
    const std::uint64_t connection = m_Connected ? m_Connection.load() : 0;
    m_PendingTrigger.store((connection << 1) | 1U);
    newResult = true;
}

std::string CameraIFMO2D::GetCRIConfigString(int cameraCount) const
{
    const std::lock_guard lock(m_FrameLock);
    // Room for the whole name and address besides 15 numbers: nothing is cut.
    return StringUtils::FormatBounded(
        m_Type.size() + m_Name.size() + ip.size() + 512,
        "CONFIG Camera %d %s %s %s %s %d %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %s %d",
        cameraCount, m_Type.c_str(), m_Name.c_str(), TrueFalse(active), ip.c_str(), port, scaleX, scaleY,
        static_cast<double>(origin.x), static_cast<double>(origin.y), static_cast<double>(origin.z),
        static_cast<double>(look.x), static_cast<double>(look.y), static_cast<double>(look.z),
        static_cast<double>(up.x), static_cast<double>(up.y), static_cast<double>(up.z), zDistance,
        TrueFalse(imageEnabled), coordinateType == 1 ? 1 : 0);
}

int CameraIFMO2D::GetStatus() const
{
    if (!active)
        return 0;
    if (!m_Connected)
        return 1;
    // A connection that has been silent longer than statusTimeout already counts as not connected,
    // even before ConnectedLoop closes it over the same limit.
    return Clock::now() - m_LastReceive.load() > statusTimeout ? 1 : 2;
}

void CameraIFMO2D::PrintConfig() const
{
    const std::string prefix = "Camera IFM O2D '" + m_Name + "': ";
    std::ostringstream first;
    first << prefix << "Active=" << (active ? "true" : "false") << ", IP=" << ip << ", Port=" << port
          << ", Image enabled=" << (imageEnabled ? "true" : "false");
    Log::addInfo(first.str());
    // In robot coordinates the scale and the frame take no part in the result, so the second line
    // leaves them out.
    std::ostringstream second;
    if (coordinateType == 1)
        second << prefix << "RobotCoordinates";
    else
        second << prefix << "Scale x=" << scaleX << " y=" << scaleY << ", Origin=" << origin.ToString()
               << ", Look=" << look.ToString() << ", Up=" << up.ToString() << ", ZDistance=" << zDistance;
    Log::addInfo(second.str());
}

// A change of model withdraws the current result by clearing only its valid field; setting the
// same model again leaves the result alone.
void CameraIFMO2D::SetModel(CameraModel model)
{
    if (m_Model.exchange(model) == model)
        return;
    ResultSet result = m_Result.Get();
    result[VALID] = 0;
    m_Result.Set(result);
}

// Called for each recognized answer, so it logs only on a change. The version also selects the
// text RequestPictureData sends.
void CameraIFMO2D::SetProtocolVersion(CameraModel version)
{
    if (m_ProtocolVersion.exchange(version) == version)
        return;
    Log::instance()->addInternal(Logging::INFO, "Camera IFM O2D '%s': Recognized message format of %s", m_Name,
                                 version == O2D500 ? "O2D500" : "O2D200");
}

// The lock is passed on because up and look are rewritten in place. If the call throws, the ready
// flag stays false and the next run of the worker tries again; once it is true, later runs keep
// the matrix.
void CameraIFMO2D::CreateTransferMatrix()
{
    m_TransferMatrix = Camera::CreateTransferMatrix(up, look, origin, m_FrameLock);
    m_TransferMatrixReady = true;
}

// Turns a pixel into a robot position: offset from the picture's centre, times scale, with
// zDistance as depth, then through the matrix. With a resolution of 640 x 480 and both scales 0.5,
// pixel (420, 240) gives dx 100, dy 0 and the point (50, 0, zDistance). Needs CreateTransferMatrix
// to have run.
DataTypes::Vector3 CameraIFMO2D::ImageToRobot(int x, int y) const
{
    const int dx = x - ResolutionX() / 2;
    const int dy = y - ResolutionY() / 2;
    const DataTypes::Vector3 point(static_cast<float>(dx * scaleX), static_cast<float>(dy * scaleY),
                                   static_cast<float>(zDistance));
    return m_TransferMatrix * point;
}

// The answers and the manual setters all publish through here, so the finite check covers each of
// them. A rejected set is stored as invalid with model -1, not left at the previous result.
void CameraIFMO2D::PublishResult(const DataTypes::Vector3& position, double angle, int model, bool valid)
{
    // A number beyond a float's range (a digit string too long) never reaches programs.
    if (valid && !(std::isfinite(angle) && std::isfinite(position.x) && std::isfinite(position.y) &&
                   std::isfinite(position.z))) {
        m_Result.Set({0, 0, 0, 0, -1, 0});
        return;
    }
    m_Result.Set({position.x, position.y, position.z, angle, static_cast<double>(model), valid ? 1.0 : 0.0});
}

void CameraIFMO2D::SetCameraResultPass(int x, int y, double angle, int model)
{
    // Robot coordinates are taken as they come with z 0; image coordinates need the matrix.
    const DataTypes::Vector3 position =
        coordinateType == 1 ? DataTypes::Vector3(static_cast<float>(x), static_cast<float>(y), 0) : ImageToRobot(x, y);
    PublishResult(position, angle, model, true);
    // Raised after the result is published, so whoever reacts to the flag finds the new values.
    newResult = true;
}

void CameraIFMO2D::SetCameraResultPass(const DataTypes::Vector3& point, double angle, int model)
{
    // In image coordinates the fractions are cut and z is ignored: (120.7, 80.2, 5) is treated as
    // pixel (120, 80).
    const DataTypes::Vector3 position =
        coordinateType == 1 ? point : ImageToRobot(static_cast<int>(point.x), static_cast<int>(point.y));
    PublishResult(position, angle, model, true);
    newResult = true;
}

// "Nothing found" is an answer too: valid is true and model -1 tells it apart from a hit. A
// trigger uses this as well, to clear the previous hit.
void CameraIFMO2D::SetCameraResultFail()
{
    PublishResult(DataTypes::Vector3(0, 0, 0), 0.0, -1, true);
    newResult = true;
}

// Unlike a fail, this marks the result invalid and also drops the picture, both the one shown and
// the one being received.
void CameraIFMO2D::SetCameraResultError()
{
    PublishResult(DataTypes::Vector3(0, 0, 0), 0.0, -1, false);
    DiscardImageData();
    newResult = true;
}

// The stored result as it is: neither the connection nor a waiting trigger is considered, in
// contrast to GetTargetPos.
CameraIFMO2D::Result CameraIFMO2D::GetResult() const
{
    const ResultSet result = m_Result.Get();
    return {DataTypes::Vector3(static_cast<float>(result[X]), static_cast<float>(result[Y]),
                               static_cast<float>(result[Z])),
            result[ANGLE], static_cast<int>(result[MODEL]), result[VALID] != 0.0};
}

// Overrides the position but keeps the model of the last result, and does not raise the new-result
// flag.
int CameraIFMO2D::SetImageCoordinate(int x, int y, double angle)
{
    const DataTypes::Vector3 position =
        coordinateType == 1 ? DataTypes::Vector3(static_cast<float>(x), static_cast<float>(y), 0) : ImageToRobot(x, y);
    PublishResult(position, angle, static_cast<int>(m_Result.Get()[MODEL]), true);
    return 0;
}

// As SetImageCoordinate, but the point is stored unconverted whatever coordinateType says.
int CameraIFMO2D::SetRobotCoordinate(const DataTypes::Vector3& point, double angle)
{
    PublishResult(point, angle, static_cast<int>(m_Result.Get()[MODEL]), true);
    return 0;
}

void CameraIFMO2D::SendMessage(int ticket, const std::string& content)
{
    // The frame gives the ticket exactly four characters, and the reply parsers skip four
    // characters after a ticket, so other lengths would shift everything behind it.
    if (ticket < 1000 || ticket > 9999) {
        Log::instance()->addInternal(
            Logging::INFO, "Camera IFM O2D '%s': Bug while sending message '%s' to IFM O2D camera: ticket number %d is out of range",
            m_Name, content, ticket);
        return;
    }
    if (!m_Worker.Running() || !m_Connected)
        return;
    try {
        // The length in the header counts the ticket and the line end of the body. For ticket 1001
        // and "V?" the body "1001V?\r\n" has 8 bytes, so the frame is
        // "1001L000000008\r\n1001V?\r\n".
        const std::string body = std::to_string(ticket) + content + "\r\n";
        const std::string frame = StringUtils::FormatBounded(32, "%04dL%09zu\r\n", ticket, body.size()) + body;
        if (frameSending)
            frameSending(frame, m_Connection.load(), Clock::now());
        m_Client.Send(frame);
    } catch (const std::exception& error) {
        // A failed send is only logged; ConnectedLoop finds out on its next pass whether the
        // client is still connected.
        Log::instance()->addInternal(Logging::INFO, "Camera IFM O2D '%s' exception: %s", m_Name, error.what());
    }
}

void CameraIFMO2D::RequestKeepalive()
{
    SendMessage(1001, "V?");
    // Set even when nothing was sent, so a failing request is repeated at its interval and not on
    // every pass.
    m_LastKeepalive = Clock::now();
}

void CameraIFMO2D::RequestPictureData()
{
    // Any version other than O2D200, including one not yet recognized, gets the longer form.
    SendMessage(1002, GetProtocolVersion() == O2D200 ? "I?" : "I01?");
    m_LastPictureRequest = Clock::now();
}

void CameraIFMO2D::RequestDeviceInfo()
{
    // Both requests use one ticket; TakeDeviceReply picks the text that begins with "IFM" after
    // it.
    SendMessage(1003, "G?");
    SendMessage(1003, "D?");
    m_LastDeviceInfoRequest = Clock::now();
}

// Appends to the window and pushes out the oldest bytes when space runs short. With 200 bytes held
// and 128 new ones, 72 are dropped, 128 move to the front and the window is full at 256. The data
// must not lie inside the window itself, since the window is moved before the copy.
void CameraIFMO2D::ConsumePartialMessage(const char* data, int count)
{
    if (count <= 0)
        return;
    std::size_t fill = static_cast<std::size_t>(m_WindowFill.load());
    std::size_t length = static_cast<std::size_t>(count);
    // A block of at least the window's size replaces everything; only its last 256 bytes are kept.
    if (length >= kWindowSize) {
        data += length - kWindowSize;
        length = kWindowSize;
        fill = 0;
    } else if (fill + length > kWindowSize) {
        const std::size_t drop = fill + length - kWindowSize;
        std::memmove(m_Window, m_Window + drop, fill - drop);
        fill -= drop;
    }
    std::memcpy(m_Window + fill, data, length);
    m_WindowFill = static_cast<int>(fill + length);
}

// The length counts from start, but the returned index counts from data: searching "ab1002" from 1
// over 5 bytes for "1002" gives 2. Callers continue a search by passing the index plus 4 and the
// bytes left after it.
int CameraIFMO2D::Find(const char* data, int start, unsigned int length, const std::string& text)
{
    if (data == nullptr || start < 0 || text.empty() || text.size() > length)
        return -1;
    const char* begin = data + start;
    const char* end = begin + length;
    const char* found = std::search(begin, end, text.begin(), text.end());
    return found == end ? -1 : static_cast<int>(found - data);
}

void CameraIFMO2D::DropFromWindow(int count)
{
    const int fill = m_WindowFill.load();
    count = std::clamp(count, 0, fill);
    std::memmove(m_Window, m_Window + count, static_cast<std::size_t>(fill - count));
    m_WindowFill = fill - count;
}

// A result marker has priority; picture and device replies are looked for only when the window
// holds none, and device replies only while the model is unknown. The method calls itself to take
// several answers from one read.
void CameraIFMO2D::ParsePartialMessage()
{
    const int start = Find(m_Window, 0, static_cast<unsigned int>(m_WindowFill.load()), "0000star");
    if (start < 0) {
        if (!TakePictureReply() && GetModel() == Unknown)
            TakeDeviceReply();
        return;
    }
    // Puts the marker at index 0, so positions in the match below are also positions in the
    // window.
    DropFromWindow(start);
    const int fill = m_WindowFill.load();
    // Ends at the first zero byte, because binary picture data may follow the header. The string
    // must outlive the match, which points into it.
    const std::string text(m_Window, ::strnlen(m_Window, static_cast<std::size_t>(fill)));
    std::smatch match;
    if (!std::regex_search(text, match, m_ResultExpression))
        return;
    EvaluateResult(match);

    const int matched = static_cast<int>(match.position(0) + match.length(0));
    // The expression allows other three-letter combinations here, but only "BMP" announces bytes
    // to be collected.
    if (match[7].matched && match[7].str() == "BMP") {
        const long length = std::strtol(match[8].str().c_str(), nullptr, 10);
        if (length < 1) {
            if (AdmitRefusal(0, "image data length not parsed", Logging::ERROR))
                Log::instance()->addInternal(Logging::ERROR,
                                             "Camera IFM O2D '%s': Could not parse image data length!", m_Name);
            m_ImageExpected = 0;
            // Removed, so that it is reported once and its result not evaluated again.
            DropFromWindow(matched);
            ParsePartialMessage();
        } else if (length > static_cast<long>(MAX_IMAGE_SIZE)) {
            // What is left in the window belongs to the refused picture, so it is dropped and no
            // picture is expected.
            m_WindowFill = 0;
            if (AdmitRefusal(1, "image data too large", Logging::ERROR))
                Log::instance()->addInternal(Logging::ERROR, "Camera IFM O2D '%s': Image data too large! %d bytes",
                                             m_Name, static_cast<int>(length));
            m_ImageExpected = 0;
        } else {
            StartPicture(static_cast<unsigned int>(length), matched);
        }
        return;
    }
    // At least the eight characters of the marker go each time, so the recursion ends.
    DropFromWindow(matched);
    ParsePartialMessage();
}

void CameraIFMO2D::EvaluateResult(const std::smatch& match)
{
    // Group 1 is the verdict of an O2D200 answer: "PASS#0.95#1#2#320#240#45.5#99.0" gives model 2,
    // x 320, y 240 and angle 45.5. Group 9 is the O2D500 form with a verdict digit in 10, and
    // group 19 the one listing models. Adding a group to the expression shifts all these numbers.
    const auto has = [&](int group) { return match[group].matched && match[group].length() > 0; };
    const auto text = [&](int group) { return match[group].str(); };
    if (has(1)) {
        SetProtocolVersion(O2D200);
        if (text(1) == "PASS" && has(2) && has(3) && has(4) && has(5) && has(6))
            SetCameraResultPass(IntegerOf(text(4)), IntegerOf(text(5)), DecimalOf(text(6)), IntegerOf(text(3)));
        else
            SetCameraResultFail();
    } else if (has(9)) {
        SetProtocolVersion(O2D500);
        // Only "1" means found. Groups 15 to 17 carry angle, x and y when present; otherwise x and
        // y come from 12 and 13 with angle 0. This form names no model, so 0 is used.
        if (text(10) != "1")
            SetCameraResultFail();
        else if (has(14) && has(15) && has(16) && has(17))
            SetCameraResultPass(IntegerOf(text(16)), IntegerOf(text(17)), DecimalOf(text(15)), 0);
        else if (has(12) && has(13))
            SetCameraResultPass(IntegerOf(text(12)), IntegerOf(text(13)), 0.0, 0);
        else
            SetCameraResultError();
    } else if (has(19)) {
        SetProtocolVersion(O2D500);
        // Only the first model with an object counts: "M2#1O10.5#20#300#45#" gives model 2,
        // position (10.5, 20, 300) and angle 45.
        const std::string objects = text(19);
        std::smatch model;
        if (std::regex_search(objects, model, m_ModelExpression))
            SetCameraResultPass(DataTypes::Vector3(DecimalOf(model[2].str()), DecimalOf(model[3].str()),
                                                   DecimalOf(model[4].str())),
                                DecimalOf(model[5].str()), IntegerOf(model[1].str()));
        else
            SetCameraResultFail();
    } else {
        SetCameraResultFail();
    }
}

void CameraIFMO2D::StartPicture(unsigned int length, int start)
{
    // Reserved before the counters change; if the allocation throws, MainLoop catches it and
    // closes the connection.
    ReserveImageDataBuffer(length);
    m_ImageReceived = 0;
    m_ImageExpected = length;
    // The bytes after the header leave the window before they are stored, so
    // that what follows a short picture is parsed exactly once.
    const int fill = m_WindowFill.load();
    // A copy is needed because ConsumePartialImageData may write surplus bytes back into m_Window
    // while it still reads from its input.
    char rest[sizeof m_Window];
    const int count = std::max(0, fill - start);
    std::memcpy(rest, m_Window + start, static_cast<std::size_t>(count));
    m_WindowFill = 0;
    if (count > 0)
        ConsumePartialImageData(rest, count);
}

bool CameraIFMO2D::TakePictureReply()
{
    if (!imageEnabled)
        return false;
    const int fill = m_WindowFill.load();
    const std::size_t textEnd = ::strnlen(m_Window, static_cast<std::size_t>(fill));
    for (int i = Find(m_Window, 0, static_cast<unsigned int>(fill), m_PictureTicket); i >= 0;
         i = Find(m_Window, i + 4, static_cast<unsigned int>(fill - i - 4), m_PictureTicket)) {
        // Too few bytes yet, or a ticket followed by '!' or 'L', which does not introduce the
        // picture length. Nothing is removed, so a later call sees the same ticket again with more
        // data behind it.
        if (i + 16 >= fill || m_Window[i + 4] == '!' || m_Window[i + 4] == 'L')
            continue;
        // The nine characters after the ticket, up to the text's end.
        const std::size_t digitsStart = static_cast<std::size_t>(i + 4);
        const std::size_t digitsEnd = std::min(digitsStart + 9, std::max(textEnd, digitsStart));
        std::istringstream digits(std::string(m_Window + digitsStart, digitsEnd - digitsStart));
        long length = 0;
        digits >> length;
        // All the characters taken must form one positive number: "000012345" is 12345, while
        // "0000123ab" stops before the end and is skipped.
        if (digits.fail() || !digits.eof() || length <= 0)
            continue;
        if (length > static_cast<long>(MAX_IMAGE_SIZE)) {
            m_WindowFill = 0;
            if (AdmitRefusal(1, "image data too large", Logging::ERROR))
                Log::instance()->addInternal(Logging::ERROR, "Camera IFM O2D '%s': Image data too large! %d bytes",
                                             m_Name, static_cast<int>(length));
            return true;
        }
        // Four ticket characters and nine digits precede the picture, hence 13.
        StartPicture(static_cast<unsigned int>(length), i + 13);
        return true;
    }
    return false;
}

void CameraIFMO2D::TakeDeviceReply()
{
    const int fill = m_WindowFill.load();
    for (int i = Find(m_Window, 0, static_cast<unsigned int>(fill), m_DeviceTicket); i >= 0;
         i = Find(m_Window, i + 4, static_cast<unsigned int>(fill - i - 4), m_DeviceTicket)) {
        if (fill <= i + 7 || std::memcmp(m_Window + i + 4, "IFM", 3) != 0)
            continue;
        const std::string text(m_Window + i + 4, static_cast<std::size_t>(fill - i - 4));
        std::smatch match;
        // The expression demands a tab behind the model name, so a name cut off by the end of the
        // window does not match and waits for more bytes.
        if (!std::regex_search(text, match, m_DeviceExpression) || match[1].length() == 0)
            continue;
        const std::string model = match[1].str();
        // Searching backwards from position 0 only tests whether the name starts with this text.
        if (model.rfind("O2D2", 0) == 0) {
            Log::instance()->addInternal(Logging::INFO, "Camera IFM O2D '%s': 200 series (model %s) recognized", m_Name,
                                         model);
            SetModel(O2D200);
        } else if (model.rfind("O2D5", 0) == 0) {
            Log::instance()->addInternal(Logging::INFO, "Camera IFM O2D '%s': 500 series (model %s) recognized", m_Name,
                                         model);
            SetModel(O2D500);
        } else {
            Log::instance()->addInternal(Logging::ERROR, "Camera IFM O2D '%s': Unknown camera model %s", m_Name, model);
            SetModel(Unknown);
        }
        return;
    }
}

void CameraIFMO2D::ReserveImageDataBuffer(unsigned int size)
{
    if (m_ImageBuffer && m_ImageCapacity >= size)
        return;
    // The old buffer is released and the capacity zeroed first, so a failed allocation leaves no
    // buffer with capacity 0. The contents are not kept; the buffer only ever grows.
    m_ImageBuffer.reset();
    m_ImageCapacity = 0;
    m_ImageBuffer.reset(new char[size]);
    m_ImageCapacity = size;
}

void CameraIFMO2D::ConsumePartialImageData(const char* data, int count)
{
    if (!m_ImageBuffer) {
        DiscardImageData();
        Log::instance()->addInternal(Logging::ERROR,
                                     "Camera IFM O2D '%s': Bug: Image buffer not initialized, discarding image", m_Name);
        return;
    }
    if (m_ImageReceived >= m_ImageCapacity) {
        DiscardImageData();
        if (AdmitRefusal(2, "buffer overflow", Logging::ERROR))
            Log::instance()->addInternal(Logging::ERROR, "Camera IFM O2D '%s': Buffer overflow 3", m_Name);
        return;
    }
    // Kept in a local because AcceptImageData resets the member. With 1000 expected, 900 received
    // and 128 new bytes, 100 complete the picture and the other 28 go back to the window as text.
    const unsigned int expected = m_ImageExpected.load();
    const unsigned int take = std::min(static_cast<unsigned int>(std::max(count, 0)),
                                       expected > m_ImageReceived ? expected - m_ImageReceived : 0U);
    std::memcpy(m_ImageBuffer.get() + m_ImageReceived, data, take);
    m_ImageReceived += take;
    if (m_ImageReceived == expected) {
        AcceptImageData();
        if (static_cast<unsigned int>(count) > take) {
            ConsumePartialMessage(data + take, count - static_cast<int>(take));
            ParsePartialMessage();
        }
    } else if (m_ImageReceived > expected) {
        DiscardImageData();
        if (AdmitRefusal(2, "buffer overflow", Logging::ERROR))
            Log::instance()->addInternal(Logging::ERROR, "Camera IFM O2D '%s': Buffer overflow 2", m_Name);
    }
}

void CameraIFMO2D::AcceptImageData()
{
    const unsigned int length = m_ImageExpected.load();
    // Reset before the picture is built, so the next bytes are read as text again even when
    // building it fails.
    m_ImageReceived = 0;
    m_ImageExpected = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(m_ImageBuffer.get());
    unsigned int i = 0;
    try {
        // Looks for the signature at the first 128 positions, as other bytes may precede the
        // picture: "BM6" for a bitmap, FF D8 for a JPEG. When neither leads to a picture, the one
        // shown before stays.
        for (; i < 128 && i + 1 < length; ++i) {
            if (i + 2 < length && bytes[i] == 'B' && bytes[i + 1] == 'M' && bytes[i + 2] == '6') {
                SetImage(std::make_shared<const Imaging::ImageBitmap8BppIndexed>(bytes + i, length - i));
                return;
            }
            if (bytes[i] == 0xFF && bytes[i + 1] == 0xD8) {
                SetImage(std::make_shared<const Imaging::ImageJPEG>(bytes + i, length - i));
                return;
            }
        }
    } catch (const std::invalid_argument& error) {
        if (AdmitRefusal(3, "parsing image failed", Logging::ERROR))
            Log::instance()->addInternal(Logging::ERROR, "Camera IFM O2D '%s': parsing image failed: %s", m_Name,
                                         error.what());
        return;
    }
    if (i < 128 && AdmitRefusal(4, "image format not recognized", Logging::ERROR))
        Log::instance()->addInternal(Logging::ERROR, "Camera IFM O2D '%s': Got image data but could not recognize format",
                                     m_Name);
}

// Clears the shown picture as well as the counters; the buffer itself is kept for reuse.
void CameraIFMO2D::DiscardImageData()
{
    m_ImageReceived = 0;
    m_ImageExpected = 0;
    SetImage(nullptr);
}

void CameraIFMO2D::HandleTrigger()
{
    const std::uint64_t pending = m_PendingTrigger.load();
    if (pending == 0)
        return;
    // Published before the trigger is cleared: GetTargetPos checks the trigger first, so it sees
    // either the waiting trigger or a result at least as new as this one.
    SetCameraResultFail();
    // A trigger that came meanwhile stays for the next pass.
    std::uint64_t handled = pending;
    // Clears only the value read above. If 7 was read and 9 was stored since, after a reconnect,
    // the exchange fails and 9 stays.
    m_PendingTrigger.compare_exchange_strong(handled, 0);
    // Sent only on the connection that stood when the trigger came.
    const std::uint64_t connection = pending >> 1;
    if (connection != 0 && m_Connected && connection == m_Connection.load() && m_Client.IsConnected())
        SendMessage(1000, "t");
}

// Waits in slices of at most 100 ms so that triggers are also answered without a connection.
// Returns early when the worker is told to stop, after one last look at the trigger.
void CameraIFMO2D::Pause(std::chrono::milliseconds duration)
{
    const Clock::time_point end = Clock::now() + duration;
    for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
        const bool running = m_Worker.Sleep(std::min<Clock::duration>(kDataWait, end - now));
        HandleTrigger();
        if (!running)
            return;
    }
}

// Runs one connection until it closes, times out or the worker stops. It cleans up nothing itself;
// MainLoop does that after every kind of return.
void CameraIFMO2D::ConnectedLoop(Clock::time_point connectTime)
{
    char buffer[kPictureChunk];
    while (m_Worker.Running() && active) {
        HandleTrigger();
        // A connection the client has closed ends the loop at once.
        if (!m_Client.IsConnected())
            return;
        const Clock::time_point now = Clock::now();
        // m_LastReceive may date from an earlier connection, so the age of this connection is
        // checked too; otherwise a reconnect after a long break would time out at once.
        if (now - m_LastReceive.load() > statusTimeout && now - connectTime > statusTimeout) {
            Log::instance()->addInternal(Logging::ERROR, "Camera IFM O2D '%s' timeout", m_Name);
            return;
        }
        if (m_Client.DataAvailable(kDataWait)) {
            m_LastReceive = now;
            const unsigned int expected = m_ImageExpected.load();
            if (expected != 0) {
                // Above zero here, because a completed picture resets the expected length. 5000
                // missing bytes are read as 5000 and 100000 as 8192, but with 50 missing 128 are
                // requested, and ConsumePartialImageData passes the surplus on.
                const unsigned int remaining = expected - m_ImageReceived;
                const int chunk = remaining <= static_cast<unsigned int>(kReadChunk)
                                      ? kReadChunk
                                      : static_cast<int>(std::min<std::size_t>(remaining, kPictureChunk));
                const int received = m_Client.ReadBytes(buffer, chunk);
                if (received > 0)
                    ConsumePartialImageData(buffer, received);
            } else {
                const int received = m_Client.ReadBytes(buffer, kReadChunk);
                if (received > 0)
                    ConsumePartialMessage(buffer, received);
                ParsePartialMessage();
            }
            if (!m_Client.IsConnected())
                return;
        } else {
            if (now - m_LastReceive.load() > receiveTimeout && now - connectTime > receiveTimeout) {
                Log::instance()->addInternal(Logging::ERROR, "Camera IFM O2D '%s': Timeout", m_Name);
                return;
            }
            // Sent only after a time of silence, and then no more often than keepaliveRepeat
            // allows.
            if (now - m_LastReceive.load() > keepaliveIdle && now - m_LastKeepalive >= keepaliveRepeat)
                RequestKeepalive();
        }
        if (imageEnabled && now - m_LastPictureRequest > picturePeriod)
            RequestPictureData();
        // Repeated until a device reply has set the model.
        if (GetModel() == Unknown && now - m_LastDeviceInfoRequest > deviceInfoPeriod)
            RequestDeviceInfo();
    }
}

void CameraIFMO2D::MainLoop()
{
    m_Connected = false;
    // Done on the first run only. A frame without a valid matrix ends the worker here, before any
    // connection is tried.
    if (!m_TransferMatrixReady) {
        try {
            CreateTransferMatrix();
        } catch (const std::invalid_argument& error) {
            Log::instance()->addInternal(Logging::ERROR, "Camera IFM O2D '%s' failed to initialize: %s", m_Name,
                                         error.what());
            StopEncoding();
            m_Worker.Ended();
            return;
        }
        PrintConfig();
        Log::instance()->addInternal(Logging::INFO, "Camera IFM O2D '%s' connecting to %s port %d", m_Name, ip, port);
        m_Client = TcpClient();
    }
    while (m_Worker.Running() && active) {
        // Stays empty when the connect fails, which the pause at the end of the loop relies on.
        std::optional<Clock::time_point> connectTime;
        try {
            Log::instance()->addInternal(Logging::INFO, "Camera IFM O2D '%s' connecting", m_Name);
            // A new connection starts with an empty window and no picture.
            m_WindowFill = 0;
            m_ImageReceived = 0;
            m_ImageExpected = 0;
            if (m_Client.Connect(ip, port)) {
                Log::instance()->addInternal(Logging::INFO, "Camera IFM O2D '%s' connected", m_Name);
                connectTime = Clock::now();
                // Counted before m_Connected turns true, so a trigger that sees the connection
                // also reads its number and not the previous one.
                m_Connection.fetch_add(1);
                m_Connected = true;
                ConnectedLoop(*connectTime);
            }
        } catch (const std::exception& error) {
            // An exception costs only this connection; the thread goes on to the cleanup and the
            // next attempt.
            Log::instance()->addInternal(Logging::ERROR, "Camera IFM O2D '%s' exception: %s", m_Name, error.what());
        } catch (...) {
            Log::instance()->addInternal(Logging::ERROR, "Camera IFM O2D '%s' exception: %s", m_Name,
                                         "unknown exception");
        }
        // Reached after every attempt, failed or not. m_Connected is false before HandleTrigger
        // runs, so a waiting trigger resets the result but sends nothing.
        m_Client.Disconnect(false);
        SetImage(nullptr);
        m_Connected = false;
        HandleTrigger();
        // A failed connect, and a peer that accepts and closes at once, cost
        // one attempt per pause.
        if (!connectTime || Clock::now() - *connectTime < kShortConnection)
            Pause(reconnectPause);
    }
    StopEncoding();
    Log::instance()->addInternal(Logging::INFO, "Camera IFM O2D '%s' stopped", m_Name);
    // Reported last, after the encoding has stopped and the final log line is written.
    m_Worker.Ended();
}

void CameraIFMO2D::ThreadMainLoop(void* camera)
{
    static_cast<CameraIFMO2D*>(camera)->MainLoop();
}

} // namespace Velkor::Camera
