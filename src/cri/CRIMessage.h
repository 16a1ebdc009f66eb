#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Velkor {

// One received frame as the command interpreter sees it: a private copy of
// the text from "CRISTART" through "CRIEND", unchanged (commands scan their
// fields from it), which is also read word by word, a word ending at a
// blank. Reader thread of one connection; lives for one message.
class CRIMessage {
public:
    // The words that begin and end every frame.
    static constexpr std::string_view START_WORD = "CRISTART";
    static constexpr std::string_view END_WORD = "CRIEND";
    // Whether text holds either word anywhere: such a text cannot travel in a
    // frame (a client would take the frame's end too early). Any thread.
    static bool HoldsFrameWord(std::string_view text)
    {
        return text.find(START_WORD) != std::string_view::npos || text.find(END_WORD) != std::string_view::npos;
    }

    // Keeps a copy of text as it stands.
    explicit CRIMessage(std::string_view text);

    // The whole frame text.
    std::string_view Text() const { return m_Text; }
    // The client's counter read as "CRISTART %d"; none when no integer
    // follows "CRISTART" or it is out of range.
    std::optional<int> ReadCounter() const;
    // The next word, which becomes the last word; empty (and the last word
    // unchanged) when the copy is used up.
    std::string_view NextWord();
    // The word split off most recently (for the interpreter's error line).
    std::string_view LastWord() const { return m_LastWord; }

private:
    std::string m_Text;
    std::size_t m_Position = 0; // of the next word in m_Text
    std::string_view m_LastWord;
};

} // namespace Velkor
