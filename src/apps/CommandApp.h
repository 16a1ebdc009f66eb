#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "programs/Command.h"
#include "velkorapp.pb.h"

namespace Velkor::Apps {
class AppManager;
} // namespace Velkor::Apps

namespace Velkor::Programs {

// The program element "App": calls a function of an app and holds the
// program on this command until the app reports the call done; then the
// variables the app wrote reach the program memory and the program goes on.
// Logic kind, name "CommandApp".
//
// Element attributes: "Nr" (integer), "App" (the app's name), "Name" (the
// function's name) and "Param_<name>" per bool, int64, double or string
// parameter of the function.
//
// The step runs on the control cycle and never waits: while another thread
// holds the registry lock, the app lock or the lock of the pending variable
// writes it stays on this command and tries again in the next cycle.
class CommandApp : public Command {
public:
    enum RunState : int {
        IDLE = 1,    // no call outstanding
        RUNNING = 2, // call started, waiting for the app
        DONE = 3,    // the app reported the call done
        ABORTED = 4, // an executable of the app ended during the call
    };

    // registry outlives the command (the process's registry).
    explicit CommandApp(Apps::AppManager& registry);

    // An element without "Nr", "App" or "Name", or with "Nr" not a number, is
    // logged ("IPO: Could not read app command: ...") and leaves the command
    // invalid. Throws std::runtime_error for an empty app or function name, an
    // app that is not loaded, a missing parameter or an unknown function;
    // passes on App::ParameterInvalidType and the conversion errors of the
    // parameter values.
    void ReadXML(tinyxml2::XMLElement* element, bool quiet) override;
    // No call outstanding.
    void Init() override;
    // -1 while the call runs (or a lock is busy), the successor once it is
    // done and its variable writes are applied. Throws std::runtime_error when
    // the app is not loaded or not running, or the call was aborted.
    int32_t Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    // "CommandApp - App: "<app>", Function "<function>" - Pre: %d - Succ: %d"
    std::string ToString() const override;

    RunState GetRunState() const { return static_cast<RunState>(m_RunState->load()); }

private:
    Apps::AppManager& m_Registry;
    std::string m_AppName;
    std::string m_FunctionName;
    // The call instance; the app holds only a weak reference while a call runs.
    std::shared_ptr<velkorapp::AppFunction> m_Function;
    // Shared with the completion callback, which never touches the command.
    const std::shared_ptr<std::atomic<int>> m_RunState;
};

} // namespace Velkor::Programs
