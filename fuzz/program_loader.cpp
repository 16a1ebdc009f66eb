// Program files from untrusted bytes: the input is written as a program file
// beside a small fixed sub-program and loaded synchronously into a motion, a
// logic and a move-to interpreter, each with its own robot settings. Whatever
// the file holds, the load ends (loaded or refused), and a loaded program list
// is a sound graph: a non-empty main program, every successor -2 or a command
// of the same program, every Sub aimed at a loaded program with commands.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "foundation/StateSingleton.h"
#include "programs/Command.h"
#include "programs/CommandSub.h"
#include "programs/IPO.h"
#include "programs/ProgramMemory.h"

namespace {

constexpr const char* TARGET = "program_loader";

using Velkor::Programs::IPO;

struct Fixture {
    Velkor::Programs::ProgramMemory memory;
    IPO motion{IPO::MOTION};
    IPO logic{IPO::LOGIC};
    IPO moveTo{IPO::MOVE_TO};

    Fixture()
    {
        const VelkorFuzz::ScratchFolder& scratch = VelkorFuzz::Scratch();
        Velkor::StateSingleton::m_Instance.m_RootPath = scratch.Path();
        Velkor::StateSingleton::m_Instance.m_RobotName = "ArmBot";
        Velkor::StateSingleton::m_Instance.m_RobotType = "ArmA";
        std::filesystem::create_directories(scratch.Path() / "Data/Programs/cell");
        const std::string sub = "<Program><Joint Nr=\"1\" AbortCondition=\"false\" a1=\"5\"/></Program>";
        VelkorFuzz::WriteFile(scratch.Path() / "Data/Programs/sub.xml", sub);
        VelkorFuzz::WriteFile(scratch.Path() / "Data/Programs/cell/sub.xml", sub);
        for (IPO* ipo : {&motion, &logic, &moveTo})
            ipo->SetMemory(&memory);
        motion.m_VelocitySetting = 2;
        motion.flagIgnoreConsistencyCheck = true;
        moveTo.m_MaxPrograms = 5;
    }
};

void CheckProgramList(IPO& ipo)
{
    const auto& programs = ipo.m_Programs;
    if (programs.empty())
        return;
    if (programs[0].commands.empty())
        VelkorFuzz::Fail(TARGET, ipo.GetName() + ": a loaded main program without commands");
    if (programs.size() > static_cast<std::size_t>(ipo.m_MaxPrograms) + 1)
        VelkorFuzz::Fail(TARGET, ipo.GetName() + ": more programs than the limit lets in");
    for (const auto& program : programs) {
        const int count = static_cast<int>(program.commands.size());
        for (const auto& command : program.commands) {
            for (const int successor : command->m_Successor)
                if (successor != -2 && (successor < 0 || successor >= count))
                    VelkorFuzz::Fail(TARGET, ipo.GetName() + ": successor " + std::to_string(successor) +
                                                 " outside " + program.fileName);
            if (const auto* sub = dynamic_cast<const Velkor::Programs::CommandSub*>(command.get())) {
                const int target = sub->m_TargetProgram;
                if (target < 0 || target >= static_cast<int>(programs.size()) ||
                    programs[static_cast<std::size_t>(target)].commands.empty())
                    VelkorFuzz::Fail(TARGET, ipo.GetName() + ": a Sub aimed at no program with commands");
            }
        }
    }
}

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
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path programs = VelkorFuzz::Scratch().Path() / "Data/Programs";
    VelkorFuzz::WriteFile(programs / "fuzz.xml", input);
    VelkorFuzz::WriteFile(programs / "cell/fuzz.xml", input);

    for (IPO* ipo : {&fixture.motion, &fixture.logic, &fixture.moveTo}) {
        const char* name = ipo == &fixture.logic ? "cell/fuzz.xml" : "fuzz.xml";
        if (ipo->LoadProgramSynchronous(name, true) != 0)
            VelkorFuzz::Fail(TARGET, "a free interpreter refused to begin a load");
        CheckProgramList(*ipo);
        ipo->DeleteAll();
    }
    return 0;
}
