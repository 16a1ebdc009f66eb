/*
 * Keeps one handler behind a mutex, both in function-local statics built on first use, so Install
 * works even during static initialisation.
 */
#include "hardware/SystemShutdownHook.h"

#include <mutex>
#include <utility>

#include "foundation/Log.h"

namespace Velkor::Hardware {

namespace {

std::mutex& HookMutex()
{
    static std::mutex mutex;
    return mutex;
}

SystemShutdownHook::Handler& Installed()
{
    static SystemShutdownHook::Handler handler;
    return handler;
}

} // namespace

void SystemShutdownHook::Install(Handler handler)
{
    std::lock_guard lock(HookMutex());
    Installed() = std::move(handler);
}

void SystemShutdownHook::Request()
{
    // Copied under the lock but called after its release, so a handler may itself call Install
    // without deadlock.
    Handler handler;
    {
        std::lock_guard lock(HookMutex());
        handler = Installed();
    }
    if (!handler) {
        Log::addError("Hardware: a system shutdown was requested, but no shutdown handler is installed");
        return;
    }
    handler();
}

} // namespace Velkor::Hardware
