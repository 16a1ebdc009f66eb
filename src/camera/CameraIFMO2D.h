#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>

#include "camera/CameraInterface.h"
#include "camera/CameraWorker.h"
#include "camera/TcpClient.h"
#include "foundation/Matrix44.h"
#include "foundation/TwoCopyValues.h"
#include "foundation/Vector3.h"

namespace Velkor::Camera {

// The camera kind for an ifm O2D vision sensor (200 and 500 series) reached
// over TCP. A worker thread connects, keeps the connection alive, asks for
// device information and pictures, and hands the received bytes to the
// receive window; each found object becomes a target pose in robot
// coordinates that programs read through GetTargetPos.
//
// Threads: the worker owns the client, the receive window and the timing
// members. The configuration members are set before Start (project reader,
// CRI configuration command). GetTargetPos, GetStatus and
// TriggerImageRecognition may run on any thread, the control cycle included:
// they only touch atomics and the result set, never wait and never allocate.
class CameraIFMO2D : public CameraInterface {
public:
    static const std::string TYPE_ID;  // "IFMO2D"

    // Sensor series; the same values name the two result message formats.
    enum CameraModel { Unknown = 0, O2D200 = 1, O2D500 = 2 };

    explicit CameraIFMO2D(const std::string& name);
    // Ends the worker (waits for it).
    ~CameraIFMO2D() override;

    // Starts the worker (and, with the image enabled, the encoder) when the
    // camera is active and not running; a worker that ended by itself is
    // waited for first.
    void Start() override;
    // Ends the worker and waits for it: within about 100 ms, unless a connect
    // is in progress (that takes as long as the system's connect).
    void Stop() override;
    // The latest result when it is valid and the camera is connected
    // (position mm, A = angle in [-180, 180] by one step, B = C = 0); else
    // zeros, model -1 and false. Never waits, never allocates.
    bool GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& model) const override;
    // The "HwCamera" attributes; a missing or non-finite number leaves its member. Always 0.
    int Read(const tinyxml2::XMLElement& element) override;
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) const override;
    // Reports a result without object at once and asks the worker to send
    // the trigger on the connection that stands now (nothing is sent when
    // there is none). Only sets atomics: safe on the control cycle.
    void TriggerImageRecognition() override;
    std::string GetCRIConfigString(int cameraCount) const override;
    // 0 inactive, 1 not connected or nothing received for longer than the
    // status time-out, 2 connected.
    int GetStatus() const override;

    // The configuration summary, two INFO lines.
    void PrintConfig() const;
    // A different model clears the result.
    void SetModel(CameraModel model);
    CameraModel GetModel() const { return m_Model.load(); }
    void SetProtocolVersion(CameraModel version);
    CameraModel GetProtocolVersion() const { return m_ProtocolVersion.load(); }
    // Builds the transfer matrix from up, look and origin (which changes up
    // and look to unit vectors). Throws std::invalid_argument for a zero vector.
    void CreateTransferMatrix();
    const DataTypes::Matrix44& GetTransferMatrix() const { return m_TransferMatrix; }

    // The result operations: the worker's (tests call them too). Each
    // publishes one whole result set.
    // A found object at pixel (x, y) (image coordinates) or robot (x, y, 0).
    void SetCameraResultPass(int x, int y, double angle, int model);
    void SetCameraResultPass(const DataTypes::Vector3& point, double angle, int model);
    // A result without object: valid, model -1, zero pose.
    void SetCameraResultFail();
    // An unusable result: not valid, model -1, zero pose.
    void SetCameraResultError();
    // Position and angle only (valid); model and new-result flag untouched.
    int SetImageCoordinate(int x, int y, double angle);
    int SetRobotCoordinate(const DataTypes::Vector3& point, double angle);
    int ResolutionX() const { return GetModel() == O2D500 ? 1280 : 640; }
    int ResolutionY() const { return GetModel() == O2D500 ? 960 : 480; }

    // Worker thread only: sends one request frame (ticket 1000 to 9999) while
    // running and connected.
    void SendMessage(int ticket, const std::string& content);
    void RequestKeepalive();
    void RequestPictureData();
    void RequestDeviceInfo();

    // The latest result as stored, whether or not the camera is connected.
    struct Result {
        DataTypes::Vector3 position;
        double angle;
        int model;
        bool valid;
    };
    Result GetResult() const;

    // The index of the first text within the length characters of data from
    // start on; -1 when text is empty, longer than length, or absent.
    static int Find(const char* data, int start, unsigned int length, const std::string& text);

    // The receiving half, worker thread only (tests drive it directly).
    // Appends bytes to the receive window, which keeps the newest 256.
    void ConsumePartialMessage(const char* data, int count);
    // Evaluates the window: result messages (with a picture announcement),
    // picture replies and, while the model is unknown, device replies.
    void ParsePartialMessage();
    // Keeps the picture buffer when it holds size bytes, else replaces it.
    void ReserveImageDataBuffer(unsigned int size);
    // Stores picture bytes; a complete picture becomes the camera's image and
    // the bytes after it go to the window and are parsed.
    void ConsumePartialImageData(const char* data, int count);
    // Makes an image of the complete picture (bitmap or JPEG signature within
    // the first 128 bytes) and ends picture mode.
    void AcceptImageData();
    // Ends picture mode and drops the camera's image.
    void DiscardImageData();
    int WindowFill() const { return m_WindowFill.load(); }
    std::string WindowText() const { return std::string(m_Window, static_cast<std::size_t>(m_WindowFill.load())); }
    // Bytes of the picture being received; 0 in message mode.
    unsigned int ExpectedImageLength() const { return m_ImageExpected.load(); }
    unsigned int ImageBufferCapacity() const { return m_ImageCapacity.load(); }

    // The largest picture taken from the sensor (bytes).
    static constexpr unsigned int MAX_IMAGE_SIZE = 2097152;

    bool IsRunning() const { return m_Worker.Running(); }
    bool IsConnected() const { return m_Connected.load(); }
    // Whether the worker waits in a pause now (see CameraWorker::Sleeping;
    // tests). Atomics only.
    bool WorkerSleeping() const { return m_Worker.Sleeping(); }

    // The worker's body and its thread entry.
    void MainLoop();
    static void ThreadMainLoop(void* camera);

    // Configuration, set before Start.
    std::string ip;
    int port = 0;
    int coordinateType = 0;  // 1: the sensor reports robot coordinates; else pixels
    double scaleX = 0.0;     // robot length units per pixel
    double scaleY = 0.0;
    DataTypes::Vector3 origin{0, 0, 0};
    DataTypes::Vector3 look{0, 0, 0};
    DataTypes::Vector3 up{0, 0, 0};
    // Held while the camera thread rewrites look and up in place (the
    // transfer matrix) and while the report and the project writer read them.
    mutable std::mutex m_FrameLock;
    double zDistance = 0.0;

    // Periods and time-outs of the connection loop, set before Start.
    std::chrono::milliseconds receiveTimeout{5000};      // no data for longer ends the connection
    std::chrono::milliseconds keepaliveIdle{3000};       // quiet time before keepalives
    std::chrono::milliseconds keepaliveRepeat{1000};     // at most one keepalive per this
    std::chrono::milliseconds picturePeriod{1000};       // picture requests while the image is enabled
    std::chrono::milliseconds deviceInfoPeriod{2000};    // device requests while the model is unknown
    std::chrono::milliseconds statusTimeout{5000};       // connection lost without data for longer
    std::chrono::milliseconds reconnectPause{5000};      // after a failed or at once ended connection

    // Sees each request frame just before it goes out, with the number of
    // the connection (1 for the first) and the time then: the pacing of the
    // requests shows here, whatever the peer's reading. Set before Start;
    // called on the worker thread, must not block.
    std::function<void(const std::string& frame, std::uint64_t connection, Clock::time_point sending)> frameSending;

private:
    enum ResultField { X, Y, Z, ANGLE, MODEL, VALID, FIELDS };
    using ResultSet = TwoCopyValues<double, FIELDS>::Values;

    // Stores a result; a valid one with a number that is not finite is
    // stored as an unusable result (model -1, not valid) instead.
    void PublishResult(const DataTypes::Vector3& position, double angle, int model, bool valid);
    DataTypes::Vector3 ImageToRobot(int x, int y) const;
    // Stores and sends a trigger the caller left for the worker.
    void HandleTrigger();
    void ConnectedLoop(Clock::time_point connectTime);
    void EvaluateResult(const std::smatch& match);
    // Starts picture mode for length bytes; the window's bytes from start on
    // are the first of them.
    void StartPicture(unsigned int length, int start);
    // Drops the first count characters of the window.
    void DropFromWindow(int count);
    bool TakePictureReply();
    void TakeDeviceReply();
    // Waits up to duration or until Stop, handling triggers every 100 ms.
    void Pause(std::chrono::milliseconds duration);

    std::atomic<bool> m_Connected{false};
    TcpClient m_Client;
    bool m_TransferMatrixReady = false;
    DataTypes::Matrix44 m_TransferMatrix;
    TwoCopyValues<double, FIELDS> m_Result;  // starts as model 0, not valid
    std::atomic<CameraModel> m_Model{Unknown};
    std::atomic<CameraModel> m_ProtocolVersion{O2D200};

    // A trigger the worker has not handled yet: 0 none, otherwise
    // (connection number << 1) | 1, connection number 0 when none stood.
    std::atomic<std::uint64_t> m_PendingTrigger{0};
    std::atomic<std::uint64_t> m_Connection{0};  // number of the connection that stands

    std::atomic<Clock::time_point> m_LastReceive;
    Clock::time_point m_LastKeepalive;
    Clock::time_point m_LastPictureRequest;
    Clock::time_point m_LastDeviceInfoRequest;

    char m_Window[256] = {};
    std::atomic<int> m_WindowFill{0};
    std::unique_ptr<char[]> m_ImageBuffer;
    std::atomic<unsigned int> m_ImageCapacity{0};
    unsigned int m_ImageReceived = 0;
    std::atomic<unsigned int> m_ImageExpected{0};  // 0: message mode

    const std::string m_PictureTicket = "1002";
    const std::string m_DeviceTicket = "1003";
    std::regex m_ResultExpression;
    std::regex m_ModelExpression;
    std::regex m_DeviceExpression;

    CameraWorker m_Worker;  // last: ends before the members its thread uses
};

} // namespace Velkor::Camera
