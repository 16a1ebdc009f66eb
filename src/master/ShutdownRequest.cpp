/*
 * Keeps the one pending request as a single int in an atomic, so that kind, exit code and save
 * flag change together in one lock-free step. The request functions encode into it through Store,
 * Pending decodes the same layout, and Withdraw swaps the value back to 0.
 */
#include "master/ShutdownRequest.h"

namespace Velkor {

std::atomic<int> ShutdownRequest::s_Request{0};

void ShutdownRequest::Store(int value) noexcept
{
    int expected = 0;
    // The swap succeeds only from 0, so a later request is dropped without notice to its caller.
    s_Request.compare_exchange_strong(expected, value, std::memory_order_acq_rel);
}

void ShutdownRequest::RequestSoftwareShutdown() noexcept { Store(SOFTWARE_SHUTDOWN); }

void ShutdownRequest::RequestSystemShutdown(bool writeConfiguration) noexcept
{
    Store(SYSTEM_FLAG | (writeConfiguration ? 1 : 0));
}

void ShutdownRequest::RequestRestart(bool writeConfiguration) noexcept
{
    Store(RESTART_FLAG | (writeConfiguration ? 1 : 0));
}

// The flag keeps exit code 0 apart from "no request": 0 is stored as 0x100, and -1 as 0x1ff, which
// Pending returns as 255.
void ShutdownRequest::RequestExit(int exitCode) noexcept { Store(EXIT_FLAG | (exitCode & 0xff)); }

int ShutdownRequest::Encode(const Request& request) noexcept
{
    switch (request.kind) {
    case NONE:
        return 0;
    case SOFTWARE_SHUTDOWN:
        return SOFTWARE_SHUTDOWN;
    case EXIT:
        return EXIT_FLAG | (request.exitCode & 0xff);
    case SYSTEM_SHUTDOWN:
        return SYSTEM_FLAG | (request.writeConfiguration ? 1 : 0);
    case RESTART:
        return RESTART_FLAG | (request.writeConfiguration ? 1 : 0);
    }
    return 0;
}

bool ShutdownRequest::Withdraw(const Request& request) noexcept
{
    int expected = Encode(request);
    // NONE encodes to 0 and is refused, as swapping 0 for 0 would report a withdrawal that never
    // happened.
    return expected != 0 && s_Request.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

ShutdownRequest::Request ShutdownRequest::Pending() noexcept
{
    const int value = s_Request.load(std::memory_order_acquire);
    if (value == 0)
        return {};
    if (value == SOFTWARE_SHUTDOWN)
        return {SOFTWARE_SHUTDOWN, 0};
    if ((value & SYSTEM_FLAG) != 0)
        return {SYSTEM_SHUTDOWN, 0, (value & 1) != 0};
    if ((value & RESTART_FLAG) != 0)
        return {RESTART, 0, (value & 1) != 0};
    return {EXIT, value & 0xff};
}

void ShutdownRequest::ResetForTest() noexcept { s_Request.store(0, std::memory_order_release); }

} // namespace Velkor
