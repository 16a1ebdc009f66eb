#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <MQTTAsync.h>

#include "master/ICloudClient.h"
#include "plant/CameraData.h"
#include "plant/TelemetryData.h"

namespace Velkor {
class RobotMaster;
}

namespace Velkor::Cloud {

class UpdaterClock;

// The controller's publish-only link to the cloud broker: MQTT over TLS
// (Paho, asynchronous). It keeps the cloud settings and the enciphered
// credentials, connects when switched on, runs an updater thread that
// publishes while connected and reconnects after a loss (more than 15 s,
// then 30 s, then every 60 s), and turns the library's callbacks into state
// changes and log lines. It subscribes to nothing.
//
// Threads: the settings are set and read from any thread (start-up, project
// writer, CRI connections); the updater thread and the library's callback
// threads enter as well. Three locks, never taken in the other order:
// - the switch mutex serialises SetEnabled, ClearCredentials, a refused
//   SetCredentials, Start, Stop and the destructor (they start and join the
//   updater); neither the updater nor a callback takes it;
// - the connection lock (recursive) serialises Connect, Disconnect and
//   PublishMessage; Disconnect holds it up to about 1 s. The library's
//   callbacks never take it: the library holds a lock of its own over a
//   callback, which a thread holding the connection lock may be waiting
//   for inside the library (publications from a callback use its handle);
// - the settings mutex guards the texts and is held only to copy or store.
// Flags and counters are atomics. Getters never take the connection lock.
// The change callback runs with no lock of the client held. Operations that
// join the updater must not be called from the updater or a callback.
class MqttClient : public ICloudClient {
public:
    static constexpr const char* CA_FILE_NAME = "ISRG_Root_X1.pem";
    static constexpr std::size_t CLIENT_ID_MAX = 23;

    // The broker of the build: "ssl://" + VELKOR_CLOUD_BROKER_HOST + ":8883".
    static std::string DefaultBrokerAddress();

    // Settings at their defaults, the client ID from the device identifier;
    // nothing connects, no thread starts. master may be empty (nothing is
    // published from it then).
    explicit MqttClient(std::shared_ptr<RobotMaster> master);
    // The same with a given broker address ("ssl://host:port") and, when not
    // empty, the updater's clock.
    MqttClient(std::shared_ptr<RobotMaster> master, std::string brokerAddress,
               std::shared_ptr<UpdaterClock> clock = nullptr);
    // Ends the updater and releases the library handle without sending
    // "Disconnected": the broker publishes the last will. May block up to the
    // library's own 10 s bound.
    ~MqttClient() override;
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // ---- settings ----
    // At most 23 characters, never '/', '#' or '+'; empty falls back to the
    // first 8 characters of a device identifier of 9 or more. Takes effect at
    // the next connect.
    void SetClientId(const std::string& clientId) override;
    // Store; a changed value is published at once (retained) while connected.
    void SetRobotName(const std::string& robotName) override;
    void SetRobotOwner(const std::string& robotOwner) override;
    void SetCameraEnvironment(const std::string& camera) override;
    void SetCameraWorkarea(const std::string& camera) override;
    void SetEncryptedCredentials(const std::string& credentials) override;
    void SetChangeCallback(std::function<void()> callback) override;
    // On: connect and start the updater (right after an off, first waits for
    // that disconnect's end, mostly well under 1 s). Off: end the updater and
    // disconnect (may wait about 1.5 s). Equal value: nothing.
    void SetEnabled(bool enabled) override;

    std::string GetClientId() const override;
    std::string GetRobotName() const override;
    std::string GetRobotOwner() const override;
    std::string GetCameraEnvironment() const override;
    std::string GetCameraWorkarea() const override;
    std::string GetEncryptedCredentials() const override;
    bool IsEnabled() const override { return m_enabled.load(); }
    bool IsConnected() const override { return m_connected.load(); }

    // ---- credentials ----
    void SetCredentials(const std::string& user, const std::string& password) override;
    // Deciphers the stored text with the device's key: false (logged) when
    // none is stored or it cannot be read; the outputs are then unchanged.
    bool GetCredentials(std::string& user, std::string& password) const;
    void ClearCredentials() override;
    bool AreCredentialsSet() const override;

    // ---- connection ----
    // Checks CA file, credentials and client ID, releases the previous
    // library handle and issues a new connect; the outcome arrives through
    // the callbacks. Never on a callback thread.
    void Connect();
    // Publishes "Disconnected" (retained) while connected and waits up to
    // about 1 s for its delivery, then asks the library to disconnect.
    void Disconnect();
    // Tests only: a routine Disconnect calls on its own thread after it has
    // published "Disconnected" and before it waits for the delivery, with
    // the connection lock (and, from SetEnabled, the switch mutex) held. One
    // that blocks holds the switch-off as long as it blocks. Any thread;
    // empty (the default) calls nothing.
    void SetDisconnectHoldForTest(std::function<void()> hold);
    // The delivery token, 0 when the library refused the message, -1 while
    // not connected (nothing sent, nothing logged). The bytes are copied.
    int PublishMessage(const std::string& topic, unsigned char* data, unsigned int length, int qos, bool retained);
    int PublishMessage(const std::string& topic, const std::string& payload, int qos, bool retained);
    // "user/<user name>/robot/<client ID>"; called by Connect.
    void UpdateTopicBase();

    // Start the updater when enabled (none may be running) / end it.
    void Start();
    void Stop();
    void Updater();
    static void Updater2(void* client);

    // Once per connect (library thread, right after the connected flag is
    // set): robot name and owner, "Connected", version, device identifier,
    // robot type and module counts, QoS 1, not retained; then INFO "MQTT
    // Client: Basic data published". Nothing while not connected.
    void SendBasicData();
    // Each updater pass while connected: the twelve telemetry topics (QoS 0)
    // when the snapshot changed or the last burst is more than 5 s old, then
    // each camera picture that is new and more than 2 s after its last one
    // (an empty payload when the picture went). Nothing is held of the
    // master, the protocol or the camera registry while publishing.
    void SendData();
    // The robot type without folders: the text after the last '/' or '\',
    // unless that is the last character.
    static std::string RobotTypeName(const std::string& robotType);

    // ---- the library's callbacks, on its threads ----
    void OnConnect(MQTTAsync_successData* response);
    void OnConnectFailure(MQTTAsync_failureData* response);
    void OnDisconnect(MQTTAsync_successData* response);
    void OnDisconnectFailure(MQTTAsync_failureData* response);
    void OnConnectionLost(const char* cause);
    void OnSend(MQTTAsync_successData* response);
    void OnSendFailure(MQTTAsync_failureData* response);
    int OnMessageReceived(char* topic, int topicLength, MQTTAsync_message* message);
    void OnMessageDelivered(int token);

    // What the library hands each callback: the client and which of its
    // connections the callback belongs to. Callbacks of an earlier
    // connection return at once.
    struct CallbackContext {
        MqttClient* client;
        int connection;
        // A disconnect of this connection's handle has not reported its end.
        std::atomic<bool> disconnectPending{false};
        // Callbacks of this handle under way.
        std::atomic<int> running{0};
        // Set before the connect is issued, never changed afterwards.
        MQTTAsync handle = nullptr;
        std::string topicBase;
    };
    bool IsCurrent(const CallbackContext& context) const { return context.connection == m_connectionNumber.load(); }

private:
    // The updater's start (joining an ended one first) and end; switch mutex held.
    void StartUpdater();
    void StopUpdater();
    // Switches the link off when on, empties the credentials, calls the
    // change callback (after the switch mutex is released).
    void RemoveCredentials();
    void CallChangeCallback() const;
    // Stores value into field when it differs; true when it did.
    bool StoreIfChanged(std::string& field, const std::string& value);
    std::string Load(const std::string& field) const;
    void SetAndPublish(std::string& field, const std::string& value, const char* topicSuffix);
    // A copy of the topic base: under the connection lock, or the callback's
    // own on one of this link's callback threads.
    std::string TopicBase();
    // The context of the callback of this client that the calling thread
    // runs, or nullptr.
    CallbackContext* OwnCallback() const;
    // Hands one message to the library; no lock taken.
    int Send(MQTTAsync handle, CallbackContext* context, const std::string& topic, unsigned char* data,
             unsigned int length, int qos, bool retained);
    // A library handle with the context its callbacks get.
    struct Connection {
        MQTTAsync handle = nullptr;
        std::unique_ptr<CallbackContext> context;
    };
    // Destroys the current handle after its disconnect, if one is under way,
    // has ended (at most its 5 s time-out): a handle destroyed during its
    // disconnect loses memory in the library, and a new connection under the
    // same client ID while the old one still stands can be taken for the old
    // one. Then its callbacks become stale. Never with the connection lock
    // held, never on a callback thread.
    void ReleaseHandles();

    const std::string m_brokerAddress;
    const std::shared_ptr<RobotMaster> m_master;
    const std::shared_ptr<UpdaterClock> m_clock;

    // Connection lock: the handle and the topics.
    std::recursive_mutex m_connectionMutex;
    Connection m_current;
    std::string m_topicBase;
    std::string m_willTopic;

    std::atomic<int> m_connectionNumber{0};
    std::atomic<bool> m_connectIssued{false};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_enabled{false};
    std::atomic<int> m_updaterGeneration{0};
    // The generation the updater started last runs for; a stop moves the
    // generation on and the updater ends after its pass.
    std::atomic<int> m_startedGeneration{0};
    std::atomic<int> m_pendingToken{-1};
    std::atomic<int> m_lastDeliveredToken{-1};

    // Settings mutex: the texts and the change callback.
    mutable std::mutex m_settingsMutex;
    std::string m_encryptedCredentials;
    std::string m_clientId;
    std::string m_robotName;
    std::string m_robotOwner;
    std::function<void()> m_changeCallback;
    std::function<void()> m_disconnectHold; // tests only

    // The two picture sources (their names under their own locks); the rest
    // of them, the last published snapshot and its time belong to the updater.
    CameraData m_environment;
    CameraData m_workarea;
    TelemetryData m_published;
    std::int64_t m_lastTelemetryTime = 0; // whole seconds of the wall clock

    // Switch mutex: the updater thread.
    std::mutex m_switchMutex;
    std::thread m_updater;
};

// The library's entry points; context is a MqttClient::CallbackContext.
void onConnect(void* context, MQTTAsync_successData* response);
void onConnectFailure(void* context, MQTTAsync_failureData* response);
void onDisconnect(void* context, MQTTAsync_successData* response);
void onDisconnectFailure(void* context, MQTTAsync_failureData* response);
void onConnectionLost(void* context, char* cause);
void onSend(void* context, MQTTAsync_successData* response);
void onSendFailure(void* context, MQTTAsync_failureData* response);
int onMessageReceived(void* context, char* topic, int topicLength, MQTTAsync_message* message);
void onMessageDelivered(void* context, MQTTAsync_token token);

} // namespace Velkor::Cloud
