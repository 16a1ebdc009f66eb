#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "ProgramMemoryTestSupport.h"
#include "foundation/RobotState.h"
#include "foundation/Log.h"
#include "foundation/UserFramesSingleton.h"
#include "programs/Command.h"
#include "programs/ProgramOffsets.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/ThrownText.h"

namespace ProgramsTest {

using DataTypes::Matrix44;
using DataTypes::RobotState;
using DataTypes::Vector3;
using Velkor::Logging::ERROR;
using Velkor::Logging::INFO;
using Velkor::Programs::Command;
using Velkor::Programs::ProgramOffsets;
using VelkorTest::LogCapture;
using VelkorTest::ThrownText;

// One element parsed from text; it lives as long as the holder.
class XmlElement {
public:
    explicit XmlElement(const std::string& xml)
    {
        EXPECT_EQ(m_Document.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    }
    tinyxml2::XMLElement* get() { return m_Document.RootElement(); }

private:
    tinyxml2::XMLDocument m_Document;
};

// A reading case: the element, whether the command comes out valid, and the
// INFO and ERROR texts reading it logs.
struct ReadCase {
    std::string xml;
    bool valid;
    std::vector<std::string> infos;
    std::vector<std::string> errors;
};

// Reads each case with read(xml) (a command pointer, read with logging on) and
// checks its validity and the texts logged.
template <class Read>
void ExpectReadCases(const std::vector<ReadCase>& cases, Read read)
{
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.xml);
        LogCapture log;
        const auto command = read(c.xml);
        EXPECT_EQ(command->m_Valid, c.valid);
        const auto entries = log.Take();
        EXPECT_EQ(LogCapture::Texts(entries, INFO), c.infos);
        EXPECT_EQ(LogCapture::Texts(entries, ERROR), c.errors);
    }
}

// A store and a user-frame registry of its own (an empty frames file in a
// temporary folder).
class MotionCommandTest : public ProgramMemoryTest {
protected:
    void SetUp() override
    {
        ProgramMemoryTest::SetUp();
        Velkor::UserFramesSingleton::SetRootPath(m_Frames.Path());
    }

    // A frame with its origin at (x, y, z) and axes parallel to the base.
    static void DefineShiftedFrame(const std::string& name, float x, float y, float z)
    {
        using DataTypes::Vector3;
        Velkor::UserFramesSingleton::Instance().DefineUserFrame(
            name, DataTypes::UserFrame(Vector3(x, y, z), Vector3(x + 1, y, z), Vector3(x, y + 1, z)));
    }

    static void ExpectNear(const DataTypes::Vector3& actual, const DataTypes::Vector3& expected,
                           float tolerance = 1e-3f)
    {
        EXPECT_NEAR(actual.x, expected.x, tolerance);
        EXPECT_NEAR(actual.y, expected.y, tolerance);
        EXPECT_NEAR(actual.z, expected.z, tolerance);
    }

    // c on the fixture's store, its successor 7.
    void Attach(Command& c) const
    {
        c.m_Memory = memory.get();
        c.m_Successor[0] = 7;
    }

    // c attached (as Attach), then read from xml.
    template <class C>
    std::unique_ptr<C> ReadInto(std::unique_ptr<C> c, const std::string& xml, bool quiet = true) const
    {
        Attach(*c);
        XmlElement e(xml);
        c->ReadXML(e.get(), quiet);
        return c;
    }

    // The target c's GetTargetPosition gives from current.
    static RobotState TargetFrom(Command& c, RobotState& current)
    {
        RobotState target;
        float v = 0, j = 0, a = 0, s = 0;
        c.GetTargetPosition(&current, &target, v, j, a, s);
        return target;
    }

    // Steps a self-interpolation as the logic interpreter does until the
    // command answers something other than -1; calls counts the calls.
    static int RunToEnd(const std::function<int()>& step, int& calls, int limit = 100000)
    {
        calls = 0;
        int result = -1;
        while (result == -1 && calls < limit) {
            result = step();
            ++calls;
        }
        return result;
    }

private:
    VelkorTest::TempDir m_Frames;
};

} // namespace ProgramsTest
