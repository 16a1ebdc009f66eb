#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "IpoStepTestSupport.h"
#include "foundation/StateSingleton.h"
#include "support/TempDir.h"

namespace ProgramsTest {

// Programs below "Data/Programs/" of a temporary root folder, read by the
// loader into interpreters of the test and stepped on the test's thread as
// the cycle does.
class ProgramRunTest : public IpoStepTest {
protected:
    void SetUp() override
    {
        IpoStepTest::SetUp();
        Velkor::StateSingleton::m_Instance.m_RootPath = tmp.Path();
    }

    // An interpreter of that type with the program of these elements loaded
    // as "main.xml" and started; mainIpo, when given, is the interpreter its
    // commands act on, as the master links the logic interpreter.
    std::unique_ptr<IPO> Started(IPO::IpoType type, const std::string& elements, IPO::ReplayMode mode = IPO::SINGLE,
                                 IPO* mainIpo = nullptr)
    {
        std::unique_ptr<IPO> ipo = MakeIpo(type);
        if (mainIpo != nullptr)
            ipo->m_MainIpo = mainIpo;
        Write(elements);
        EXPECT_EQ(ipo->LoadProgramSynchronous("main.xml", true), 0);
        EXPECT_TRUE(ipo->IsProgramLoaded()) << elements;
        ipo->m_ReplayMode = mode;
        ipo->Start();
        TakeEvents();
        TakeMessages();
        log.Take();
        return ipo;
    }

    // Writes "main.xml" with these elements.
    void Write(const std::string& elements) const
    {
        tmp.Write("Data/Programs/main.xml", "<?xml version=\"1.0\"?>\n<Program>\n" + elements + "\n</Program>\n");
    }

    // Steps until the program no longer runs (at most `cycles` cycles).
    void RunToEnd(IPO& ipo, int cycles = 1000)
    {
        for (int cycle = 0; cycle < cycles && ipo.GetRunState() == IPO::RUNNING; ++cycle)
            Step(ipo);
    }

    // Channels (from 1) of the outputs set, which are then cleared.
    std::vector<int> TakeOutputs()
    {
        std::vector<int> channels;
        for (std::size_t i = 0; i < state.digitalOutputs.size(); ++i)
            if (state.digitalOutputs[i])
                channels.push_back(static_cast<int>(i) + 1);
        state.digitalOutputs.fill(false);
        return channels;
    }

    VelkorTest::TempDir tmp;
};

} // namespace ProgramsTest
