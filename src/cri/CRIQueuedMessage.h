#pragma once

#include <memory>
#include <string>
#include <utility>

#include "cri/CRIVariableRound.h"

namespace Velkor {

// One message waiting in a CRI connection's send queue: the writer frames it
// as "CRISTART <counter> <text> CRIEND\n".
struct CRIQueuedMessage {
    CRIQueuedMessage() = default;
    CRIQueuedMessage(int counter, std::string text) : counter(counter), text(std::move(text)) {}
    explicit CRIQueuedMessage(std::shared_ptr<const CRIVariableRound> round) : variables(std::move(round)) {}

    // The counter to print; negative: the connection's own message counter,
    // taken when the message is sent.
    int counter = -1;
    // Type word and payload, without the tokens and without a line end.
    std::string text;
    // Set (text empty): a VARIABLES round, sent as its messages once it is
    // complete; the writer waits for it in its place. Counts as one message
    // and no characters in the queue's bounds (one per connection at most).
    std::shared_ptr<const CRIVariableRound> variables;
};

} // namespace Velkor
