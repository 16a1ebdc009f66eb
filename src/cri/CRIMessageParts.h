#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Velkor {

// Cuts a list message ("VARLIST NR" and names, "VARIABLES" and entries) that
// may be longer than one frame into messages that each fit one, with whole
// items. A list that fits is one message, exactly as it would be unsplit.
// A longer one becomes "PART <head> <items>" messages followed by one plain
// "<head> <items>" message: the plain message ends the list, so
//  - a client that follows the marks gathers the items of the PART messages
//    of a head up to and including the next plain message of that head, and
//    gets every item once per list;
//  - a client that takes one plain message per list never mixes two lists
//    (it sees the PART messages as a type it does not know, and gets the
//    list's last items only).
// Other messages may come between the parts of one list; the parts of two
// lists of one head never interleave (they are queued one list after the
// other). Any thread; allocates.
class CRIMessageParts {
public:
    // The type word of every message but the last of a split list.
    static constexpr std::string_view MARK = "PART";

    // head: the list's type word and fixed words ("VARLIST NR");
    // messageText: the longest message text one frame carries; partText:
    // the longest text of one part of a list that needs several (at most
    // messageText), so that other messages need not wait long behind one.
    CRIMessageParts(std::string head, std::size_t messageText, std::size_t partText);
    CRIMessageParts(std::string head, std::size_t messageText) : CRIMessageParts(std::move(head), messageText, messageText)
    {
    }

    // Appends one item, its leading blank included; false (nothing added)
    // when even a part of that item alone would not fit.
    bool Add(std::string_view item);
    // The messages, in sending order; at least one (the bare head for an
    // empty list). Leaves the builder empty.
    std::vector<std::string> Finish();

private:
    std::string m_Head;       // "PART " + head
    std::size_t m_MessageText;
    std::size_t m_PartText;
    std::vector<std::string> m_Messages;
    std::string m_Message;    // being filled, marked
    std::size_t m_Items = 0;  // characters of all items added
};

} // namespace Velkor
