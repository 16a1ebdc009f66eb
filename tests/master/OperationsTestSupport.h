#pragma once

// A simulated six-axis robot for the tests of the robot operations and the
// program control: the master is shared (its loader threads keep it alive),
// its protocol a fault-injecting double of the recording protocol that logs
// each call with its time, its clock optionally one the test moves.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MasterTestSupport.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"
#include "programs/CRIEventType.h"
#include "programs/CycleThread.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace VelkorTest {

// What an OperationsProtocol was asked, with the time, and the faults it
// injects. Shared with the test: it outlives the protocol the master deletes.
struct OperationsRecord {
    using Clock = std::chrono::steady_clock;
    struct Call {
        std::string name;
        Clock::time_point at;
        const void* axis = nullptr; // the module of a referencing or zeroing call
        std::uint64_t outputs = 0;  // SetDigitalOutputs: bit i is output i
    };

    // ---- faults ----
    std::atomic<bool> throwInResetError{false};
    // IsMotorsEnabled: -1 as simulated, else this answer.
    std::atomic<int> motorsEnabled{-1};
    // GetDigitalInputs reports these instead of leaving the state's inputs alone.
    std::atomic<bool> reportInputs{false};
    std::atomic<std::uint64_t> inputs{0};
    // SendSync calls: the cycle's bus clock (kept apart from the calls).
    std::atomic<int> syncs{0};

    // Called with each call's name on the calling thread before the call is
    // recorded and acts (a test notes the thread or holds the call there).
    // Set before the master runs; it must outlive the master.
    std::function<void(const std::string&)> onCall;

    void Add(const std::string& name, const void* axis = nullptr, std::uint64_t outputs = 0)
    {
        if (onCall)
            onCall(name);
        const std::lock_guard lock(mutex);
        calls.push_back({name, Clock::now(), axis, outputs});
    }
    std::vector<Call> Calls()
    {
        const std::lock_guard lock(mutex);
        return calls;
    }
    std::vector<Call> Calls(const std::string& name)
    {
        std::vector<Call> named;
        for (const Call& call : Calls())
            if (call.name == name)
                named.push_back(call);
        return named;
    }
    int Count(const std::string& name) { return static_cast<int>(Calls(name).size()); }
    void Clear()
    {
        const std::lock_guard lock(mutex);
        calls.clear();
    }
    void SetInput(int channel, bool high)
    {
        const std::uint64_t bit = std::uint64_t{1} << channel;
        if (high)
            inputs.fetch_or(bit);
        else
            inputs.fetch_and(~bit);
    }

    std::mutex mutex;
    std::vector<Call> calls; // under mutex
};

// The recording protocol that also logs the operations' calls and injects faults.
class OperationsProtocol : public RecordingProtocol {
public:
    OperationsProtocol(std::shared_ptr<ProtocolRecord> record, std::shared_ptr<OperationsRecord> calls)
        : RecordingProtocol(std::move(record)), m_Calls(std::move(calls))
    {
    }

    void SetJoints(const DataTypes::RobotState& state) override
    {
        m_Calls->Add("SetJoints");
        RecordingProtocol::SetJoints(state);
    }
    void GetJoints(DataTypes::RobotState* state) override
    {
        m_Calls->Add("GetJoints");
        RecordingProtocol::GetJoints(state);
    }
    void SendSync() override
    {
        m_Calls->syncs.fetch_add(1);
        RecordingProtocol::SendSync();
    }
    void ResetError() override
    {
        m_Calls->Add("ResetError");
        if (m_Calls->throwInResetError)
            throw std::runtime_error("modules do not answer");
        RecordingProtocol::ResetError();
    }
    void EnableMotors(bool enable) override
    {
        m_Calls->Add(enable ? "EnableMotors(true)" : "EnableMotors(false)");
        RecordingProtocol::EnableMotors(enable);
    }
    bool IsMotorsEnabled() override
    {
        const int forced = m_Calls->motorsEnabled.load();
        return forced < 0 ? RecordingProtocol::IsMotorsEnabled() : forced != 0;
    }
    void AlignMotors() override
    {
        m_Calls->Add("AlignMotors");
        RecordingProtocol::AlignMotors();
    }
    void ReferenceSingleJoint(std::shared_ptr<Velkor::Hardware::AxisModule> axis) override
    {
        m_Calls->Add("ReferenceSingleJoint", axis.get());
        RecordingProtocol::ReferenceSingleJoint(std::move(axis));
    }
    void ReferenceReset() override
    {
        m_Calls->Add("ReferenceReset");
        RecordingProtocol::ReferenceReset();
    }
    void RestartModules() override
    {
        m_Calls->Add("RestartModules");
        RecordingProtocol::RestartModules();
    }
    void SetToZeroPos(std::shared_ptr<Velkor::Hardware::AxisModule> axis) override
    {
        m_Calls->Add("SetToZeroPos", axis.get());
        RecordingProtocol::SetToZeroPos(std::move(axis));
    }
    void SetDigitalOutputs(const std::array<bool, DIGITAL_IO_COUNT>& outputs) override
    {
        std::uint64_t bits = 0;
        for (unsigned i = 0; i < DIGITAL_IO_COUNT; ++i)
            bits |= outputs[i] ? std::uint64_t{1} << i : 0;
        m_Calls->Add("SetDigitalOutputs", nullptr, bits);
        RecordingProtocol::SetDigitalOutputs(outputs);
    }
    void SendDigitalOutputsNow() override
    {
        m_Calls->Add("SendDigitalOutputsNow");
        RecordingProtocol::SendDigitalOutputsNow();
    }
    void AddTool(Velkor::Hardware::CanId id, float gearScale, float gearZero, int index) override
    {
        m_Calls->Add("AddTool " + std::to_string(id.GetId()) + " " + StringUtils::NumberToText(gearScale) +
                     " " + StringUtils::NumberToText(gearZero) + " " + std::to_string(index));
        RecordingProtocol::AddTool(id, gearScale, gearZero, index);
    }
    void RemoveTool(int index) override
    {
        m_Calls->Add("RemoveTool " + std::to_string(index));
        RecordingProtocol::RemoveTool(index);
    }
    void GetDigitalInputs(std::array<bool, DIGITAL_IO_COUNT>& inputs) const override
    {
        if (!m_Calls->reportInputs)
            return;
        const std::uint64_t bits = m_Calls->inputs.load();
        for (unsigned i = 0; i < DIGITAL_IO_COUNT; ++i)
            inputs[i] = ((bits >> i) & 1u) != 0;
    }

private:
    std::shared_ptr<OperationsRecord> m_Calls;
};

// A clock the test moves by hand, for the state singleton's Now(). It starts
// just after the clock's epoch, like the steady clock of a machine that has
// just booted, so no interval may be measured from the epoch.
class ManualClock {
public:
    using Clock = std::chrono::steady_clock;
    static Clock::time_point Now() { return Clock::time_point(Clock::duration(s_Now.load())); }
    static void Install()
    {
        s_Now = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count();
        Velkor::StateSingleton::m_Instance.SetClock(&Now);
    }
    static void Advance(std::chrono::milliseconds step)
    {
        s_Now += std::chrono::duration_cast<Clock::duration>(step).count();
    }

private:
    static inline std::atomic<Clock::duration::rep> s_Now{0};
};

// The texts shown to the clients and the display (the server-message callback).
class ShownMessages {
public:
    ShownMessages()
    {
        Velkor::StateSingleton::m_Instance.SetServerMessageCallback([this](const std::string& text) {
            const std::lock_guard lock(m_Mutex);
            m_Texts.push_back(text);
        });
    }
    ~ShownMessages() { Velkor::StateSingleton::m_Instance.SetServerMessageCallback(nullptr); }
    ShownMessages(const ShownMessages&) = delete;
    ShownMessages& operator=(const ShownMessages&) = delete;

    // The texts shown since the last Take.
    std::vector<std::string> Take()
    {
        const std::lock_guard lock(m_Mutex);
        return std::exchange(m_Texts, {});
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Texts;
};

// What the interpreters reported through their result callback (install
// &ResultEvents::Record as an interpreter's m_ResultCallback).
struct ResultEvents {
    struct Event {
        Velkor::CRIEventType type;
        std::string text;
    };
    static inline std::mutex mutex;
    static inline std::vector<Event> events;
    static inline std::atomic<bool> throwOnReport{false};

    static void Record(Velkor::CRIEventType type, int, int, const std::string&, const std::string& text)
    {
        if (throwOnReport)
            throw std::runtime_error("client gone");
        const std::lock_guard lock(mutex);
        events.push_back({type, text});
    }
    static std::vector<std::string> Texts(Velkor::CRIEventType type)
    {
        const std::lock_guard lock(mutex);
        std::vector<std::string> texts;
        for (const Event& event : events)
            if (event.type == type)
                texts.push_back(event.text);
        return texts;
    }
    static void Clear()
    {
        const std::lock_guard lock(mutex);
        events.clear();
        throwOnReport = false;
    }
};

// Counts how often the master's cycle went from free to held while an
// operation ran (the durations come from the operation's own sleeps).
class HoldWatcher {
public:
    explicit HoldWatcher(const Velkor::RobotMaster& master) : m_Master(master), m_Begun(master.CycleHoldsBegun()) {}
    // Stops watching; read holds after this.
    void Stop()
    {
        if (!m_Stopped) {
            holds = static_cast<int>(m_Master.CycleHoldsBegun() - m_Begun);
            m_Stopped = true;
        }
    }

    int holds = 0;

private:
    const Velkor::RobotMaster& m_Master;
    const std::uint64_t m_Begun;
    bool m_Stopped = false;
};

// The robot for the operations' tests. Deterministic tests drive tick()
// themselves on the test thread, which is marked as the cycle thread; the
// threaded ones unmark it and start the timer.
class OperationsTest : public MasterTest {
protected:
    // A posture of the arm away from its singularities.
    static constexpr std::array<float, 9> START{0, -30, 120, 0, 30, 0, 0, 0, 0};
    static constexpr int BRAKE = 3;  // brake output of robots made with a brake
    static constexpr int ESTOP = 5;  // emergency-stop input of robots made with one

    void SetUp() override
    {
        MasterTest::SetUp();
        Velkor::Programs::CycleThread::SetCurrent(true);
        ResultEvents::Clear();
    }
    void TearDown() override
    {
        // A loader thread may still hold the master: wait until it is gone.
        std::weak_ptr<Velkor::RobotMaster> gone = master;
        master.reset();
        EXPECT_TRUE(WaitUntil([&] { return gone.expired(); }));
        Velkor::Programs::CycleThread::SetCurrent(false);
        ResultEvents::Clear();
        MasterTest::TearDown();
    }

    struct Options {
        std::map<std::string, std::string> sections; // added to the robot configuration file
        int cycleTimeMs = 10;
        bool brake = false; // Brake on output BRAKE, 500 ms delay
        bool eStop = false; // EStopMonitoring on input ESTOP
        int joints = 6;

        Options& Brake()
        {
            brake = true;
            return *this;
        }
        Options& EStop()
        {
            eStop = true;
            return *this;
        }
        Options& Section(const std::string& name, const std::string& text)
        {
            sections[name] = text;
            return *this;
        }
        Options& CycleTime(int milliseconds)
        {
            cycleTimeMs = milliseconds;
            return *this;
        }
        Options& Joints(int count)
        {
            joints = count;
            return *this;
        }
    };

    // Builds the robot: initialised, protocol double connected and enabled,
    // hold released, no timer, one tick done (the first error text read).
    void MakeRobot(const Options& options)
    {
        master.reset();
        master = std::make_shared<Velkor::RobotMaster>(0, true);
        auto attributes = RobotAttributes("ArticulatedArm6Axis", "KelmCANV2", options.cycleTimeMs, options.joints);
        if (options.brake)
            attributes["Brake"] = "Active=\"true\" DOutChannel=\"" + std::to_string(BRAKE) + "\" DelayMS=\"500\"";
        if (options.eStop)
            attributes["EStopMonitoring"] = "DInChannel=\"" + std::to_string(ESTOP) + "\"";
        for (const auto& [name, text] : options.sections)
            attributes[name] = text;
        master->Init("Robot", "Robot", WriteRobotFile("Robot", attributes));
        ASSERT_EQ(Velkor::StateSingleton::m_Instance.m_OperationMode.load(), Velkor::operationMode::Normal)
            << Velkor::StateSingleton::m_Instance.GetSeriousFailReason();
        auto protocol = std::make_unique<OperationsProtocol>(record, calls);
        protocol->Init("Robot", "Robot", master->m_robotConfigFile);
        master->m_protocol = std::move(protocol);
        master->FinishInitWithoutTimer();
        master->m_protocol->Connect();
        master->m_protocol->EnableMotors(true);
        {
            const std::lock_guard lock(master->m_kinematicMutex);
            master->m_kinematic->SetJoints(START, true);
        }
        master->tick();
        calls->Clear();
    }
    void MakeRobot() { MakeRobot(Options{}); }

    void Tick(int count = 1)
    {
        for (int i = 0; i < count; ++i)
            master->tick();
    }
    // Ticks until the operations that the cycle handed to the master's worker
    // thread have run (false after the time-out).
    bool TickUntilCycleOperationsRun()
    {
        return WaitUntil([&] {
            Tick();
            return master->CycleOperationsPending() == 0;
        });
    }

    // Writes "Data/Programs/<name>" with the given program elements.
    void WriteProgram(const std::string& name, const std::string& elements) const
    {
        tmp.Write("Data/Programs/" + name,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Program>\n" + elements + "</Program>\n");
    }
    static constexpr const char* WAIT = "  <Wait Nr=\"1\" Type=\"Time\" Seconds=\"0.05\"/>\n";
    static constexpr const char* TWO_WAITS = "  <Wait Nr=\"1\" Type=\"Time\" Seconds=\"0.03\"/>\n"
                                             "  <Wait Nr=\"2\" Type=\"Time\" Seconds=\"0.03\"/>\n";
    static constexpr const char* LONG_WAIT = "  <Wait Nr=\"1\" Type=\"Time\" Seconds=\"100\"/>\n";

    // Scripts what the protocol's robot axes report: their error bits, and
    // whether they are referenced and referencing.
    void SetAxes(unsigned errorCode, bool referenced, bool referencing = false)
    {
        const auto modules = master->m_protocol->LockModules();
        for (unsigned i = 0; i < master->m_protocol->GetRobotAxisCount(); ++i) {
            const auto axis = master->m_protocol->GetRobotAxis(i);
            axis->m_ErrorCode = static_cast<Velkor::Hardware::JointErrorCode>(errorCode);
            axis->m_IsReferenced = referenced;
            axis->m_IsReferencing = referencing;
        }
    }

    // The working state's output, as the cycle sends it.
    bool Output(int channel) { return master->m_state.digitalOutputs[static_cast<std::size_t>(channel)]; }

    // Starts the timer on its own thread; the test thread is no longer the cycle's.
    void StartTimer()
    {
        Velkor::Programs::CycleThread::SetCurrent(false);
        master->StartMainLoop();
    }

    std::shared_ptr<ProtocolRecord> record = std::make_shared<ProtocolRecord>();
    std::shared_ptr<OperationsRecord> calls = std::make_shared<OperationsRecord>();
    std::shared_ptr<Velkor::RobotMaster> master;
};

} // namespace VelkorTest
