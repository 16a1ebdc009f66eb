#pragma once

#include <string_view>

namespace Velkor {

// The names the controller's threads carry, as `ps -L -o tid,comm`,
// `top -H`, a debugger and /proc/<pid>/task/<tid>/comm show them (at most
// 15 characters, the kernel's limit). One thread kind, one name; threads of
// a kind that run several at once (a CRI client's reader) share it.
namespace ThreadNames {
inline constexpr std::string_view MAIN = "velkor-main";
inline constexpr std::string_view CYCLE = "cycle";
inline constexpr std::string_view CYCLE_OPERATIONS = "cycle-ops";
inline constexpr std::string_view POSITION_LOG = "position-log";
inline constexpr std::string_view MOTOR_STOP = "motor-stop";
inline constexpr std::string_view PROGRAM_START = "program-start";
inline constexpr std::string_view PROGRAM_LOADER = "program-loader";
inline constexpr std::string_view PATH_PLANNER = "path-planner";
inline constexpr std::string_view CONSOLE = "console";
inline constexpr std::string_view LOG_QUEUE = "log-queue";
inline constexpr std::string_view USER_FRAMES = "frames-writer";
inline constexpr std::string_view CAN_READER = "can-reader";
inline constexpr std::string_view CANOPEN_WORKER = "canopen-worker";
inline constexpr std::string_view CANOPEN_DRIVE = "canopen-drive";
inline constexpr std::string_view CANOPEN_HEARTBEAT = "canopen-hbeat";
inline constexpr std::string_view CRI_LISTENER = "cri-listener";
inline constexpr std::string_view CRI_READER = "cri-reader";
inline constexpr std::string_view CRI_WRITER = "cri-writer";
inline constexpr std::string_view CRI_DOWNLOAD = "cri-download";
inline constexpr std::string_view CRI_VARIABLES = "cri-variables";
inline constexpr std::string_view MODBUS_LISTENER = "modbus-listen";
inline constexpr std::string_view MODBUS_COILS = "modbus-coils";
inline constexpr std::string_view CLOUD_UPDATER = "cloud-updater";
inline constexpr std::string_view CAMERA_MANAGER = "camera-manager";
inline constexpr std::string_view CAMERA = "camera";
inline constexpr std::string_view CAMERA_ENCODER = "camera-encoder";
inline constexpr std::string_view APP_MONITOR = "app-monitor";
inline constexpr std::string_view APP_STREAM = "app-stream";
inline constexpr std::string_view APP_STREAMS = "app-streams";
inline constexpr std::string_view APP_RELEASE = "app-release";
inline constexpr std::string_view APP_INSTALL = "app-install";
inline constexpr std::string_view APP_PIPE = "app-pipe";
inline constexpr std::string_view SERVERS_END = "servers-end";
} // namespace ThreadNames

// Gives the calling thread `name` (cut to 15 characters). Call first thing
// on the thread itself. Never blocks or allocates; a refusal changes
// nothing and is not said.
void SetThreadName(std::string_view name);

} // namespace Velkor
