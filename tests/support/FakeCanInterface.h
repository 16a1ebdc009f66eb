#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "hardware/CANInterface.h"

namespace VelkorTest {

// A CAN link without a bus for tests of the link and of the bus protocols.
// Written frames are kept (only while connected, like a real link, and
// recorded in the CAN dump as sent frames); received frames are injected with
// any time stamp through ConsumeReceivedMessage. Header-only: the test support
// library links no subsystem.
class FakeCanInterface : public Velkor::Hardware::CANInterface {
public:
    using CanId = Velkor::Hardware::CanId;
    using CanMessage = Velkor::Hardware::CanMessage;

    explicit FakeCanInterface(unsigned messageBufferSize = 2048) : CANInterface(messageBufferSize) {}
    ~FakeCanInterface() override = default;

    using CANInterface::WriteMessage;

    void Disconnect() override { m_Connected = false; }

    bool IsConnected() const override { return m_Connected; }

    // Keeps the frame (time now) while connected; a set write error (see
    // SetWriteError) makes the write fail: nothing is kept, the dump entry
    // carries the error number.
    void WriteMessage(CanId id, int length, const std::uint8_t* data) override
    {
        if (!m_Connected)
            return;
        int error = 0;
        {
            std::lock_guard lock(m_Mutex);
            error = m_WriteError;
        }
        const CanMessage message(id, static_cast<unsigned>(length), data, Clock::now());
        WriteObserver observer;
        // Taken before the observer is: a change of it waits for this call.
        std::shared_lock calling(m_ObserverCalls, std::defer_lock);
        if (error == 0) {
            calling.lock();
            std::lock_guard lock(m_Mutex);
            m_Written.push_back(message);
            observer = m_Observer;
        }
        AddCanDumpEntry(message, false, error);
        if (observer)
            observer(message);
    }

    // Called with every kept frame, outside the fake's mutex, on the writing
    // thread (an empty function removes it). Set it before frames are written;
    // a change waits for the calls of the observer before to end (the
    // observer must not change it).
    using WriteObserver = std::function<void(const CanMessage&)>;
    void SetWriteObserver(WriteObserver observer)
    {
        const std::unique_lock calls(m_ObserverCalls);
        std::lock_guard lock(m_Mutex);
        m_Observer = std::move(observer);
    }

    std::string TranslateErrorCode(int error) const override { return "error " + std::to_string(error); }

    // ---- test controls ----

    // Whether the next Connect succeeds (default true).
    void SetConnectResult(bool result)
    {
        std::lock_guard lock(m_Mutex);
        m_ConnectResult = result;
    }

    // 0 (default): writes succeed; otherwise every write fails with this error number.
    void SetWriteError(int error)
    {
        std::lock_guard lock(m_Mutex);
        m_WriteError = error;
    }

    // Frames written since construction or the last TakeWritten, oldest first.
    std::vector<CanMessage> TakeWritten()
    {
        std::lock_guard lock(m_Mutex);
        std::vector<CanMessage> written;
        written.swap(m_Written);
        return written;
    }

    // Number of Connect calls that reached the link.
    int ConnectCount() const
    {
        std::lock_guard lock(m_Mutex);
        return m_ConnectCount;
    }

    // A frame with the given bytes (length = their number) and time.
    static CanMessage Frame(CanId id, std::initializer_list<std::uint8_t> bytes, time_point time = Clock::now())
    {
        if (bytes.size() > CanMessage::MAX_LENGTH)
            throw std::out_of_range("invalid CAN message length");
        return CanMessage(id, static_cast<unsigned>(bytes.size()), bytes.begin(), time);
    }

    // A receive thread that is behind: the link has handed on only the
    // frames that came on the bus before `time` (HeardUntil), whatever
    // Receive hands it meanwhile; BehindUntil({}) ends it (every frame
    // handed on as it comes, the default).
    void BehindUntil(time_point time) { m_HeardUntil.store(time.time_since_epoch().count()); }
    time_point HeardUntil() const override
    {
        const std::int64_t heard = m_HeardUntil.load();
        return heard != 0 ? time_point(Clock::duration(heard)) : Clock::now();
    }

    // Hands a frame to the link as its receive thread would; returns the callbacks' verdict.
    bool Receive(CanId id, std::initializer_list<std::uint8_t> bytes, time_point time = Clock::now())
    {
        return ConsumeReceivedMessage(Frame(id, bytes, time));
    }

protected:
    bool ConnectInternal() override
    {
        std::lock_guard lock(m_Mutex);
        ++m_ConnectCount;
        m_Connected = m_ConnectResult;
        return m_ConnectResult;
    }

private:
    mutable std::mutex m_Mutex;
    std::atomic<bool> m_Connected{false};
    std::atomic<std::int64_t> m_HeardUntil{0}; // steady-clock ticks; 0: now
    bool m_ConnectResult = true;
    int m_WriteError = 0;
    int m_ConnectCount = 0;
    std::vector<CanMessage> m_Written;
    WriteObserver m_Observer;
    std::shared_mutex m_ObserverCalls; // held shared by each call of an observer
};

} // namespace VelkorTest
