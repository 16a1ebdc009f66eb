// The tool file ("Data/Tools/<name>") from untrusted bytes, read by
// Tool::Init (through Tool::ReadConfigFile) as the kinematic does when a
// project or a client selects a tool.
//
// Promises checked: nothing is thrown; a fault of the file is a serious
// failure with one of the reasons of the tool file ("41" to "48"), and a file
// read without a fault leaves the operation mode alone; motion kind and
// interface protocol are lower case; every number read or computed is finite
// (offsets, motion range and velocity, gears, scale, the tool frame and its
// inverse) and the two frames multiply to the identity; stepping the tool towards targets of 0 and 100 keeps its value
// within 0..100 and its hardware position finite.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"
#include "kinematics/Tool.h"

namespace {

constexpr const char* TARGET = "tool_file";
constexpr const char* TOOL_NAME = "gripper";

void CheckFinite(float value, const std::string& what)
{
    if (!std::isfinite(value))
        VelkorFuzz::Fail(TARGET, what + " is not finite: " + std::to_string(value));
}

void CheckMatrix(const DataTypes::Matrix44& matrix, const std::string& what)
{
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            CheckFinite(matrix(row, column), what + "(" + std::to_string(row) + "," + std::to_string(column) + ")");
}

// The frame times its inverse is the identity: the rotation part exactly up to
// rounding, the translation part up to the rounding of the offsets' size.
void CheckInverse(const Velkor::Tool& tool)
{
    const DataTypes::Matrix44 product = tool.toolFrame * tool.inverseToolFrame;
    const DataTypes::Vector3 t = tool.toolFrame.GetTranslation();
    const double size = std::fabs(t.x) + std::fabs(t.y) + std::fabs(t.z);
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column) {
            const double expected = row == column ? 1.0 : 0.0;
            const double tolerance = column == 3 ? 1e-5 * (1.0 + size) : 1e-5;
            if (std::fabs(product(row, column) - expected) > tolerance)
                VelkorFuzz::Fail(TARGET, "the inverse tool frame is no inverse: " + product.ToString());
        }
}

bool KnownReason(const std::string& reason)
{
    for (const char* code : {"41 ", "42 ", "43 ", "44 ", "45 ", "46 ", "47 ", "48 "})
        if (reason.rfind(code, 0) == 0)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    std::filesystem::create_directories(VelkorFuzz::Scratch().Path() / Velkor::Tool::TOOLS_FOLDER);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    Velkor::StateSingleton& state = Velkor::StateSingleton::m_Instance;
    state.ResetForTest();
    state.m_RootPath = VelkorFuzz::Scratch().Path();
    VelkorFuzz::WriteFile(Velkor::Tool::ConfigFilePath(TOOL_NAME),
                          std::string_view(reinterpret_cast<const char*>(data), size));

    Velkor::Tool tool;
    tool.Init(TOOL_NAME);

    if (state.m_OperationMode.load() == Velkor::operationMode::SeriousFail) {
        if (!KnownReason(state.GetSeriousFailReason()))
            VelkorFuzz::Fail(TARGET, "serious failure with reason \"" + state.GetSeriousFailReason() + "\"");
    } else if (!state.GetSeriousFailReason().empty()) {
        VelkorFuzz::Fail(TARGET, "a reason without a serious failure: " + state.GetSeriousFailReason());
    }
    if (tool.motion != StringUtils::ToLower(tool.motion) ||
        tool.interfaceProtocol != StringUtils::ToLower(tool.interfaceProtocol))
        VelkorFuzz::Fail(TARGET, "motion \"" + tool.motion + "\" or protocol \"" + tool.interfaceProtocol +
                                     "\" is not lower case");
    for (std::size_t i = 0; i < tool.offsets.size(); ++i)
        CheckFinite(tool.offsets[i], "offset " + std::to_string(i));
    CheckFinite(tool.motionMin, "motion min");
    CheckFinite(tool.motionMax, "motion max");
    CheckFinite(tool.motionVel, "motion velocity");
    CheckFinite(tool.gearScale, "gear scale");
    CheckFinite(tool.gearZero, "gear zero");
    CheckFinite(tool.scale, "scale");
    CheckMatrix(tool.toolFrame, "tool frame");
    CheckMatrix(tool.inverseToolFrame, "inverse tool frame");
    CheckInverse(tool);

    for (const float target : {100.0f, 0.0f}) {
        tool.SetTargetValue(target);
        for (int step = 0; step < 4; ++step) {
            tool.Update();
            if (!(tool.GetJoint() >= 0.0f && tool.GetJoint() <= 100.0f))
                VelkorFuzz::Fail(TARGET, "tool value " + std::to_string(tool.GetJoint()) + " outside 0..100");
            CheckFinite(tool.GetHWPosition(), "hardware position");
        }
    }
    state.ResetForTest();
    return 0;
}
