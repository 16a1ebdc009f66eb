// Vision sensor (IFM O2D) replies from untrusted bytes: the input is what the
// sensor sends, cut into reads as the connection's worker gets them, and the
// reads go to the receive window and the message parser, or to the picture
// buffer while a picture is announced, as the worker hands them on. The first
// byte chooses the size of the reads (1 to 256 bytes), the second the sensor
// model (O2D500 pictures are larger). Results, device replies and pictures
// are all taken on this path. One camera serves the run; each input begins
// as a new connection does, with no picture and no message in the window.
//
// Promises checked: nothing crashes; the window never holds more than its 256 bytes;
// an announced picture never grows beyond its buffer; every picture the
// camera keeps is encoded for the clients on the way.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCamera.h"
#include "FuzzSupport.h"
#include "camera/CameraIFMO2D.h"
#include "support/VisionSensorCamera.h"

using Velkor::Camera::CameraIFMO2D;

namespace {

constexpr const char* TARGET = "vision_sensor_replies";
constexpr int WINDOW_SIZE = 256;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    if (size < 2)
        return 0;
    const std::size_t chunk = data[0] + 1u;
    // One camera for the run: building one compiles its three result
    // expressions, which would take most of the time per input. Each input
    // starts as a new connection does: no picture, and a window that holds
    // no message (zero bytes, which the parser passes over).
    static const std::unique_ptr<CameraIFMO2D> camera = [] {
        auto made = VelkorTest::MakeVisionSensor(0);
        made->imageEnabled = true;
        return made;
    }();
    camera->DiscardImageData();
    const std::string empty(WINDOW_SIZE, '\0');
    camera->ConsumePartialMessage(empty.data(), WINDOW_SIZE);
    camera->ParsePartialMessage();
    VelkorFuzz::EncodeNewPicture(*camera);
    camera->SetModel(data[1] & 1 ? CameraIFMO2D::O2D500 : CameraIFMO2D::O2D200);
    camera->CreateTransferMatrix();

    const char* bytes = reinterpret_cast<const char*>(data) + 2;
    const std::size_t count = size - 2;
    for (std::size_t at = 0; at < count;) {
        const int piece = static_cast<int>(std::min(chunk, count - at));
        if (camera->ExpectedImageLength() != 0) {
            camera->ConsumePartialImageData(bytes + at, piece);
        } else {
            camera->ConsumePartialMessage(bytes + at, piece);
            camera->ParsePartialMessage();
        }
        at += static_cast<std::size_t>(piece);
        if (camera->ExpectedImageLength() > CameraIFMO2D::MAX_IMAGE_SIZE ||
            camera->ImageBufferCapacity() < camera->ExpectedImageLength())
            VelkorFuzz::Fail(TARGET, "the picture outgrew its buffer");
        if (camera->WindowFill() < 0 || camera->WindowFill() > WINDOW_SIZE)
            VelkorFuzz::Fail(TARGET, "window fill " + std::to_string(camera->WindowFill()));
        VelkorFuzz::EncodeNewPicture(*camera);
    }
    return 0;
}
