#pragma once

// The vision sensor camera of the camera tests, set up as the CRI camera
// command would. Header-only.

#include <chrono>
#include <memory>

#include "camera/CameraIFMO2D.h"

namespace VelkorTest {

// A camera named "cam", active, on 127.0.0.1:port: image coordinates, scale
// 0.5 and 0.25, Z distance 100, up (1, 0, 0), look (0, 0, 1), origin 0; its
// periods shortened (device requests 200 ms, keepalives after 300 ms and
// then every 100 ms, pictures 100 ms, reconnect pause 300 ms) and the
// time-outs 10 s.
inline std::unique_ptr<Velkor::Camera::CameraIFMO2D> MakeVisionSensor(int port)
{
    using namespace std::chrono_literals;
    auto camera = std::make_unique<Velkor::Camera::CameraIFMO2D>("cam");
    camera->active = true;
    camera->ip = "127.0.0.1";
    camera->port = port;
    camera->scaleX = 0.5;
    camera->scaleY = 0.25;
    camera->zDistance = 100;
    camera->up = {1, 0, 0};
    camera->look = {0, 0, 1};
    camera->deviceInfoPeriod = 200ms;
    camera->keepaliveIdle = 300ms;
    camera->keepaliveRepeat = 100ms;
    camera->picturePeriod = 100ms;
    camera->statusTimeout = 10s;
    camera->receiveTimeout = 10s;
    camera->reconnectPause = 300ms;
    return camera;
}

} // namespace VelkorTest
