#pragma once

#include <atomic>
#include <string>

#include <tinyxml2.h>

#include "foundation/Vector3.h"

// Attribute reading and small value rules shared by the network camera kinds.
namespace Velkor::Camera::CameraAttributes {

// Whether the attribute, lower-cased, contains "true"; false when it is missing.
bool ContainsTrue(const tinyxml2::XMLElement& element, const char* name);
// A decimal number (strtod) of the attribute; a missing, unreadable or
// non-finite value leaves value unchanged.
void ReadNumber(const tinyxml2::XMLElement& element, const char* name, double& value);
void ReadNumber(const tinyxml2::XMLElement& element, const char* name, float& value);
// A whole number of the attribute (StringUtils::ReadInteger: sign and
// digits only) from minimum to maximum. Missing: value unchanged, true.
// Anything else is refused: an ERROR line "<prefix>: <name> "<text>" is no
// whole number from <minimum> to <maximum>, ignored", value unchanged, false.
bool ReadInteger(const tinyxml2::XMLElement& element, const char* name, int& value, int minimum, int maximum,
                 const std::string& prefix);
// The settings both network cameras share: "Name", "Description", "IP"
// and "Port" (missing leaves a value unchanged; one that is no port number,
// 1 to 65535, is refused as ReadInteger says and leaves port 0, no port),
// "Active" and "ImageEnabled" (ContainsTrue). kind names the camera kind in
// the refusal's line ("Camera <kind> '<name>'").
void ReadConnection(const tinyxml2::XMLElement& element, const char* kind, std::string& name,
                    std::string& description, std::string& ip, int& port, std::atomic<bool>& active,
                    std::atomic<bool>& imageEnabled);
// A new, unattached "HwCamera" element with "Type", "Name", "Active",
// "ImageEnabled", "Description", "IP" and "Port", in this order.
tinyxml2::XMLElement* NewConnectionElement(tinyxml2::XMLDocument& document, const std::string& type,
                                           const std::string& name, bool active, bool imageEnabled,
                                           const std::string& description, const std::string& ip, int port);
// The camera frame: "OriginX" ... "UpZ" (floats) and "ZDistance", read as
// ReadNumber does and written in that order (shortest exact text).
void ReadFrame(const tinyxml2::XMLElement& element, DataTypes::Vector3& origin, DataTypes::Vector3& look,
               DataTypes::Vector3& up, double& zDistance);
void WriteFrame(tinyxml2::XMLElement& element, const DataTypes::Vector3& origin, const DataTypes::Vector3& look,
                const DataTypes::Vector3& up, double zDistance);
// An angle in degrees brought towards [-180, 180] by one step each way.
double FoldAngle(double angle);
// "True" or "False".
const char* TrueFalse(bool value);

} // namespace Velkor::Camera::CameraAttributes
