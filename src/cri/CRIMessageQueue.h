#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>

#include "cri/CRIQueuedMessage.h"

namespace Velkor {

// One of a CRI connection's two send queues. Senders on any thread only
// append under the queue's mutex; the connection's writer takes the whole
// queue at once and sends without holding it. Appending allocates (the
// message's place); neither call waits for anything but the short mutex.
class CRIMessageQueue {
public:
    using Batch = std::deque<CRIQueuedMessage>;

    // What one queued message takes besides its text: its place in the
    // queue and the text's allocation.
    static constexpr std::size_t MESSAGE_OVERHEAD = sizeof(CRIQueuedMessage) + 16;

    // limit: messages; byteLimit: bytes of memory they take, their texts
    // and MESSAGE_OVERHEAD each.
    explicit CRIMessageQueue(std::size_t limit = std::numeric_limits<std::size_t>::max(),
                             std::size_t byteLimit = std::numeric_limits<std::size_t>::max()) :
        m_Limit(limit), m_ByteLimit(byteLimit)
    {
    }
    CRIMessageQueue(const CRIMessageQueue&) = delete;
    CRIMessageQueue& operator=(const CRIMessageQueue&) = delete;

    // Appends the message; false (message dropped) when the queue already
    // holds its limit of messages or the message would take it past its
    // limit of bytes.
    bool Append(CRIQueuedMessage message)
    {
        const std::lock_guard lock(m_Mutex);
        const std::size_t size = Bytes(message);
        if (m_Messages.size() >= m_Limit || size > m_ByteLimit - m_Bytes)
            return false;
        m_Messages.push_back(std::move(message));
        m_Bytes += size;
        m_PeakBytes = std::max(m_PeakBytes, m_Bytes);
        return true;
    }

    // Appends the messages of batch in order, each as Append would (one that
    // does not fit is dropped), under one lock; empties batch. Returns how
    // many were dropped.
    std::size_t AppendAll(Batch& batch)
    {
        std::size_t dropped = 0;
        {
            const std::lock_guard lock(m_Mutex);
            for (CRIQueuedMessage& message : batch) {
                const std::size_t size = Bytes(message);
                if (m_Messages.size() >= m_Limit || size > m_ByteLimit - m_Bytes) {
                    ++dropped;
                    continue;
                }
                m_Messages.push_back(std::move(message));
                m_Bytes += size;
            }
            m_PeakBytes = std::max(m_PeakBytes, m_Bytes);
        }
        batch.clear();
        return dropped;
    }

    // Exchanges the queue with batch: batch gets every queued message in
    // order, the queue gets what batch held (the writer passes an empty one).
    void TakeAll(Batch& batch)
    {
        const std::lock_guard lock(m_Mutex);
        m_Messages.swap(batch);
        m_Bytes = 0;
        for (const CRIQueuedMessage& message : m_Messages)
            m_Bytes += Bytes(message);
    }

    // True while nothing is queued.
    bool Empty()
    {
        const std::lock_guard lock(m_Mutex);
        return m_Messages.empty();
    }

    // Drops every queued message and lets go of the queue's storage.
    void Clear()
    {
        Batch released;
        {
            const std::lock_guard lock(m_Mutex);
            m_Messages.swap(released);
            m_Bytes = 0;
        }
    }

    // The most memory the queued messages took at once (as the byte limit counts).
    std::size_t PeakBytes()
    {
        const std::lock_guard lock(m_Mutex);
        return m_PeakBytes;
    }

private:
    static std::size_t Bytes(const CRIQueuedMessage& message) { return message.text.size() + MESSAGE_OVERHEAD; }

    const std::size_t m_Limit;
    const std::size_t m_ByteLimit;
    std::size_t m_Bytes = 0; // what the queued messages take (Bytes)
    std::size_t m_PeakBytes = 0;
    std::mutex m_Mutex;
    Batch m_Messages;
};

} // namespace Velkor
