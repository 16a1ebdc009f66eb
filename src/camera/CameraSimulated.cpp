/*
 * Stands in for a camera: it reports a fixed pose from the project file and, if its own image flag
 * is set, publishes a blank picture about once a second. Start creates a thread that runs Updater
 * through UpdaterThread; Stop lowers m_Running and wakes the thread through the condition variable
 * they share. Read has to run before Start, because Start does nothing while m_ImageEnabled is
 * false, its initial value.
 */
#include "camera/CameraSimulated.h"

#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include "camera/CameraAttributes.h"
#include "camera/ImageYUV.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "master/XmlAttributes.h"
#include "foundation/ThreadName.h"

namespace Velkor::Camera {

namespace {

constexpr unsigned int kPictureWidth = 640;
constexpr unsigned int kPictureHeight = 480;
// 640 * 480 pixels of 2 bytes each make 614400 bytes.
constexpr unsigned int kPictureBytes = kPictureWidth * kPictureHeight * 2;  // YUYV
constexpr auto kPicturePeriod = std::chrono::seconds(1);

} // namespace

const std::string CameraSimulated::TYPE_ID = "Sim";

CameraSimulated::CameraSimulated(const std::string& name) : CameraInterface(TYPE_ID, name) {}

CameraSimulated::~CameraSimulated()
{
    // The thread uses this object, and destroying a std::thread that is still joinable ends the
    // process, so the thread is joined first.
    Stop();
}

void CameraSimulated::Start()
{
    if (m_Running || !m_ImageEnabled)
        return;
    // A thread left from an earlier run has been told to end: wait for it.
    if (m_Thread.joinable())
        m_Thread.join();
    // Raised before the thread exists: Updater tests the flag first and would otherwise end
    // without a picture.
    m_Running = true;
    m_Thread = std::thread(UpdaterThread, this);
}

void CameraSimulated::Stop()
{
    {
        // Without the lock the flag could fall between the updater's test and its sleep, and the
        // join below would wait out the rest of the second.
        std::lock_guard<std::mutex> lock(m_WakeLock);
        m_Running = false;
    }
    m_Wake.notify_all();
    // A thread cannot join itself, hence the test of the id.
    if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id())
        m_Thread.join();
}

bool CameraSimulated::GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& model) const
{
    position = m_Position;
    // Folding is done on the way out; m_Orientation keeps the angles as read, so Write saves what
    // was configured.
    const auto fold = [](float angle) { return static_cast<float>(CameraAttributes::FoldAngle(angle)); };
    orientation = DataTypes::Vector3(fold(m_Orientation.x), fold(m_Orientation.y), fold(m_Orientation.z));
    model = m_ModelNumber;
    return true;
}

int CameraSimulated::Read(const tinyxml2::XMLElement& element)
{
    Log::addInfo("Camera Sim: Loading configuration");
    if (const char* name = element.Attribute("Name"))
        m_Name = name;
    XmlAttributes::QueryFinite(&element, "X", m_Position.x);
    XmlAttributes::QueryFinite(&element, "Y", m_Position.y);
    XmlAttributes::QueryFinite(&element, "Z", m_Position.z);
    XmlAttributes::QueryFinite(&element, "A", m_Orientation.x);
    XmlAttributes::QueryFinite(&element, "B", m_Orientation.y);
    XmlAttributes::QueryFinite(&element, "C", m_Orientation.z);
    XmlAttributes::QueryBool(&element, "ImageEnabled", m_ImageEnabled);
    Log::addInfo("Camera Simulated '" + m_Name + "': Configuration loaded: Pos=" + m_Position.ToString() +
                 " Ori=" + m_Orientation.ToString());
    return 0;
}

tinyxml2::XMLElement* CameraSimulated::Write(tinyxml2::XMLDocument& document) const
{
    tinyxml2::XMLElement* element = document.NewElement("HwCamera");
    element->SetAttribute("Type", TYPE_ID.c_str());
    element->SetAttribute("Name", m_Name.c_str());
    XmlAttributes::SetNumber(element, "X", m_Position.x);
    XmlAttributes::SetNumber(element, "Y", m_Position.y);
    XmlAttributes::SetNumber(element, "Z", m_Position.z);
    XmlAttributes::SetNumber(element, "A", m_Orientation.x);
    XmlAttributes::SetNumber(element, "B", m_Orientation.y);
    XmlAttributes::SetNumber(element, "C", m_Orientation.z);
    element->SetAttribute("ImageEnabled", m_ImageEnabled ? "True" : "False");
    return element;
}

// The fixed part needs at most 27 characters (14 for the leading words, 11 for the number, 2
// spaces), well within the 64.
std::string CameraSimulated::GetCRIConfigString(int cameraCount) const
{
    // Room for the whole name: nothing is cut.
    return StringUtils::FormatBounded(m_Type.size() + m_Name.size() + 64, "CONFIG Camera %d %s %s", cameraCount,
                                      m_Type.c_str(), m_Name.c_str());
}

int CameraSimulated::GetStatus() const
{
    return 2;
}

void CameraSimulated::Updater()
{
    while (m_Running) {
        // Caught inside the loop, so a failed picture is logged and the next is tried after the
        // pause.
        try {
            const std::vector<unsigned char> frame(kPictureBytes, 0);
            SetImage(std::make_shared<const Imaging::ImageYUV>(frame.data(), kPictureBytes, kPictureWidth,
                                                               kPictureHeight));
        } catch (const std::exception& error) {
            Log::instance()->addInternal(Logging::ERROR, "Camera Simulated '%s': could not make a picture: %s",
                                         m_Name, error.what());
        } catch (...) {
            Log::instance()->addInternal(Logging::ERROR, "Camera Simulated '%s': could not make a picture: %s",
                                         m_Name, "unknown error");
        }
        std::unique_lock<std::mutex> lock(m_WakeLock);
        m_Wake.wait_for(lock, kPicturePeriod, [this] { return !m_Running; });
    }
}

void UpdaterThread(void* camera)
{
    SetThreadName(ThreadNames::CAMERA);
    // Start passes a CameraSimulated pointer as void*; the cast must name that same class, not its
    // base.
    static_cast<CameraSimulated*>(camera)->Updater();
}

} // namespace Velkor::Camera
