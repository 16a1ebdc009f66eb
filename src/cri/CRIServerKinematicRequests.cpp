// CRIServer: the KINEMATIC family, which converts joint values into a pose
// and a pose into joint values with the robot's own kinematic. Reader thread;
// answered on passive connections too, under the request's counter.

#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cri/CRIFieldScan.h"
#include "cri/CRIMessage.h"
#include "cri/CRIServer.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/Matrix44.h"
#include "foundation/RobotState.h"
#include "foundation/Vector3.h"
#include "kinematics/RobotKinematic.h"
#include "master/RobotMaster.h"

namespace Velkor {

namespace {

constexpr const char* PARSE_ERROR = "KINEMATIC Translate Error could not parse request";
constexpr const char* NO_KINEMATIC = "KINEMATIC Translate Error kinematic not available";
// Fifteen numbers of at most a few dozen characters each.
constexpr std::size_t RESULT_SIZE = 1024;

// "KINEMATIC Translate Result" with x, y, z, A, B, C and the nine joints, each
// number as number (a printf conversion with its blank).
std::string TranslateResult(const char* number, const DataTypes::Vector3& xyz, float a, float b, float c,
                            const std::array<float, 9>& joints)
{
    // The six pose values come before the nine joints in every answer, and no names are sent with
    // them, so a client can tell the numbers apart only by position.
    std::string text = "KINEMATIC Translate Result";
    // The conversion brings its own leading blank, so no separator is added here. With " %f" a
    // value of 0.5 is appended as " 0.500000", with " %g" as " 0.5".
    const auto add = [&](float value) { text += StringUtils::FormatBounded(64, number, static_cast<double>(value)); };
    for (const float value : { xyz.x, xyz.y, xyz.z, a, b, c })
        add(value);
    for (const float value : joints)
        add(value);
    return text;
}

} // namespace

void CRIServer::KinematicRequest(CRIMessage& message, int counter)
{
    // The word serves only to choose the handler: both handlers scan message.Text() again with a
    // format that starts at CRISTART. A word matching neither ends here without an answer.
    const std::string_view subcommand = message.NextWord();
    if (subcommand == "TranslateToCart")
        TranslateToCart(message, counter);
    else if (subcommand == "TranslateToJoint")
        TranslateToJoint(message, counter);
}

void CRIServer::TranslateToCart(CRIMessage& message, int counter)
{
    // Starts at zero because a request may carry fewer than nine joints: those it leaves out keep
    // the value 0 in the calculation and in the echoed answer.
    std::array<float, 9> j {};
    int scannedCounter = -1;
    const int read = CRIFieldScan::Scan(message.Text(),
                                        "CRISTART %d KINEMATIC TranslateToCart %f %f %f %f %f %f %f %f %f CRIEND",
                                        &scannedCounter, &j[0], &j[1], &j[2], &j[3], &j[4], &j[5], &j[6], &j[7], &j[8]);
    // The count includes the CRI counter, so 2 means the counter and one joint. A request with six
    // joints reads 7 fields and is accepted, with the last three joints at 0.
    if (read < 2) {
        SendToClient(counter, PARSE_ERROR);
        return;
    }
    Kinematic::RobotKinematic* kinematic = GetKinematic();
    if (kinematic == nullptr) {
        LogRefusal(Logging::ERROR, "CRI-Server: Coordinate translation to cartesian requested but kinematic is not available!");
        SendToClient(counter, NO_KINEMATIC);
        return;
    }
    try {
        kinematic->SetJoints(j, true);
        DataTypes::RobotState pose;
        kinematic->GetPosition(pose);
        // Has to stand between GetPosition, which fills the pose, and the answer, which reads
        // angleA, angleB and angleC from it.
        pose.UpdateABC();
        SendToClient(counter,
                     TranslateResult(" %f", pose.pose.GetTranslation(), pose.angleA, pose.angleB, pose.angleC, j));
    } catch (const std::exception& e) {
        SendToClient(counter, std::string("KINEMATIC Translate Error ") + e.what());
    }
}

void CRIServer::TranslateToJoint(CRIMessage& message, int counter)
{
    float x = 0.0f, y = 0.0f, z = 0.0f, a = 0.0f, b = 0.0f, c = 0.0f;
    int scannedCounter = -1;
    // Unlike the joints of TranslateToCart, a pose has no optional part: the counter and all six
    // values must be read, which makes 7.
    if (CRIFieldScan::Scan(message.Text(), "CRISTART %d KINEMATIC TranslateToJoint %f %f %f %f %f %f CRIEND",
                           &scannedCounter, &x, &y, &z, &a, &b, &c)
        != 7) {
        SendToClient(counter, PARSE_ERROR);
        return;
    }
    try {
        // The matrix does not feed the solver, which gets the raw values further down. It is there
        // for the answer: reading the angles back from it gives the client the form GetABCDeg
        // chooses for that orientation.
        DataTypes::Matrix44 target;
        target.SetRotationABCDeg(a, b, c);
        target.SetTranslation(x, y, z);
        // The reader's own copy of the configuration (the cycle never takes
        // this mutex), standing at the robot's published target joints.
        {
            const std::lock_guard lock(m_Master->m_kinematicMutex);
            const Kinematic::RobotKinematic* configuration = m_Master->ConfigurationKinematic();
            // Read under the same lock as the configuration, so the version remembered belongs to
            // the kinematic that was cloned. While it stays equal, later requests reuse the clone
            // and skip the copy.
            const std::uint64_t version = m_Master->ConfigurationVersion();
            if (configuration == nullptr)
                m_SolveKinematic.reset();
            else if (!m_SolveKinematic || m_SolveKinematicVersion != version)
                m_SolveKinematic.reset(configuration->clone());
            m_SolveKinematicVersion = version;
        }
        // From here on only the clone is used, so the solving runs without the master's mutex.
        Kinematic::RobotKinematic* kinematic = m_SolveKinematic.get();
        if (!kinematic) {
            LogRefusal(Logging::ERROR, "CRI-Server: Coordinate translation to joints requested but kinematic is not available!");
            SendToClient(counter, NO_KINEMATIC);
            return;
        }
        // Set anew for each request, because the reused clone still stands where the previous
        // request left it.
        kinematic->SetJoints(m_Master->PublishedTargetJoints(), false);
        std::array<float, 9> joints {};
        kinematic->TranslateCartBaseToJoints(DataTypes::Vector3(x, y, z), DataTypes::Vector3(a, b, c), joints);
        float normalA = 0.0f, normalB = 0.0f, normalC = 0.0f;
        target.GetABCDeg(&normalA, &normalB, &normalC);
        SendToClient(counter, TranslateResult(" %g", target.GetTranslation(), normalA, normalB, normalC, joints));
    } catch (const std::exception& e) {
        // A failure while cloning or solving becomes the answer to this request, and the exception
        // does not leave the handler.
        SendToClient(counter, std::string("KINEMATIC Translate Error ") + e.what());
    }
}

} // namespace Velkor
