/*
 * Runs a function of an installed app as one step of a robot program. ReadXML turns the program
 * entry into a function instance, Init clears the result of an earlier run, and Interpolate starts
 * the function and is to be called again as long as it returns -1. The app's completion callback
 * and Interpolate meet only in the shared atomic run state, which goes from IDLE to RUNNING and
 * then to DONE or ABORTED.
 */
#include "apps/CommandApp.h"

#include <stdexcept>

#include "apps/AppManager.h"
#include "foundation/Configuration.h"
#include "foundation/Log.h"

namespace Velkor::Programs {

namespace {

using Apps::App;
using ConfigurationTree = Configuration::Configuration;

template <typename... Args> void LogError(const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(Logging::ERROR, format, args...);
}

} // namespace

// The run state is held by shared pointer because the completion callback keeps a copy: a
// completion that comes after this command is destroyed still writes to live memory.
CommandApp::CommandApp(Apps::AppManager& registry)
    : Command(Logic), m_Registry(registry), m_RunState(std::make_shared<std::atomic<int>>(IDLE))
{
    m_CommandName = "CommandApp";
}

void CommandApp::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    // Stays false on every early way out. An element that cannot be parsed is logged and ends in a
    // plain return, so there this flag is the only sign; the later failures throw.
    m_Valid = false;
    std::shared_ptr<ConfigurationTree> config;
    int number = 0;
    try {
        if (element == nullptr)
            throw std::invalid_argument("no element");
        config = ConfigurationTree::InitFromXML(element, 0);
        number = config->GetParameter<int>("Nr");
        m_FunctionName = config->GetParameter<std::string>("Name");
        m_AppName = config->GetParameter<std::string>("App");
    } catch (const std::exception& e) {
        LogError("IPO: Could not read app command: %s", std::string(e.what()));
        return;
    }
    if (m_AppName.empty()) {
        Log::addError("Could not read CommandApp program entry, no app specified");
        throw std::runtime_error("Could not load app function: no app defined");
    }
    if (m_FunctionName.empty()) {
        Log::addError("Could not read CommandApp program entry, no function specified");
        throw std::runtime_error("Could not load app function: no function defined");
    }
    const std::shared_ptr<App> app = m_Registry.GetApp(m_AppName);
    if (!app) {
        LogError("Could not read command app, app %s is not installed or enabled", m_AppName);
        throw std::runtime_error("App \"" + m_AppName + "\" is not installed");
    }

    // Dropped first, so that a failure below does not leave the function of an earlier read in
    // place.
    m_Function.reset();
    try {
        // The three failures caught below leave as std::runtime_error with a text naming the
        // parameter or function; other exceptions pass through unchanged.
        m_Function = app->AppFunctionInstanceFromConfig(config);
    } catch (const ConfigurationTree::ParameterNotFoundException& e) {
        LogError("Could not read command app program entry for app '%s': No parameter '%s' was found!", m_AppName,
                 e.GetParameter());
        throw std::runtime_error("Parameter \"" + e.GetParameter() + "\" of app \"" + m_AppName +
                                 "\" is missing in program command");
    } catch (const App::ParameterMissing& e) {
        LogError("Could not read command app program entry for app '%s': %s", m_AppName, std::string(e.what()));
        throw std::runtime_error("Parameter \"" + e.GetName() + "\" of app \"" + m_AppName +
                                 "\" is missing in program command or has wrong type");
    } catch (const App::FunctionNotDefined& e) {
        LogError("Could not read command app program entry for app '%s': No function definition with name '%s'!",
                 m_AppName, e.GetName());
        throw std::runtime_error("App \"" + m_AppName + "\" has no function named \"" + e.GetName() + "\"");
    }
    if (!m_Function) {
        LogError("Could not read command app program entry for app '%s': could not load function '%s'", m_AppName,
                 m_FunctionName);
        throw std::runtime_error("Could not load app function '" + m_FunctionName + "' of app '" + m_AppName + "'");
    }
    m_Valid = true;
    if (!quiet)
        Log::instance()->addInternal(Logging::INFO, "   Nr. %d: App-Programblock \"%s\" is %s", number,
                                     m_FunctionName, std::string("valid."));
}

// Without this a leftover DONE or ABORTED would make the next Interpolate finish or throw at once,
// without starting the function.
void CommandApp::Init() { m_RunState->store(IDLE); }

int32_t CommandApp::Interpolate(int, float, DataTypes::RobotState*)
{
    // Read once, and the whole call goes by this copy; a completion arriving meanwhile is handled
    // by the next call.
    const int state = m_RunState->load();
    if (state == DONE) {
        // The program goes on once the values the app wrote are in place.
        if (!m_Registry.UpdateProgramMemory(RequireMemory()))
            return -1;
        // Reached only after the memory update succeeded; until then the state stays DONE and each
        // call tries the update again. IDLE lets the step start afresh when the program comes back
        // to it, as in a loop.
        m_RunState->store(IDLE);
        return m_Successor[0];
    }
    // The state is left at ABORTED, so further calls throw too until Init resets it.
    if (state == ABORTED)
        throw std::runtime_error("app \"" + m_AppName + "\" function \"" + m_FunctionName +
                                 "\" got aborted, check the log for more information");
    std::shared_ptr<App> app;
    // False means the lock on the apps is taken at the moment, so the step tries again on the next
    // call. A null app after a successful look means it is not installed, which ends the step.
    if (!m_Registry.TryGetApp(m_AppName, app))
        return -1;
    if (!app)
        throw std::runtime_error("app \"" + m_AppName + "\" is not installed");
    // Checked while RUNNING as well, so that an app that stops in the middle of its function ends
    // the step rather than leaving it waiting for a completion.
    if (!app->IsRunning())
        throw std::runtime_error("app \"" + m_AppName + "\" is not running");
    if (state == IDLE) {
        // Set before the call starts: its completion may come at once.
        m_RunState->store(RUNNING);
        // The callback captures this copy and not the command itself, so it does not depend on the
        // command's lifetime.
        const auto runState = m_RunState;
        const auto started = app->TryStartAppFunction(
            m_Function, [runState](bool done) { runState->store(done ? DONE : ABORTED); });
        // Not started: back to IDLE, so that the next call makes a new attempt.
        if (!started)
            m_RunState->store(IDLE);
    }
    // Also the way out while RUNNING, when there is nothing to do but wait for the callback.
    return -1;
}

std::string CommandApp::ToString() const
{
    return "CommandApp - App: \"" + m_AppName + "\", Function \"" + m_FunctionName +
           "\" - Pre: " + std::to_string(m_Predecessor) + " - Succ: " + std::to_string(m_Successor[0]);
}

} // namespace Velkor::Programs
