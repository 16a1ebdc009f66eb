/*
 * Holds the single definition of each topic suffix that the client appends to its topic base. The
 * include is needed for linkage: a const object at namespace scope is internal to its source file
 * unless an earlier extern declaration, here the header's, makes it external.
 */
#include "plant/MqttTopics.h"

namespace Velkor::Cloud::MqttTopics {

const char* const BasicsRobotName = "/Basics/RobotName";
const char* const BasicsRobotOwner = "/Basics/RobotOwner";
const char* const BasicsConnectionStatus = "/Basics/ConnectionStatus";
const char* const BasicsSWVersion = "/Basics/SWVersion";
// The constant's name has "SW" but the published text does not; the same goes for the type below.
const char* const BasicsSWDeviceID = "/Basics/DeviceID";
const char* const BasicsSWType = "/Basics/Type";
const char* const BasicsModuleCount = "/Basics/ModuleCount";
// The Status and Statistics suffixes pair one to one with the twelve TelemetryData fields.
const char* const StatusLastMessageTopic = "/Status/LastMessage";
const char* const StatusErrorStringTopic = "/Status/ErrorString";
const char* const StatusErrorCodesTopic = "/Status/ErrorCodes";
const char* const StatusTemperaturesPCBTopic = "/Status/TemperaturesPCB";
const char* const StatusProgramRunningTopic = "/Status/ProgramRunning";
const char* const StatusSubProgramsTopic = "/Status/SubPrograms";
const char* const StatusCurrentCommandTopic = "/Status/CurrentCommand";
const char* const StatisticsUpTimeCompleteTopic = "/Statistics/UpTimeComplete";
const char* const StatisticsUpTimeLastTopic = "/Statistics/UpTimeLast";
const char* const StatisticsUpTimeEnabledTopic = "/Statistics/UpTimeEnabled";
const char* const StatisticsUpTimeMotionTopic = "/Statistics/UpTimeMotion";
const char* const StatisticsProgramStartsTopic = "/Statistics/ProgramStarts";
const char* const ImageEnvironmentTopic = "/Pictures/2DEnvironment";
const char* const ImageWorkareaTopic = "/Pictures/2DWorkarea";

} // namespace Velkor::Cloud::MqttTopics
