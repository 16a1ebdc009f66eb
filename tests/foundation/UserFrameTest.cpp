/*
 * Checks the coordinate frame that is built from an origin A, a point B on the x axis and a point
 * C that fixes the xy plane. The tests compare the resulting matrices, transformed points and
 * poses with values that can be worked out by hand, and send poses to the user frame and back.
 * Point sets that define no frame must make the constructor throw. The helpers compare vectors
 * with a tolerance, because the results are float arithmetic.
 */
#include "foundation/UserFrame.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

using DataTypes::Matrix44;
using DataTypes::UserFrame;
using DataTypes::Vector3;

namespace {

void ExpectNear(const Vector3& actual, const Vector3& expected, float tolerance = 1e-4f)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

Vector3 Column(const Matrix44& m, int column)
{
    // The upper three rows of columns 0 to 2 hold the directions of the user axes in base
    // coordinates.
    return {m(0, column), m(1, column), m(2, column)};
}

void ExpectDegenerate(const Vector3& a, const Vector3& b, const Vector3& c)
{
    try {
        UserFrame frame(a, b, c);
        // FAIL also returns from the helper, but just from the helper: the calling test goes on
        // with its next point set.
        FAIL() << "no exception for A=" << a.ToString() << " B=" << b.ToString() << " C=" << c.ToString();
    } catch (const std::runtime_error& ex) {
        EXPECT_STREQ(ex.what(), "Matrix inversion: determinant is zero");
    }
}

} // namespace

TEST(UserFrameTest, UnitPointsGiveIdentityMatrices)
{
    const UserFrame frame({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    EXPECT_TRUE(frame.GetMatrixUserToBase().Equals(Matrix44(), 1e-6f));
    EXPECT_TRUE(frame.GetMatrixBaseToUser().Equals(Matrix44(), 1e-6f));
    ExpectNear(frame.PointB(), {1, 0, 0}, 0.0f);

    Matrix44 pose;
    pose.SetRotationABCDeg(10, 20, 30);
    pose.SetTranslation(1, 2, 3);
    Vector3 position, abc;
    frame.GetPose(pose, position, abc);
    ExpectNear(position, {1, 2, 3});
    ExpectNear(abc, {10, 20, 30}, 1e-3f);
}

TEST(UserFrameTest, RotatedAndShiftedFrame)
{
    // x along base +y, y along base -x, origin (100, 200, 0)
    const UserFrame frame({100, 200, 0}, {100, 300, 0}, {0, 200, 0});
    ExpectNear(Column(frame.GetMatrixUserToBase(), 0), {0, 1, 0});
    ExpectNear(Column(frame.GetMatrixUserToBase(), 1), {-1, 0, 0});
    ExpectNear(Column(frame.GetMatrixUserToBase(), 2), {0, 0, 1});

    // Relative to the origin the point is (0, 50, 0) in base axes. User x runs along base +y, so
    // this becomes 50 on user x.
    ExpectNear(frame.TransformPointBaseToUser({100, 250, 0}), {50, 0, 0});
    ExpectNear(frame.TransformPointUserToBase({50, 0, 0}), {100, 250, 0});

    Matrix44 pose;
    pose.SetTranslation(100, 250, 0);
    Vector3 position, abc;
    frame.GetPose(pose, position, abc);
    ExpectNear(position, {50, 0, 0});
    // The pose has the axes of the base, and the user frame is turned by +90 degrees about z, so
    // seen from the frame the pose is turned by -90.
    ExpectNear(abc, {-90, 0, 0}, 1e-3f);
}

TEST(UserFrameTest, PointCOnlyChoosesThePlaneAndSide)
{
    const UserFrame reference({0, 0, 0}, {10, 0, 0}, {0, 3, 0});
    const UserFrame slanted({0, 0, 0}, {10, 0, 0}, {5, 5, 0});
    // Only the part of C at right angles to AB counts: (5, 5, 0) leaves (0, 5, 0), the same y
    // direction as (0, 3, 0).
    EXPECT_TRUE(slanted.GetMatrixUserToBase().Equals(reference.GetMatrixUserToBase(), 1e-6f));
    EXPECT_TRUE(reference.GetMatrixUserToBase().Equals(Matrix44(), 1e-6f));

    const UserFrame flipped({0, 0, 0}, {1, 0, 0}, {0, -1, 0});
    ExpectNear(Column(flipped.GetMatrixUserToBase(), 0), {1, 0, 0});
    ExpectNear(Column(flipped.GetMatrixUserToBase(), 1), {0, -1, 0});
    // The frame stays right-handed, so turning y round turns z round too: (1, 0, 0) x (0, -1, 0) =
    // (0, 0, -1).
    ExpectNear(Column(flipped.GetMatrixUserToBase(), 2), {0, 0, -1});
}

TEST(UserFrameTest, GetPoseThenGetInversePoseRoundTrips)
{
    const UserFrame frame({12.5f, -40, 300}, {80, 10, 310}, {-20, 60, 250});
    // Each row holds the position x, y, z followed by the angles A, B, C in degrees.
    const float poses[][6] = {
        {0, 0, 0, 0, 0, 0},
        {250, -120, 400, 30, -20, 170},
        {-10, 500, 50, -135, 60, -45},
        {1, 2, 3, 179, -5, 90},
    };
    for (const auto& p : poses) {
        Matrix44 pose;
        pose.SetRotationABCDeg(p[3], p[4], p[5]);
        pose.SetTranslation(p[0], p[1], p[2]);

        Vector3 userPosition, userAbc;
        frame.GetPose(pose, userPosition, userAbc);
        Matrix44 userPose;
        // The angles are fed back as a new rotation, so the round trip covers the extraction of
        // angles from a matrix as well as the matrix product.
        userPose.SetRotationABCDeg(userAbc.x, userAbc.y, userAbc.z);
        userPose.SetTranslation(userPosition);

        Vector3 position, abc;
        frame.GetInversePose(userPose, position, abc);
        SCOPED_TRACE(pose.ToString());
        ExpectNear(position, {p[0], p[1], p[2]}, 2e-3f);
        ExpectNear(abc, {p[3], p[4], p[5]}, 2e-3f);
    }
}

TEST(UserFrameTest, PointsThatSpanNoPlaneOrAreNotFiniteThrow)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ExpectDegenerate({1, 2, 3}, {1, 2, 3}, {0, 1, 0});             // B equal to A
    ExpectDegenerate({0, 0, 0}, {1, 0, 0}, {5, 0, 0});             // C on the line AB
    ExpectDegenerate({0, 0, 0}, {1, 0, 0}, {0, 0, 0});             // C equal to A
    // C is about 0.00001 away from a line of length 100. The points are not exactly collinear, yet
    // they must be refused like those that are.
    ExpectDegenerate({0, 0, 0}, {100, 0, 0}, {100.00001f, 0.00001f, 0}); // nearly collinear
    ExpectDegenerate({0, 0, 0}, {inf, 0, 0}, {0, 1, 0});
    ExpectDegenerate({0, 0, 0}, {1, 0, 0}, {0, -inf, 0});
    ExpectDegenerate({nan, 0, 0}, {1, 0, 0}, {0, 1, 0});
    ExpectDegenerate({0, 0, 0}, {1, 0, nan}, {0, 1, 0});
}
