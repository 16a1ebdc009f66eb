#pragma once

#include <string>
#include <vector>

#include "apps/subprocess/CompletedProcess.h"
#include "apps/subprocess/RunOptions.h"

namespace subprocess {

// A command kept together with its options; it can run any number of times.
class RunBuilder {
public:
    RunBuilder() = default;
    explicit RunBuilder(std::vector<std::string> command) : command(std::move(command)) {}

    // subprocess::run with copies of command and options; the builder stays unchanged.
    CompletedProcess run() const;

    RunOptions options;
    std::vector<std::string> command;
};

} // namespace subprocess
