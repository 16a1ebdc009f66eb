// The program elements "Camera" and "CameraTrigger" in the interpreter,
// stepped by the test as the cycle does, against cameras registered in the
// process's camera manager: loading (the program loads or is refused), the
// variables written, the errors of a missing variable or camera, and the step
// that never waits for the registry or the program memory.

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "camera/CameraManager.h"
#include "camera/CommandCamera.h"
#include "camera/CommandCameraTrigger.h"
#include "camera/RegisterCameraCommands.h"
#include "foundation/Matrix44.h"
#include "programs/MemoryPosition.h"
#include "programs/ProgramRunTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestCamera.h"
#include "support/ThreadHold.h"
#include "support/WaitUntil.h"

namespace {

using Velkor::Camera::CameraManager;
using Velkor::Programs::CommandCamera;
using Velkor::Programs::CommandCameraTrigger;
using Velkor::Programs::IPO;
using Velkor::Programs::MemoryPosition;
using Velkor::Programs::StoreContentType;
using VelkorTest::Contains;
using VelkorTest::TestCamera;
using VelkorTest::ThreadHold;
namespace Logging = Velkor::Logging;

// A test camera that counts triggers and can run a hook while the manager
// asks its status (under the registry lock).
class HookCamera : public TestCamera {
public:
    using TestCamera::TestCamera;
    // Does not call the base version, so a trigger has no effect here except the count.
    void TriggerImageRecognition() override { ++triggers; }
    // The hook runs on whichever thread asked for the status, before the base class answers, so a
    // hook that blocks keeps that caller and the locks it holds in place. An empty hook is
    // skipped.
    int GetStatus() const override
    {
        if (onStatus)
            onStatus();
        return TestCamera::GetStatus();
    }
    // Not protected by a lock of its own: set or clear it only while no other thread can be asking
    // for the status.
    std::function<void()> onStatus;
    // Atomic, so a test can read the count while another thread triggers.
    std::atomic<int> triggers{0};
};

// Registers a camera in the process's manager and waits until it is visible.
template <class Camera>
std::shared_ptr<Camera> Registered(const std::string& name)
{
    auto camera = std::make_shared<Camera>(name);
    CameraManager::Instance()->Add(camera);
    // Compares with the new pointer instead of testing for any result, so a camera left under the
    // same name in this process-wide manager does not end the wait early. A timeout marks the test
    // as failed but still returns the camera.
    EXPECT_TRUE(VelkorTest::WaitUntil([&] { return CameraManager::Instance()->Get(name) == camera; }));
    return camera;
}

// Gives each test a program memory with a known pose, "targetpose" (position 1, 2, 3 and angles
// 10, 20, 30), and a known number, "cls" = 5. Tests of failing commands look for these values
// afterwards to show that nothing was written.
class CommandCameraTest : public ProgramsTest::ProgramRunTest {
protected:
    void SetUp() override
    {
        ProgramRunTest::SetUp();
        // SetUp runs before each test, so the registration is repeated when several tests share a
        // process. It has to come before the programs that use the two elements are loaded.
        Velkor::Camera::RegisterCameraCommands();
        DataTypes::RobotState pose;
        pose.pose.SetTranslation(1, 2, 3);
        pose.angleA = 10;
        pose.angleB = 20;
        pose.angleC = 30;
        // The pose holds its rotation twice, as angles and as a matrix. Setting the angles alone
        // leaves the matrix behind, so it is rebuilt here; the translation set above stays.
        pose.UpdateMatrixFromABC();
        // Stored in lower case, because the commands turn the variable names of the XML into lower
        // case: "TargetPose" in a program finds this entry.
        memory.SetVariablePos("targetpose", pose, true, StoreContentType::BOTH);
        memory.SetVariableSingle("cls", 5, true);
    }

    DataTypes::RobotState Pose() { return memory.GetVariable("targetpose").position; }

    // A command read from one element, linked to successor 7, on the test's memory.
    template <class Kind>
    std::shared_ptr<Kind> Read(const std::string& xml)
    {
        // The document is destroyed when this function returns, so the command must keep its own
        // copies of the attribute texts.
        tinyxml2::XMLDocument document;
        EXPECT_EQ(document.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
        auto command = std::make_shared<Kind>();
        command->ReadXML(document.RootElement(), true);
        // A plain pointer to the fixture's memory: the command must not be used after the test has
        // ended.
        command->m_Memory = &memory;
        // Interpolate returns this number once the command is done, which lets the tests tell a
        // finished step (7) from one to be repeated (-1).
        command->m_Successor[0] = 7;
        return command;
    }
};

TEST_F(CommandCameraTest, IncompleteElementsAreRefusedAndGoodOnesLogTheirLine)
{
    // One required attribute is missing in each: the model class, the camera name, and the camera
    // name of the trigger.
    for (const std::string element : {R"(<Camera Nr="3" CameraName="Cam1" VarTargetPos="p"/>)",
                                      R"(<Camera Nr="3" VarTargetPos="p" VarModelClass="c"/>)",
                                      R"(<CameraTrigger Nr="4"/>)"}) {
        // Cuts the element name out of the XML: in "<Camera Nr=..." the space is at index 7, so 6
        // characters from index 1 give "Camera".
        const std::string name = element.substr(1, element.find(' ') - 1);
        auto ipo = MakeIpo(IPO::LOGIC);
        Write(element);
        // Drops what was logged so far, so that the errors checked below come from this load.
        log.Take();
        ipo->LoadProgramSynchronous("main.xml", true);
        EXPECT_FALSE(ipo->IsProgramLoaded()) << element;
        const std::vector<std::string> errors = log.Texts(Logging::ERROR);
        // The same text is expected for all three elements, the trigger included.
        EXPECT_TRUE(Contains(errors, "Could not read CommandCamera, incomplete arguments")) << element;
        EXPECT_TRUE(Contains(errors, "Could not parse program main.xml: Unknown or invalid command '" + name +
                                         "' in program"))
            << element;
    }

    // Quiet loading still logs the lines.
    auto ipo = MakeIpo(IPO::LOGIC);
    Write(R"(<Camera Nr="3" CameraName="Cam1" VarTargetPos="TargetPose" VarModelClass="Cls"/>)"
          R"(<CameraTrigger CameraName="Cam1"/>)");
    log.Take();
    ASSERT_EQ(ipo->LoadProgramSynchronous("main.xml", true), 0);
    const std::vector<std::string> lines = log.Texts(Logging::INFO);
    // The camera name keeps its spelling while both variable names appear in lower case.
    EXPECT_TRUE(Contains(lines, "   Nr. 3: Camera: Cam1 PosVariable: targetpose ClassVariable: cls"));
    // The element has no Nr attribute, and the line then shows 0.
    EXPECT_TRUE(Contains(lines, "   Nr. 0: CameraTrigger: Cam1"));
}

TEST_F(CommandCameraTest, RunningCopiesTheTargetIntoTheVariables)
{
    // Registered as "cam1" but addressed as "CAM1" and "Cam1" below: the lookup of a camera
    // ignores case.
    auto camera = Registered<HookCamera>("cam1");
    camera->hasTarget = true;
    camera->targetPosition = {100, 0, 50};
    camera->targetOrientation = {0, 0, 90};
    camera->targetModel = 1;
    auto ipo = Started(IPO::LOGIC, R"(<Camera Nr="1" CameraName="CAM1" VarTargetPos="TargetPose" VarModelClass="cls"/>)"
                                   R"(<CameraTrigger Nr="2" CameraName="Cam1"/>)");
    RunToEnd(*ipo);
    EXPECT_TRUE(errorCalls.empty());
    const DataTypes::RobotState pose = Pose();
    EXPECT_EQ(pose.pose(0, 3), 100.0f);
    EXPECT_EQ(pose.pose(1, 3), 0.0f);
    EXPECT_EQ(pose.pose(2, 3), 50.0f);
    EXPECT_EQ(pose.angleA, 0.0f);
    EXPECT_EQ(pose.angleB, 0.0f);
    EXPECT_EQ(pose.angleC, 90.0f);
    // Builds the expected rotation from the same angles, to show that the command updated the
    // matrix along with the angles and did not leave the old rotation of 10, 20, 30 in it.
    DataTypes::Matrix44 rotation;
    rotation.SetRotationABCDeg(0, 0, 90);
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            EXPECT_NEAR(pose.pose(row, column), rotation(row, column), 1e-6) << row << column;
    EXPECT_EQ(Variable("cls"), 1.0);
    EXPECT_EQ(camera->triggers.load(), 1);

    // A camera that knows no target keeps the pose and gives model -1.
    camera->hasTarget = false;
    // Runs on the memory the first program left behind: the pose still has x = 100 and angle C =
    // 90, while the class changes from 1 to -1.
    ipo = Started(IPO::LOGIC, R"(<Camera Nr="1" CameraName="cam1" VarTargetPos="targetpose" VarModelClass="cls"/>)");
    RunToEnd(*ipo);
    EXPECT_EQ(Pose().pose(0, 3), 100.0f);
    EXPECT_EQ(Pose().angleC, 90.0f);
    EXPECT_EQ(Variable("cls"), -1.0);
}

TEST_F(CommandCameraTest, AMissingVariableOrCameraIsAProgramError)
{
    Registered<HookCamera>("present");
    struct Case {
        std::string element;
        std::string error;
    };
    // The first case lacks both the variable and the camera. Only the variable may be reported,
    // which fixes the order of the checks: variables first, then the camera.
    const Case cases[] = {
        {R"(<Camera CameraName="absent" VarTargetPos="p" VarModelClass="cls"/>)", "Command: Could not find variable \"p\"!"},
        {R"(<Camera CameraName="present" VarTargetPos="targetpose" VarModelClass="q"/>)",
         "Command: Could not find variable \"q\"!"},
        {R"(<Camera CameraName="x" VarTargetPos="targetpose" VarModelClass="cls"/>)", "CommandCamera: Camera x does not exist"},
        {R"(<CameraTrigger CameraName="x"/>)", "CommandCameraTrigger: Camera x does not exist"},
    };
    for (const Case& c : cases) {
        auto ipo = Started(IPO::LOGIC, c.element);
        RunToEnd(*ipo);
        const std::vector<std::string> errors = log.Texts(Logging::ERROR);
        EXPECT_TRUE(Contains(errors, c.error)) << c.element;
        // Each program has a single element, hence "command 1 / 1" in front of the command's own
        // text.
        EXPECT_TRUE(Contains(errors, "IPO Error in program 'main.xml', command 1 / 1: " + c.error)) << c.element;
        EXPECT_FALSE(Contains(errors, "CommandCamera: Camera absent does not exist")) << c.element;
    }
    // The initial values are still there after all four failures, so a command that fails has
    // changed neither variable.
    EXPECT_EQ(Pose().pose(0, 3), 1.0f);
    EXPECT_EQ(Variable("cls"), 5.0);
}

TEST_F(CommandCameraTest, TextsOfTheCommands)
{
    auto camera = Read<CommandCamera>(R"(<Camera CameraName="Cam1" VarTargetPos="TargetPose" VarModelClass="cls"/>)");
    camera->m_Predecessor = 2;
    // Only the first of the three successors was set by Read; the other two show their initial -2.
    // The trigger below has no predecessor set and shows -42.
    EXPECT_EQ(camera->ToString(), "Command Camera Cam1 PosVariable: targetpose ClassVariable: cls - Pre: 2 - Succ: 7 -2 -2");
    auto trigger = Read<CommandCameraTrigger>(R"(<CameraTrigger CameraName="Cam1"/>)");
    EXPECT_EQ(trigger->ToString(), "Command CameraTrigger Cam1 - Pre: -42 - Succ: 7 -2 -2");
    const std::string longName(400, 'n');
    auto cut = Read<CommandCameraTrigger>("<CameraTrigger CameraName=\"" + longName + "\"/>");
    // The text is limited to 255 characters. "Command CameraTrigger " takes 22 of them, so a name
    // of 400 cannot fit and the text is cut.
    EXPECT_EQ(cut->ToString().size(), 255u);
}

// Holds first the registry and then the program memory on a second thread while this one steps the
// commands. A step that finds its lock taken has to return -1 at once and leave no effect, so that
// the same command can simply be stepped again.
TEST_F(CommandCameraTest, AStepNeverWaitsForTheRegistryOrTheMemory)
{
    auto camera = Registered<HookCamera>("held");
    camera->hasTarget = true;
    camera->targetPosition = {4, 5, 6};
    camera->targetModel = 3;
    auto command = Read<CommandCamera>(R"(<Camera CameraName="HELD" VarTargetPos="targetpose" VarModelClass="cls"/>)");
    auto trigger = Read<CommandCameraTrigger>(R"(<CameraTrigger CameraName="held"/>)");
    std::vector<std::string> changes;
    const auto recordChanges = [&](std::shared_ptr<const MemoryPosition> variable) {
        changes.push_back(variable->name);
    };
    memory.m_VariableChangedCallback = recordChanges;

    {
        // The registry lock, held while the manager asks the camera's status.
        ThreadHold registry([&](const ThreadHold::Keep& keep) {
            camera->onStatus = keep;
            CameraManager::Instance()->GetCLIStateString();
        });
        // The hold lasts until the end of this block, so a step that waited for the lock would
        // never come back and the test would hang here.
        EXPECT_EQ(command->Interpolate(4, 100, &state), -1);
        EXPECT_EQ(trigger->Interpolate(4, 100, &state), -1);
        EXPECT_EQ(camera->triggers.load(), 0);
    }
    // The stored function belongs to the hold that has just ended and must not run at the next
    // status request.
    camera->onStatus = nullptr;
    {
        ThreadHold store([&](const ThreadHold::Keep& keep) {
            // The callback runs inside SetVariableSingle, so blocking in it stops the writer in
            // the middle of its access to the memory. It also replaces recordChanges for that
            // time, which is why "other" is not among the recorded changes.
            memory.m_VariableChangedCallback = [&keep](std::shared_ptr<const MemoryPosition>) { keep(); };
            memory.SetVariableSingle("other", 1, true);
        });
        EXPECT_EQ(command->Interpolate(4, 100, &state), -1);
    }
    // Neither attempt wrote a variable, not even one of the two.
    EXPECT_TRUE(changes.empty());
    memory.m_VariableChangedCallback = recordChanges;
    EXPECT_EQ(command->Interpolate(4, 100, &state), 7);
    EXPECT_EQ(trigger->Interpolate(4, 100, &state), 7);
    // One notification for each variable, pose before class: the refused steps left nothing behind
    // that is now written a second time.
    EXPECT_EQ(changes, (std::vector<std::string>{"targetpose", "cls"}));
    EXPECT_EQ(Pose().pose(2, 3), 6.0f);
    EXPECT_EQ(Variable("cls"), 3.0);
    EXPECT_EQ(camera->triggers.load(), 1);
}

} // namespace
