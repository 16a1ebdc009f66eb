/*
 * Builds three kinds of read, a block, a line and raw bytes, on the receive and IsConnected that a
 * concrete client supplies.
 */
#include "camera/ITcpClient.h"

#include <stdexcept>
#include <vector>

#include "foundation/Log.h"

namespace Velkor {

std::string ITcpClient::Receive(int maxBytes)
{
    if (maxBytes < 0)
        throw std::length_error("TCP client: negative receive size");
    if (!IsConnected()) {
        Log::addError("TCP client: Could not receive data, socket is not connected");
        return {};
    }
    std::vector<char> buffer(static_cast<std::size_t>(maxBytes), 0);
    const int received = receive(buffer.data(), static_cast<unsigned int>(maxBytes), 0);
    if (received < 1)
        return {};
    return std::string(buffer.data(), static_cast<std::size_t>(received));
}

std::string ITcpClient::ReadLine()
{
    if (!IsConnected()) {
        Log::addError("TCP client: Could not read line, socket is not connected");
        return {};
    }
    std::string line;
    for (;;) {
        char byte = 0;
        // Reading single bytes leaves everything after the line feed in the stream for the next
        // read. If the stream ends after "ab", the result is "ab" without a line feed, so a caller
        // can tell a cut line by its last character.
        if (receive(&byte, 1, 0) <= 0)
            return line;
        line.push_back(byte);
        if (byte == '\n')
            return line;
    }
}

int ITcpClient::ReadBytes(char* buffer, int size)
{
    if (!IsConnected()) {
        Log::addError("TCP client: Could not read bytes, socket is not connected");
        return 0;
    }
    // A negative size becomes 0, since a plain cast would turn it into a huge unsigned count.
    return receive(buffer, size < 0 ? 0U : static_cast<unsigned int>(size), 0);
}

} // namespace Velkor
