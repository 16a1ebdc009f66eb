/*
 * Construction blocks while it creates the client, registers the callbacks, connects and
 * subscribes in that order, so a finished object is already subscribed. Paho calls back on a
 * thread of its own and gets this object as the context pointer: the connect and subscribe results
 * go into atomics that the constructor waits on, and messages go into a vector under a mutex.
 * Tests wait for a number of messages, then read a copy of the vector.
 */
#pragma once

// A Paho MQTT client for tests of the cloud link: connects with TLS to the
// test broker, subscribes with QoS 2 and records every message (topic,
// payload, retain flag, QoS of the delivery). A live subscription shows retain 0 (MQTT 3.1.1);
// retained messages are seen by a subscriber that joins after them.
// Header-only.

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <MQTTAsync.h>

#include "support/WaitUntil.h"

namespace VelkorTest {

class MqttSubscriber {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retained = false;
        int qos = 0;
    };

    // Connects to address with the CA file and subscribes to topic; throws
    // when either fails within 10 s.
    MqttSubscriber(const std::string& address, const std::string& caFile, const std::string& topic,
                   const std::string& user = "user", const std::string& password = "password")
    {
        static std::atomic<int> number{0};
        // A broker drops an existing session when another client connects with the same ID, so
        // each subscriber of the process gets its own: "subscriber1", then "subscriber2".
        const std::string clientId = "subscriber" + std::to_string(++number);
        if (MQTTAsync_create(&m_handle, address.c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr)
            != MQTTASYNC_SUCCESS)
            throw std::runtime_error("subscriber: create failed");
        // Has to precede the connect: Paho takes callbacks only while the client is disconnected,
        // and retained messages can arrive as soon as the subscription stands.
        MQTTAsync_setCallbacks(m_handle, this, nullptr, &MqttSubscriber::Arrived, nullptr);
        MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
        ssl.trustStore = caFile.c_str();
        // Only the given CA counts, not the default trust store of the machine.
        ssl.disableDefaultTrustStore = 1;
        MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
        options.username = user.c_str();
        options.password = password.c_str();
        options.ssl = &ssl;
        options.context = this;
        options.onSuccess = [](void* context, MQTTAsync_successData*) {
            static_cast<MqttSubscriber*>(context)->m_connected = 1;
        };
        options.onFailure = [](void* context, MQTTAsync_failureData*) {
            static_cast<MqttSubscriber*>(context)->m_connected = -1;
        };
        // Waiting for any non-zero value ends the wait on a refusal (-1) at once; the last test
        // then tells success from failure.
        if (MQTTAsync_connect(m_handle, &options) != MQTTASYNC_SUCCESS
            || !WaitUntil([this] { return m_connected.load() != 0; }) || m_connected.load() != 1)
            throw std::runtime_error("subscriber: connect failed");
        MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
        response.context = this;
        response.onSuccess = [](void* context, MQTTAsync_successData*) {
            static_cast<MqttSubscriber*>(context)->m_subscribed = 1;
        };
        response.onFailure = [](void* context, MQTTAsync_failureData*) {
            static_cast<MqttSubscriber*>(context)->m_subscribed = -1;
        };
        // QoS 2 is the ceiling of the subscription, so a message published with QoS 1 is still
        // delivered, and recorded, with 1.
        if (MQTTAsync_subscribe(m_handle, topic.c_str(), 2, &response) != MQTTASYNC_SUCCESS
            || !WaitUntil([this] { return m_subscribed.load() != 0; }) || m_subscribed.load() != 1)
            throw std::runtime_error("subscriber: subscribe failed");
    }
    ~MqttSubscriber()
    {
        MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
        options.timeout = 1000;
        MQTTAsync_disconnect(m_handle, &options);
        MQTTAsync_destroy(&m_handle);
    }
    // Paho holds the address of this object as its context, so a copy could not stand in for it.
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    std::vector<Message> Messages() const
    {
        const std::lock_guard lock(m_mutex);
        return m_messages;
    }
    // Waits until count messages arrived; false after the time-out.
    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        // Counts all messages since construction: with two already recorded, waiting for one more
        // takes a count of 3.
        return WaitUntil([&] { return Messages().size() >= count; }, timeout);
    }

private:
    static int Arrived(void* context, char* topic, int topicLength, MQTTAsync_message* message)
    {
        auto* self = static_cast<MqttSubscriber*>(context);
        Message recorded;
        // Paho passes length 0 for an ordinary null-terminated topic, and the real length when the
        // topic contains null characters.
        recorded.topic = topicLength > 0 ? std::string(topic, static_cast<std::size_t>(topicLength)) : topic;
        recorded.payload.assign(static_cast<const char*>(message->payload),
                                static_cast<std::size_t>(message->payloadlen));
        recorded.retained = message->retained != 0;
        recorded.qos = message->qos;
        {
            const std::lock_guard lock(self->m_mutex);
            self->m_messages.push_back(recorded);
        }
        // A handler that returns 1 has taken the message over and must free both it and the topic;
        // 0 would make Paho deliver it again.
        MQTTAsync_freeMessage(&message);
        MQTTAsync_free(topic);
        return 1;
    }

    MQTTAsync m_handle = nullptr;
    // Here and in m_subscribed: 0 while pending, 1 on success, -1 on failure.
    std::atomic<int> m_connected{0};
    std::atomic<int> m_subscribed{0};
    mutable std::mutex m_mutex;
    std::vector<Message> m_messages;
};

} // namespace VelkorTest
