#pragma once

#include <cstdint>

namespace Velkor {

// What an interpreter reports to the CRI clients through its result callback.
// The interpreters send them and the CRI server turns them into messages; the
// type lives with the interpreters so that neither library needs the other.
enum CRIEventType : std::int32_t {
    EXECACK = 10,   // a command became current ("EXECACK %d %d %s")
    EXECPAUSE = 11, // the program paused ("EXECPAUSE %d %d %s")
    EXECEND = 12,   // the program ended or was stopped ("EXECEND %d %d %s %s")
    EXECERROR = 13, // an error ("EXECERROR %d %d %s %s")
};

} // namespace Velkor
