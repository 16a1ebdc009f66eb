#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "programs/Command.h"

namespace VelkorTest {

// A stand-in program command for interpreter tests: it counts Init calls
// and reads any element as valid.
// Header-only: the test support library links no subsystem; the suites that
// include it link the programs library.
class FakeCommand : public Velkor::Programs::Command {
public:
    explicit FakeCommand(const std::string& name = "CommandFake", CommandType type = Logic) : Command(type)
    {
        m_CommandName = name;
    }

    void Init() override
    {
        Command::Init();
        initCount.fetch_add(1);
        if (initOrder != nullptr)
            initOrder->push_back(this);
    }

    void ReadXML(tinyxml2::XMLElement*, bool) override { m_Valid = true; }

    std::string ToString() const override
    {
        return "Command Fake - Pre: " + std::to_string(m_Predecessor) + " - Succ: " + std::to_string(m_Successor[0]) +
               " " + std::to_string(m_Successor[1]) + " " + std::to_string(m_Successor[2]);
    }

    std::atomic<int> initCount{0};
    // When set, every Init appends this command (one thread only).
    std::vector<const FakeCommand*>* initOrder = nullptr;
};

} // namespace VelkorTest
