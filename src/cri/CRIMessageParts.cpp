#include "cri/CRIMessageParts.h"

#include <algorithm>
#include <utility>

namespace Velkor {

CRIMessageParts::CRIMessageParts(std::string head, std::size_t messageText, std::size_t partText) :
    m_Head(std::string(MARK) + ' ' + std::move(head)),
    m_MessageText(messageText),
    m_PartText(std::min(partText, messageText)),
    m_Message(m_Head)
{
}

bool CRIMessageParts::Add(std::string_view item)
{
    if (m_Head.size() + item.size() > m_PartText)
        return false;
    if (m_Message.size() + item.size() > m_PartText) {
        m_Messages.push_back(std::move(m_Message));
        // Full parts are the common case of a long list: allocate once.
        m_Message.reserve(m_PartText);
        m_Message.assign(m_Head);
    }
    m_Message += item;
    m_Items += item.size();
    return true;
}

std::vector<std::string> CRIMessageParts::Finish()
{
    const std::size_t markLength = MARK.size() + 1;
    // A list that fits one frame only without the marks is one message.
    if (!m_Messages.empty() && m_Head.size() - markLength + m_Items <= m_MessageText) {
        std::string whole = std::move(m_Messages.front());
        for (std::size_t i = 1; i < m_Messages.size(); ++i)
            whole.append(m_Messages[i], m_Head.size());
        whole.append(m_Message, m_Head.size());
        m_Message = std::move(whole);
        m_Messages.clear();
    }
    // The last message ends the list: the plain head, without the mark.
    m_Message.erase(0, markLength);
    m_Message.shrink_to_fit();
    m_Messages.push_back(std::move(m_Message));
    m_Message.assign(m_Head);
    m_Items = 0;
    return std::exchange(m_Messages, {});
}

} // namespace Velkor
