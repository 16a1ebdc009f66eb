// CRIServer: the INFO family, the project's robot name and configuration
// author. Reader thread; the project manager locks its settings itself.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cri/CRIMessage.h"
#include "cri/CRIServer.h"
#include "foundation/StringUtils.h"
#include "master/ProjectManager.h"

namespace Velkor {

void CRIServer::InfoRequest(CRIMessage& message, int /*counter*/)
{
    const std::string_view subcommand = message.NextWord();
    if (subcommand == "GetProjectInfo") {
        if (const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock())
            SendToClient("INFO ProjectInfo \"" + StringUtils::EscapeBackslash(project->GetProjectRobotName()) + "\" \"" +
                         StringUtils::EscapeBackslash(project->GetConfigAuthor()) + "\"");
    } else if (subcommand == "SetProjectInfo") {
        if (m_Passive.load(std::memory_order_acquire))
            return;
        const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock();
        if (!project)
            return;
        // Robot name and author between double quotes, escapes resolved.
        const std::vector<std::string> texts = StringUtils::SplitIgnoreEscaped(std::string(message.Text()), '"', true);
        if (!texts.empty())
            project->SetRobotName(texts[0]);
        if (texts.size() >= 2)
            project->SetConfigAuthor(texts[1]);
    }
}

} // namespace Velkor
