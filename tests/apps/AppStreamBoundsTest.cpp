// The app service's bounds on a real gRPC server on 127.0.0.1: streams
// beyond the bound are refused while short calls are served, and a stream
// whose client does not read is closed after the unread bound.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppServiceSupport.h"
#include "support/ProcessFigures.h"

namespace {

using namespace AppTest;
using Velkor::Apps::AppManager;
using Velkor::Apps::StreamWatch;
using Velkor::Logging::WARN;
using namespace std::chrono_literals;

// One GetRobotStateStream call of an app ("demo" unless told) that reads
// nothing by itself.
struct StateStream {
    explicit StateStream(velkorapp::VelkorApp::Stub& stub, const std::string& app = "demo")
    {
        velkorapp::RobotStateRequest request;
        request.set_app_name(app);
        SetDeadline(context, 60s);
        reader = stub.GetRobotStateStream(&context, request);
    }
    // Reads what is left and the call's status.
    grpc::Status Finish()
    {
        velkorapp::RobotState message;
        while (reader->Read(&message)) {
        }
        return reader->Finish();
    }

    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<velkorapp::RobotState>> reader;
};

// A channel of its own, with a fixed flow-control window: what a client does
// not read fills it soon.
std::unique_ptr<velkorapp::VelkorApp::Stub> FixedWindowStub(int port)
{
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    return velkorapp::VelkorApp::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                                   grpc::InsecureChannelCredentials(), arguments));
}

// A channel whose streams go over a connection of their own (gRPC shares
// one between channels to the same address otherwise).
std::unique_ptr<velkorapp::VelkorApp::Stub> OwnConnectionStub(int port)
{
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return velkorapp::VelkorApp::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                                   grpc::InsecureChannelCredentials(), arguments));
}

// "demo" and, enabled beside it, as many more apps as the stream bound
// needs to be reached in the shares of its apps, and one more.
class AppStreamBoundsTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        for (std::size_t i = 1; i <= APPS; ++i)
            WriteDemoApp(tmp.Path(), "", AppName(i));
        ServiceFixture::SetUp();
        for (std::size_t i = 1; i <= APPS; ++i)
            registry->EnableApp(AppName(i));
    }
    static constexpr std::size_t APPS = StreamWatch::MAX_STREAMS / StreamWatch::MAX_STREAMS_PER_APP;
    static std::string AppName(std::size_t i) { return i == 0 ? "demo" : "demo" + std::to_string(i); }
};

TEST_F(AppStreamBoundsTest, StreamsBeyondTheBoundAreRefusedWhileShortCallsAreServed)
{
    const std::size_t threadsBefore = VelkorTest::ThreadsOf();
    std::vector<std::unique_ptr<StateStream>> open;
    for (std::size_t i = 0; i < StreamWatch::MAX_STREAMS; ++i)
        open.push_back(std::make_unique<StateStream>(*stub, AppName(i % APPS)));
    ASSERT_TRUE(WaitUntil([&] { return registry->Streams().OpenStreams() == StreamWatch::MAX_STREAMS; }));

    // Beyond the bound: refused at once, each, also for an app with its
    // share free; the bound is logged once.
    constexpr int BEYOND = 100;
    std::vector<std::unique_ptr<StateStream>> refused;
    for (int i = 0; i < BEYOND; ++i)
        refused.push_back(std::make_unique<StateStream>(*stub, AppName(APPS)));
    for (auto& stream : refused)
        EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(log.CountStarting(WARN, "AppManager: 32 streams open, new robot state streams are refused (client ipv4:127.0.0.1:"), 1);
    // The held streams keep their threads and no more are made.
    EXPECT_LE(VelkorTest::ThreadsOf(), threadsBefore + AppManager::MAX_SERVER_THREADS + 8);

    // Short calls of another client are served beside them.
    const std::unique_ptr<velkorapp::VelkorApp::Stub> other = NewStub(held.Port());
    for (int i = 0; i < 20; ++i) {
        grpc::ClientContext context;
        SetDeadline(context);
        velkorapp::RobotStateRequest request;
        request.set_app_name("demo");
        velkorapp::RobotState reply;
        ASSERT_TRUE(other->GetRobotState(&context, request, &reply).ok()) << i;
    }

    // Once streams end, new ones are served again.
    open.front()->context.TryCancel();
    open.front()->Finish();
    open.erase(open.begin());
    ASSERT_TRUE(WaitUntil([&] { return registry->Streams().OpenStreams() < StreamWatch::MAX_STREAMS; }));
    StateStream again(*stub, AppName(0));
    velkorapp::RobotState message;
    EXPECT_TRUE(again.reader->Read(&message));
    again.context.TryCancel();
    again.Finish();
    for (auto& stream : open)
        stream->context.TryCancel();
}

// One app that opens every stream it may gets its share; the others' streams
// still open, action streams as well as state streams.
TEST_F(AppStreamBoundsTest, OneAppTakesNoMoreThanItsShareOfTheStreams)
{
    std::vector<std::unique_ptr<StateStream>> demo;
    for (std::size_t i = 0; i < StreamWatch::MAX_STREAMS_PER_APP; ++i)
        demo.push_back(std::make_unique<StateStream>(*stub));
    ASSERT_TRUE(WaitUntil([&] { return registry->Streams().OpenStreams() == StreamWatch::MAX_STREAMS_PER_APP; }));
    for (std::size_t i = StreamWatch::MAX_STREAMS_PER_APP; i < StreamWatch::MAX_STREAMS; ++i)
        EXPECT_EQ(StateStream(*stub).Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << i;
    EXPECT_EQ(log.CountStarting(
                  WARN, "AppManager: App 'demo' has 8 streams open, its new robot state streams are refused (client "),
              1);
    // Another app's streams open and are served.
    StateStream other(*stub, AppName(1));
    velkorapp::RobotState message;
    EXPECT_TRUE(other.reader->Read(&message));
    ActionClient otherActions(*stub, AppName(2));
    ASSERT_TRUE(otherActions.Send());
    ASSERT_TRUE(log.WaitFor(Velkor::Logging::INFO, "AppManager: App '" + AppName(2) + "' connected to actions api"));
    // An action stream of the app with its share open is refused.
    ActionClient demoActions(*stub, "demo");
    ASSERT_TRUE(demoActions.Send());
    EXPECT_EQ(demoActions.WaitForEnd().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    // Once one of its streams ends, the app opens one again.
    demo.front()->context.TryCancel();
    demo.front()->Finish();
    demo.erase(demo.begin());
    ASSERT_TRUE(WaitUntil([&] { return registry->Streams().OpenStreams() == StreamWatch::MAX_STREAMS_PER_APP + 1; }));
    StateStream again(*stub);
    EXPECT_TRUE(again.reader->Read(&message));
    again.context.TryCancel();
    again.Finish();
    other.context.TryCancel();
    other.Finish();
    for (auto& stream : demo)
        stream->context.TryCancel();
}

// Program-variable streams are served under any name. Those under names of no
// installed app (the empty one too) share a small pool of their own: beyond
// it they are refused naming the pool, and however many of them wait unread,
// an installed app's stream opens and delivers at once.
TEST_F(AppStreamBoundsTest, ProgramVariableStreamsOfNamesNotInstalledShareAPoolOfTheirOwn)
{
    // Unread streams stay open for the whole test.
    registry->Streams().SetUnreadBound(std::chrono::minutes(10));
    memory.SetVariableSingle("counter", 1, true);
    // Far more answers than a window holds: a stream nobody reads stays open.
    velkorapp::ProgramVariablesRequest request;
    for (int i = 0; i < AppManager::MAX_VARIABLE_NAMES; ++i)
        request.add_variable_names("counter");
    struct VariableStream {
        grpc::ClientContext context;
        std::unique_ptr<grpc::ClientReader<velkorapp::ProgramVariable>> reader;
    };
    const auto open = [&](velkorapp::VelkorApp::Stub& client, const std::string& app) {
        auto stream = std::make_unique<VariableStream>();
        SetDeadline(stream->context, 60s);
        request.set_app_name(app);
        stream->reader = client.GetProgramVariables(&stream->context, request);
        return stream;
    };
    constexpr std::size_t UNREAD = 40;
    const std::unique_ptr<velkorapp::VelkorApp::Stub> unreadStub = FixedWindowStub(held.Port());
    std::vector<std::unique_ptr<VariableStream>> unread;
    for (std::size_t i = 0; i < UNREAD; ++i)
        unread.push_back(open(*unreadStub, i == 0 ? "" : "gone" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([&] { return registry->Streams().OpenStreams() == StreamWatch::POOL_STREAMS; }));

    // The installed app's stream opens at once and is served whole.
    request.mutable_variable_names()->DeleteSubrange(10, request.variable_names_size() - 10);
    const std::unique_ptr<VariableStream> installed = open(*stub, "demo");
    int read = 0;
    for (velkorapp::ProgramVariable variable; installed->reader->Read(&variable);)
        ++read;
    EXPECT_TRUE(installed->reader->Finish().ok());
    EXPECT_EQ(read, 10);

    // The pool's streams deliver; the others were refused, naming the pool.
    std::vector<std::unique_ptr<VariableStream>> pooled;
    std::size_t refused = 0;
    for (auto& stream : unread) {
        velkorapp::ProgramVariable variable;
        if (stream->reader->Read(&variable)) {
            EXPECT_EQ(variable.name(), "counter");
            pooled.push_back(std::move(stream));
            continue;
        }
        const grpc::Status status = stream->reader->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
        EXPECT_EQ(status.error_message(), "too many open streams under names of no installed app");
        ++refused;
    }
    EXPECT_EQ(pooled.size(), StreamWatch::POOL_STREAMS);
    EXPECT_EQ(refused, UNREAD - StreamWatch::POOL_STREAMS);
    EXPECT_EQ(log.CountStarting(WARN, "AppManager: The pool of streams under names of no installed app has 4 streams "
                                      "open, new program variable streams under such names are refused (client "),
              1);
    EXPECT_EQ(log.Count(Velkor::Logging::ERROR, "AppManager: App 'gone1' is not known! Closing connection."), 0);

    // A stream that ends gives its room in the pool back.
    pooled.front()->context.TryCancel();
    EXPECT_EQ(pooled.front()->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    pooled.erase(pooled.begin());
    ASSERT_TRUE(WaitUntil([&] { return registry->Streams().OpenStreams() == StreamWatch::POOL_STREAMS - 1; }));
    const std::unique_ptr<VariableStream> again = open(*stub, "");
    velkorapp::ProgramVariable variable;
    EXPECT_TRUE(again->reader->Read(&variable));
    again->context.TryCancel();
    again->reader->Finish();
    for (auto& stream : pooled) {
        stream->context.TryCancel();
        stream->reader->Finish();
    }
}

TEST_F(AppStreamBoundsTest, AStreamWhoseClientDoesNotReadIsClosedAfterTheUnreadBound)
{
    // Long beside any stall a loaded machine gives the reading client or the
    // server's thread mid-write, so that only the stream nobody reads is closed.
    registry->Streams().SetUnreadBound(3000ms);
    const std::unique_ptr<velkorapp::VelkorApp::Stub> stalledStub = FixedWindowStub(held.Port());
    StateStream stalled(*stalledStub);
    // A reader beside it, on a channel of its own, reads all along.
    const std::unique_ptr<velkorapp::VelkorApp::Stub> readingStub = NewStub(held.Port());
    StateStream reading(*readingStub);
    std::atomic<std::uint64_t> read{0};
    std::thread readingThread([&] {
        velkorapp::RobotState message;
        while (reading.reader->Read(&message))
            ++read;
    });

    // Published as fast as the stream takes them, until the watch closes the
    // stream that is not read.
    const std::string closed = "AppManager: The client of a robot state stream has not read for 3000 ms, the stream "
                               "is closed (client ";
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (int i = 0; i < 1000; ++i)
                publisher.Publish();
            return log.CountStarting(WARN, closed) == 1;
        },
        60s));
    EXPECT_EQ(stalled.Finish().error_code(), grpc::StatusCode::CANCELLED);
    ASSERT_TRUE(WaitUntil([&] { return registry->Streams().OpenStreams() == 1; }));

    // The reader goes on.
    const std::uint64_t before = read.load();
    ASSERT_TRUE(WaitUntil([&] {
        publisher.Publish();
        return read.load() > before + 10;
    }));
    reading.context.TryCancel();
    readingThread.join();
    reading.Finish();
    EXPECT_EQ(log.CountStarting(WARN, closed), 1);
}

// One client over four connections opens the bound's worth of action
// streams and never sends a first action, twice: the installed app's state
// and action streams, opened while they wait, deliver all the same; the
// waiting streams are closed with the reason, the oldest for newer ones and
// the rest once the naming bound has passed; the log names the client in a
// few lines.
TEST_F(AppStreamBoundsTest, ActionStreamsThatNameNoAppLockNoInstalledAppOut)
{
    // At first the waiting streams are closed only to make room.
    registry->Streams().SetNamingBound(std::chrono::minutes(10));
    constexpr std::size_t CONNECTIONS = 4;
    std::vector<std::unique_ptr<velkorapp::VelkorApp::Stub>> hoarder;
    for (std::size_t i = 0; i < CONNECTIONS; ++i)
        hoarder.push_back(OwnConnectionStub(held.Port()));
    using Streams = std::vector<std::unique_ptr<ActionClient>>;
    const auto hoard = [&] {
        Streams streams;
        for (std::size_t i = 0; i < StreamWatch::MAX_STREAMS; ++i)
            streams.push_back(std::make_unique<ActionClient>(*hoarder[i % CONNECTIONS], "demo"));
        // All but the pool's worth of them have ended once all have come.
        EXPECT_TRUE(WaitUntil(
            [&] {
                return std::count_if(streams.begin(), streams.end(), [](const auto& s) { return s->ReadEnded(); }) ==
                       static_cast<std::ptrdiff_t>(StreamWatch::MAX_STREAMS - StreamWatch::UNNAMED_STREAMS);
            },
            VelkorTest::HANG_BOUND));
        return streams;
    };
    // Each hoarded stream ends refused or closed with the reason.
    const auto expectClosed = [](Streams& streams, const std::string& reason) {
        for (auto& stream : streams) {
            const grpc::Status status = stream->WaitForEnd();
            if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
                EXPECT_EQ(status.error_message(), "too many action streams waiting for their first action");
                continue;
            }
            EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED) << status.error_message();
            EXPECT_TRUE(status.error_message() == reason ||
                        status.error_message() == "no app named by a first action while " +
                                                      std::to_string(StreamWatch::UNNAMED_STREAMS) +
                                                      " streams waited for theirs")
                << status.error_message();
        }
    };
    const std::shared_ptr<Velkor::Apps::App> demo = Demo();
    int calls = 0;
    // A queued call reaches the app's action stream.
    const auto delivers = [&](ActionClient& actions) {
        const auto call = std::make_shared<velkorapp::AppFunction>(demo->GetFunctions().at("f"));
        const int id = demo->StartAppFunction(call, [](bool) {});
        ++calls;
        const bool delivered = WaitUntil(
            [&] {
                for (const velkorapp::Event& event : actions.Events())
                    if (event.has_function() && event.function().call_id() == id)
                        return true;
                return false;
            },
            VelkorTest::HANG_BOUND);
        demo->FunctionIsDone(id);
        return delivered;
    };

    Streams first = hoard();
    StateStream state(*stub);
    velkorapp::RobotState message;
    ASSERT_TRUE(state.reader->Read(&message));
    auto actions = std::make_unique<ActionClient>(*stub, "demo");
    ASSERT_TRUE(actions->Send());
    ASSERT_TRUE(WaitUntil([&] { return demo->OpenStreamCount() == 1; }, VelkorTest::HANG_BOUND));
    EXPECT_TRUE(delivers(*actions));

    // The bound passes: the rest are closed; the app's streams go on.
    registry->Streams().SetNamingBound(std::chrono::milliseconds(200));
    expectClosed(first, "no app named by a first action within 200 ms");
    publisher.Publish();
    ASSERT_TRUE(state.reader->Read(&message));
    EXPECT_TRUE(delivers(*actions));

    // Again, while the app opens its action stream anew.
    registry->Streams().SetNamingBound(std::chrono::minutes(10));
    Streams second = hoard();
    EXPECT_TRUE(actions->Finish().ok());
    actions = std::make_unique<ActionClient>(*stub, "demo");
    ASSERT_TRUE(actions->Send());
    ASSERT_TRUE(WaitUntil([&] { return demo->OpenStreamCount() == 1; }, VelkorTest::HANG_BOUND));
    EXPECT_TRUE(delivers(*actions));
    publisher.Publish();
    ASSERT_TRUE(state.reader->Read(&message));
    registry->Streams().SetNamingBound(std::chrono::milliseconds(200));
    expectClosed(second, "no app named by a first action within 200 ms");
    EXPECT_TRUE(WaitUntil([&] { return registry->Streams().OpenStreams() == 2; }, VelkorTest::HANG_BOUND));

    // The lines name the client; 64 streams give a few of them.
    const std::string client = "(client ipv4:127.0.0.1:";
    EXPECT_GE(log.CountStarting(WARN, "AppManager: " + std::to_string(StreamWatch::UNNAMED_STREAMS) +
                                          " action streams wait for their first message, the oldest of client "
                                          "ipv4:127.0.0.1:"),
              1);
    EXPECT_GE(log.CountStarting(WARN, "AppManager: The client ipv4:127.0.0.1:"), 1);
    EXPECT_LE(log.Texts(WARN).size(), 12u);
    state.context.TryCancel();
    state.Finish();
}

// Eight clients, each over a connection of its own, keep eight action
// streams open that never name an app, opening a new one as each ends; beside
// them the installed app opens its action stream with a first action again
// and again, over a connection of its own: it gets in every time, neither
// refused nor closed for the crowd. Once the crowd is gone the server's
// threads come back down.
TEST_F(AppStreamBoundsTest, ACrowdOfWaitingStreamsHoldsNoInstalledAppOut)
{
    constexpr std::size_t CLIENTS = 8;
    constexpr std::size_t STREAMS = 8;
    std::atomic<bool> running{true};
    std::atomic<long> crowdEnded{0};
    std::mutex mutex;
    std::set<grpc::ClientContext*> open; // the crowd's calls, cancelled at the end
    std::vector<std::unique_ptr<velkorapp::VelkorApp::Stub>> clients;
    for (std::size_t i = 0; i < CLIENTS; ++i)
        clients.push_back(OwnConnectionStub(held.Port()));
    std::vector<std::thread> crowd;
    for (std::size_t i = 0; i < CLIENTS * STREAMS; ++i)
        crowd.emplace_back([&, client = clients[i % CLIENTS].get()] {
            while (running.load()) {
                grpc::ClientContext context;
                SetDeadline(context, 120s);
                {
                    const std::lock_guard lock(mutex);
                    if (!running.load())
                        break;
                    open.insert(&context);
                }
                const auto stream = client->RecieveActions(&context);
                velkorapp::Event event;
                while (stream->Read(&event)) {
                }
                stream->Finish();
                {
                    const std::lock_guard lock(mutex);
                    open.erase(&context);
                }
                ++crowdEnded;
            }
        });
    // The crowd fills the pool and its streams come and go.
    EXPECT_TRUE(WaitUntil([&] { return crowdEnded.load() > 200; }, VelkorTest::HANG_BOUND));

    const std::shared_ptr<Velkor::Apps::App> demo = Demo();
    const std::unique_ptr<velkorapp::VelkorApp::Stub> app = OwnConnectionStub(held.Port());
    constexpr int CONNECTS = 20;
    int in = 0;
    for (int i = 0; i < CONNECTS; ++i) {
        ActionClient actions(*app, "demo");
        ASSERT_TRUE(actions.Send());
        WaitUntil([&] { return demo->OpenStreamCount() == 1 || actions.ReadEnded(); }, VelkorTest::HANG_BOUND);
        const bool connected = demo->OpenStreamCount() == 1;
        in += connected ? 1 : 0;
        const grpc::Status status = actions.Finish();
        EXPECT_TRUE(connected && status.ok()) << "connect " << i << ": " << status.error_code() << " "
                                              << status.error_message();
        ASSERT_TRUE(WaitUntil([&] { return demo->OpenStreamCount() == 0; }, VelkorTest::HANG_BOUND));
    }
    EXPECT_EQ(in, CONNECTS);
    const long crowdDuring = crowdEnded.load();

    running = false;
    {
        const std::lock_guard lock(mutex);
        for (grpc::ClientContext* context : open)
            context->TryCancel();
    }
    for (std::thread& thread : crowd)
        thread.join();
    EXPECT_GT(crowdDuring, 200);
    EXPECT_TRUE(WaitUntil([&] { return registry->Streams().OpenStreams() == 0; }, VelkorTest::HANG_BOUND));
    // The server's threads for the crowd's calls end once idle.
    const auto serverThreads = [] {
        std::size_t threads = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            threads += name.starts_with("grpcpp_sync_ser") ? 1 : 0;
        }
        return threads;
    };
    EXPECT_TRUE(WaitUntil([&] { return serverThreads() <= AppManager::MAX_IDLE_THREADS; }, VelkorTest::HANG_BOUND))
        << serverThreads() << " server threads";
}

} // namespace
