#pragma once

#include <string>

namespace Velkor {

// One message waiting in a CRI connection's send queue: the writer frames it
// as "CRISTART <counter> <text> CRIEND\n".
struct CRIQueuedMessage {
    // The counter to print; negative: the connection's own message counter,
    // taken when the message is sent.
    int counter = -1;
    // Type word and payload, without the tokens and without a line end.
    std::string text;
};

} // namespace Velkor
