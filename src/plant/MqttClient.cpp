/*
 * Links the robot to an MQTT broker through the asynchronous Paho library and publishes status,
 * telemetry and camera pictures. SetEnabled opens or closes the link and runs an updater thread,
 * which sends data while connected and otherwise retries Connect with growing delays. Library
 * callbacks arrive on other threads and pass through Dispatch, which drops those of an outdated
 * connection; they and the updater share the atomic connection flags. m_switchMutex orders
 * switching, m_connectionMutex guards the handle and topic base, and m_settingsMutex guards the
 * texts and is taken last. A handle must be disconnected, then released, before the next one is
 * created.
 */
#include "plant/MqttClient.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/Version.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "master/RobotMaster.h"
#include "plant/DeviceIdentifier.h"
#include "plant/MqttTopics.h"
#include "plant/UpdaterClock.h"
#include "foundation/ThreadName.h"

#ifndef VELKOR_CLOUD_BROKER_HOST
// Used when the build names no broker host; DefaultBrokerAddress puts the name into the address.
#define VELKOR_CLOUD_BROKER_HOST "localhost"
#endif

namespace Velkor::Cloud {

namespace {

using namespace std::chrono_literals;

constexpr const char* CONNECTED = "Connected";
// These two intervals are compared with whole wall clock seconds in SendData.
constexpr std::int64_t TELEMETRY_INTERVAL_S = 5;
constexpr std::int64_t PICTURE_INTERVAL_S = 2;
constexpr const char* LAST_WILL = "LostConnection";
constexpr const char* DISCONNECTED = "Disconnected";
constexpr int KEEP_ALIVE_S = 30;
constexpr int CONNECT_TIMEOUT_S = 5;
constexpr int DISCONNECT_TIMEOUT_MS = 5000;
constexpr int DELIVERY_POLLS = 20;
// Half a second longer than the library's own disconnect time-out, 5000 + 500 = 5500 ms, so that
// the library can report the time-out before ReleaseHandles gives up.
constexpr auto DISCONNECT_WAIT_LIMIT = std::chrono::milliseconds(DISCONNECT_TIMEOUT_MS + 500);
constexpr auto DISCONNECT_WAIT_POLL = 5ms;
constexpr auto DELIVERY_POLL_PAUSE = 50ms;
constexpr auto UPDATER_PASS = 500ms;
constexpr std::int64_t FIRST_RETRY_S = 15;
constexpr std::int64_t LONGEST_RETRY_S = 60;
constexpr std::size_t DEVICE_ID_CLIENT_ID_LENGTH = 8;

// The client ID forms one level of the topic base. A '/' would split it into two levels, and '#'
// and '+' are wildcards that a published topic must not contain.
bool HasTopicWildcard(const std::string& text) { return text.find_first_of("/#+") != std::string::npos; }

// The context of the callback the calling thread is running, if any.
thread_local MqttClient::CallbackContext* t_callback = nullptr;

// Runs a callback's member twin when its connection is still the current
// one; nothing escapes to the library. While it runs, its handle is not
// destroyed (ReleaseHandles waits for it).
template <typename Call>
void Dispatch(void* context, const char* name, Call call)
{
    auto* callbackContext = static_cast<MqttClient::CallbackContext*>(context);
    if (callbackContext == nullptr)
        return;
    // Counted before the check on the next lines. ReleaseHandles changes the connection number
    // first and reads this count afterwards, so either the callback finds itself outdated or the
    // release sees it running and waits.
    ++callbackContext->running;
    MqttClient::CallbackContext* const outer = t_callback;
    try {
        if (callbackContext->client->IsCurrent(*callbackContext)) {
            t_callback = callbackContext;
            call(*callbackContext->client);
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::ERROR, "MQTT-Client: %s failed: %s", name, e.what());
    } catch (...) {
        Log::instance()->addInternal(Logging::ERROR, "MQTT-Client: %s failed: unknown exception", name);
    }
    // The former value is put back rather than null, so a callback that runs inside another one
    // leaves the outer context in place.
    t_callback = outer;
    --callbackContext->running;
}

} // namespace

std::string MqttClient::DefaultBrokerAddress() { return std::string("ssl://") + VELKOR_CLOUD_BROKER_HOST + ":8883"; }

MqttClient::MqttClient(std::shared_ptr<RobotMaster> master) : MqttClient(std::move(master), DefaultBrokerAddress()) {}

// A null clock is replaced by a plain UpdaterClock. The updater's pauses and time readings go
// through this object, so a different clock decides when retries and publications fall due.
MqttClient::MqttClient(std::shared_ptr<RobotMaster> master, std::string brokerAddress,
                       std::shared_ptr<UpdaterClock> clock) :
    m_brokerAddress(std::move(brokerAddress)),
    m_master(std::move(master)),
    m_clock(clock ? std::move(clock) : std::make_shared<UpdaterClock>()),
    m_clientId("na")
{
    // The ID starts as "na" so that the empty text counts as a change here. SetClientId would
    // return early on equal values, and the default taken from the device identifier would not be
    // set.
    SetClientId("");
}

MqttClient::~MqttClient()
{
    const std::lock_guard switchLock(m_switchMutex);
    // The updater ends before the handle goes, because its pass may still publish or call Connect
    // and create a new handle.
    StopUpdater();
    ReleaseHandles();
}

// Takes the connection out of m_current and destroys its handle once its callbacks have ended or
// the time limits have passed. The waits run without m_connectionMutex. The local variable keeps
// the callback context alive until after MQTTAsync_destroy, since callbacks hold a plain pointer
// to it.
void MqttClient::ReleaseHandles()
{
    Connection previous;
    {
        const std::lock_guard lock(m_connectionMutex);
        previous = std::move(m_current);
        // Moving a plain handle leaves its value behind, so this reset is what empties m_current.
        // From here PublishMessage returns -1 instead of using the old handle.
        m_current = Connection{};
    }
    if (previous.handle == nullptr)
        return;
    // A disconnect under way ends within its own time-out; its end is still
    // reported (and logged) before the handle goes.
    const auto end = std::chrono::steady_clock::now() + DISCONNECT_WAIT_LIMIT;
    // This wait has to come before the connection number changes: Dispatch would otherwise treat
    // the disconnect callback as outdated and drop it.
    while (previous.context->disconnectPending.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(DISCONNECT_WAIT_POLL);
    // Callbacks of this handle that still come return at once; one under
    // way may still use the handle, so it ends first (bounded: a change
    // callback that never returns must not hold the link forever).
    ++m_connectionNumber;
    const auto callbacksEnd = std::chrono::steady_clock::now() + DISCONNECT_WAIT_LIMIT;
    while (previous.context->running.load() != 0 && std::chrono::steady_clock::now() < callbacksEnd)
        std::this_thread::sleep_for(DISCONNECT_WAIT_POLL);
    MQTTAsync_destroy(&previous.handle);
}

// ---- settings ----

bool MqttClient::StoreIfChanged(std::string& field, const std::string& value)
{
    // Comparing and storing under one lock lets just one of two threads that set the same new
    // value see a change and publish it.
    const std::lock_guard lock(m_settingsMutex);
    if (field == value)
        return false;
    field = value;
    return true;
}

std::string MqttClient::Load(const std::string& field) const
{
    const std::lock_guard lock(m_settingsMutex);
    return field;
}

// The function is copied under the lock and called without it, so the callback can use the getters
// and setters of this class, which take m_settingsMutex themselves.
void MqttClient::CallChangeCallback() const
{
    std::function<void()> callback;
    {
        const std::lock_guard lock(m_settingsMutex);
        callback = m_changeCallback;
    }
    if (callback)
        callback();
}

// Stores the ID and falls back to the first 8 characters of the device identifier when it is empty
// or holds a forbidden character. An open link keeps its old ID and topics; the new one is used
// from the next Connect.
void MqttClient::SetClientId(const std::string& clientId)
{
    const std::lock_guard lock(m_settingsMutex);
    if (clientId == m_clientId)
        return;
    if (HasTopicWildcard(clientId)) {
        Log::instance()->addInternal(Logging::INFO, "MQTT Client: Could not set client ID '%s', invalid character",
                                     clientId);
        m_clientId.clear();
    } else if (clientId.size() <= CLIENT_ID_MAX) {
        m_clientId = clientId;
    } else {
        Log::instance()->addInternal(Logging::INFO,
                                     "MQTT Client: Could not set client ID '%s', too long, will be truncated", clientId);
        m_clientId = clientId.substr(0, CLIENT_ID_MAX);
    }
    if (m_clientId.empty()) {
        // An identifier of exactly 8 characters is not used.
        const std::string device = DeviceIdentifier::Get();
        // With a shorter identifier the client ID stays empty, and Connect then refuses to start.
        if (device.size() > DEVICE_ID_CLIENT_ID_LENGTH)
            m_clientId = device.substr(0, DEVICE_ID_CLIENT_ID_LENGTH);
    }
}

void MqttClient::SetAndPublish(std::string& field, const std::string& value, const char* topicSuffix)
{
    if (!StoreIfChanged(field, value))
        return;
    // Sent after StoreIfChanged has released its lock. Without a connection this does nothing, and
    // SendBasicData delivers the stored name or owner after the next connect.
    PublishMessage(TopicBase() + topicSuffix, value, 1, true);
}

void MqttClient::SetRobotName(const std::string& robotName) { SetAndPublish(m_robotName, robotName, MqttTopics::BasicsRobotName); }

void MqttClient::SetRobotOwner(const std::string& robotOwner)
{
    SetAndPublish(m_robotOwner, robotOwner, MqttTopics::BasicsRobotOwner);
}

void MqttClient::SetCameraEnvironment(const std::string& camera) { m_environment.SetCameraName(camera); }
void MqttClient::SetCameraWorkarea(const std::string& camera) { m_workarea.SetCameraName(camera); }

void MqttClient::SetEncryptedCredentials(const std::string& credentials)
{
    {
        const std::lock_guard lock(m_settingsMutex);
        m_encryptedCredentials = credentials;
    }
    // Called outside the block above, because CallChangeCallback locks m_settingsMutex again. The
    // new credentials are read at the next Connect; an open link stays as it is.
    CallChangeCallback();
}

void MqttClient::SetChangeCallback(std::function<void()> callback)
{
    // A call that has already copied the old function can still run it after this returns.
    const std::lock_guard lock(m_settingsMutex);
    m_changeCallback = std::move(callback);
}

std::string MqttClient::GetClientId() const { return Load(m_clientId); }
std::string MqttClient::GetRobotName() const { return Load(m_robotName); }
std::string MqttClient::GetRobotOwner() const { return Load(m_robotOwner); }
std::string MqttClient::GetCameraEnvironment() const { return m_environment.GetCameraName(); }
std::string MqttClient::GetCameraWorkarea() const { return m_workarea.GetCameraName(); }
std::string MqttClient::GetEncryptedCredentials() const { return Load(m_encryptedCredentials); }

bool MqttClient::AreCredentialsSet() const { return !Load(m_encryptedCredentials).empty(); }

// ---- switching and the updater ----

void MqttClient::SetEnabled(bool enabled)
{
    const std::lock_guard switchLock(m_switchMutex);
    if (m_enabled.load() == enabled)
        return;
    // Stored before the work starts: the updater's loop and Connect both read the flag, so an
    // attempt under way on the updater thread can notice that the link was switched off.
    m_enabled.store(enabled);
    if (!enabled) {
        // The updater is joined first; a pass still running could otherwise open a new connection
        // after the Disconnect.
        StopUpdater();
        Disconnect();
        return;
    }
    // The outcome is not looked at. When the attempt fails, for instance for want of a CA file,
    // the updater started below repeats it.
    Connect();
    if (m_enabled.load())
        StartUpdater();
}

void MqttClient::Start()
{
    const std::lock_guard switchLock(m_switchMutex);
    if (m_enabled.load())
        StartUpdater();
}

// Ends just the updater thread. The connection and the enabled flag stay as they are, so a later
// Start resumes the publications.
void MqttClient::Stop()
{
    const std::lock_guard switchLock(m_switchMutex);
    StopUpdater();
}

void MqttClient::StartUpdater()
{
    if (m_updater.joinable())
        m_updater.join();
    // The generation is taken here, not on the new thread: a stop that comes
    // before the thread has run its first line still ends it.
    m_startedGeneration = ++m_updaterGeneration;
    m_updater = std::thread(&MqttClient::Updater2, this);
}

// Must be called with m_switchMutex held, as its callers here do, and not from the updater thread,
// which cannot join itself. The number is raised before the wake-up, so the woken thread finds it
// changed: started with 4, it reads 5 and returns.
void MqttClient::StopUpdater()
{
    ++m_updaterGeneration;
    // The updater sees the new generation at the end of its pause: cut short.
    m_clock->Wake();
    if (m_updater.joinable())
        m_updater.join();
}

void MqttClient::Updater2(void* client) { static_cast<MqttClient*>(client)->Updater(); }

void MqttClient::Updater()
{
    SetThreadName(ThreadNames::CLOUD_UPDATER);
    const int own = m_startedGeneration.load();
    if (!m_enabled.load())
        return;
    // Starting with true makes the first pass without a connection begin the waiting time instead
    // of reconnecting at once, which leaves an attempt just made by SetEnabled time to finish.
    bool lastSeenConnected = true;
    std::int64_t retryDelay = 0;
    std::int64_t since = 0;
    for (;;) {
        try {
            if (m_connected.load()) {
                lastSeenConnected = true;
                SendData();
            } else if (lastSeenConnected) {
                lastSeenConnected = false;
                since = m_clock->NowSeconds();
                retryDelay = FIRST_RETRY_S;
            } else if (const std::int64_t now = m_clock->NowSeconds(); now - since > retryDelay) {
                // The delay doubles up to the limit: 15, 30, 60, then 60 again. The comparison is
                // strict on whole seconds, so the first retry comes when 16 seconds have been
                // counted.
                if (retryDelay < LONGEST_RETRY_S)
                    retryDelay = std::min(retryDelay * 2, LONGEST_RETRY_S);
                // Set before Connect, so an attempt that throws also waits for the full delay and
                // is not repeated in the next pass.
                since = now;
                Connect();
            }
        } catch (const std::exception& e) {
            Log::instance()->addInternal(Logging::ERROR, "MQTT Client: Updater pass failed: %s", e.what());
        } catch (...) {
            Log::addError("MQTT Client: Updater pass failed: unknown exception");
        }
        m_clock->Sleep(UPDATER_PASS);
        if (!m_enabled.load() || m_updaterGeneration.load() != own)
            return;
    }
}

// Gives the context when the calling thread is inside a callback of this very client. A callback
// of another MqttClient on the same thread gives null, so its handle is not used by mistake.
MqttClient::CallbackContext* MqttClient::OwnCallback() const
{
    return t_callback != nullptr && t_callback->client == this ? t_callback : nullptr;
}

std::string MqttClient::TopicBase()
{
    // A callback uses the copy made for its own connection. It needs no lock, which matters
    // because Disconnect holds m_connectionMutex while it waits for a delivery callback.
    if (const CallbackContext* callback = OwnCallback())
        return callback->topicBase;
    const std::lock_guard lock(m_connectionMutex);
    return m_topicBase;
}

// Keeps the part after the last slash or backslash: "Arms/Type6" gives "Type6". A text without a
// separator, or one that ends in it such as "Arms/", is returned unchanged.
std::string MqttClient::RobotTypeName(const std::string& robotType)
{
    const std::size_t at = robotType.find_last_of("/\\");
    if (at == std::string::npos || at + 1 == robotType.size())
        return robotType;
    return robotType.substr(at + 1);
}

void MqttClient::SendBasicData()
{
    if (!m_connected.load())
        return;
    // Everything is read before the first publication: no lock of the
    // master is held while publishing.
    std::string robotType;
    // Sent as it stands when there is no master or no protocol.
    std::string modules = "R=0 E=0 G=0 P=0 IO=0";
    if (m_master) {
        {
            // Held while the text is copied, so the kinematic is not used after the lock is
            // released.
            const std::lock_guard lock(m_master->m_kinematicMutex);
            if (const Kinematic::RobotKinematic* kinematic = m_master->ConfigurationKinematic())
                robotType = kinematic->robotType;
        }
        if (const Hardware::HardwareProtocol* protocol = m_master->m_protocol.get())
            modules = "R=" + std::to_string(protocol->GetRobotAxisCount()) +
                      " E=" + std::to_string(protocol->GetExternalAxisCount()) +
                      " G=" + std::to_string(protocol->GetToolAxisCount()) +
                      " P=" + std::to_string(protocol->GetPlatformAxisCount()) +
                      " IO=" + std::to_string(protocol->GetDigitalIOModuleCount());
    }
    const std::string base = TopicBase();
    PublishMessage(base + MqttTopics::BasicsRobotName, GetRobotName(), 1, false);
    PublishMessage(base + MqttTopics::BasicsRobotOwner, GetRobotOwner(), 1, false);
    PublishMessage(base + MqttTopics::BasicsConnectionStatus, CONNECTED, 1, false);
    PublishMessage(base + MqttTopics::BasicsSWVersion, "Velkor " + Version::GetVersionMajorMinorPatch(), 1, false);
    PublishMessage(base + MqttTopics::BasicsSWDeviceID, DeviceIdentifier::Get(), 1, false);
    PublishMessage(base + MqttTopics::BasicsSWType, RobotTypeName(robotType), 1, false);
    PublishMessage(base + MqttTopics::BasicsModuleCount, modules, 1, false);
    Log::addInfo("MQTT Client: Basic data published");
}

// Sends the telemetry when a value changed or the interval has passed, then the pictures that are
// due. It must stay on the updater thread, since it uses m_published and the time stamps without a
// lock.
void MqttClient::SendData()
{
    // Starts from the values sent last, so a field that CollectData leaves alone does not count as
    // a change.
    TelemetryData fresh = m_published;
    fresh.CollectData(m_master);
    const std::int64_t now = m_clock->WallSeconds();
    const std::string base = TopicBase();
    // Unchanged values are repeated once more than 5 seconds have passed: last sent at 100, they
    // go out at 106. A single changed field sends the whole set.
    if (m_lastTelemetryTime + TELEMETRY_INTERVAL_S < now || !(fresh == m_published)) {
        m_lastTelemetryTime = now;
        // Taken over before sending and whatever the sends return. These messages go with QoS 0,
        // so a lost one is made up for by the next repetition.
        m_published.swap(fresh);
        const TelemetryData& t = m_published;
        const std::pair<const char*, const std::string*> topics[] = {
            {MqttTopics::StatusCurrentCommandTopic, &t.CurrentCommand},
            {MqttTopics::StatusErrorCodesTopic, &t.ErrorCodes},
            {MqttTopics::StatusErrorStringTopic, &t.ErrorString},
            {MqttTopics::StatusLastMessageTopic, &t.LastMessage},
            {MqttTopics::StatusProgramRunningTopic, &t.ProgramRunning},
            {MqttTopics::StatusSubProgramsTopic, &t.SubPrograms},
            {MqttTopics::StatusTemperaturesPCBTopic, &t.TemperaturesPCB},
            {MqttTopics::StatisticsProgramStartsTopic, &t.ProgramStarts},
            {MqttTopics::StatisticsUpTimeCompleteTopic, &t.UpTimeComplete},
            {MqttTopics::StatisticsUpTimeEnabledTopic, &t.UpTimeEnabled},
            {MqttTopics::StatisticsUpTimeLastTopic, &t.UpTimeLast},
            {MqttTopics::StatisticsUpTimeMotionTopic, &t.UpTimeMotion},
        };
        for (const auto& [suffix, text] : topics)
            PublishMessage(base + suffix, *text, 0, false);
    }
    for (const auto& [source, suffix] : {std::pair<CameraData*, const char*>{&m_environment, MqttTopics::ImageEnvironmentTopic},
                                         std::pair<CameraData*, const char*>{&m_workarea, MqttTopics::ImageWorkareaTopic}}) {
        // The time is tested first, so CollectData is not called before the interval is over:
        // after a picture at 100 the next try comes at 103. When it returns false the time stamp
        // stays, and the next pass tries again.
        if (source->m_LastPublicationTime + PICTURE_INTERVAL_S >= now || !source->CollectData())
            continue;
        source->m_LastPublicationTime = now;
        if (source->m_HasPicture)
            PublishMessage(base + suffix, source->m_Picture.data(), static_cast<unsigned int>(source->m_Picture.size()),
                           0, false);
        else
            PublishMessage(base + suffix, std::string(), 0, false);
    }
}

// ---- connection ----

void MqttClient::UpdateTopicBase()
{
    // Builds, for example, "user/u1/robot/ab12cd34". Connect calls this with m_connectionMutex
    // held and it is locked again here, so that mutex has to be recursive.
    std::string user;
    std::string password;
    GetCredentials(user, password);
    const std::lock_guard lock(m_connectionMutex);
    m_topicBase = "user/" + user + "/robot/" + GetClientId();
}

void MqttClient::Connect()
{
    // The previous handle is released first, outside the connection lock:
    // destroying the library's last handle waits for its threads, and a
    // callback thread may be waiting for the lock.
    {
        const std::lock_guard lock(m_connectionMutex);
        if (m_connectIssued.load())
            Disconnect();
    }
    ReleaseHandles();

    const std::lock_guard lock(m_connectionMutex);
    // Read again under the lock, because the link may have been switched off while ReleaseHandles
    // was waiting.
    if (!m_enabled.load())
        return;

    // With an error code argument the file test reports a failure as false and does not throw.
    std::error_code error;
    const std::filesystem::path caFile = StateSingleton::m_Instance.m_RootPath / CA_FILE_NAME;
    if (!std::filesystem::is_regular_file(caFile, error)) {
        Log::instance()->addInternal(Logging::INFO, "MQTT Client: Tried to connect but CA file '%s' does not exist",
                                     caFile.string());
        return;
    }
    if (!AreCredentialsSet()) {
        Log::addInfo("MQTT Client: Tried to connect but credentials are not set");
        return;
    }
    std::string user;
    std::string password;
    if (!GetCredentials(user, password)) {
        Log::addInfo("MQTT Client: Tried to connect but could not get credentials");
        return;
    }
    if (user.empty() || password.empty()) {
        Log::addInfo("MQTT Client: Tried to connect but username or password is empty");
        return;
    }
    const std::string clientId = GetClientId();
    Log::instance()->addInternal(
        Logging::INFO, "MQTT Client: Connecting, username=%s, client ID=\"%s\", robot name=\"%s\" robot owner=\"%s\"",
        user, clientId, GetRobotName(), GetRobotOwner());
    if (clientId.empty()) {
        Log::addInfo("MQTT Client: Could not connect, client ID not defined!");
        return;
    }

    MQTTAsync handle = nullptr;
    int result = MQTTAsync_create(&handle, m_brokerAddress.c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                  nullptr);
    if (result != MQTTASYNC_SUCCESS) {
        Log::instance()->addInternal(Logging::INFO, "MQTT Client: Could not connect, failed to create client: %s",
                                     MQTTAsync_strerror(result));
        return;
    }
    // Stored at once, so that the later returns on failure leave the handle in m_current, where
    // the next ReleaseHandles finds and destroys it.
    m_current.handle = handle;
    m_current.context = std::make_unique<CallbackContext>();
    m_current.context->client = this;
    // Ties the context to this connection: once ReleaseHandles raises the number, Dispatch stops
    // passing on callbacks that carry the old one.
    m_current.context->connection = m_connectionNumber.load();
    m_current.context->handle = handle;
    CallbackContext* context = m_current.context.get();

    result = MQTTAsync_setCallbacks(handle, context, onConnectionLost, onMessageReceived, onMessageDelivered);
    if (result != MQTTASYNC_SUCCESS) {
        Log::instance()->addInternal(Logging::INFO, "MQTT Client: Could not connect, failed to set callbacks: %s",
                                     MQTTAsync_strerror(result));
        return;
    }
    UpdateTopicBase();
    // Copied before the connect is started, since OnConnect reads it without a lock as soon as the
    // broker answers.
    context->topicBase = m_topicBase;
    m_willTopic = m_topicBase + MqttTopics::BasicsConnectionStatus;
    const std::string caPath = caFile.string();

    // The broker publishes this message itself when the link breaks without a proper disconnect.
    // Being retained, it also reaches those who subscribe later. After a proper disconnect it is
    // not sent, so Disconnect publishes its own text on the same topic.
    MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
    will.topicName = m_willTopic.c_str();
    will.message = LAST_WILL;
    will.retained = 1;
    will.qos = 1;

    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    ssl.trustStore = caPath.c_str();
    ssl.sslVersion = MQTT_SSL_VERSION_DEFAULT;
    // Leaves the CA file as the one source of trusted certificates; those of the system are not
    // used.
    ssl.disableDefaultTrustStore = 1;
    // The broker's name must match its certificate: any certificate of the CA
    // would otherwise receive the password.
    ssl.verify = 1;

    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.keepAliveInterval = KEEP_ALIVE_S;
    options.will = &will;
    options.username = user.c_str();
    options.password = password.c_str();
    options.connectTimeout = CONNECT_TIMEOUT_S;
    options.ssl = &ssl;
    options.onSuccess = onConnect;
    options.onFailure = onConnectFailure;
    options.context = context;

    // Success means merely that the request was accepted. The outcome arrives in onConnect or
    // onConnectFailure, and m_connected is set there.
    result = MQTTAsync_connect(handle, &options);
    if (result != MQTTASYNC_SUCCESS) {
        Log::instance()->addInternal(Logging::INFO, "MQTT Client: Failed to connect: %s", MQTTAsync_strerror(result));
        return;
    }
    m_connectIssued.store(true);
}

void MqttClient::SetDisconnectHoldForTest(std::function<void()> hold)
{
    const std::lock_guard lock(m_settingsMutex);
    m_disconnectHold = std::move(hold);
}

// Announces the end, waits briefly for its delivery and starts the library's disconnect, whose
// result comes later through a callback. The connection lock is held throughout, so callbacks
// needed meanwhile must do without it. Does nothing unless a connect was issued, which also means
// that m_current holds a handle.
void MqttClient::Disconnect()
{
    const std::lock_guard lock(m_connectionMutex);
    if (!m_connectIssued.load())
        return;
    if (m_connected.load()) {
        // Has to come while m_connected is still set, because PublishMessage refuses to send once
        // it is cleared. If the link was lost just before, it returns -1 and the wait below ends
        // at once.
        const int token = PublishMessage(m_willTopic, DISCONNECTED, 1, true);
        m_pendingToken.store(token);
        std::function<void()> hold;
        {
            const std::lock_guard settingsLock(m_settingsMutex);
            hold = m_disconnectHold;
        }
        if (hold)
            hold();
        // The delivery may be reported before the token is stored here.
        const auto delivered = [&] { return m_pendingToken.load() == -1 || m_lastDeliveredToken.load() == token; };
        // Waits at most 20 * 50 ms = 1 second; the disconnect goes ahead even without a
        // confirmation.
        for (int poll = 0; poll < DELIVERY_POLLS && !delivered(); ++poll)
            std::this_thread::sleep_for(DELIVERY_POLL_PAUSE);
        if (!delivered())
            Log::addInfo("MQTT Client: Disconnect message not confirmed");
        m_pendingToken.store(-1);
    }
    // Cleared before the disconnect is requested, so no further message is sent on this handle and
    // the link counts as closed even if the request fails.
    m_connectIssued.store(false);
    m_connected.store(false);

    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout = DISCONNECT_TIMEOUT_MS;
    options.onSuccess = onDisconnect;
    options.onFailure = onDisconnectFailure;
    options.context = m_current.context.get();
    // Set before the call, since the callback that clears it may run before MQTTAsync_disconnect
    // returns.
    m_current.context->disconnectPending.store(true);
    const int result = MQTTAsync_disconnect(m_current.handle, &options);
    if (result != MQTTASYNC_SUCCESS) {
        // A refused request brings no callback; left set, the flag would make ReleaseHandles wait
        // for its full limit.
        m_current.context->disconnectPending.store(false);
        Log::instance()->addInternal(Logging::INFO, "MQTT Client: Failed to disconnect: %s", MQTTAsync_strerror(result));
    }
}

// Returns -1 without a connection, 0 when the library refused the message, and otherwise the
// library's token, which Disconnect compares with the delivery reports.
int MqttClient::PublishMessage(const std::string& topic, unsigned char* data, unsigned int length, int qos,
                               bool retained)
{
    // Inside one of this link's callbacks the library holds its own lock,
    // which a thread holding the connection lock may be waiting for: the
    // callback's handle is used as it is (it stays until the callback ends).
    if (CallbackContext* callback = OwnCallback()) {
        if (!m_connected.load())
            return -1;
        return Send(callback->handle, callback, topic, data, length, qos, retained);
    }
    // Held during the send, so ReleaseHandles cannot take the handle away in the middle of it.
    const std::lock_guard lock(m_connectionMutex);
    if (!m_connected.load() || m_current.handle == nullptr)
        return -1;
    return Send(m_current.handle, m_current.context.get(), topic, data, length, qos, retained);
}

int MqttClient::Send(MQTTAsync handle, CallbackContext* context, const std::string& topic, unsigned char* data,
                     unsigned int length, int qos, bool retained)
{
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payloadlen = static_cast<int>(length);
    message.payload = data;
    message.qos = qos;
    message.retained = retained ? 1 : 0;
    MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
    response.onSuccess = onSend;
    response.onFailure = onSendFailure;
    response.context = context;
    const int result = MQTTAsync_sendMessage(handle, topic.c_str(), &message, &response);
    if (result != MQTTASYNC_SUCCESS) {
        Log::instance()->addInternal(Logging::INFO, "MQTT Client: Failed to publish message: %s",
                                     MQTTAsync_strerror(result));
        return 0;
    }
    return response.token;
}

int MqttClient::PublishMessage(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    // The library copies the payload and never writes to it.
    return PublishMessage(topic, reinterpret_cast<unsigned char*>(const_cast<char*>(payload.data())),
                          static_cast<unsigned int>(payload.size()), qos, retained);
}

// ---- callbacks ----

void MqttClient::OnConnect(MQTTAsync_successData*)
{
    Log::addInfo("MQTT-Client: Connected");
    // Must be set before SendBasicData, which returns at once while the flag is false.
    m_connected.store(true);
    SendBasicData();
    CallChangeCallback();
}

void MqttClient::OnConnectFailure(MQTTAsync_failureData*)
{
    Log::addInfo("MQTT-Client: Connect failed");
    // m_connectIssued stays set, so the next Connect goes through Disconnect first; that skips the
    // farewell message because this flag is false. The retry itself comes from the updater.
    m_connected.store(false);
}

void MqttClient::OnDisconnect(MQTTAsync_successData*)
{
    Log::addInfo("MQTT-Client: Disconnected");
    CallChangeCallback();
}

void MqttClient::OnDisconnectFailure(MQTTAsync_failureData*)
{
    Log::addInfo("MQTT-Client: Disconnect failed");
    CallChangeCallback();
}

// Does not reconnect here; the updater finds the flag cleared in its next pass and starts its
// retry delay.
void MqttClient::OnConnectionLost(const char*)
{
    // The flag first: who reads the line finds the client disconnected.
    m_connected.store(false);
    Log::addInfo("MQTT-Client: Connection lost");
    CallChangeCallback();
}

void MqttClient::OnSend(MQTTAsync_successData*) {}

void MqttClient::OnSendFailure(MQTTAsync_failureData*) { Log::addInfo("MQTT-Client: Send failed"); }

int MqttClient::OnMessageReceived(char*, int, MQTTAsync_message*) { return 1; }

// Uses atomics alone, so it can run while Disconnect waits with the connection lock held. If token
// 7 is reported before Disconnect has stored it, the exchange finds -1 and changes nothing, but
// the last delivered token is 7 and ends the wait all the same.
void MqttClient::OnMessageDelivered(int token)
{
    m_lastDeliveredToken.store(token);
    int pending = token;
    m_pendingToken.compare_exchange_strong(pending, -1);
}

void onConnect(void* context, MQTTAsync_successData* response)
{
    Dispatch(context, "onConnect", [&](MqttClient& client) { client.OnConnect(response); });
}

void onConnectFailure(void* context, MQTTAsync_failureData* response)
{
    Dispatch(context, "onConnectFailure", [&](MqttClient& client) { client.OnConnectFailure(response); });
}

void onDisconnect(void* context, MQTTAsync_successData* response)
{
    // Cleared here and not in OnDisconnect, since Dispatch may skip the member function while
    // ReleaseHandles is waiting for this flag.
    if (context != nullptr)
        static_cast<MqttClient::CallbackContext*>(context)->disconnectPending.store(false);
    Dispatch(context, "onDisconnect", [&](MqttClient& client) { client.OnDisconnect(response); });
}

void onDisconnectFailure(void* context, MQTTAsync_failureData* response)
{
    if (context != nullptr)
        static_cast<MqttClient::CallbackContext*>(context)->disconnectPending.store(false);
    Dispatch(context, "onDisconnectFailure", [&](MqttClient& client) { client.OnDisconnectFailure(response); });
}

void onConnectionLost(void* context, char* cause)
{
    Dispatch(context, "onConnectionLost", [&](MqttClient& client) { client.OnConnectionLost(cause); });
}

void onSend(void* context, MQTTAsync_successData* response)
{
    Dispatch(context, "onSend", [&](MqttClient& client) { client.OnSend(response); });
}

void onSendFailure(void* context, MQTTAsync_failureData* response)
{
    Dispatch(context, "onSendFailure", [&](MqttClient& client) { client.OnSendFailure(response); });
}

int onMessageReceived(void* context, char* topic, int topicLength, MQTTAsync_message* message)
{
    Dispatch(context, "onMessageReceived",
             [&](MqttClient& client) { client.OnMessageReceived(topic, topicLength, message); });
    // Nothing is subscribed; a message that comes anyway is released here.
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    // Tells the library that the message has been dealt with. A 0 would make it deliver the
    // message again, although its memory was freed above.
    return 1;
}

void onMessageDelivered(void* context, MQTTAsync_token token)
{
    Dispatch(context, "onMessageDelivered", [&](MqttClient& client) { client.OnMessageDelivered(token); });
}

} // namespace Velkor::Cloud
