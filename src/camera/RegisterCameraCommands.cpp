/*
 * Hands the program element table one factory for each of the two camera element names; a factory
 * ignores its IPO argument and makes a new shared command object on every call.
 */
#include "camera/RegisterCameraCommands.h"

#include <memory>

#include "camera/CommandCamera.h"
#include "camera/CommandCameraTrigger.h"
#include "programs/ProgramElementTable.h"

namespace Velkor::Camera {

void RegisterCameraCommands()
{
    using Programs::ProgramElementTable;
    ProgramElementTable::SetCreator("Camera",
                                    [](Programs::IPO&) { return std::make_shared<Programs::CommandCamera>(); });
    ProgramElementTable::SetCreator("CameraTrigger",
                                    [](Programs::IPO&) { return std::make_shared<Programs::CommandCameraTrigger>(); });
}

} // namespace Velkor::Camera
