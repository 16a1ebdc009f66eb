/*
 * Hands the stored command and options to subprocess::run, keeping both for later runs.
 */
#include "apps/subprocess/RunBuilder.h"

#include "apps/subprocess/run.h"

namespace subprocess {

CompletedProcess RunBuilder::run() const { return subprocess::run(command, options); }

} // namespace subprocess
