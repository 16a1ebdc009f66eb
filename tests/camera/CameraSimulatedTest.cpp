/*
 * Exercises the simulated camera from its XML element to its reported target, its written
 * attributes and its pictures. Each test builds a camera by parsing one element, then checks what
 * the getters return or what Write puts back. Angles are stored as read and folded only when the
 * target is asked for, so the log and the written XML keep 270 where the target says -90. The
 * picture tests depend on a thread that Start launches, so they poll for a result instead of
 * expecting one at once.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "camera/CameraSimulated.h"
#include "camera/ImageYUV.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

using Velkor::Camera::CameraSimulated;

namespace {

// A simulated camera read from one "HwCamera" element.
std::unique_ptr<CameraSimulated> ReadCamera(const std::string& xml)
{
    // The document is local, so the returned camera must not depend on the element after Read.
    tinyxml2::XMLDocument document;
    EXPECT_EQ(document.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
    auto camera = std::make_unique<CameraSimulated>("unnamed");
    EXPECT_EQ(camera->Read(*document.RootElement()), 0);
    return camera;
}

float TargetA(const CameraSimulated& camera)
{
    // The 9s are sentinels: an angle that GetTargetPos failed to set would come back as 9 and not
    // pass for a real 0.
    DataTypes::Vector3 position(9, 9, 9), orientation(9, 9, 9);
    int model = 0;
    EXPECT_TRUE(camera.GetTargetPos(position, orientation, model));
    EXPECT_EQ(model, 1);
    return orientation.x;
}

} // namespace

TEST(CameraSimulated, ReadsLogsAndReportsItsTarget)
{
    VelkorTest::LogCapture log;
    const auto camera = ReadCamera(R"(<HwCamera Type="Sim" Name="s1" A="270"/>)");
    EXPECT_EQ(log.Texts(Velkor::Logging::INFO),
              (std::vector<std::string>{"Camera Sim: Loading configuration",
                                        "Camera Simulated 's1': Configuration loaded: Pos=(0.0, 0.0, 0.0) "
                                        "Ori=(270.0, 0.0, 0.0)"}));
    EXPECT_EQ(camera->GetName(), "s1");
    EXPECT_EQ(camera->GetType(), "Sim");
    // 270 lies above 180, so one turn is taken off: 270 - 360 = -90.
    EXPECT_FLOAT_EQ(TargetA(*camera), -90.0f);
    EXPECT_EQ(camera->GetCRIConfigString(2), "CONFIG Camera 2 Sim s1");
    EXPECT_EQ(camera->GetStatus(), 2);
}

TEST(CameraSimulated, AnglesAreFoldedByOneStepAndBadNumbersIgnored)
{
    // -200 + 360 = 160 and 540 - 360 = 180. Both 180 and -180 stay as they are, so the range is
    // closed at both ends. Text that is no number, and values that are not finite, count as 0.
    const struct {
        const char* a;
        float expected;
    } cases[] = {{"-200", 160.0f}, {"540", 180.0f}, {"180", 180.0f}, {"-180", -180.0f}, {"abc", 0.0f},
                 {"nan", 0.0f},    {"inf", 0.0f}};
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(TargetA(*ReadCamera(std::string(R"(<HwCamera Name="s" A=")") + c.a + "\"/>")), c.expected)
            << c.a;

    const auto camera = ReadCamera(R"(<HwCamera Name="s" X="12.5" Y="nan" Z="abc"/>)");
    DataTypes::Vector3 position, orientation;
    int model = 0;
    camera->GetTargetPos(position, orientation, model);
    EXPECT_FLOAT_EQ(position.x, 12.5f);
    EXPECT_FLOAT_EQ(position.y, 0.0f);
    EXPECT_FLOAT_EQ(position.z, 0.0f);
}

TEST(CameraSimulated, WritesItsAttributesInOrderAndExactly)
{
    // The extreme floats must come back as the same short text, so a fixed number of decimals
    // would fail here. B and C are absent from the input yet written as 0.
    const auto camera =
        ReadCamera(R"(<HwCamera Name="s1" X="0.1" Y="-3.4028235e+38" Z="1e-45" A="270" ImageEnabled="TRUE"/>)");
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* element = camera->Write(document);
    ASSERT_NE(element, nullptr);
    EXPECT_STREQ(element->Name(), "HwCamera");
    std::vector<std::pair<std::string, std::string>> attributes;
    for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
        attributes.emplace_back(a->Name(), a->Value());
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Type", "Sim"}, {"Name", "s1"}, {"X", "0.1"}, {"Y", "-3.4028235e+38"}, {"Z", "1e-45"},
        {"A", "270"},    {"B", "0"},     {"C", "0"},   {"ImageEnabled", "True"}};
    EXPECT_EQ(attributes, expected);
    document.InsertFirstChild(element);
    // The temporary camera is gone after this statement, but the element's memory belongs to the
    // document.
    EXPECT_EQ(ReadCamera(R"(<HwCamera Name="s1" ImageEnabled="0"/>)")->Write(document)->Attribute("ImageEnabled"),
              std::string("False"));
}

TEST(CameraSimulated, WithoutImageEnabledStartMakesNoPictures)
{
    auto camera = ReadCamera(R"(<HwCamera Name="s1"/>)");
    camera->Start();
    camera->Stop();
    EXPECT_EQ(camera->GetImage(), nullptr);
}

TEST(CameraSimulated, MakesBlankPicturesAndNeverEncodesThem)
{
    auto camera = ReadCamera(R"(<HwCamera Name="s1" ImageEnabled="TRUE"/>)");
    camera->Start();
    camera->Start();  // already running: nothing more
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetImage() != nullptr; }));
    // Holding this picture keeps its address from being reused, so a different pointer later
    // proves a new picture.
    const auto first = camera->GetImage();
    const auto* picture = dynamic_cast<const Velkor::Imaging::ImageYUV*>(first.get());
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->width, 640u);
    EXPECT_EQ(picture->height, 480u);
    // Two bytes per pixel: 640 * 480 * 2 = 614400. Pictures are compared through their encoded
    // bytes.
    const std::vector<unsigned char> zeros(640 * 480 * 2, 0);
    const Velkor::Imaging::ImageYUV blank(zeros.data(), 640 * 480 * 2, 640, 480);
    std::vector<unsigned char> expected, actual;
    blank.EncodeCloud(expected);
    picture->EncodeCloud(actual);
    EXPECT_EQ(actual, expected);

    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetImage() != first; }));
    std::stringstream out;
    EXPECT_EQ(camera->GetEncodedImage(out), 0);
    EXPECT_FALSE(camera->imageEnabled);

    // A restart runs one picture thread again; destroying the running camera ends it.
    camera->Stop();
    camera->Start();
    // May be null or already a new picture; either way the wait needs a later one.
    const auto beforeRestart = camera->GetImage();
    ASSERT_TRUE(VelkorTest::WaitUntil([&] { return camera->GetImage() != beforeRestart; }));
    camera.reset();
}
