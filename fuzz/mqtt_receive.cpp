// What an MQTT broker sends to the cloud link: messages with arbitrary topics
// (given with their length or NUL-terminated, as the library hands them),
// payloads, flags and MQTT 5 properties, delivered through the library's
// receive callback to the current connection, to an earlier one and with no
// context at all. The link subscribes to nothing: each message must be taken
// (the callback answers 1), released through the library (LeakSanitizer sees
// a message or topic that is not), change nothing of the link and publish
// nothing.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <MQTTAsync.h>

#include "FuzzSupport.h"
#include "plant/MqttClient.h"

namespace {

constexpr const char* TARGET = "mqtt_receive";

using Velkor::Cloud::MqttClient;

using Input = VelkorFuzz::ByteReader;

// A copy of the bytes in memory of the library's allocator, which the
// library's release frees; with a terminating zero.
char* LibraryCopy(std::string_view bytes)
{
    auto* copy = static_cast<char*>(MQTTAsync_malloc(bytes.size() + 1));
    if (copy == nullptr) {
        std::fprintf(stderr, "fuzz harness: MQTTAsync_malloc failed\n");
        std::abort();
    }
    std::memcpy(copy, bytes.data(), bytes.size());
    copy[bytes.size()] = '\0';
    return copy;
}

// Property identifiers a broker may send with a PUBLISH, and a few it should not.
constexpr MQTTPropertyCodes PROPERTY_CODES[] = {
    MQTTPROPERTY_CODE_PAYLOAD_FORMAT_INDICATOR, MQTTPROPERTY_CODE_MESSAGE_EXPIRY_INTERVAL,
    MQTTPROPERTY_CODE_CONTENT_TYPE,             MQTTPROPERTY_CODE_RESPONSE_TOPIC,
    MQTTPROPERTY_CODE_CORRELATION_DATA,         MQTTPROPERTY_CODE_SUBSCRIPTION_IDENTIFIER,
    MQTTPROPERTY_CODE_TOPIC_ALIAS,              MQTTPROPERTY_CODE_USER_PROPERTY,
    MQTTPROPERTY_CODE_REASON_STRING,            MQTTPROPERTY_CODE_SERVER_REFERENCE,
};

// Adds up to eight properties read from the input (the library copies their data).
void AddProperties(Input& input, MQTTProperties& properties)
{
    const int count = input.Next() % 9;
    for (int i = 0; i < count; ++i) {
        MQTTProperty property{};
        property.identifier = PROPERTY_CODES[input.Next() % std::size(PROPERTY_CODES)];
        const std::string data = input.Take(input.Next());
        const std::string value = input.Take(input.Next());
        switch (MQTTProperty_getType(property.identifier)) {
        case MQTTPROPERTY_TYPE_BINARY_DATA:
        case MQTTPROPERTY_TYPE_UTF_8_ENCODED_STRING:
        case MQTTPROPERTY_TYPE_UTF_8_STRING_PAIR:
            property.value.data.data = const_cast<char*>(data.data());
            property.value.data.len = static_cast<int>(data.size());
            property.value.value.data = const_cast<char*>(value.data());
            property.value.value.len = static_cast<int>(value.size());
            break;
        case MQTTPROPERTY_TYPE_BYTE:
            property.value.byte = static_cast<unsigned char>(data.empty() ? 0 : data[0]);
            break;
        case MQTTPROPERTY_TYPE_TWO_BYTE_INTEGER:
            property.value.integer2 = static_cast<unsigned short>(data.size() << 8 | value.size());
            break;
        default:
            property.value.integer4 = static_cast<unsigned int>(data.size() << 8 | value.size());
            break;
        }
        if (MQTTProperties_add(&properties, &property) != 0)
            break;
    }
}

MqttClient& Client()
{
    // Never connected: a broker address that is never dialled, no master.
    static MqttClient* client = [] {
        VelkorFuzz::QuietConsole();
        // The library sets up its allocator with its first client handle, as
        // the link's first connect does; before that its release of a
        // message frees nothing. The handle is kept and never connects.
        static MQTTAsync library = nullptr;
        if (MQTTAsync_create(&library, "tcp://127.0.0.1:1", "fuzz", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
            MQTTASYNC_SUCCESS) {
            std::fprintf(stderr, "fuzz harness: MQTTAsync_create failed\n");
            std::abort();
        }
        return new MqttClient(nullptr, "ssl://127.0.0.1:1");
    }();
    return *client;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    MqttClient& client = Client();
    Input input(data, size);

    const std::uint8_t flags = input.Next();
    const std::string topic = input.Take(input.Next16());
    const std::string payload = input.Take(input.Next16());

    MQTTAsync_message* message = static_cast<MQTTAsync_message*>(MQTTAsync_malloc(sizeof(MQTTAsync_message)));
    if (message == nullptr) {
        std::fprintf(stderr, "fuzz harness: MQTTAsync_malloc failed\n");
        std::abort();
    }
    const MQTTAsync_message initial = MQTTAsync_message_initializer;
    *message = initial;
    message->payloadlen = static_cast<int>(payload.size());
    message->payload = payload.empty() && (flags & 0x80) != 0 ? nullptr : LibraryCopy(payload);
    message->qos = static_cast<int>(input.Next()) - 1; // also values outside 0 to 2
    message->retained = (flags & 0x01) != 0;
    message->dup = (flags & 0x02) != 0;
    message->msgid = input.Next16();
    if ((flags & 0x04) != 0)
        AddProperties(input, message->properties);

    // The library gives the length, or 0 for a NUL-terminated topic (which
    // then ends at its first NUL).
    char* topicCopy = LibraryCopy(topic);
    const int topicLength = (flags & 0x08) != 0 ? 0 : static_cast<int>(topic.size());

    MqttClient::CallbackContext current{};
    current.client = &client;
    current.connection = (flags & 0x10) != 0 ? -1 : 0; // an earlier connection's, or the current one
    void* context = (flags & 0x20) != 0 ? nullptr : &current;

    const int taken = Velkor::Cloud::onMessageReceived(context, topicCopy, topicLength, message);
    if (taken != 1)
        VelkorFuzz::Fail(TARGET, "the receive callback answered " + std::to_string(taken) + ", the message is kept");
    if (current.running.load() != 0)
        VelkorFuzz::Fail(TARGET, "a callback still counts as running after it returned");
    if (client.IsConnected() || client.IsEnabled())
        VelkorFuzz::Fail(TARGET, "a received message changed the link's state");
    if (!client.GetRobotName().empty() || !client.GetRobotOwner().empty() || client.AreCredentialsSet())
        VelkorFuzz::Fail(TARGET, "a received message changed the link's settings");
    if (client.PublishMessage("probe", "", 0, false) != -1)
        VelkorFuzz::Fail(TARGET, "the link publishes after a received message");
    return 0;
}
