/*
 * Moves camera settings between XML attributes and variables. When reading numbers, the caller's
 * variable is its own default: a missing or unusable attribute leaves it as it was. ReadConnection
 * and ReadFrame build on the single-value readers, NewConnectionElement and WriteFrame produce the
 * matching attributes, and no state is kept between calls.
 */
#include "camera/CameraAttributes.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/Log.h"
#include "foundation/ParseInteger.h"
#include "foundation/StringUtils.h"
#include "master/CameraSettings.h"
#include "master/XmlAttributes.h"

namespace Velkor::Camera::CameraAttributes {

bool ContainsTrue(const tinyxml2::XMLElement& element, const char* name)
{
    const char* text = element.Attribute(name);
    return text != nullptr && StringUtils::ToLower(text).find("true") != std::string::npos;
}

void ReadNumber(const tinyxml2::XMLElement& element, const char* name, double& value)
{
    const char* text = element.Attribute(name);
    if (text == nullptr)
        return;
    char* end = nullptr;
    const double number = std::strtod(text, &end);
    // end equal to text means that no number was read. Text behind a number is accepted, so
    // "12.5mm" gives 12.5, while "nan" and "inf" are refused.
    if (end != text && std::isfinite(number))
        value = number;
}

void ReadNumber(const tinyxml2::XMLElement& element, const char* name, float& value)
{
    // Starting from the current value makes a missing attribute write the same value back. A
    // number such as 1e39 is finite as a double but beyond the float range, so the second check
    // refuses it.
    double number = value;
    ReadNumber(element, name, number);
    if (std::isfinite(static_cast<float>(number)))
        value = static_cast<float>(number);
}

bool ReadInteger(const tinyxml2::XMLElement& element, const char* name, int& value, int minimum, int maximum,
                 const std::string& prefix)
{
    const char* text = element.Attribute(name);
    // A missing attribute counts as success, so ReadConnection keeps the port it had; only a
    // refused text sets it to 0.
    if (text == nullptr)
        return true;
    int read = 0;
    if (StringUtils::ReadInteger(text, read) == StringUtils::IntegerRead::Read && read >= minimum && read <= maximum) {
        value = read;
        return true;
    }
    // The text as written, cut to a readable length.
    constexpr std::size_t kShown = 40;
    const std::string shown(text, ::strnlen(text, kShown));
    Log::instance()->addInternal(Logging::ERROR, "%s: %s \"%s\" is no whole number from %d to %d, ignored", prefix,
                                 name, shown, minimum, maximum);
    return false;
}

void ReadConnection(const tinyxml2::XMLElement& element, const char* kind, std::string& name,
                    std::string& description, std::string& ip, int& port, std::atomic<bool>& active,
                    std::atomic<bool>& imageEnabled)
{
    if (const char* text = element.Attribute("Name"))
        name = text;
    if (const char* text = element.Attribute("Description"))
        description = text;
    if (const char* text = element.Attribute("IP"))
        ip = text;
    // Name is read before the port so that a refusal is logged under the newly read name.
    if (!ReadInteger(element, "Port", port, CameraSettings::MIN_PORT, CameraSettings::MAX_PORT, std::string("Camera ") + kind + " '" + name + "'"))
        port = 0;
    // Unlike the texts above, a missing flag does not keep its value: it becomes false.
    active = ContainsTrue(element, "Active");
    imageEnabled = ContainsTrue(element, "ImageEnabled");
}

tinyxml2::XMLElement* NewConnectionElement(tinyxml2::XMLDocument& document, const std::string& type,
                                           const std::string& name, bool active, bool imageEnabled,
                                           const std::string& description, const std::string& ip, int port)
{
    // The document owns the element's memory, so the element must not outlive it. The caller still
    // has to insert it.
    tinyxml2::XMLElement* element = document.NewElement("HwCamera");
    element->SetAttribute("Type", type.c_str());
    element->SetAttribute("Name", name.c_str());
    element->SetAttribute("Active", TrueFalse(active));
    element->SetAttribute("ImageEnabled", TrueFalse(imageEnabled));
    element->SetAttribute("Description", description.c_str());
    element->SetAttribute("IP", ip.c_str());
    element->SetAttribute("Port", port);
    return element;
}

namespace {

// The order is fixed by the index arithmetic in ReadFrame and WriteFrame: i / 3 picks origin, look
// or up, and i % 3 the component. Index 5, "LookZ", is vector 1, component 2.
constexpr const char* kFrameNames[9] = {"OriginX", "OriginY", "OriginZ", "LookX", "LookY",
                                        "LookZ",   "UpX",     "UpY",     "UpZ"};

} // namespace

void ReadFrame(const tinyxml2::XMLElement& element, DataTypes::Vector3& origin, DataTypes::Vector3& look,
               DataTypes::Vector3& up, double& zDistance)
{
    DataTypes::Vector3* vectors[3] = {&origin, &look, &up};
    for (unsigned int i = 0; i < 9; ++i)
        ReadNumber(element, kFrameNames[i], (*vectors[i / 3])[i % 3]);
    ReadNumber(element, "ZDistance", zDistance);
}

void WriteFrame(tinyxml2::XMLElement& element, const DataTypes::Vector3& origin, const DataTypes::Vector3& look,
                const DataTypes::Vector3& up, double zDistance)
{
    const DataTypes::Vector3* vectors[3] = {&origin, &look, &up};
    for (unsigned int i = 0; i < 9; ++i)
        XmlAttributes::SetNumber(&element, kFrameNames[i], (*vectors[i / 3])[i % 3]);
    XmlAttributes::SetNumber(&element, "ZDistance", zDistance);
}

double FoldAngle(double angle)
{
    // 270 becomes -90 and -200 becomes 160, while both limits stay as they are. Only one turn is
    // taken off, so 900 gives 540.
    if (angle > 180.0)
        angle -= 360.0;
    if (angle < -180.0)
        angle += 360.0;
    return angle;
}

const char* TrueFalse(bool value)
{
    // ContainsTrue reads both spellings back correctly. The pointers refer to string literals and
    // stay valid for the whole run.
    return value ? "True" : "False";
}

} // namespace Velkor::Camera::CameraAttributes
