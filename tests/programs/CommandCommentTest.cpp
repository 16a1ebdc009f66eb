/*
 * Checks that a comment command reads its description, logs it and passes control straight to its
 * successor. Reading leaves it valid even when the description is missing, since a comment has no
 * effect on motion.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MotionCommandTestSupport.h"
#include "foundation/RobotState.h"
#include "programs/CommandComment.h"
#include "support/LogCapture.h"

namespace {

using namespace ProgramsTest;
using DataTypes::RobotState;
using Velkor::Programs::CommandComment;
using VelkorTest::LogCapture;

TEST(CommandCommentTest, ReadsItsTextAndNeverRefusesTheElement)
{
    struct Case {
        std::string xml;
        bool quiet;
        std::string description;
        std::vector<std::string> lines;
    };
    // A missing description logs an error and then the empty comment line, and quiet suppresses
    // neither. An empty description is no error. Texts such as "%s%n%s" must come out unchanged,
    // so they may not be used as a format string.
    const std::vector<std::string> missing = {"ERROR Could not read CommandComment, incomplete arguments",
                                              "INFO   Nr. 4: Comment"};
    const std::vector<Case> cases = {
        {R"(<Comment Nr="4" Descr="pick the part"/>)", false, "pick the part",
         {"INFO    Nr. 4: Comment pick the part"}},
        {R"(<Comment Nr="4" Descr="pick the part"/>)", true, "pick the part", {}},
        {R"(<Comment Nr="4" Descr="%s%n%s"/>)", false, "%s%n%s", {"INFO    Nr. 4: Comment %s%n%s"}},
        {R"(<Comment Nr="4" Descr=""/>)", false, "", {"INFO    Nr. 4: Comment "}},
        {R"(<Comment Nr="4"/>)", false, "", missing},
        {R"(<Comment Nr="4"/>)", true, "", missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml + (c.quiet ? " quiet" : ""));
        LogCapture log;
        XmlElement element(c.xml);
        CommandComment command;
        command.ReadXML(element.get(), c.quiet);
        EXPECT_TRUE(command.m_Valid);
        EXPECT_EQ(command.m_Description, c.description);
        EXPECT_EQ(log.Lines(), c.lines);
    }
}

TEST(CommandCommentTest, StepsToItsSuccessorAndCutsItsText)
{
    CommandComment comment;
    EXPECT_EQ(comment.m_CommandName, "CommandComment");
    EXPECT_TRUE(comment.IsCombinable());
    EXPECT_EQ(comment.ToString(), R"(Command Comment "" - Pre: -42 - Succ: -2 -2 -2)");
    RobotState state;
    EXPECT_EQ(comment.Interpolate(10, 100.0f, &state), -2); // last command: the program ends
    comment.m_Successor[0] = 8;
    // A null state is accepted here because the step does not use it.
    EXPECT_EQ(comment.Interpolate(10, 100.0f, nullptr), 8);

    comment.m_Description = std::string(2000, 'd');
    const std::string text = comment.ToString();
    // The text is cut at 255 characters. The opening with its quote takes 17, leaving 238 of the
    // description; the closing quote and the links are lost.
    EXPECT_EQ(text, "Command Comment \"" + std::string(255 - 17, 'd'));
}

} // namespace
