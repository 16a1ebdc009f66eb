#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <tinyxml2.h>

#include "camera/Image.h"
#include "foundation/LogLevel.h"
#include "foundation/LogRateLimiter.h"
#include "foundation/Vector3.h"

namespace Velkor::Camera {

// The base of every camera kind. Besides the operations each kind implements
// it carries what all kinds share: identity, the "Active" and "ImageEnabled"
// settings, the flags and time stamps with which the camera manager paces its
// CRI texts, the latest picture and that picture already encoded as CRI text
// (double-buffered, filled by the 50 ms encoder thread or by a kind's own
// thread through CheckEncodeCRIImage).
//
// Threads: the kinds' own threads set images; the manager's updater calls
// Start and Stop; the CRI publisher reads the encoded text, flags and status
// under the manager's registry lock and never waits for an encoding pass.
class CameraInterface {
public:
    using Clock = std::chrono::steady_clock;
    // A time that never was: every wait counted from it has passed. (Not the
    // clock's zero, which is the machine's boot.)
    static constexpr Clock::time_point NEVER = Clock::time_point::min();
    // Whether more than interval has passed from since to now; always after NEVER.
    static bool Elapsed(Clock::time_point now, Clock::time_point since, Clock::duration interval)
    {
        return since == NEVER || now - since > interval;
    }

    // Ends the encoder thread if a kind left it running.
    virtual ~CameraInterface();
    CameraInterface(const CameraInterface&) = delete;
    CameraInterface& operator=(const CameraInterface&) = delete;

    // Begins and ends the kind's work; called on the manager's updater thread.
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // The latest target pose (mm, degrees A, B, C) and model number; whether a
    // target is known. Callers pre-fill the outputs.
    virtual bool GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& model) const = 0;
    // Reads the kind's attributes of its "HwCamera" element; 0 on success.
    virtual int Read(const tinyxml2::XMLElement& element) = 0;
    // A new, unattached "HwCamera" element describing the camera, or null.
    virtual tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) const = 0;
    // Asks the camera for a new recognition; does nothing unless a kind overrides it.
    virtual void TriggerImageRecognition();
    // The "CONFIG Camera ..." text; cameraCount is the number of cameras in the registry.
    virtual std::string GetCRIConfigString(int cameraCount) const = 0;
    // 0 inactive, 1 not connected, 2 connected, other values error.
    virtual int GetStatus() const = 0;

    const std::string& GetType() const { return m_Type; }
    const std::string& GetName() const { return m_Name; }
    const std::string& GetDescription() const { return m_Description; }

    // Stores image when it is a different object from the latest one (an
    // empty pointer counts as one) and marks it for encoding; the image
    // already stored changes nothing. Blocks while an encoding pass runs.
    void SetImage(std::shared_ptr<const Imaging::Image> image);
    // The latest image, or empty. Blocks while an encoding pass runs.
    std::shared_ptr<const Imaging::Image> GetImage() const;
    // Appends the latest CRI image text (ending with its NUL) to out; returns
    // the characters appended, 0 while no text was ever encoded. Takes only a
    // short lock of its own: never waits for an encoding pass.
    int GetEncodedImage(std::stringstream& out) const;

    // Starts the encoder thread; call only while none of this camera runs.
    void StartEncoding();
    // Ends the encoder thread and waits for it; without one only lowers the flag.
    void StopEncoding();
    // One encoding pass of the latest image into the hidden text buffer,
    // which then becomes the shown one; nothing changes without an image or
    // when the encoding is empty.
    void EncodeCRIImage();
    // Encodes when a new image is waiting, then raises the new-encoded-image flag.
    void CheckEncodeCRIImage();
    // The encoder thread's body: a due pass every 50 ms while running.
    static void EncodingThread(void* camera);

    bool IsImageToEncode() const { return m_ImageToEncode.load(); }

    // Logs the counts of refused data still open (see AdmitRefusal) whose
    // last line is a second or more back. Any thread; cheap when nothing is
    // counted (the manager's updater calls it every pass).
    void FlushRefusals();
    bool IsEncoding() const { return m_EncoderRunning.load(); }

    std::atomic<bool> active{false};             // the "Active" setting
    std::atomic<bool> imageEnabled{false};       // the "ImageEnabled" setting
    std::atomic<bool> newResult{false};          // a new recognition result waits for the manager
    std::atomic<bool> newEncodedImage{false};    // raised after every due encoding pass
    // When the manager last sent each text; NEVER until the first one.
    std::atomic<Clock::time_point> lastResultTextTime{NEVER};
    std::atomic<Clock::time_point> lastImageTextTime{NEVER};

protected:
    CameraInterface(std::string type, std::string name);

    static constexpr int REFUSAL_KINDS = 8;
    // Whether the line of a refusal of what the camera sent is logged: the
    // first of its kind (0..REFUSAL_KINDS-1; another kind: always), then at
    // most one a second.
    // The refusals between are counted and said with their number at `level`:
    // "Camera '<name>': <what>: N more not logged". `what` is a literal.
    // Any thread; never waits for long, allocates nothing itself.
    bool AdmitRefusal(int kind, const char* what, Logging::LogLevel level);

    std::string m_Type;
    std::string m_Name;
    std::string m_Description;

private:
    void RunEncoder();
    void ReportRefusals(const LogRateLimiter::Key* kind, std::uint64_t count);

    struct RefusalKind {
        std::atomic<const char*> what{""};
        std::atomic<Logging::LogLevel> level{Logging::ERROR};
    };
    std::array<RefusalKind, REFUSAL_KINDS> m_RefusalKinds;
    LogRateLimiter m_RefusalLog;

    mutable std::mutex m_ImageLock;  // the latest image and every encoding pass
    std::shared_ptr<const Imaging::Image> m_Image;
    std::atomic<bool> m_ImageToEncode{false};

    std::thread m_EncoderThread;
    std::atomic<bool> m_EncoderRunning{false};
    std::mutex m_EncoderWakeLock;
    std::condition_variable m_EncoderWake;

    mutable std::mutex m_EncodedLock;  // the two text buffers and the selector
    std::string m_EncodedImage[2];
    bool m_ShowFirstBuffer = false;    // readers see buffer 0 when true, buffer 1 when false
};

} // namespace Velkor::Camera
