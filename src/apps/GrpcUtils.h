#pragma once

#include <string>

#include "foundation/Matrix44.h"
#include "foundation/RobotState.h"
#include "foundation/Vector3.h"
#include "velkorapp.pb.h"

// Conversions between the controller's own types and the app-interface
// messages. None holds state or takes a lock; any thread may call them. They
// allocate (message fields and texts), so they are not for the control cycle.
// No conversion validates values: callers refuse what they cannot use.
namespace Velkor::Utils {

// x, y, z widened to double.
void convert_to_grpc_type(const DataTypes::Vector3& source, velkorapp::Vector3& target);

// target.data replaced by the 16 elements row by row (translation at 3, 7, 11).
void convert_to_grpc_type(const DataTypes::Matrix44& source, velkorapp::Matrix44& target);

// target becomes the identity, then takes the values of source.data row by row,
// narrowed to float: fewer than 16 values leave the rest at the identity, values
// beyond the 16th are ignored.
void convert_from_grpc_type(const velkorapp::Matrix44& source, DataTypes::Matrix44& target);

// Appends 64 DIns, 64 DOuts, 9 joints and sets tcp (the target is expected to
// be empty). Joint j takes jointErrorCodes[j] as its hardware state.
void convert_to_grpc_type(const DataTypes::RobotState& source, velkorapp::RobotState& target);

// "bool", "int64", "double", "string", "Vector3", "Cartesian", else
// "PARAM_TYPE_NOT_KNOWN".
std::string type_to_string(velkorapp::AppFunction_Parameter::ValueCase valueCase);

// The client-protocol fragment of a UI element's state: its name and the state
// by kind ("c boolean true", "d combo \"Slow\" \"Fast\" \"Slow\"", ...); the
// empty string for a button or an element without state.
std::string grpc_to_cri_msg(const velkorapp::AppUIElement& element);

} // namespace Velkor::Utils
