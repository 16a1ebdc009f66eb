#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/CycleNotices.h"
#include "foundation/StateSingleton.h"
#include "programs/IPO.h"
#include "programs/ProgramMemory.h"
#include "programs/RobotProgram.h"
#include "support/FakeCommand.h"
#include "support/LogCapture.h"

namespace ProgramsTest {

using Velkor::CRIEventType;
using Velkor::Programs::IPO;
using Velkor::Programs::RobotProgram;
using VelkorTest::FakeCommand;

// One report of an interpreter's result callback.
struct IpoEvent {
    CRIEventType event;
    int command;
    int program;
    std::string file;
    std::string text;

    bool operator==(const IpoEvent&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const IpoEvent& e)
    {
        return out << "{" << static_cast<int>(e.event) << " " << e.command << " " << e.program << " '" << e.file
                   << "' '" << e.text << "'}";
    }
};

// Records what the interpreters report. The result callback is a plain
// function, so the recorder is one per process; any thread may report.
class IpoEventLog {
public:
    static IpoEventLog& Instance()
    {
        static IpoEventLog log;
        return log;
    }

    static void Record(CRIEventType event, int command, int program, const std::string& file,
                       const std::string& text)
    {
        IpoEventLog& log = Instance();
        const std::lock_guard lock(log.m_Mutex);
        log.m_Events.push_back({event, command, program, file, text});
    }

    std::vector<IpoEvent> Take()
    {
        const std::lock_guard lock(m_Mutex);
        return std::exchange(m_Events, {});
    }

private:
    std::mutex m_Mutex;
    std::vector<IpoEvent> m_Events;
};

// What the owner's error callback got: the interpreter and the flag.
struct IpoErrorCall {
    IPO* ipo;
    bool stopped;
    bool operator==(const IpoErrorCall&) const = default;
};

inline void RecordIpoError(void* userData, IPO* ipo, bool stopped)
{
    static_cast<std::vector<IpoErrorCall>*>(userData)->push_back({ipo, stopped});
}

// A program of fake commands named name0, name1, ...; returns the commands.
inline std::vector<std::shared_ptr<FakeCommand>> AddFakeProgram(IPO& ipo, const std::string& fileName, int count)
{
    RobotProgram program;
    program.fileName = fileName;
    std::vector<std::shared_ptr<FakeCommand>> commands;
    for (int i = 0; i < count; ++i) {
        commands.push_back(std::make_shared<FakeCommand>("CommandFake" + std::to_string(i)));
        program.commands.push_back(commands.back());
    }
    const std::unique_lock list(ipo.m_ProgramMutex);
    ipo.m_Programs.push_back(std::move(program));
    return commands;
}

// Fresh state singleton, a program memory, the event recorder and the
// display and server messages; interpreters are made by the tests.
class IpoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Velkor::StateSingleton::m_Instance.ResetForTest();
        Velkor::StateSingleton::m_Instance.SetServerMessageCallback([this](const std::string& text) {
            const std::lock_guard lock(m_MessageMutex);
            m_Messages.push_back(text);
        });
        IpoEventLog::Instance().Take();
        log.Take();
    }

    void TearDown() override { Velkor::StateSingleton::m_Instance.ResetForTest(); }

    // An interpreter wired like the master wires it.
    std::unique_ptr<IPO> MakeIpo(IPO::IpoType type)
    {
        auto ipo = std::make_unique<IPO>(type);
        ipo->SetMemory(&memory);
        ipo->m_ResultCallback = &IpoEventLog::Record;
        ipo->m_ErrorCallback = &RecordIpoError;
        ipo->m_ErrorCallbackUserData = &errorCalls;
        return ipo;
    }

    std::vector<IpoEvent> TakeEvents() { return IpoEventLog::Instance().Take(); }

    // The messages sent, with those the control cycle handed over delivered first.
    std::vector<std::string> TakeMessages()
    {
        Velkor::CycleNotices::Deliver();
        const std::lock_guard lock(m_MessageMutex);
        return std::exchange(m_Messages, {});
    }

    double Variable(const std::string& name) { return memory.GetVariable(name).value; }

    Velkor::Programs::ProgramMemory memory;
    VelkorTest::LogCapture log;
    std::vector<IpoErrorCall> errorCalls;

private:
    std::mutex m_MessageMutex;
    std::vector<std::string> m_Messages;
};

} // namespace ProgramsTest
