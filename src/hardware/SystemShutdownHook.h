#pragma once

#include <functional>

namespace Velkor::Hardware {

// The process-wide handler of a system shutdown that the hardware asks for
// (the main board's two-stage shutdown request). The controller's start-up
// installs a handler that only posts the request to its main loop; until
// then a request is logged at ERROR and otherwise ignored.
class SystemShutdownHook {
public:
    using Handler = std::function<void()>;

    // Installs the handler; an empty one restores the default. Any thread.
    static void Install(Handler handler);
    // Calls the installed handler (from the control cycle: it must return at once).
    static void Request();
};

} // namespace Velkor::Hardware
