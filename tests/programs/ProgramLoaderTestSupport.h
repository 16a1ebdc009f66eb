#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "IpoTestSupport.h"
#include "foundation/StateSingleton.h"
#include "programs/Command.h"
#include "programs/ProgramElementTable.h"
#include "support/TempDir.h"

namespace ProgramsTest {

using Velkor::Programs::Command;
using Velkor::Programs::ProgramElementTable;

// Installs a creator for an element of the program element table and puts the
// previous one back at the end of the scope.
class ScopedCreator {
public:
    ScopedCreator(std::string element, ProgramElementTable::Creator creator) : m_Element(std::move(element))
    {
        m_Previous = ProgramElementTable::SetCreator(m_Element, std::move(creator));
    }
    ~ScopedCreator() { ProgramElementTable::SetCreator(m_Element, std::move(m_Previous)); }
    ScopedCreator(const ScopedCreator&) = delete;
    ScopedCreator& operator=(const ScopedCreator&) = delete;

private:
    std::string m_Element;
    ProgramElementTable::Creator m_Previous;
};

// A creator of fake commands of one class name.
inline ProgramElementTable::Creator FakeCreator(const std::string& className)
{
    return [className](Velkor::Programs::IPO&) -> std::shared_ptr<Command> {
        return std::make_shared<VelkorTest::FakeCommand>(className);
    };
}

// Programs below "Data/Programs/" of a temporary root folder, a motion
// interpreter, and stand-ins for the block commands If, Loop and Matrix.
class LoaderTest : public IpoTest {
protected:
    void SetUp() override
    {
        IpoTest::SetUp();
        Velkor::StateSingleton::m_Instance.m_RootPath = tmp.Path();
        ipo = MakeIpo(IPO::MOTION);
    }

    // Writes Data/Programs/<name>.
    void WriteProgram(const std::string& name, const std::string& content) const
    {
        tmp.Write("Data/Programs/" + name, content);
    }

    // A program file with these elements.
    static std::string Program(const std::string& elements)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Program>\n" + elements + "</Program>\n";
    }

    // A joint motion numbered nr.
    static std::string Joint(int nr)
    {
        return "  <Joint Nr=\"" + std::to_string(nr) + "\" AbortCondition=\"false\" velPercent=\"20\" a1=\"" +
               std::to_string(nr) + "\"/>\n";
    }

    static std::string Sub(const std::string& file) { return "  <Sub Nr=\"9\" File=\"" + file + "\"/>\n"; }

    // Loads on the test's thread and returns the loader's answer.
    int Load(const std::string& name, bool quiet = true) { return ipo->LoadProgramSynchronous(name, quiet); }

    // The commands of program `program` (the test holds no lock: nothing else runs).
    const std::vector<std::shared_ptr<Command>>& Commands(int program = 0) const
    {
        return ipo->m_Programs.at(static_cast<std::size_t>(program)).commands;
    }

    VelkorTest::TempDir tmp;
    std::unique_ptr<IPO> ipo;
    ScopedCreator ifStandIn{"If", FakeCreator("CommandIf")};
    ScopedCreator loopStandIn{"Loop", FakeCreator("CommandLoop")};
    ScopedCreator matrixStandIn{"Matrix", FakeCreator("CommandMatrix")};
};

} // namespace ProgramsTest
