/*
 * Carries a camera's latest picture from the thread that sets it to the readers of its encoded
 * text, and limits repeated log lines about refused data. SetImage stores the picture and raises a
 * flag; the encoder loop, or a direct call of CheckEncodeCRIImage, lowers it and encodes into the
 * text buffer readers do not see, then swaps the two. The picture and the texts have separate
 * locks, so GetEncodedImage waits for a text copy at most, while SetImage and GetImage wait for a
 * whole pass.
 */
#include "camera/CameraInterface.h"

#include <exception>
#include <vector>

#include "foundation/Log.h"
#include "foundation/ThreadName.h"

namespace Velkor::Camera {

namespace {

constexpr auto kEncoderPeriod = std::chrono::milliseconds(50);

} // namespace

CameraInterface::CameraInterface(std::string type, std::string name)
    : m_Type(std::move(type)),
      m_Name(std::move(name)),
      m_RefusalLog([this](const LogRateLimiter::Key* kind, std::uint64_t count) { ReportRefusals(kind, count); },
                   REFUSAL_KINDS)
{
}

bool CameraInterface::AdmitRefusal(int kind, const char* what, Logging::LogLevel level)
{
    if (kind < 0 || kind >= REFUSAL_KINDS)
        return true;
    // Text and level are stored before Admit, so a later count is reported with those of the
    // latest refusal of its kind.
    RefusalKind& entry = m_RefusalKinds[static_cast<std::size_t>(kind)];
    entry.what = what;
    entry.level = level;
    return m_RefusalLog.Admit({0, kind}, LogRateLimiter::Clock::now());
}

void CameraInterface::FlushRefusals() { m_RefusalLog.Flush(LogRateLimiter::Clock::now()); }

void CameraInterface::ReportRefusals(const LogRateLimiter::Key* kind, std::uint64_t count)
{
    // Every kind has an entry of its own: no kind is ever without room.
    if (kind == nullptr || kind->code < 0 || kind->code >= REFUSAL_KINDS)
        return;
    const RefusalKind& entry = m_RefusalKinds[static_cast<std::size_t>(kind->code)];
    Log::instance()->addInternal(entry.level.load(), "Camera '%s': %s: %llu more not logged", m_Name,
                                 entry.what.load(), static_cast<unsigned long long>(count));
}

CameraInterface::~CameraInterface()
{
    // Joined here because the thread uses this object's members, and destroying a joinable
    // std::thread ends the process.
    StopEncoding();
    // What is still counted is said now.
    m_RefusalLog.Flush(LogRateLimiter::Clock::now() + LogRateLimiter::DEFAULT_INTERVAL);
}

void CameraInterface::TriggerImageRecognition() {}

void CameraInterface::SetImage(std::shared_ptr<const Imaging::Image> image)
{
    std::lock_guard<std::mutex> lock(m_ImageLock);
    if (image == m_Image)
        return;
    // An empty pointer replacing a picture raises the flag too; that pass encodes nothing and
    // readers keep the previous text.
    m_Image = std::move(image);
    m_ImageToEncode = true;
}

std::shared_ptr<const Imaging::Image> CameraInterface::GetImage() const
{
    std::lock_guard<std::mutex> lock(m_ImageLock);
    return m_Image;
}

int CameraInterface::GetEncodedImage(std::stringstream& out) const
{
    std::string text;
    {
        std::lock_guard<std::mutex> lock(m_EncodedLock);
        text = m_EncodedImage[m_ShowFirstBuffer ? 0 : 1];
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<int>(text.size());
}

void CameraInterface::StartEncoding()
{
    // A second start would replace a joinable thread, which ends the process.
    if (m_EncoderThread.joinable())
        StopEncoding();
    // Raised before the thread exists, so that a StopEncoding right after
    // this call always ends it.
    m_EncoderRunning = true;
    m_EncoderThread = std::thread(&CameraInterface::EncodingThread, this);
}

void CameraInterface::StopEncoding()
{
    {
        // Lowering the flag under the wake lock keeps the notification from falling between the
        // encoder's check and its wait, which would delay the join by up to one period.
        std::lock_guard<std::mutex> lock(m_EncoderWakeLock);
        m_EncoderRunning = false;
    }
    m_EncoderWake.notify_all();
    if (m_EncoderThread.joinable())
        m_EncoderThread.join();
}

void CameraInterface::EncodeCRIImage()
{
    std::lock_guard<std::mutex> lock(m_ImageLock);
    if (!m_Image)
        return;
    std::vector<char> encoded;
    m_Image->EncodeCRI(encoded, true);
    if (encoded.empty())
        return;
    // Taken only after the encoding, and always inside the image lock; the opposite order
    // elsewhere could deadlock.
    std::lock_guard<std::mutex> textLock(m_EncodedLock);
    // With the selector false, readers see buffer 1 and this pass fills buffer 0; the flip then
    // shows buffer 0, and the next pass fills buffer 1.
    std::string& hidden = m_EncodedImage[m_ShowFirstBuffer ? 1 : 0];
    hidden.assign(encoded.data(), encoded.size());
    m_ShowFirstBuffer = !m_ShowFirstBuffer;
}

void CameraInterface::CheckEncodeCRIImage()
{
    if (!m_ImageToEncode)
        return;
    // Lowered first: an image set during the pass is encoded by the next one.
    m_ImageToEncode = false;
    EncodeCRIImage();
    newEncodedImage = true;
}

void CameraInterface::EncodingThread(void* camera)
{
    SetThreadName(ThreadNames::CAMERA_ENCODER);
    static_cast<CameraInterface*>(camera)->RunEncoder();
}

void CameraInterface::RunEncoder()
{
    while (m_EncoderRunning) {
        try {
            CheckEncodeCRIImage();
        } catch (const std::exception& error) {
            // The waiting flag was already lowered, so a picture that failed is not tried again
            // until another is set.
            newEncodedImage = true;
            Log::instance()->addInternal(Logging::ERROR, "Camera '%s': image encoding failed: %s", m_Name,
                                         error.what());
        } catch (...) {
            newEncodedImage = true;
            Log::instance()->addInternal(Logging::ERROR, "Camera '%s': image encoding failed: %s", m_Name,
                                         "unknown error");
        }
        std::unique_lock<std::mutex> lock(m_EncoderWakeLock);
        m_EncoderWake.wait_for(lock, kEncoderPeriod, [this] { return !m_EncoderRunning; });
    }
}

} // namespace Velkor::Camera
