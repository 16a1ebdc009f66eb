#pragma once

namespace Velkor::Camera {

// Installs the creators of the program elements "Camera" and "CameraTrigger"
// in the loader's table. Called once at start-up, before programs are loaded.
void RegisterCameraCommands();

} // namespace Velkor::Camera
