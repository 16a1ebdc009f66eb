/*
 * Routes gRPC's log through Write, which prints a line to standard error when its severity reaches
 * the threshold taken from the environment and then hands it to the registered listeners. The
 * first AddListener installs Write for the whole process, and RemoveListener leaves it installed.
 * The listener map and the id counter share g_Mutex, which stays held while listeners run.
 */
#include "apps/GrpcLogWatch.h"

#include <grpc/support/log.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace Velkor::Apps {

namespace {

std::mutex g_Mutex; // the listeners
std::map<int, GrpcLogWatch::Listener> g_Listeners;
int g_NextId = 1;
gpr_log_severity g_Printed = GPR_LOG_SEVERITY_ERROR;
bool g_PrintNothing = false;

// The level GRPC_VERBOSITY names, as gRPC reads it.
void ReadVerbosity()
{
    const char* value = std::getenv("GRPC_VERBOSITY");
    if (value == nullptr)
        return;
    // Upper-cased so that "debug" works like "DEBUG"; an unrecognised word leaves the ERROR
    // threshold in place.
    std::string level(value);
    for (char& c : level)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (level == "DEBUG")
        g_Printed = GPR_LOG_SEVERITY_DEBUG;
    else if (level == "INFO")
        g_Printed = GPR_LOG_SEVERITY_INFO;
    else if (level == "NONE")
        g_PrintNothing = true;
}

void Write(gpr_log_func_args* args)
{
    // Severities rise from debug to error, so a threshold of INFO prints info and error lines.
    // NONE needs its own flag because even ERROR as threshold still prints errors.
    if (!g_PrintNothing && args->severity >= g_Printed) {
        const char* file = std::strrchr(args->file, '/');
        std::fprintf(stderr, "%c %s:%d] %s\n", gpr_log_severity_string(args->severity)[0],
                     file != nullptr ? file + 1 : args->file, args->line, args->message);
    }
    const std::lock_guard lock(g_Mutex);
    for (const auto& [id, listener] : g_Listeners) {
        try {
            listener(static_cast<int>(args->severity), args->message);
        } catch (...) {
            // A listener's failure must not reach gRPC's thread.
        }
    }
}

void Install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Runs before Write is installed, so Write can read g_Printed and g_PrintNothing without a
        // lock.
        ReadVerbosity();
        gpr_set_log_function(&Write);
        gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
    });
}

} // namespace

int GrpcLogWatch::AddListener(Listener listener)
{
    Install();
    const std::lock_guard lock(g_Mutex);
    const int id = g_NextId++;
    g_Listeners.emplace(id, std::move(listener));
    return id;
}

void GrpcLogWatch::RemoveListener(int id)
{
    const std::lock_guard lock(g_Mutex);
    g_Listeners.erase(id);
}

std::string_view GrpcLogWatch::TooManyPingsPeer(std::string_view message)
{
    constexpr std::string_view GOAWAY = ": Sending goaway err=";
    // The result is a view into message and is valid only as long as that text.
    const std::size_t at = message.find(GOAWAY);
    if (at == std::string_view::npos || message.find("too_many_pings", at) == std::string_view::npos)
        return {};
    return message.substr(0, at);
}

} // namespace Velkor::Apps
