#include <algorithm>
#include <functional>
#include <chrono>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "camera/CameraBinPicking.h"
#include "camera/ImageBitmap8BppIndexed.h"
#include "support/BitmapFile.h"
#include "support/CameraTarget.h"
#include "support/FakeCameraPeer.h"
#include "support/LogCapture.h"
#include "support/LoopbackTcp.h"
#include "support/WaitUntil.h"

using Velkor::Camera::CameraBinPicking;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using VelkorTest::FakeCameraPeer;
using VelkorTest::LogCapture;
using namespace std::chrono_literals;

namespace {

const std::string kPass = "0000startPASS#1.5#3#7#100#200#30.5#0.9stop";
const std::string kFail = "0000startFAIL#0stop";

// "bp", active, on 127.0.0.1:port, origin 0, look (0, 0, 1), up (1, 0, 0), Z distance 100.
std::unique_ptr<CameraBinPicking> MakeCamera(int port)
{
    auto camera = std::make_unique<CameraBinPicking>("bp");
    camera->active = true;
    camera->ip = "127.0.0.1";
    camera->port = port;
    camera->look = {0, 0, 1};
    camera->up = {1, 0, 0};
    camera->zDistance = 100;
    camera->reconnectPause = 200ms;
    return camera;
}

using Target = VelkorTest::CameraTarget;
using VelkorTest::TargetOf;

std::string Bitmap640()
{
    std::vector<unsigned char> indices(640 * 480);
    for (std::size_t i = 0; i < indices.size(); ++i)
        indices[i] = static_cast<unsigned char>(i % 251);
    const std::vector<unsigned char> file = VelkorTest::Bitmap(640, 480, indices, 256);
    return std::string(file.begin(), file.end());
}

// A camera started against a fake system.
struct System {
    FakeCameraPeer peer;
    std::unique_ptr<CameraBinPicking> camera = MakeCamera(peer.Port());

    // Starts the camera against a system that answers only queued answers.
    void Start(bool image = false)
    {
        camera->imageEnabled = image;
        peer.AnswerEveryRequest("");
        camera->Start();
        ASSERT_TRUE(peer.WaitForConnections(1));
        ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->IsConnected(); }));
    }
    bool Wait(const std::function<bool()>& condition) { return VelkorTest::WaitUntil(condition); }
};

} // namespace

TEST(CameraBinPickingTest, ParsesOnlyTheAnswer)
{
    CameraBinPicking camera("bp");
    struct Case {
        std::string bytes;
        unsigned int length;
        int verdict;
        bool valid;
    };
    const Case cases[] = {
        {kPass, static_cast<unsigned int>(kPass.size() - 4), 0, true},
        {kFail, 15, -1, false},
        {"0000startBAD0000startPASS#1#2#3#4#5#6#7", 12, -2, false}, // bytes after the answer are not read
        {"0000startPASS#nan#3#7#100#200#30.5#0.9", 39, 0, false},
        {"0000startPASS#1.5#3#7#100#200#inf#0.9", 38, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        camera.newResult = false;
        EXPECT_EQ(camera.ParseMessage(c.bytes.data(), c.length), c.verdict);
        EXPECT_EQ(camera.ResultValid(), c.valid);
        EXPECT_TRUE(camera.newResult);
    }
    EXPECT_EQ(CameraBinPicking::Find("abstop", 6, "stop"), 2);
    EXPECT_EQ(CameraBinPicking::Find("abstop", 5, "stop"), -1);
    EXPECT_EQ(CameraBinPicking::Find("abstop", 6, ""), -1);
}

TEST(CameraBinPickingTest, AnswersBecomeResults)
{
    System system;
    CameraBinPicking& camera = *system.camera;
    EXPECT_EQ(camera.GetStatus(), 1);
    system.Start();
    EXPECT_EQ(camera.GetStatus(), 2) << "connected, before any answer";
    EXPECT_FALSE(TargetOf(camera).found);

    system.peer.QueueAnswer({kPass});
    ASSERT_TRUE(system.Wait([&] { return TargetOf(camera).found; }));
    Target target = TargetOf(camera);
    EXPECT_TRUE(target.found);
    EXPECT_EQ(target.model, 7);
    EXPECT_FLOAT_EQ(target.orientation.x, 30.5f);
    EXPECT_EQ(target.position.x, 0.0f);
    EXPECT_EQ(target.position.y, 0.0f);
    EXPECT_EQ(target.position.z, 0.0f);
    EXPECT_TRUE(camera.newResult);

    camera.newResult = false;
    system.peer.QueueAnswer({"0000startFAILstop"});
    ASSERT_TRUE(system.Wait([&] { return !camera.ResultValid(); }));
    target = TargetOf(camera);
    EXPECT_FALSE(target.found);
    EXPECT_EQ(target.model, -1);
    EXPECT_TRUE(camera.newResult);

    // Split after its start, with bytes before it: evaluated once "stop" arrived.
    system.peer.QueueAnswer({"junk0000startPA", "SS#1.5#3#8#100#200#", "30.5#0.9stop"});
    EXPECT_TRUE(system.Wait([&] { return TargetOf(camera).model == 8; }));

    // A bad answer and the beginning of the next in one read.
    system.peer.QueueAnswer({"0000startBADstop0000startPASS#1.5#3#9#1"});
    ASSERT_TRUE(system.Wait([&] { return !camera.ResultValid(); }));
    // The read is assembled once the unfinished answer waits in the buffer.
    const std::size_t unfinished = std::string("0000startPASS#1.5#3#9#1").size();
    ASSERT_TRUE(system.Wait([&] { return camera.MessageFill() == unfinished; }));
    EXPECT_FALSE(camera.ResultValid()) << "until the answer's stop arrives";
    system.peer.QueueAnswer({"00#200#30.5#0.9stop"});
    ASSERT_TRUE(system.Wait([&] { return TargetOf(camera).model == 9; }));

    // Two answers in one read: both, in order.
    system.peer.QueueAnswer({kPass + kFail});
    EXPECT_TRUE(system.Wait([&] { return !camera.ResultValid(); }));

    camera.active = false;
    EXPECT_EQ(camera.GetStatus(), 0);
    camera.Stop();
}

TEST(CameraBinPickingTest, PicturesOfAnswers)
{
    System system;
    CameraBinPicking& camera = *system.camera;
    system.Start(true);
    const std::string bitmap = Bitmap640();
    const std::string withPicture = "0000startPASS#1.5#3#7#100#200#30.5#0.9#BMP#308278#" + bitmap + "stop";
    system.peer.QueueAnswer({withPicture.substr(0, 100000), withPicture.substr(100000)});
    ASSERT_TRUE(system.Wait([&] { return camera.GetImage() != nullptr; }));
    const auto image = std::dynamic_pointer_cast<const Velkor::Imaging::ImageBitmap8BppIndexed>(camera.GetImage());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 640u);
    EXPECT_EQ(image->height, 480u);
    EXPECT_EQ(camera.GetEncodedImage(*std::make_unique<std::stringstream>()), 0) << "never encoded for CRI";

    // A text-only answer right after it is evaluated at once.
    system.peer.QueueAnswer({"0000startPASS#1.5#3#4#100#200#30.5#0.9stop"});
    EXPECT_TRUE(system.Wait([&] { return TargetOf(camera).model == 4; }));
    EXPECT_EQ(camera.GetImage(), nullptr);

    // A picture the image class refuses.
    LogCapture log;
    system.peer.QueueAnswer({"0000startPASS#1.5#3#5#1#2#3#4#BMP#308278#" + std::string(308278, 'x') + "stop"});
    EXPECT_TRUE(system.Wait([&] { return TargetOf(camera).model == 5; })) << "the verdict counts";
    EXPECT_EQ(camera.GetImage(), nullptr);
    const std::vector<std::string> info = log.Texts(INFO);
    EXPECT_NE(std::find(info.begin(), info.end(), "Camera BinPicking 'bp': parsing image failed: invalid file type"),
              info.end());

    // Image disabled: the picture is dropped.
    camera.imageEnabled = false;
    system.peer.QueueAnswer({withPicture});
    EXPECT_TRUE(system.Wait([&] { return TargetOf(camera).model == 7; }));
    EXPECT_EQ(camera.GetImage(), nullptr);
    camera.Stop();
}

TEST(CameraBinPickingTest, ConfigurationInAndOut)
{
    auto camera = MakeCamera(5000);
    const std::string expected = "CONFIG Camera 1 SolutionBinPicking bp True 127.0.0.1 5000 0.000 0.000 0.000 0.000 "
                                 "0.000 1.000 1.000 0.000 0.000 100.000 False";
    EXPECT_EQ(camera->GetCRIConfigString(1), expected);
    camera->CreateTransferMatrix();
    EXPECT_EQ(camera->GetCRIConfigString(1), expected);

    LogCapture log;
    camera->PrintConfig();
    const std::vector<std::string> info = log.Texts(INFO);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0], "Camera BinPicking 'bp': Active=true, IP=127.0.0.1, Port=5000, Image enabled=false");

    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* element = camera->Write(document);
    std::vector<std::string> names;
    for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
        names.push_back(a->Name());
    EXPECT_EQ(names, (std::vector<std::string>{"Type", "Name", "Active", "ImageEnabled", "Description", "IP", "Port",
                                               "OriginX", "OriginY", "OriginZ", "LookX", "LookY", "LookZ", "UpX",
                                               "UpY", "UpZ", "ZDistance"}));
    EXPECT_STREQ(element->Attribute("Type"), "SolutionBinPicking");

    element->SetAttribute("Name", "other");
    element->SetAttribute("Active", "IsTrue");
    element->SetAttribute("ImageEnabled", "TRUE");
    element->SetAttribute("ZDistance", "nan");
    element->SetAttribute("OriginX", "2.5");
    CameraBinPicking copy("x");
    copy.zDistance = 7;
    EXPECT_EQ(copy.Read(*element), 0);
    EXPECT_EQ(log.Texts(INFO), (std::vector<std::string>{"Camera BinPicking: Loading configuration",
                                                          "Camera BinPicking 'other': Configuration loaded"}));
    EXPECT_TRUE(copy.active);
    EXPECT_TRUE(copy.imageEnabled);
    EXPECT_EQ(copy.zDistance, 7.0) << "not finite: unchanged";
    EXPECT_EQ(copy.origin.x, 2.5f);
    EXPECT_EQ(copy.port, 5000);
    element->DeleteAttribute("Active");
    copy.Read(*element);
    EXPECT_FALSE(copy.active);
}

TEST(CameraBinPickingTest, AZeroUpVectorKeepsTheCameraStopped)
{
    FakeCameraPeer peer;
    auto camera = MakeCamera(peer.Port());
    camera->up = {0, 0, 0};
    LogCapture log;
    camera->Start();
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return !camera->IsRunning(); }));
    EXPECT_EQ(log.Texts(ERROR),
              std::vector<std::string>{
                  "Camera BinPicking 'bp' failed to initialize: could not create coordinate system, vector x is 0"});
    EXPECT_EQ(peer.Connections(), 0);

    camera->active = false;
    camera->up = {1, 0, 0};
    camera->Start();
    EXPECT_FALSE(camera->IsRunning()) << "an inactive camera starts no thread";
}

TEST(CameraBinPickingTest, ASilentSystemIsPolledAndThenReconnected)
{
    System system;
    // Longer than the wait for the next connection: one through the pause never comes in time.
    system.camera->reconnectPause = 1h;
    LogCapture log;
    system.Start();
    ASSERT_TRUE(system.peer.WaitForConnections(2));
    const std::vector<std::string> info = log.Texts(INFO);
    EXPECT_NE(std::find(info.begin(), info.end(), "Camera BinPicking failed to receive data!"), info.end());
    EXPECT_NE(std::find(info.begin(), info.end(), "Camera BinPicking 'bp' timeout"), info.end());
    EXPECT_GE(system.peer.Requests(), 2) << "the next REQUEST follows the empty polls";
}

TEST(CameraBinPickingTest, LostAndRefusedConnections)
{
    {
        System system;
        LogCapture log;
        system.Start();
        system.peer.QueueAnswer({kPass});
        system.peer.AnswerEveryRequest(kPass);
        ASSERT_TRUE(VelkorTest::WaitUntil([&] { return system.camera->ResultValid(); }));
        std::this_thread::sleep_for(1100ms); // past the pause for connections that end at once
        system.peer.CloseConnection();
        ASSERT_TRUE(system.peer.WaitForConnections(2));
        system.camera->Stop();
        const std::vector<LogCapture::Entry> entries = log.Take();
        EXPECT_EQ(LogCapture::Texts(entries, ERROR), std::vector<std::string>{"TCP client: Connection closed"});
        EXPECT_EQ(LogCapture::Texts(entries, INFO).back(), "Camera BinPicking 'bp' stopped");
    }
    VelkorTest::HeldPort refusing;
    auto camera = MakeCamera(refusing.Port());
    // A pause longer than the bound below: a stop that waited for its end
    // would take a minute, a prompt one returns at once.
    camera->reconnectPause = 60s;
    LogCapture log;
    camera->Start();
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return !log.Texts(ERROR).empty(); }));
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->WorkerSleeping(); }));
    const auto start = std::chrono::steady_clock::now();
    camera->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the pause is cut short";
    for (int i = 0; i < 20; ++i) {
        camera->Start();
        camera->Stop();
        EXPECT_FALSE(camera->IsRunning());
    }
}

TEST(CameraBinPickingTest, HostileAnswersAndFailuresInTheLoop)
{
    System system;
    CameraBinPicking& camera = *system.camera;
    system.Start(true);
    std::size_t largest = 0;
    // Stopped and joined also when an assertion ends the test early.
    std::jthread watcher([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            largest = std::max(largest, camera.MessageFill());
            DataTypes::Vector3 p, o;
            int m = 0;
            camera.GetTargetPos(p, o, m);
            camera.GetImage();
            std::this_thread::sleep_for(1ms);
        }
    });
    std::mt19937 random(2024);
    std::string noise(200000, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    const std::vector<std::vector<std::string>> answers = {
        {"0000startPASS#1.5#3"},
        {"0000startPASS#1#2#3#4#5#6#7#BMP#999999#abcstop"},
        {"0000start" + std::string(150000, 'a'), std::string(100000, 'b'), std::string(100000, 'c')},
        {"stop", "stopstop"},
        {noise.substr(0, 100000), noise.substr(100000)},
    };
    for (const auto& answer : answers)
        system.peer.QueueAnswer(answer);
    system.peer.QueueAnswer({kPass});
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return TargetOf(camera).model == 7; }));

    // A failed allocation while evaluating is logged and followed by a reconnect.
    LogCapture log;
    camera.answerHook = [] { throw std::bad_alloc(); };
    system.peer.QueueAnswer({kFail});
    ASSERT_TRUE(system.peer.WaitForConnections(2));
    EXPECT_EQ(log.Texts(ERROR), std::vector<std::string>{"Camera BinPicking 'bp' exception: std::bad_alloc"});
    watcher.request_stop();
    watcher.join();
    camera.Stop();
    EXPECT_LE(largest, CameraBinPicking::MESSAGE_SIZE);
}

namespace {

// Evaluations of answers, counted through the camera's hook (it runs just before each).
std::atomic<int> g_Evaluated{0};
void CountEvaluation()
{
    ++g_Evaluated;
}

std::string PassAnswer(int model, const std::string& picture = "")
{
    std::string answer = "0000startPASS#1.5#3#" + std::to_string(model) + "#100#200#30.5#0.9";
    if (!picture.empty())
        answer += "#BMP#" + std::to_string(picture.size()) + "#" + picture;
    return answer + "stop";
}

} // namespace

TEST(CameraBinPickingTest, EachAnswerEndsAtItsOwnStop)
{
    System system;
    CameraBinPicking& camera = *system.camera;
    g_Evaluated = 0;
    camera.answerHook = &CountEvaluation;
    system.Start(true);

    // A text answer and a picture answer in one piece: each with its own result and picture.
    system.peer.QueueAnswer({PassAnswer(4) + PassAnswer(7, Bitmap640())});
    ASSERT_TRUE(system.Wait([&] { return TargetOf(camera).model == 7; }));
    EXPECT_EQ(g_Evaluated, 2);
    ASSERT_NE(camera.GetImage(), nullptr);
    EXPECT_EQ(camera.GetImage()->width, 640u);

    // A small picture whose bytes hold "stop", then a text answer: the picture
    // ends where its length says, and the text answer follows at once.
    std::vector<unsigned char> indices(64 * 48, 7);
    const std::string word = "stop0000start";
    std::copy(word.begin(), word.end(), indices.begin() + 100);
    const std::vector<unsigned char> small = VelkorTest::Bitmap(64, 48, indices, 256);
    system.peer.QueueAnswer({PassAnswer(8, std::string(small.begin(), small.end())) + PassAnswer(5)});
    ASSERT_TRUE(system.Wait([&] { return TargetOf(camera).model == 5; }));
    EXPECT_EQ(g_Evaluated, 4);
    EXPECT_EQ(camera.GetImage(), nullptr) << "the text answer has no picture";

    // A picture answer, a text answer and a picture answer in one read: the
    // picture behind the text answer is the third answer's, not the text
    // answer's, so the text answer still ends at its own "stop".
    const std::vector<unsigned char> tinyFile = VelkorTest::Bitmap(16, 12, std::vector<unsigned char>(16 * 12, 3), 256);
    const std::string tiny(tinyFile.begin(), tinyFile.end());
    system.peer.QueueAnswer({PassAnswer(10, tiny) + PassAnswer(11) + PassAnswer(12, tiny)});
    system.peer.QueueAnswer({PassAnswer(13)});
    ASSERT_TRUE(system.Wait([&] { return TargetOf(camera).model == 13; }));
    EXPECT_EQ(g_Evaluated, 8) << "each of the three answers and the one after evaluated on its own";

    // An answer cut before its "stop" by the start of the next: only the whole one counts.
    system.peer.QueueAnswer({"0000startPASS#1.5#3" + PassAnswer(9)});
    ASSERT_TRUE(system.Wait([&] { return TargetOf(camera).model == 9; }));
    EXPECT_EQ(g_Evaluated, 9);
    EXPECT_EQ(camera.GetStatus(), 2);
    camera.Stop();
}

TEST(CameraBinPickingTest, APictureThatDoesNotArriveWholeIsDroppedAndShown)
{
    System system;
    CameraBinPicking& camera = *system.camera;
    camera.pictureBound = 300ms;
    LogCapture log;
    system.Start(true);

    // Cut after 1000 of its bytes: dropped once the bound has passed, the
    // status shows it, and the manager is told to send it.
    const std::string picture = Bitmap640();
    camera.newResult = false;
    system.peer.QueueAnswer({PassAnswer(7, picture).substr(0, 1100)});
    ASSERT_TRUE(system.Wait([&] { return camera.GetStatus() == 3; }));
    EXPECT_TRUE(camera.newResult.load());
    EXPECT_EQ(log.Texts(ERROR),
              std::vector<std::string>{"Camera BinPicking 'bp': picture incomplete after 300 ms, answer dropped"});
    EXPECT_FALSE(TargetOf(camera).found) << "nothing of the dropped answer is reported";
    system.peer.QueueAnswer({PassAnswer(4)});
    ASSERT_TRUE(system.Wait([&] { return TargetOf(camera).model == 4; }));
    EXPECT_EQ(camera.GetStatus(), 2);

    // Cut, with whole text answers behind it: those are evaluated once the
    // picture is dropped, and the status shows ERROR until an answer of a
    // later read.
    log.Take();
    system.peer.QueueAnswer({PassAnswer(7, picture).substr(0, 5000) + PassAnswer(5) + PassAnswer(6)});
    ASSERT_TRUE(system.Wait([&] { return TargetOf(camera).model == 6; }));
    EXPECT_EQ(log.Texts(ERROR),
              std::vector<std::string>{"Camera BinPicking 'bp': picture incomplete after 300 ms, answer dropped"});
    EXPECT_EQ(camera.GetStatus(), 3) << "the answers that waited behind the cut picture do not hide it";
    system.peer.QueueAnswer({PassAnswer(8)});
    ASSERT_TRUE(system.Wait([&] { return TargetOf(camera).model == 8; }));
    EXPECT_EQ(camera.GetStatus(), 2);

    // A picture larger than an answer can hold is dropped at once; the
    // answer in the same read leaves the ERROR standing.
    system.peer.QueueAnswer({"0000startPASS#1#2#3#4#5#6#7#BMP#400000#abcstop" + PassAnswer(2)});
    ASSERT_TRUE(system.Wait([&] { return TargetOf(camera).model == 2; }));
    EXPECT_EQ(log.Texts(ERROR),
              std::vector<std::string>{"Camera BinPicking 'bp': picture of 400000 bytes does not fit, answer dropped"});
    EXPECT_EQ(camera.GetStatus(), 3);
    system.peer.QueueAnswer({PassAnswer(3)});
    ASSERT_TRUE(system.Wait([&] { return TargetOf(camera).model == 3; }));
    EXPECT_EQ(camera.GetStatus(), 2);
    camera.Stop();
}

TEST(CameraBinPickingTest, RequestsArePacedHoweverFastTheSystemAnswers)
{
    System system;
    CameraBinPicking& camera = *system.camera;
    system.Start();
    system.peer.AnswerEveryRequest(kPass);
    ASSERT_TRUE(system.Wait([&] { return system.peer.Requests() >= 3; }));
    // Over a window of a second: about ten, never thousands.
    const auto start = std::chrono::steady_clock::now();
    const int before = system.peer.Requests();
    std::this_thread::sleep_for(1s);
    // At least one more request, however late a loaded machine runs the camera.
    EXPECT_TRUE(system.Wait([&] { return system.peer.Requests() > before; }));
    const int sent = system.peer.Requests() - before;
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(sent, window.count() / 100 + 20) << "in " << window.count() << " ms";
    EXPECT_TRUE(camera.ResultValid());
    camera.Stop();
}
