#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "camera/CameraIFMO2D.h"
#include "camera/TransferMatrix.h"
#include "support/CameraTarget.h"
#include "support/FakeCameraPeer.h"
#include "support/LogCapture.h"
#include "support/LoopbackTcp.h"
#include "support/VisionSensorCamera.h"
#include "support/WaitUntil.h"

using Velkor::Camera::CameraIFMO2D;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using VelkorTest::FakeCameraPeer;
using VelkorTest::LogCapture;
using VelkorTest::SensorFrame;
using namespace std::chrono_literals;

namespace {

using Target = VelkorTest::CameraTarget;
using VelkorTest::TargetOf;

void ExpectVector(const DataTypes::Vector3& actual, float x, float y, float z)
{
    EXPECT_NEAR(actual.x, x, 1e-4);
    EXPECT_NEAR(actual.y, y, 1e-4);
    EXPECT_NEAR(actual.z, z, 1e-4);
}

bool Contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A camera connected to a fake sensor.
struct Connected {
    FakeCameraPeer peer;
    std::unique_ptr<CameraIFMO2D> camera = VelkorTest::MakeVisionSensor(peer.Port());

    void Start()
    {
        camera->Start();
        ASSERT_TRUE(peer.WaitForConnections(1));
        ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->IsConnected(); }));
    }
};

// The frames a camera sent, stamped by the camera as they went out: a busy
// peer reads several at once.
class SentFrames {
public:
    struct Frame {
        std::string text;
        std::uint64_t connection;
        std::chrono::steady_clock::time_point stamp;
    };
    // The record lives as long as the camera's hook does.
    explicit SentFrames(CameraIFMO2D& camera)
    {
        camera.frameSending = [record = m_Record](const std::string& text, std::uint64_t connection,
                                                  std::chrono::steady_clock::time_point stamp) {
            std::lock_guard<std::mutex> lock(record->lock);
            record->frames.push_back({text, connection, stamp});
        };
    }
    std::vector<Frame> Of(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(m_Record->lock);
        std::vector<Frame> found;
        for (const Frame& frame : m_Record->frames)
            if (frame.text == text)
                found.push_back(frame);
        return found;
    }
    // Expects at least gap between two frames of this text sent on one connection.
    void ExpectPaced(const std::string& text, std::chrono::milliseconds gap) const
    {
        const std::vector<Frame> frames = Of(text);
        for (std::size_t i = 1; i < frames.size(); ++i)
            if (frames[i].connection == frames[i - 1].connection) {
                EXPECT_GE(frames[i].stamp - frames[i - 1].stamp, gap) << text.substr(0, 4) << " " << i;
            }
    }

private:
    struct Record {
        std::mutex lock;
        std::vector<Frame> frames;
    };
    const std::shared_ptr<Record> m_Record = std::make_shared<Record>();
};

const std::string kTrigger = "1000L000000007\r\n1000t\r\n";
const std::string kDeviceG = "1003L000000008\r\n1003G?\r\n";
const std::string kDeviceD = "1003L000000008\r\n1003D?\r\n";
const std::string kKeepalive = "1001L000000008\r\n1001V?\r\n";
const std::string kPicture = "1002L000000008\r\n1002I?\r\n";
const std::string kPictureV2 = "1002L000000010\r\n1002I01?\r\n";

} // namespace

TEST(CameraIFMO2DTest, ReadsAndWritesItsProjectElement)
{
    struct Case {
        const char* active;
        bool expected;
    };
    for (const Case& c : {Case{"TRUE", true}, Case{"isTrue", true}, Case{"false", false}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.active ? c.active : "(missing)");
        tinyxml2::XMLDocument document;
        tinyxml2::XMLElement* element = document.NewElement("HwCamera");
        if (c.active)
            element->SetAttribute("Active", c.active);
        CameraIFMO2D camera("x");
        camera.active = !c.expected;
        camera.Read(*element);
        EXPECT_EQ(camera.active.load(), c.expected);
    }

    const char* xml = R"(<HwCamera Type="IFMO2D" Name="cam" Active="True" ImageEnabled="yes true" Description="left"
        IP="10.0.0.5" Port="50010" CoordinateType="robotcoordinates" ScaleX="0.5" ScaleY="nan" OriginX="1.5"
        OriginY="-2" OriginZ="3" LookX="0" LookY="0" LookZ="inf" UpX="1" UpY="0" UpZ="0" ZDistance="100.25"/>)";
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(xml), tinyxml2::XML_SUCCESS);
    CameraIFMO2D camera("unnamed");
    camera.scaleY = 0.25;
    camera.look = {0, 0, 1};
    LogCapture log;
    EXPECT_EQ(camera.Read(*document.RootElement()), 0);
    EXPECT_EQ(log.Texts(INFO), (std::vector<std::string>{"Camera IFM O2D: Loading configuration",
                                                          "Camera IFM O2D 'cam': Configuration loaded"}));
    EXPECT_EQ(camera.GetName(), "cam");
    EXPECT_TRUE(camera.imageEnabled);
    EXPECT_EQ(camera.GetDescription(), "left");
    EXPECT_EQ(camera.ip, "10.0.0.5");
    EXPECT_EQ(camera.port, 50010);
    EXPECT_EQ(camera.coordinateType, 0) << "compared exactly";
    EXPECT_EQ(camera.scaleX, 0.5);
    EXPECT_EQ(camera.scaleY, 0.25) << "not finite: unchanged";
    EXPECT_EQ(camera.look.z, 1.0f) << "not finite: unchanged";
    EXPECT_EQ(camera.zDistance, 100.25);

    tinyxml2::XMLDocument out;
    tinyxml2::XMLElement* written = camera.Write(out);
    std::vector<std::string> names;
    for (const tinyxml2::XMLAttribute* a = written->FirstAttribute(); a != nullptr; a = a->Next())
        names.push_back(std::string(a->Name()) + "=" + a->Value());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "Type=IFMO2D", "Name=cam", "Active=True", "ImageEnabled=True", "Description=left",
                         "IP=10.0.0.5", "Port=50010", "CoordinateType=ImageCoordinates", "ScaleX=0.5",
                         "ScaleY=0.25", "OriginX=1.5", "OriginY=-2", "OriginZ=3", "LookX=0", "LookY=0", "LookZ=1",
                         "UpX=1", "UpY=0", "UpZ=0", "ZDistance=100.25"}));
    out.InsertEndChild(written);

    // What was written reads back the same; "RobotCoordinates" exactly means robot coordinates.
    written->SetAttribute("CoordinateType", "RobotCoordinates");
    CameraIFMO2D copy("other");
    copy.Read(*written);
    EXPECT_EQ(copy.coordinateType, 1);
    EXPECT_EQ(copy.GetCRIConfigString(2),
              "CONFIG Camera 2 IFMO2D cam True 10.0.0.5 50010 0.500 0.250 1.500 -2.000 3.000 0.000 0.000 1.000 "
              "1.000 0.000 0.000 100.250 True 1");
}

TEST(CameraIFMO2DTest, ConfigStringCarriesEveryCharacter)
{
    auto camera = VelkorTest::MakeVisionSensor(50010);
    EXPECT_EQ(camera->GetCRIConfigString(1), "CONFIG Camera 1 IFMO2D cam True 127.0.0.1 50010 0.500 0.250 0.000 0.000 "
                                             "0.000 0.000 0.000 1.000 1.000 0.000 0.000 100.000 False 0");
    camera->ip = std::string(600, 'h');
    const std::string text = camera->GetCRIConfigString(1);
    EXPECT_NE(text.find(camera->ip + " 50010 "), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 8), " False 0");
}

TEST(CameraIFMO2DTest, TransferMatrixIsARotationPlacedAtTheOrigin)
{
    DataTypes::Vector3 up(1, 0, 0), look(0, 0, 1);
    const DataTypes::Matrix44 identity = Velkor::Camera::CreateTransferMatrix(up, look, {0, 0, 0});
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            EXPECT_NEAR(identity(row, column), row == column ? 1.0f : 0.0f, 1e-6) << row << "," << column;

    // Up and look 60 degrees apart: unit, perpendicular columns; look is changed in place.
    up = {2, 0, 0};
    look = {1, 0, std::sqrt(3.0f)};
    const DataTypes::Matrix44 matrix = Velkor::Camera::CreateTransferMatrix(up, look, {10, 20, 30});
    ExpectVector(up, 1, 0, 0);
    ExpectVector(look, 0, 0, 1);
    ExpectVector(matrix * DataTypes::Vector3(1, 2, 3), 11, 22, 33);

    // Look along up falls back to (1, 0, 0), which leaves no frame.
    up = {1, 0, 0};
    look = {1, 0.01f, 0};
    EXPECT_THROW(Velkor::Camera::CreateTransferMatrix(up, look, {0, 0, 0}), std::invalid_argument);
    up = {0, 0, 0};
    look = {0, 0, 1};
    EXPECT_THROW(Velkor::Camera::CreateTransferMatrix(up, look, {0, 0, 0}), std::invalid_argument);
}

TEST(CameraIFMO2DTest, ResultsBecomeRobotPoses)
{
    Connected sensor;
    CameraIFMO2D& camera = *sensor.camera;
    EXPECT_FALSE(TargetOf(camera).found);
    camera.SetCameraResultPass(420, 200, 45.5, 1);
    EXPECT_FALSE(TargetOf(camera).found) << "not connected yet";
    EXPECT_EQ(TargetOf(camera).model, -1);
    ExpectVector(TargetOf(camera).position, 0, 0, 0);

    sensor.Start();
    camera.newResult = false;
    camera.SetCameraResultPass(420, 200, 45.5, 1);
    EXPECT_TRUE(camera.newResult);
    Target target = TargetOf(camera);
    EXPECT_TRUE(target.found);
    ExpectVector(target.position, 50, -10, 100);
    ExpectVector(target.orientation, 45.5f, 0, 0);
    EXPECT_EQ(target.model, 1);

    camera.SetModel(CameraIFMO2D::O2D500); // a new model clears the result
    EXPECT_FALSE(TargetOf(camera).found);
    camera.SetCameraResultPass(420, 200, 45.5, 1);
    ExpectVector(TargetOf(camera).position, -110, -70, 100);
    camera.SetModel(CameraIFMO2D::O2D500);
    EXPECT_TRUE(TargetOf(camera).found) << "the same model keeps the result";

    for (auto [angle, folded] : {std::pair{190.0, -170.0f}, {-200.0, 160.0f}, {600.0, 240.0f}, {180.0, 180.0f}}) {
        camera.SetCameraResultPass(420, 200, angle, 2);
        EXPECT_FLOAT_EQ(TargetOf(camera).orientation.x, folded) << angle;
    }

    camera.coordinateType = 1;
    camera.SetCameraResultPass(100, 200, 0, 3);
    ExpectVector(TargetOf(camera).position, 100, 200, 0);
    camera.SetCameraResultPass(DataTypes::Vector3(1.5f, 2.5f, 3.5f), 0, 3);
    ExpectVector(TargetOf(camera).position, 1.5f, 2.5f, 3.5f);
    camera.SetRobotCoordinate({4, 5, 6}, 7);
    target = TargetOf(camera);
    ExpectVector(target.position, 4, 5, 6);
    EXPECT_EQ(target.model, 3) << "the model stays";

    camera.SetCameraResultFail();
    target = TargetOf(camera);
    EXPECT_TRUE(target.found);
    EXPECT_EQ(target.model, -1);
    camera.SetCameraResultError();
    EXPECT_FALSE(TargetOf(camera).found);
}

TEST(CameraIFMO2DTest, AZeroUpVectorStopsTheCameraBeforeAnyConnection)
{
    FakeCameraPeer peer;
    auto camera = VelkorTest::MakeVisionSensor(peer.Port());
    camera->up = {0, 0, 0};
    LogCapture log;
    camera->Start();
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return !camera->IsRunning(); }));
    const std::vector<LogCapture::Entry> entries = log.Take();
    EXPECT_EQ(LogCapture::Texts(entries, ERROR),
              std::vector<std::string>{
                  "Camera IFM O2D 'cam' failed to initialize: could not create coordinate system, vector x is 0"});
    EXPECT_FALSE(Contains(LogCapture::Texts(entries, INFO), "Camera IFM O2D 'cam' connecting"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer.Connections(), 0);

    // Started again with a usable frame, it connects.
    camera->up = {1, 0, 0};
    camera->Start();
    EXPECT_TRUE(peer.WaitForConnections(1));
}

TEST(CameraIFMO2DTest, StatusFollowsActivityConnectionAndData)
{
    Connected sensor;
    CameraIFMO2D& camera = *sensor.camera;
    camera.active = false;
    EXPECT_EQ(camera.GetStatus(), 0);
    camera.Start();
    EXPECT_FALSE(camera.IsRunning()) << "an inactive camera starts no thread";
    camera.active = true;
    EXPECT_EQ(camera.GetStatus(), 1);

    camera.statusTimeout = 400ms;
    camera.receiveTimeout = 400ms;
    sensor.Start();
    // Data until the status shows it: a single byte shows for less than the
    // time-out, which a loaded machine may let pass unseen.
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return sensor.peer.Send("x") && camera.GetStatus() == 2; }));
    // Silence for longer than the status time-out.
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return camera.GetStatus() == 1; }));
}

TEST(CameraIFMO2DTest, RequestsAreFramedAndPaced)
{
    Connected sensor;
    CameraIFMO2D& camera = *sensor.camera;
    const SentFrames sent(camera);
    LogCapture log;
    camera.SendMessage(999, "t");
    camera.SendMessage(10000, "t");
    EXPECT_EQ(log.Texts(INFO),
              (std::vector<std::string>{
                  "Camera IFM O2D 'cam': Bug while sending message 't' to IFM O2D camera: ticket number 999 is out of range",
                  "Camera IFM O2D 'cam': Bug while sending message 't' to IFM O2D camera: ticket number 10000 is out of range"}));
    EXPECT_EQ(SensorFrame(1001, "V?"), kKeepalive);

    // Image disabled, silent sensor: device requests while the model is
    // unknown, keepalives after the idle time, never a picture request.
    sensor.Start();
    ASSERT_TRUE(sensor.peer.WaitForFrames(kDeviceD, 3));
    ASSERT_TRUE(sensor.peer.WaitForFrames(kKeepalive, 3));
    const std::vector<FakeCameraPeer::Frame> frames = sensor.peer.Frames();
    for (std::size_t i = 0; i + 1 < frames.size(); ++i)
        if (frames[i].text == kDeviceG) {
            EXPECT_EQ(frames[i + 1].text, kDeviceD) << "G? is followed by D?";
        }
    EXPECT_TRUE(sensor.peer.Frames(kPicture).empty());
    EXPECT_FALSE(camera.IsEncoding());
    sent.ExpectPaced(kKeepalive, 100ms);

    // Data resets the idle time: while data comes every 50 ms the keepalives
    // pause (one may go out as the first data arrives). A machine that kept
    // this thread from its pace proves nothing either way.
    std::vector<std::chrono::steady_clock::time_point> data;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(sensor.peer.Send("x"));
        data.push_back(std::chrono::steady_clock::now());
        std::this_thread::sleep_for(50ms);
    }
    camera.Stop();
    bool paced = true;
    for (std::size_t i = 1; i < data.size(); ++i)
        paced = paced && data[i] - data[i - 1] < 150ms;
    if (paced) {
        int during = 0;
        for (const SentFrames::Frame& keepalive : sent.Of(kKeepalive))
            during += keepalive.stamp > data.front() && keepalive.stamp <= data.back() ? 1 : 0;
        EXPECT_LE(during, 1);
    }
}

TEST(CameraIFMO2DTest, PictureRequestsFollowTheProtocolVersion)
{
    Connected sensor;
    CameraIFMO2D& camera = *sensor.camera;
    camera.imageEnabled = true;
    sensor.Start();
    EXPECT_TRUE(camera.IsEncoding());
    ASSERT_TRUE(sensor.peer.WaitForFrames(kPicture, 2));
    camera.SetProtocolVersion(CameraIFMO2D::O2D500);
    ASSERT_TRUE(sensor.peer.WaitForFrames(kPictureV2, 2));
    camera.Stop();
    EXPECT_FALSE(camera.IsEncoding()) << "the worker stops the encoder";
}

TEST(CameraIFMO2DTest, RealPeriodsOfDeviceRequestsAndKeepalives)
{
    FakeCameraPeer peer;
    auto camera = std::make_unique<CameraIFMO2D>("cam");
    camera->active = true;
    camera->ip = "127.0.0.1";
    camera->port = peer.Port();
    camera->up = {1, 0, 0};
    camera->look = {0, 0, 1};
    const SentFrames sent(*camera);
    camera->Start();
    // The second keepalive after about 4 s, the second device request after about 2 s.
    ASSERT_TRUE(peer.WaitForFrames(kKeepalive, 2, 30s));
    ASSERT_TRUE(peer.WaitForFrames(kDeviceD, 2, 30s));
    camera->Stop();
    sent.ExpectPaced(kDeviceG, 2000ms);
    sent.ExpectPaced(kKeepalive, 1000ms);
    EXPECT_TRUE(peer.Frames(kPicture).empty());
}

TEST(CameraIFMO2DTest, TriggerReportsAtOnceAndSendsOnTheStandingConnection)
{
    Connected sensor;
    CameraIFMO2D& camera = *sensor.camera;
    camera.deviceInfoPeriod = 50ms;
    // Before the connection: the result is stored, nothing is sent then or later.
    camera.TriggerImageRecognition();
    EXPECT_TRUE(camera.newResult);
    EXPECT_FALSE(TargetOf(camera).found);
    sensor.Start();
    ASSERT_TRUE(sensor.peer.WaitForFrames(kDeviceD, 3));
    EXPECT_TRUE(sensor.peer.Frames(kTrigger).empty());
    Target target = TargetOf(camera);
    EXPECT_TRUE(target.found);
    EXPECT_EQ(target.model, -1);

    camera.SetCameraResultPass(420, 200, 45.5, 1);
    camera.newResult = false;
    camera.TriggerImageRecognition();
    target = TargetOf(camera);
    EXPECT_TRUE(target.found);
    EXPECT_EQ(target.model, -1);
    ExpectVector(target.position, 0, 0, 0);
    EXPECT_TRUE(camera.newResult);
    EXPECT_TRUE(sensor.peer.WaitForFrames(kTrigger, 1));
    EXPECT_EQ(TargetOf(camera).model, -1);
}

TEST(CameraIFMO2DTest, ASilentSensorTimesOutAndIsReconnectedAtOnce)
{
    Connected sensor;
    CameraIFMO2D& camera = *sensor.camera;
    camera.statusTimeout = 1500ms;
    camera.receiveTimeout = 1500ms;
    // Longer than the wait for the next connection: one through the pause never comes in time.
    camera.reconnectPause = 1h;
    LogCapture log;
    sensor.Start();
    ASSERT_TRUE(sensor.peer.WaitForConnections(2));
    const std::vector<std::string> errors = log.Texts(ERROR);
    EXPECT_EQ(errors, std::vector<std::string>{"Camera IFM O2D 'cam' timeout"});
}

TEST(CameraIFMO2DTest, ASensorThatClosesEndsTheConnectionAtOnce)
{
    Connected sensor;
    CameraIFMO2D& camera = *sensor.camera;
    LogCapture log;
    sensor.Start();
    sensor.peer.CloseConnection();
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return !camera.IsConnected(); }));
    ASSERT_TRUE(sensor.peer.WaitForConnections(2)); // after the pause of a short connection
    camera.Stop();
    const std::vector<LogCapture::Entry> entries = log.Take();
    EXPECT_EQ(LogCapture::Texts(entries, ERROR), std::vector<std::string>{"TCP client: Connection closed"});
    const std::vector<std::string> info = LogCapture::Texts(entries, INFO);
    EXPECT_EQ(std::count(info.begin(), info.end(), "Camera IFM O2D 'cam' connecting to 127.0.0.1 port " +
                                                       std::to_string(sensor.peer.Port())),
              1);
    EXPECT_EQ(std::count(info.begin(), info.end(), "Camera IFM O2D 'cam' connected"), 2);
    EXPECT_EQ(info.back(), "Camera IFM O2D 'cam' stopped");
}

TEST(CameraIFMO2DTest, StopEndsTheWorkerInEveryState)
{
    VelkorTest::HeldPort refusing;
    auto camera = VelkorTest::MakeVisionSensor(refusing.Port());
    // A pause longer than the bound below: a stop that waited for its end
    // would take a minute, a prompt one returns at once.
    camera->reconnectPause = 60s;
    LogCapture log;
    camera->Start();
    ASSERT_TRUE(VelkorTest::WaitUntil([&] {
        return Contains(LogCapture::Texts(log.Take(), ERROR), "TCP client: Connect failed: Connection refused");
    }));
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->WorkerSleeping(); }));
    const auto start = std::chrono::steady_clock::now();
    camera->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the pause is cut short";
    EXPECT_FALSE(camera->IsRunning());
    EXPECT_TRUE(Contains(log.Texts(INFO), "Camera IFM O2D 'cam' stopped"));

    for (int i = 0; i < 20; ++i) { // Stop right after Start
        camera->Start();
        camera->Stop();
        EXPECT_FALSE(camera->IsRunning());
    }
}

TEST(CameraIFMO2DTest, GarbageAtFullSpeedKeepsTheWindowBounded)
{
    Connected sensor;
    CameraIFMO2D& camera = *sensor.camera;
    sensor.Start();
    std::mt19937 random(12345);
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        std::string chunk;
        for (int i = 0; i < 200 && sending; ++i) {
            chunk.resize(random() % 3000);
            for (char& c : chunk)
                c = static_cast<char>(random());
            if (i % 7 == 0)
                chunk = SensorFrame(1002, std::string(300, '9'));
            sensor.peer.Send(chunk);
        }
    });
    int largest = 0;
    for (int i = 0; i < 200; ++i) {
        largest = std::max(largest, camera.WindowFill());
        std::this_thread::sleep_for(1ms);
    }
    sending = false;
    sender.join();
    EXPECT_LE(largest, 256);
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return camera.WindowFill() == 256; }));
    EXPECT_TRUE(camera.IsConnected());
}

TEST(CameraIFMO2DTest, TriggersFromOtherThreadsWhileTheSensorComesAndGoes)
{
    Connected sensor;
    CameraIFMO2D& camera = *sensor.camera;
    camera.reconnectPause = 50ms;
    sensor.Start();
    std::atomic<bool> running{true};
    std::vector<std::thread> triggers;
    for (int t = 0; t < 3; ++t)
        triggers.emplace_back([&] {
            while (running) {
                camera.TriggerImageRecognition();
                Target target = TargetOf(camera);
                if (target.found) {
                    EXPECT_EQ(target.model, -1);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(sensor.peer.WaitForConnections(i + 1));
        sensor.peer.Send("abc");
        std::this_thread::sleep_for(30ms);
        sensor.peer.CloseConnection();
    }
    // The triggers go on until one has reached the sensor: a loaded machine
    // may have let none out in the short connections above.
    ASSERT_TRUE(sensor.peer.WaitForConnections(6));
    EXPECT_TRUE(sensor.peer.WaitForFrames(kTrigger, 1, std::chrono::seconds(60)));
    running = false;
    for (std::thread& t : triggers)
        t.join();
    camera.Stop();
    // Every trigger frame went out on a connection that stood.
    for (const auto& frame : sensor.peer.Frames(kTrigger))
        EXPECT_GE(frame.connection, 1);
}
