/*
 * Gives the publishing code one shared set of topic suffixes, grouped into basics, status,
 * statistics and pictures. Each suffix starts with '/' because the base ends without one:
 * "user/bob/robot/R1" plus the first gives "user/bob/robot/R1/Basics/RobotName". A new topic needs
 * a declaration here and a definition in the source file, or its users fail to link.
 */
#pragma once

namespace Velkor::Cloud::MqttTopics {

// Suffixes of the cloud topics, appended to the client's topic base
// ("user/<user name>/robot/<client ID>").
extern const char* const BasicsRobotName;
extern const char* const BasicsRobotOwner;
extern const char* const BasicsConnectionStatus;
extern const char* const BasicsSWVersion;
extern const char* const BasicsSWDeviceID;
extern const char* const BasicsSWType;
extern const char* const BasicsModuleCount;
extern const char* const StatusLastMessageTopic;
extern const char* const StatusErrorStringTopic;
extern const char* const StatusErrorCodesTopic;
extern const char* const StatusTemperaturesPCBTopic;
extern const char* const StatusProgramRunningTopic;
extern const char* const StatusSubProgramsTopic;
extern const char* const StatusCurrentCommandTopic;
extern const char* const StatisticsUpTimeCompleteTopic;
extern const char* const StatisticsUpTimeLastTopic;
extern const char* const StatisticsUpTimeEnabledTopic;
extern const char* const StatisticsUpTimeMotionTopic;
extern const char* const StatisticsProgramStartsTopic;
extern const char* const ImageEnvironmentTopic;
extern const char* const ImageWorkareaTopic;

} // namespace Velkor::Cloud::MqttTopics
