// Condition expressions from robot programs: arbitrary bytes as the text of
// SetExpression and GetCurrentResult, against a small program memory (a number
// x, a position p1, a number dinner) and a robot state with some inputs and
// signals set. Every failure must be one of the parser's exceptions; nothing
// may crash, hang or overflow the stack.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "FuzzSupport.h"
#include "foundation/RobotState.h"
#include "programs/BooleanLogicParserFrontend.h"
#include "programs/ProgramMemory.h"

namespace {

struct Fixture {
    Velkor::Programs::ProgramMemory memory;
    DataTypes::RobotState state;

    Fixture()
    {
        memory.SetVariableSingle("x", 7, true);
        memory.SetVariableSingle("dinner", 2, true);
        DataTypes::RobotState p1;
        p1.pose.SetTranslation(10, 20, 150);
        p1.angleA = 30;
        p1.jointsSetPoint = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        memory.SetVariablePos("p1", p1, true, Velkor::Programs::StoreContentType::BOTH);
        for (std::size_t i = 0; i < state.digitalInputs.size(); i += 3)
            state.digitalInputs[i] = true;
        for (std::size_t i = 0; i < state.globalSignals.size(); i += 7)
            state.globalSignals[i] = true;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Fixture fixture;
    const VelkorFuzz::DrainCriLogAtEnd drain;
    const std::string expression(reinterpret_cast<const char*>(data), size);
    try {
        Velkor::BooleanLogicParser::BooleanLogicParserFrontend frontend;
        frontend.SetExpression(expression);
        const bool first = frontend.GetCurrentResult(&fixture.memory, &fixture.state);
        // Nothing changed in between: the same answer again.
        if (frontend.GetCurrentResult(&fixture.memory, &fixture.state) != first)
            VelkorFuzz::Fail("condition_parser", "a second evaluation gave another result");
    } catch (const std::exception&) {
        // syntax, evaluation and variable errors are the expected refusals
    }
    return 0;
}
