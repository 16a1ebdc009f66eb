#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <tinyxml2.h>

#include "ProgramMemoryTestSupport.h"
#include "foundation/RobotState.h"
#include "foundation/UserFramesSingleton.h"
#include "support/TempDir.h"

namespace ProgramsTest {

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
