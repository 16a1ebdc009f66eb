#pragma once

namespace Velkor {

// Fixed start-up reports of the controller, written as INFO log lines (and so
// to the console, the log file and the CRI log buffer). Main thread; they
// allocate their texts.

// "Platform: Linux" and the detected board type.
void PrintPlatformInfo();
// The optional features this controller offers, each followed by one blank.
void PrintAvailableFeatures();
// "Executed as: " with every argument, argv[0] included, as ` "<argument>"`.
void PrintCommandLineArguments(int argc, const char* const* argv);
// The bits of the module error code that the hardware report prints, framed
// by empty lines.
void PrintErrorCodes();

} // namespace Velkor
