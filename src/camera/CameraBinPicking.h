#pragma once

#include <mutex>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "camera/CameraInterface.h"
#include "camera/CameraWorker.h"
#include "camera/TcpClient.h"
#include "foundation/Matrix44.h"
#include "foundation/TwoCopyValues.h"
#include "foundation/Vector3.h"

namespace Velkor::Camera {

// The camera kind for an external bin-picking vision system polled over
// TCP: the worker sends "REQUEST" again and again and evaluates each answer
// between "0000start" and "stop" (verdict, model class, angle and an
// optional 8-bit 640 x 480 bitmap). It reports no position: the transfer
// matrix is built but not applied. Its pictures are never encoded for CRI.
//
// Threads: the worker owns its client and buffers. The configuration
// members are set before Start. GetTargetPos and GetStatus may run on any
// thread, the control cycle included: they never wait and never allocate.
class CameraBinPicking : public CameraInterface {
public:
    static const std::string TYPE_ID;  // "SolutionBinPicking"

    static constexpr std::size_t READ_SIZE = 8192;
    static constexpr std::size_t MESSAGE_SIZE = 309000;

    explicit CameraBinPicking(const std::string& name);
    // Ends the worker (waits for it).
    ~CameraBinPicking() override;

    // Starts the worker when the camera is active and not running; a worker
    // that ended by itself is waited for first.
    void Start() override;
    // Ends the worker and waits for it: within about 100 ms, unless a
    // connect is in progress.
    void Stop() override;
    // The latest answer when it found an object and the camera is connected:
    // position 0, A = the angle in [-180, 180] by one step, the model class;
    // else zeros, model -1 and false. Never waits, never allocates.
    bool GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& model) const override;
    // The "HwCamera" attributes; a missing or non-finite number leaves its member. Always 0.
    int Read(const tinyxml2::XMLElement& element) override;
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) const override;
    std::string GetCRIConfigString(int cameraCount) const override;
    // 0 inactive, 1 not connected, 2 connected; 3 (an error) while connected
    // after an answer was dropped, until the next answer is evaluated.
    int GetStatus() const override;

    void PrintConfig() const;
    // Builds the transfer matrix (up and look become unit vectors); throws
    // std::invalid_argument for a zero vector.
    void CreateTransferMatrix();
    const DataTypes::Matrix44& GetTransferMatrix() const { return m_TransferMatrix; }

    // Evaluates one answer of length bytes (at most its first 128 are read):
    // 0 for "PASS", -1 for "FAIL", -2 for neither. Raises the new-result flag
    // and sets or drops the picture. Worker thread (tests call it directly).
    int ParseMessage(const char* message, unsigned int length);
    // The index of the first text within the first length bytes of data; -1
    // when absent, empty or longer than length.
    static int Find(const char* data, unsigned int length, const std::string& text);

    bool IsRunning() const { return m_Worker.Running(); }
    // Whether the worker waits in a pause or a poll interval now (see
    // CameraWorker::Sleeping; tests). Atomics only.
    bool WorkerSleeping() const { return m_Worker.Sleeping(); }
    bool IsConnected() const { return m_Connected.load(); }
    // Whether the latest answer found an object, its model class and angle.
    bool ResultValid() const { return m_Result.Get()[VALID] != 0.0; }
    // Bytes held in the message buffer (worker's view; for tests).
    std::size_t MessageFill() const { return m_MessageFill.load(); }
    // Hands bytes to the answer assembly as the connected worker does with
    // each read, keeping the partial answer between calls. Only while the
    // worker does not run (fuzzing feeds the replies this way). Allocates
    // the buffers on first use.
    void AssembleReceived(const char* data, std::size_t count);

    // The worker's body and its thread entry.
    void MainLoop();
    static void ThreadMainLoop(void* camera);

    // Configuration, set before Start.
    std::string ip;
    int port = 0;
    DataTypes::Vector3 origin{0, 0, 0};
    DataTypes::Vector3 look{0, 0, 0};
    DataTypes::Vector3 up{0, 0, 0};
    // Held while the camera thread rewrites look and up in place (the
    // transfer matrix) and while the report and the project writer read them.
    mutable std::mutex m_FrameLock;
    double zDistance = 0.0;

    // The pause after a failed or at once ended connection.
    std::chrono::milliseconds reconnectPause{5000};
    // How long an answer with a picture may take to arrive whole; after that
    // it is dropped and the answers behind it are evaluated.
    std::chrono::milliseconds pictureBound{4000};
    // Called on the worker before each answer is evaluated (tests force failures with it).
    std::atomic<void (*)()> answerHook{nullptr};

private:
    enum ResultField { ANGLE, MODEL, VALID, FIELDS };

    // Per run of the worker.
    struct Buffers {
        std::vector<char> read = std::vector<char>(READ_SIZE);
        std::vector<char> message = std::vector<char>(MESSAGE_SIZE);
        std::size_t fill = 0;
        bool imageMode = false;                 // the answer at the start carries a picture
        Clock::time_point pictureSince{};       // when that answer's picture was announced
        // An answer was dropped since the last read: the answers that came
        // before the drop was found do not clear its ERROR status, only one
        // of a later read does.
        bool dropInThisRead = false;
    };

    void ConnectedLoop(TcpClient& client, Buffers& buffers);
    void Assemble(Buffers& buffers, const char* data, std::size_t count);
    // Evaluates every complete answer the buffer holds, in order.
    void TakeAnswers(Buffers& buffers);
    // Evaluates the answer at the buffer's start, which ends at stop, and
    // moves the next answer to the start.
    void TakeAnswer(Buffers& buffers, std::size_t stop);
    // Drops the answer at the buffer's start (logged; the status shows ERROR,
    // published to clients at once, until a good answer of a later read) and
    // moves the next answer after from to the start. A refusal kind (see
    // AdmitRefusal) limits the lines of drops that can come in a flood; -1:
    // every drop is logged (one that waited out a bound cannot flood).
    void DropAnswer(Buffers& buffers, std::size_t from, const std::string& why, int refusalKind = -1);
    // The status shows ERROR from now on (see DropAnswer).
    void ShowDrop(Buffers& buffers);
    // Moves the first answer that starts after from to the buffer's start;
    // empties the buffer without one.
    void SkipToNextAnswer(Buffers& buffers, std::size_t from);
    // Drops an answer whose picture did not arrive within pictureBound.
    void CheckPictureBound(Buffers& buffers);
    void EvaluatePicture(const char* message, unsigned int length, const std::string& head);

    // The buffers of AssembleReceived.
    std::unique_ptr<Buffers> m_ReceivedBuffers;
    std::atomic<bool> m_Connected{false};
    std::atomic<bool> m_AnswerDropped{false};
    bool m_TransferMatrixReady = false;
    DataTypes::Matrix44 m_TransferMatrix;
    TwoCopyValues<double, FIELDS> m_Result;
    std::atomic<std::size_t> m_MessageFill{0};

    CameraWorker m_Worker;  // last: ends before the members its thread uses
};

} // namespace Velkor::Camera
