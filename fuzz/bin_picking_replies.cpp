// Bin-picking replies from untrusted bytes: the input is what the vision
// system sends, cut into reads as the connection's worker gets them, and each
// read goes through the answer assembly (start and end tokens, the picture an
// answer announces, answers split over reads or several in one) to the
// answer parser. The first byte chooses the size of the reads (1 to 256 bytes,
// or 8192, the worker's read buffer, for 0).
//
// Promises checked: nothing crashes; the message buffer never holds more than
// its size; a kept result is a finite angle and position; every picture the
// camera keeps is encoded for the clients on the way.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzCamera.h"
#include "FuzzSupport.h"
#include "camera/CameraBinPicking.h"
#include "foundation/Vector3.h"

using Velkor::Camera::CameraBinPicking;

namespace {

constexpr const char* TARGET = "bin_picking_replies";

void CheckResult(const CameraBinPicking& camera)
{
    DataTypes::Vector3 position;
    DataTypes::Vector3 orientation;
    int model = 0;
    if (!camera.GetTargetPos(position, orientation, model))
        return;
    for (const float value : {position.x, position.y, position.z, orientation.x, orientation.y, orientation.z})
        if (!std::isfinite(value))
            VelkorFuzz::Fail(TARGET, "a target that is no number");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    if (size < 1)
        return 0;
    const std::size_t chunk = data[0] == 0 ? CameraBinPicking::READ_SIZE : data[0] + 0u;
    CameraBinPicking camera("bp");
    camera.active = true;
    camera.imageEnabled = true;
    camera.look = {0, 0, 1};
    camera.up = {1, 0, 0};
    camera.zDistance = 100;
    camera.CreateTransferMatrix();

    const char* bytes = reinterpret_cast<const char*>(data) + 1;
    const std::size_t count = size - 1;
    for (std::size_t at = 0; at < count;) {
        const std::size_t piece = std::min(chunk, count - at);
        camera.AssembleReceived(bytes + at, piece);
        at += piece;
        if (camera.MessageFill() > CameraBinPicking::MESSAGE_SIZE)
            VelkorFuzz::Fail(TARGET, "message fill " + std::to_string(camera.MessageFill()));
        CheckResult(camera);
        VelkorFuzz::EncodeNewPicture(camera);
    }
    return 0;
}
