#include "camera/TransferMatrix.h"

#include <optional>
#include <stdexcept>

namespace Velkor::Camera {

DataTypes::Matrix44 CreateTransferMatrix(DataTypes::Vector3& up, DataTypes::Vector3& look,
                                         const DataTypes::Vector3& origin)
{
    DataTypes::Vector3 third;
    DataTypes::Vector3::CreateCoordSystem(up, look, third);
    // The frame's second and third axes come back with the length of the
    // sine of the angle up and look enclosed: make them unit vectors, so the
    // matrix is a rotation. A zero axis (the fallback look along up) has no frame.
    const std::optional<DataTypes::Vector3> unitThird = third.Normalized();
    if (!unitThird)
        throw std::invalid_argument("could not create coordinate system, vector third is 0");
    const std::optional<DataTypes::Vector3> unitLook = look.Normalized();
    if (!unitLook)
        throw std::invalid_argument("could not create coordinate system, vector up is 0");
    look = *unitLook;

    DataTypes::Matrix44 matrix;
    const DataTypes::Vector3 columns[4] = {up, *unitThird, look, origin};
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 3; ++row)
            matrix(row, column) = columns[column][static_cast<unsigned int>(row)];
    return matrix;
}

DataTypes::Matrix44 CreateTransferMatrix(DataTypes::Vector3& up, DataTypes::Vector3& look,
                                         const DataTypes::Vector3& origin, std::mutex& frameLock)
{
    DataTypes::Vector3 newUp = up;
    DataTypes::Vector3 newLook = look;
    const DataTypes::Matrix44 matrix = CreateTransferMatrix(newUp, newLook, origin);
    const std::lock_guard lock(frameLock);
    up = newUp;
    look = newLook;
    return matrix;
}

} // namespace Velkor::Camera
