#include "kinematics/RobotKinematicDelta.h"

#include <algorithm>
#include <cmath>

#include "foundation/Log.h"
#include "kinematics/ThreeSphereIntersection.h"

namespace Velkor::Kinematic {

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

constexpr double kRadToDeg = 57.29577951308232;
constexpr int kArms = 3;
constexpr int kMaxIterations = 20;
constexpr float kFirstStep = 10.0f;
constexpr float kFitted = 0.005f;          // rod-length error of a converged search
constexpr float kJointsBack = 0.01f;       // degrees, exact fallback
constexpr float kArmTurn = 120.0f;         // degrees between two arms
constexpr double kFoldRounding = 1e-5;     // cosine of the elbow beyond +-1 taken as +-1
// Turn of arm i's view, +120 i degrees, in double precision.
constexpr double kArmCos[3] = {1.0, -0.5, -0.5};
constexpr double kArmSin[3] = {0.0, 0.86602540378443864676, -0.86602540378443864676};

// Rotation by +120 degrees about z, the same as Vector3::RotateZDeg(120) but
// with the sine and cosine taken once.
struct ArmTurn {
    float c;
    float s;
};

const ArmTurn& Turn()
{
    static const ArmTurn turn = [] {
        Vector3 unit(1.0f, 0.0f, 0.0f);
        unit.RotateZDeg(kArmTurn);
        return ArmTurn{unit.x, unit.y};
    }();
    return turn;
}

inline Vector3 NextArm(const Vector3& p, const ArmTurn& t)
{
    return {t.c * p.x - t.s * p.y, t.s * p.x + t.c * p.y, p.z};
}

} // namespace

RobotKinematicDelta::RobotKinematicDelta()
{
    nrOfJoints = 3;
    for (int i = 0; i <= 3; ++i)
        joints[i] = 0.0f;
}

RobotKinematicDelta::~RobotKinematicDelta() = default;

RobotKinematic* RobotKinematicDelta::clone() const { return new RobotKinematicDelta(*this); }

void RobotKinematicDelta::Init(const std::string& robotName_, const std::string& robotType_,
                               const std::string& iniFile, int velocitySet_)
{
    RobotKinematic::Init(robotName_, robotType_, iniFile, velocitySet_);

    Matrix44 start = pose;
    start(0, 0) = 1.0f;
    start(1, 1) = 1.0f;
    start(2, 2) = 1.0f;
    start.SetTranslation(0.0f, 0.0f, 300.0f);
    StorePose(start);
    effectorPose = Matrix44();
    effectorPose.SetTranslation(0.0f, 0.0f, 300.0f);

    for (int i = 0; i < kArms; ++i)
        jointLimits[i] = {-90.0f, 120.0f};
    maxJointVelocities.fill(100.0f);
    maxJointAccelerations.fill(100.0f);
    maxJointAccelerationIncs.fill(100.0f);
    accLin = 1000.0;
    accLinInc = 2000.0;
    SetMinMaxValues(jointLimits);

    Log::addInfo("RKDelta: Init");
}

Vector3 RobotKinematicDelta::Elbow(float theta) const
{
    Vector3 e(0.0f, 0.0f, upperArmLength);
    e.RotateYDeg(90.0f - theta);
    return e;
}

Vector3 RobotKinematicDelta::BallJoint(const Vector3& p) const
{
    return {p.x - baseRadius + effectorRadius, p.y, p.z - shoulderHeight - effectorHeight};
}

float RobotKinematicDelta::Fitness(const Vector3 elbows[3], const Vector3& p) const
{
    const ArmTurn& turn = Turn();
    Vector3 point = p;
    float sum = 0.0f;
    for (int arm = 0; arm < kArms; ++arm) {
        const float d = (BallJoint(point) - elbows[arm]).Length();
        const double error = static_cast<double>(rodLength) - static_cast<double>(d);
        sum = static_cast<float>(static_cast<double>(sum) + error * error);
        point = NextArm(point, turn);
    }
    return std::sqrt(sum);
}

float RobotKinematicDelta::Fitness(const JointArray& q, const Vector3& p) const
{
    const Vector3 elbows[kArms] = {Elbow(q[0]), Elbow(q[1]), Elbow(q[2])};
    return Fitness(elbows, p);
}

void RobotKinematicDelta::ForwardKin(const JointArray& q, Matrix44& result) const
{
    const Vector3 elbows[kArms] = {Elbow(q[0]), Elbow(q[1]), Elbow(q[2])};

    Vector3 centre = result.GetTranslation();
    Vector3 best = centre;
    float step = kFirstStep;
    float previousError = 1e10f;
    bool fitted = false;
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
        float error = 1e9f;
        for (int i = -1; i <= 1; ++i) {
            for (int j = -1; j <= 1; ++j) {
                for (int k = -1; k <= 1; ++k) {
                    const Vector3 point(centre.x + static_cast<float>(i) * step,
                                        centre.y + static_cast<float>(j) * step,
                                        centre.z + static_cast<float>(k) * step);
                    const float f = Fitness(elbows, point);
                    if (f < error) { // a non-number never wins
                        error = f;
                        best = point;
                    }
                }
            }
        }
        if (error < kFitted) {
            fitted = true;
            break;
        }
        if (previousError - error >= 0.0f)
            step *= 0.5f;
        centre = best;
        previousError = error;
    }

    // The search follows the robot over at most about 20 mm; after a larger
    // jump (reset, first cycle) the rods are fitted exactly instead.
    if (!fitted)
        best = ExactPoint(q, best);

    result(0, 3) = best.x;
    result(1, 3) = best.y;
    result(2, 3) = best.z;
}

Vector3 RobotKinematicDelta::ExactPoint(const JointArray& q, const Vector3& near) const
{
    // The effector point of arm i lies on a sphere of rod length around the
    // elbow, shifted back by the ball joint's offset from the tool point; arm i
    // stands at -120 i degrees. Near a folded arm the joints react strongly
    // to the point, so all of this runs in double precision.
    using Point = ThreeSphereIntersection::Point;
    Point centres[kArms];
    for (int arm = 0; arm < kArms; ++arm) {
        const double theta = static_cast<double>(q[arm]) / kRadToDeg;
        const double radial = static_cast<double>(baseRadius) - effectorRadius + upperArmLength * std::cos(theta);
        const double height = static_cast<double>(shoulderHeight) + effectorHeight + upperArmLength * std::sin(theta);
        centres[arm] = {radial * kArmCos[arm], -radial * kArmSin[arm], height};
    }
    Point lower;
    Point upper;
    ThreeSphereIntersection::Solve(centres[0], centres[1], centres[2], rodLength, rodLength, rodLength, lower,
                                   upper);

    // A candidate fits when its inverse gives the joints back.
    const auto fits = [&](const Point& p) {
        float theta[kArms];
        int arm = 0;
        if (!SolveArms(p.x, p.y, p.z, theta, arm))
            return false;
        for (int i = 0; i < kArms; ++i)
            if (!(std::fabs(theta[i] - q[i]) <= kJointsBack))
                return false;
        return true;
    };
    const auto distance = [&](const Point& p) {
        const double dx = p.x - near.x;
        const double dy = p.y - near.y;
        const double dz = p.z - near.z;
        return dx * dx + dy * dy + dz * dz;
    };
    const bool lowerFits = fits(lower);
    const bool upperFits = fits(upper);
    if (!lowerFits && !upperFits)
        throw TrilaterationException();
    const Point& chosen = lowerFits && (!upperFits || distance(lower) <= distance(upper)) ? lower : upper;
    return {static_cast<float>(chosen.x), static_cast<float>(chosen.y), static_cast<float>(chosen.z)};
}

bool RobotKinematicDelta::SolveArm(double x, double y, double z, float& theta) const
{
    const double dz = z - shoulderHeight - effectorHeight;
    const double dx = x - baseRadius + effectorRadius;
    const double r = std::sqrt(dx * dx + y * y + dz * dz);
    if (r + reachMargin > static_cast<double>(upperArmLength) + rodLength)
        return false;

    // The arm's plane sees the rod and the distance shortened by y.
    const double rod = std::sqrt(static_cast<double>(rodLength) * rodLength - y * y);
    const double d = std::sqrt(r * r - y * y);
    const double l = upperArmLength;
    double cosine = (l * l + d * d - rod * rod) / (2.0 * l * d);
    // A point on the folded or stretched arm can land just beyond it by
    // rounding; beyond that the point has no real solution (a non-number).
    if (std::fabs(cosine) > 1.0 && std::fabs(cosine) <= 1.0 + kFoldRounding)
        cosine = std::copysign(1.0, cosine);
    const double angle = (-std::atan2(dx, dz) - std::acos(cosine)) * kRadToDeg;
    theta = static_cast<float>(angle + 90.0);
    return true;
}

bool RobotKinematicDelta::SolveArms(double x, double y, double z, float theta[3], int& arm) const
{
    for (arm = 0; arm < kArms; ++arm) {
        // The point as arm `arm` sees it: turned by +120 degrees per arm.
        const double ax = kArmCos[arm] * x - kArmSin[arm] * y;
        const double ay = kArmSin[arm] * x + kArmCos[arm] * y;
        if (!SolveArm(ax, ay, z, theta[arm]))
            return false;
    }
    return true;
}

float RobotKinematicDelta::ComputeOneJoint(int arm, const Vector3& p) const
{
    float theta = 0.0f;
    if (!SolveArm(p.x, p.y, p.z, theta))
        throw OutOfReachException('a', arm);
    return theta;
}

void RobotKinematicDelta::InverseKin(const Matrix44& target, JointArray& q) const
{
    float theta[kArms];
    int arm = 0;
    if (!SolveArms(target(0, 3), target(1, 3), target(2, 3), theta, arm))
        throw OutOfReachException('a', arm);
    for (int i = 0; i < kArms; ++i)
        q[i] = theta[i];
}

float RobotKinematicDelta::ComputeError(float angle, const Vector3& p) const
{
    return rodLength - (BallJoint(p) - Elbow(angle)).Length();
}

void RobotKinematicDelta::CheckLinkages(const JointArray& q, const Vector3& p) const
{
    const Vector3 across(0.0f, 100.0f, 0.0f);
    Vector3 point = p;
    for (int arm = 0; arm < kArms; ++arm) {
        const Vector3 rod = BallJoint(point) - Elbow(q[arm]);
        // Absolute cosine: the tilt counts to either side of the arm's plane.
        const double cosine = std::min(static_cast<double>(Vector3::Cos(rod, across)), 1.0);
        const double tilt = 90.0 - std::acos(cosine) * kRadToDeg;
        if (static_cast<double>(linkageAngleLimit) < tilt)
            throw LinkageLimitedException('a', arm);
        point.RotateZDeg(kArmTurn);
    }
}

void RobotKinematicDelta::SetJoints(const JointArray& userJoints, bool check)
{
    JointArray q;
    UserToInternal(userJoints, q);
    if (check)
        CheckJoints(q);

    Matrix44 effector = effectorPose;
    ForwardKin(q, effector);
    Matrix44 carried = effector;
    AddLinearAxisPositionOffset(q, carried);
    const Matrix44 newPose = tool.toolFrame * carried; // carried . tool
    if (check)
        CheckVirtualBox(newPose.GetTranslation(), pose.GetTranslation());
    CheckLinkages(q, effector.GetTranslation());

    StorePose(newPose);
    effectorPose = effector;
    for (int i = 0; i < kArms; ++i)
        joints[i] = q[i];
    for (int i = 6; i < 9; ++i)
        joints[i] = q[i];
}

void RobotKinematicDelta::SetPosition(const Matrix44& target, JointArray& userJoints)
{
    RefuseNonFiniteTarget(target, nullptr);
    const Vector3 toolPoint = target.GetTranslation();
    CheckVirtualBox(toolPoint, pose.GetTranslation());

    JointArray seed;
    UserToInternal(userJoints, seed);
    Vector3 effector = toolPoint;
    SubtractLinearAxisPositionOffset(seed, effector);
    // The delta cannot turn: the tool offset points as the effector stands,
    // whatever rotation the target asks for.
    const Vector3 offset = tool.toolFrame.GetTranslation();
    for (int row = 0; row < 3; ++row)
        effector[row] -= effectorPose(row, 0) * offset.x + effectorPose(row, 1) * offset.y +
                         effectorPose(row, 2) * offset.z;

    JointArray q = joints;
    float theta[kArms];
    int arm = 0;
    if (!SolveArms(effector.x, effector.y, effector.z, theta, arm))
        throw OutOfReachException('a', arm);
    for (int i = 0; i < kArms; ++i)
        q[i] = theta[i];
    NearestTurns(q, seed, 0x7); // the three arms
    for (int i = 6; i < 9; ++i)
        q[i] = seed[i];
    CheckJoints(q);
    CheckLinkages(q, effector);

    Matrix44 newPose = pose;
    newPose.SetTranslation(toolPoint);
    StorePose(newPose);
    effectorPose.SetTranslation(effector);
    joints = q;
}

} // namespace Velkor::Kinematic
