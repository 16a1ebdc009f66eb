#include "cri/CRIMessage.h"

#include <charconv>

namespace Velkor {

namespace {

constexpr std::string_view START_WORD = "CRISTART";

// White space as isspace has it in the "C" locale.
bool IsScanBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

CRIMessage::CRIMessage(std::string_view text) :
    m_Text(text)
{
}

std::optional<int> CRIMessage::ReadCounter() const
{
    std::string_view rest = m_Text;
    if (!rest.starts_with(START_WORD))
        return std::nullopt;
    rest.remove_prefix(START_WORD.size());
    // A blank in a scan format matches any run of white space, none included.
    while (!rest.empty() && IsScanBlank(rest.front()))
        rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '+')
        rest.remove_prefix(1);
    int counter = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), counter);
    if (error != std::errc())
        return std::nullopt;
    return counter;
}

std::string_view CRIMessage::NextWord()
{
    while (m_Position < m_Text.size() && m_Text[m_Position] == ' ')
        ++m_Position;
    const std::size_t begin = m_Position;
    while (m_Position < m_Text.size() && m_Text[m_Position] != ' ')
        ++m_Position;
    if (begin == m_Position)
        return {};
    m_LastWord = std::string_view(m_Text).substr(begin, m_Position - begin);
    return m_LastWord;
}

} // namespace Velkor
