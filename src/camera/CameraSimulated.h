#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "camera/CameraInterface.h"

namespace Velkor::Camera {

// The camera kind for set-ups without camera hardware: always connected, a
// fixed target pose and model from the project file, and, with its own
// "ImageEnabled" set, a blank 640 x 480 picture about every second. Its
// pictures are never encoded for CRI.
class CameraSimulated : public CameraInterface {
public:
    static const std::string TYPE_ID;  // "Sim"

    explicit CameraSimulated(const std::string& name);
    // Ends the picture thread (returns within about one picture period).
    ~CameraSimulated() override;

    // Starts the picture thread when the image flag is set and none runs.
    void Start() override;
    // Ends the picture thread and waits for it.
    void Stop() override;
    // The configured pose, each angle brought into [-180, 180] by one step; model 1; true.
    bool GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& model) const override;
    // "Name", "X" ... "C" (finite numbers) and "ImageEnabled"; never fails.
    int Read(const tinyxml2::XMLElement& element) override;
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) const override;
    std::string GetCRIConfigString(int cameraCount) const override;
    // Always 2 (connected).
    int GetStatus() const override;

    // The picture loop: a new blank picture, then a pause, while running.
    void Updater();

private:
    DataTypes::Vector3 m_Position{0, 0, 0};
    DataTypes::Vector3 m_Orientation{0, 0, 0};
    int m_ModelNumber = 1;
    std::atomic<bool> m_Running{false};
    bool m_ImageEnabled = false;

    std::thread m_Thread;
    std::mutex m_WakeLock;
    std::condition_variable m_Wake;
};

// The picture thread's entry: runs camera's Updater.
void UpdaterThread(void* camera);

} // namespace Velkor::Camera
