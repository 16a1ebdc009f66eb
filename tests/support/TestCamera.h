#pragma once

// A camera and a picture for tests of the camera registry, program commands
// and cloud pictures. Header-only: the support library links no subsystem, so
// only suites that link the camera library include this.

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera/CameraInterface.h"
#include "camera/Image.h"

namespace VelkorTest {

// A picture of a chosen size and timestamp. Its CRI text is "IMG<serial>"
// plus NUL (serial = the number given at construction), its cloud bytes the
// serial's text; either can be made to throw.
class TestImage : public Velkor::Imaging::Image {
public:
    TestImage(unsigned int width, unsigned int height, int64_t timestamp, int serial = 0) : serial(serial)
    {
        this->width = width;
        this->height = height;
        this->timestamp = timestamp;
    }

    void EncodeCRI(std::vector<char>& out, bool) const override
    {
        ++criEncodings;
        if (throwOnCRI)
            throw std::runtime_error("test image cannot be encoded");
        const std::string text = "IMG" + std::to_string(serial);
        out.assign(text.begin(), text.end());
        out.push_back('\0');
    }

    void EncodeCloud(std::vector<unsigned char>& out) const override
    {
        if (throwOnCloud)
            throw std::runtime_error("test image cannot be encoded");
        const std::string text = std::to_string(serial);
        out.assign(text.begin(), text.end());
    }

    int serial;
    bool throwOnCRI = false;
    bool throwOnCloud = false;
    mutable std::atomic<int> criEncodings{0};
};

// A camera that encodes its pictures on the encoder thread, records Start and
// Stop and reports a settable target and status.
class TestCamera : public Velkor::Camera::CameraInterface {
public:
    explicit TestCamera(const std::string& name, const std::string& type = "Test") : CameraInterface(type, name) {}
    ~TestCamera() override { StopEncoding(); }

    void Start() override
    {
        ++starts;
        StartEncoding();
    }
    void Stop() override
    {
        ++stops;
        StopEncoding();
    }
    bool GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& model) const override
    {
        if (!hasTarget)
            return false;
        position = targetPosition;
        orientation = targetOrientation;
        model = targetModel;
        return true;
    }
    int Read(const tinyxml2::XMLElement&) override { return 0; }
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) const override
    {
        return document.NewElement("HwCamera");
    }
    std::string GetCRIConfigString(int cameraCount) const override
    {
        return "CONFIG Camera " + std::to_string(cameraCount) + " " + m_Type + " " + m_Name;
    }
    int GetStatus() const override { return status; }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> status{2};
    bool hasTarget = false;
    DataTypes::Vector3 targetPosition{0, 0, 0};
    DataTypes::Vector3 targetOrientation{0, 0, 0};
    int targetModel = 1;
};

} // namespace VelkorTest
