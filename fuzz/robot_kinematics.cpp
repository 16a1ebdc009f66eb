// A robot configuration file from untrusted bytes, read by every kinematic
// kind through its Init as the robot master does, followed by forward and
// inverse computations with the geometry it set up, for all 17 kinds. No kind
// ever stores a pose or joints with a non-finite element through SetPosition,
// whatever the target (also one with a NaN or infinite element). Failures are exceptions
// derived from std::exception, caught as the callers catch them; anything else
// (a crash, a sanitizer report, another exception, a broken contract) is a
// finding.
//
// Input: the file text, optionally followed by a NUL byte and parameter bytes
// (velocity set, joint values, a cartesian offset). Without the NUL the whole
// input is the file and fixed parameters are used.

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <tinyxml2.h>

#include "FuzzSupport.h"
#include "foundation/Matrix44.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "kinematics/CreateKinematic.h"
#include "kinematics/RobotKinematic.h"

using Velkor::Kinematic::JointArray;
using Velkor::Kinematic::RobotKinematic;

namespace {

constexpr const char* TARGET = "robot_kinematics";

// One type text per kind (the factory's aliases build the same classes).
constexpr const char* TYPES[] = {
    "Cartesian1Axis",      "Cartesian2AxisLine",  "Cartesian2AxisPlane", "Cartesian3Axis",
    "Cartesian3AxisPlane", "ArticulatedArm6Axis", "ArticulatedArm4Axis", "ArticulatedArm5Axis",
    "DaxonKid",            "Delta",               "DeltaLinear",         "Delta2Linear",
    "SCARA-LRRR",          "SCARA-RRLR",          "SCARA-RRR",           "SeparateJointsLinear",
    "SeparateJointsRotational",
};

struct Parameters {
    int velocitySet = -1;
    JointArray joints[3] = {{}, {10, 20, -30, 15, 40, -25, 0, 0, 0}, {-45, 60, 90, -90, 30, 120, 5, 10, 15}};
    DataTypes::Vector3 offset{5.0f, -5.0f, 5.0f};
    DataTypes::Vector3 abc{0.0f, 90.0f, 0.0f};
    int badElement = 11; // the z of the translation
    float badValue = std::numeric_limits<float>::quiet_NaN();
};

Parameters ReadParameters(std::string_view tail)
{
    Parameters p;
    FuzzedDataProvider input(reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size());
    p.velocitySet = input.ConsumeIntegralInRange(-1, 4);
    // Raw values (any float, also NaN and infinities) and values of a sane range.
    for (float& value : p.joints[1])
        value = input.ConsumeFloatingPoint<float>();
    for (float& value : p.joints[2])
        value = input.ConsumeFloatingPointInRange(-400.0f, 400.0f);
    p.offset = {input.ConsumeFloatingPointInRange(-500.0f, 500.0f), input.ConsumeFloatingPointInRange(-500.0f, 500.0f),
                input.ConsumeFloatingPointInRange(-500.0f, 500.0f)};
    p.abc = {input.ConsumeFloatingPointInRange(-360.0f, 360.0f), input.ConsumeFloatingPointInRange(-360.0f, 360.0f),
             input.ConsumeFloatingPointInRange(-360.0f, 360.0f)};
    p.badElement = input.ConsumeIntegralInRange(0, 15);
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    p.badValue = bad[input.ConsumeIntegralInRange(0, 2)];
    return p;
}

bool SameBits(const JointArray& a, const JointArray& b) { return std::memcmp(a.data(), b.data(), sizeof(a)) == 0; }

bool SameBits(const DataTypes::Matrix44& a, const DataTypes::Matrix44& b)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (std::bit_cast<std::uint32_t>(a(r, c)) != std::bit_cast<std::uint32_t>(b(r, c)))
                return false;
    return true;
}

// Every value of the pose and the joints that differs from before is finite
// (kinds without an inverse store nothing; some kinds store only their slots).
bool StoredOnlyFiniteValues(const RobotKinematic& kin, const DataTypes::Matrix44& poseBefore,
                            const JointArray& jointsBefore)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (std::bit_cast<std::uint32_t>(kin.pose(r, c)) != std::bit_cast<std::uint32_t>(poseBefore(r, c)) &&
                !std::isfinite(kin.pose(r, c)))
                return false;
    for (std::size_t i = 0; i < kin.joints.size(); ++i)
        if (std::memcmp(&kin.joints[i], &jointsBefore[i], sizeof(float)) != 0 && !std::isfinite(kin.joints[i]))
            return false;
    return SameBits(kin.pose, poseBefore) ||
           (std::isfinite(kin.PoseA()) && std::isfinite(kin.PoseB()) && std::isfinite(kin.PoseC()));
}

// SetPosition never stores a pose or joints with a non-finite element: a refused
// target leaves both as they were, an accepted one stores finite values only.
void SetPositionKeepsTheInvariant(RobotKinematic& kin, const DataTypes::Matrix44& target, const JointArray& current,
                                  const std::string& type)
{
    const DataTypes::Matrix44 poseBefore = kin.pose;
    const JointArray jointsBefore = kin.joints;
    JointArray seed = current;
    bool accepted = true;
    try {
        kin.SetPosition(target, seed);
    } catch (const std::exception&) {
        accepted = false;
    }
    if (!SameBits(seed, current))
        VelkorFuzz::Fail(TARGET, type + ": SetPosition wrote its joint argument");
    if (!accepted && (!SameBits(kin.pose, poseBefore) || !SameBits(kin.joints, jointsBefore)))
        VelkorFuzz::Fail(TARGET, type + ": a refused SetPosition changed the pose or the joints");
    if (accepted && !StoredOnlyFiniteValues(kin, poseBefore, jointsBefore))
        VelkorFuzz::Fail(TARGET, type + ": SetPosition stored a non-finite pose or joint");
}

void ResetState()
{
    Velkor::StateSingleton::m_Instance.m_OperationMode = Velkor::operationMode::Normal;
    Velkor::StateSingleton::SetSeriousFailReason("");
}

void Drive(RobotKinematic& kin, const Parameters& p, const std::string& type)
{
    DataTypes::RobotState state;
    for (const JointArray& set : p.joints) {
        for (const bool check : {true, false}) {
            try {
                kin.SetJoints(set, check);
            } catch (const std::exception&) {
            }
        }
        JointArray current{};
        kin.GetJoints(current);
        kin.GetPosition(state);

        // Back to the pose just reached, then to a pose moved off it, then to
        // that pose with an element that is not a number or infinite.
        DataTypes::Matrix44 target = kin.pose;
        for (int attempt = 0; attempt < 2; ++attempt) {
            SetPositionKeepsTheInvariant(kin, target, current, type);
            target.SetTranslation(target.GetTranslation() + p.offset);
        }
        DataTypes::Matrix44 broken = target;
        broken(p.badElement / 4, p.badElement % 4) = p.badValue;
        SetPositionKeepsTheInvariant(kin, broken, current, type);

        // Works on a copy: the object itself never changes.
        const JointArray jointsBefore = kin.joints;
        JointArray out = current;
        try {
            kin.TranslateCartBaseToJoints(target.GetTranslation(), p.abc, out);
        } catch (const std::exception&) {
        }
        if (!SameBits(jointsBefore, kin.joints))
            VelkorFuzz::Fail(TARGET, type + ": TranslateCartBaseToJoints changed the kinematic");

        std::unique_ptr<RobotKinematic> copy(kin.clone());
        try {
            copy->SetJoints(current, true);
        } catch (const std::exception&) {
        }
        kin.ResetLastJoints(set);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.rfind('\0');
    const std::string_view text = nul == std::string_view::npos ? input : input.substr(0, nul);
    const Parameters parameters =
        nul == std::string_view::npos ? Parameters{} : ReadParameters(input.substr(nul + 1));

    const std::filesystem::path file = VelkorFuzz::Scratch().Path() / "robot.xml";
    VelkorFuzz::WriteFile(file, text);

    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* robot = nullptr;
    if (document.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS)
        robot = document.FirstChildElement("Robot");

    for (const char* type : TYPES) {
        std::unique_ptr<RobotKinematic> kin = Velkor::Kinematic::CreateKinematic(type);
        if (kin == nullptr)
            VelkorFuzz::Fail(TARGET, std::string("the factory builds nothing for ") + type);
        ResetState();
        try {
            kin->Init("FuzzRobot", "FuzzRobotType", file.string(), parameters.velocitySet);
        } catch (const std::exception&) {
            continue; // the robot master gives up on this configuration
        }
        kin->cycleTimeMs = 4.0; // as the robot master sets it after Init
        Drive(*kin, parameters, type);
        if (robot != nullptr)
            kin->UpdateConfigurationFile(&document, robot);
    }
    ResetState();
    return 0;
}
