#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/StateSingleton.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"

namespace ProgramsTest {

using Velkor::Programs::MemoryPosition;
using Velkor::Programs::ProgramMemory;

// The system variables' names in their order.
inline const std::vector<std::string> SYSTEM_NAMES = {"#position",    "#programrunning", "#logicprogramrunning",
                                                      "#parts-good",  "#parts-bad",      "#userframe-a",
                                                      "#userframe-b", "#userframe-c",    "#position-userframe"};

// Keeps a copy of every variable the store reports as changed.
class ChangeRecorder {
public:
    void Install(ProgramMemory& memory)
    {
        memory.m_VariableChangedCallback = [this](std::shared_ptr<const MemoryPosition> variable) {
            m_Changes.push_back(*variable);
        };
    }

    // The changes since the last Take, oldest first.
    std::vector<MemoryPosition> Take() { return std::exchange(m_Changes, {}); }

    std::vector<std::string> TakeNames()
    {
        std::vector<std::string> names;
        for (const MemoryPosition& change : Take())
            names.push_back(change.name);
        return names;
    }

private:
    std::vector<MemoryPosition> m_Changes;
};

// A store with a change recorder; the state singleton's part counters start
// at 0 and are reset afterwards.
class ProgramMemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Velkor::StateSingleton::m_Instance.ResetForTest();
        memory = std::make_unique<ProgramMemory>();
        changes.Install(*memory);
    }
    void TearDown() override
    {
        memory.reset();
        Velkor::StateSingleton::m_Instance.ResetForTest();
    }

    std::unique_ptr<ProgramMemory> memory;
    ChangeRecorder changes;
};

} // namespace ProgramsTest
