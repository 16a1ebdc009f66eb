#pragma once

#include <string>

namespace Velkor::Camera {

// The settings of one camera as a client gives them: its kind ("IFMO2D",
// "SolutionBinPicking" or "USB"), its name and the fields that kind uses;
// the camera library builds the camera from it. Plain value.
struct CameraSettings {
    // The TCP ports a network camera may have, in the project file and from
    // a client alike.
    static constexpr int MIN_PORT = 1;
    static constexpr int MAX_PORT = 65535;

    std::string type;
    std::string name;
    bool active = true;
    bool imageEnabled = false;
    // USB cameras: the number N of "/dev/video<N>" (any int; below 0 names
    // no device).
    int deviceNumber = 0;
    // The two network cameras.
    std::string ip;
    int port = 0;
    float originX = 0.0f;
    float originY = 0.0f;
    float originZ = 0.0f;
    float lookX = 0.0f;
    float lookY = 0.0f;
    float lookZ = 0.0f;
    float upX = 0.0f;
    float upY = 0.0f;
    float upZ = 0.0f;
    double zDistance = 0.0;
    // The vision sensor only.
    double scaleX = 0.0;
    double scaleY = 0.0;
    bool robotCoordinates = false; // CoordinateType 1; false: image coordinates

    bool operator==(const CameraSettings&) const = default;
};

} // namespace Velkor::Camera
