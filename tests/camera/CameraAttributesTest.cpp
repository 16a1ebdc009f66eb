// The integer settings of the cameras' project elements: read whole and in
// range, or refused with a line that names them, never wrapped onto another
// port or device.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "camera/CameraBinPicking.h"
#include "camera/CameraIFMO2D.h"
#include "camera/CameraUSB.h"
#include "camera/TcpClient.h"
#include "support/LogCapture.h"
#include "support/LoopbackTcp.h"

using Velkor::Logging::ERROR;
using VelkorTest::LogCapture;

namespace {

// Reads the element into camera; returns the ERROR lines logged meanwhile.
template <class Camera>
std::vector<std::string> ReadInto(Camera& camera, const std::string& xml)
{
    tinyxml2::XMLDocument document;
    EXPECT_EQ(document.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
    // Capturing starts after the parse, so the returned lines are those logged while Read runs.
    LogCapture log;
    // Read is expected to return 0 for refused values too: a bad setting is logged but does not
    // fail the element.
    EXPECT_EQ(camera.Read(*document.RootElement()), 0);
    return log.Texts(ERROR);
}

} // namespace

TEST(CameraAttributes, PortsAreWholeNumbersOfThePortRange)
{
    // Blanks around the number are accepted, anything else beside the digits is not. Cut to 16
    // bits, 70000 would become port 4464 and -1 would become 65535; both must give 0 instead.
    const struct {
        const char* port;
        int expected;  // 0: refused, no port
        bool refused;
    } cases[] = {
        {"502", 502, false},       {" 65535 ", 65535, false},  {"1", 1, false},
        {"99999999999", 0, true},  {"70000", 0, true},        {"0", 0, true},
        {"-1", 0, true},           {"12abc", 0, true},        {"", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const std::string attributes = std::string(R"(Name="cam" IP="127.0.0.1" Port=")") + c.port + "\"";
        Velkor::Camera::CameraBinPicking binPicking("x");
        // A preset other than 0 shows that a refused port is reset to 0 rather than left as it
        // was.
        binPicking.port = 7;
        const std::vector<std::string> errors = ReadInto(binPicking, "<HwCamera " + attributes + "/>");
        EXPECT_EQ(binPicking.port, c.expected);
        Velkor::Camera::CameraIFMO2D sensor("x");
        // The returned lines are dropped here: for this camera the port alone is compared, not the
        // wording of the error.
        ReadInto(sensor, "<HwCamera " + attributes + "/>");
        EXPECT_EQ(sensor.port, c.expected);
        if (c.refused) {
            EXPECT_EQ(errors, std::vector<std::string>{std::string("Camera BinPicking 'cam': Port \"") + c.port +
                                                       "\" is no whole number from 1 to 65535, ignored"});
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
    // Missing: unchanged.
    Velkor::Camera::CameraBinPicking binPicking("x");
    // In contrast to a refused value, which gives 0, an absent attribute keeps the preset 7 and
    // logs nothing.
    binPicking.port = 7;
    EXPECT_TRUE(ReadInto(binPicking, R"(<HwCamera Name="cam"/>)").empty());
    EXPECT_EQ(binPicking.port, 7);
}

TEST(CameraAttributes, DeviceNumbersNeverFallBackToTheFirstDevice)
{
    // -1 is a valid int, so it logs no error, yet it yields no path. A parser that stops at the
    // first odd character would read "2abc" as 2 and "0x1" as 0, and so open /dev/video2 or
    // /dev/video0.
    const struct {
        const char* number;
        std::string path;
        bool refused;
    } cases[] = {
        {"3", "/dev/video3", false},
        {"-1", "", false},
        {"12345678901234567890", "", true},
        {"2abc", "", true},
        {"0x1", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        Velkor::Camera::CameraUSB camera("x", 0);
        const std::vector<std::string> errors =
            ReadInto(camera, std::string(R"(<HwCamera Name="u1" DeviceNum=")") + c.number + "\"/>");
        EXPECT_EQ(camera.GetDevicePath(), c.path);
        EXPECT_EQ(errors.size(), c.refused ? 1u : 0u);
        // EXPECT_EQ does not end the test, so the check for an empty list keeps errors[0] from
        // reading past the end.
        if (c.refused && !errors.empty()) {
            EXPECT_EQ(errors[0], std::string("Camera USB 'u1': DeviceNum \"") + c.number +
                                     "\" is no whole number from -2147483648 to 2147483647, ignored");
        }
    }
}

TEST(CameraAttributes, AClientRefusesPortsOutsideThePortRange)
{
    // A real listener makes a wrapped port show: with port 40000, 105536 cut to 16 bits is 40000
    // again, and Connect would succeed.
    VelkorTest::LoopbackListener listener;
    LogCapture log;
    Velkor::TcpClient client;
    // 65536 above a listening port: not that port, and no other.
    EXPECT_FALSE(client.Connect("127.0.0.1", listener.Port() + 65536));
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(client.Connect("127.0.0.1", 0));
    EXPECT_EQ(log.Texts(ERROR),
              (std::vector<std::string>{"TCP client: Connect failed: port " + std::to_string(listener.Port() + 65536) +
                                            " is no port number",
                                        "TCP client: Connect failed: port 0 is no port number"}));
    // The same client then reaches the listener, so the refusals came from the numbers and left
    // the client usable.
    EXPECT_TRUE(client.Connect("127.0.0.1", listener.Port()));
}
