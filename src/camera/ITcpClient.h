#pragma once

#include <chrono>
#include <string>

namespace Velkor {

// A blocking stream client as the network cameras use it: connect, send,
// wait for readable data with a time-out, read. Every failure is logged and
// a failed receive or send closes the connection, so callers only test the
// results and IsConnected. One thread uses a client at a time; every
// operation may block (connect as long as the system's connect takes, reads
// until a byte or the end of the stream arrives). Objects are never deleted
// through this interface.
class ITcpClient {
public:
    virtual bool IsConnected() const = 0;
    virtual bool Connect(const std::string& host, int port) = 0;
    virtual void Disconnect(bool flag) = 0;
    virtual bool Send(const std::string& data) = 0;
    // One read of at most maxBytes; empty when nothing was read or not
    // connected. A negative maxBytes throws std::length_error.
    virtual std::string Receive(int maxBytes);
    // Bytes up to and including the next line feed, or up to the end of the stream.
    virtual std::string ReadLine();
    // One read into buffer; the count read, 0 at the end of the stream or
    // when not connected, negative on failure.
    virtual int ReadBytes(char* buffer, int size);
    // Whether data can be read within the time-out.
    virtual bool DataAvailable(const std::chrono::nanoseconds& timeout) = 0;
    // One receive of at most size bytes (the third argument is ignored).
    virtual int receive(void* buffer, unsigned int size, int flags) = 0;

protected:
    ITcpClient() = default;
    ~ITcpClient() = default;
    ITcpClient(const ITcpClient&) = default;
    ITcpClient& operator=(const ITcpClient&) = default;
};

} // namespace Velkor
