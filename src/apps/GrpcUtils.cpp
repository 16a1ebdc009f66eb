/*
 * Translates controller data into app-interface messages and UI element states into text for the
 * client protocol. The robot state conversion builds on the smaller ones here: LevelOf for
 * channels, HardwareStateOf for joints and the matrix overload for the pose. Each function works
 * only on its arguments and constant tables, so calls need no particular order.
 */
#include "apps/GrpcUtils.h"

#include <cstdint>
#include <cstdio>

#include "foundation/Base64.h"
#include "foundation/JointErrorCode.h"
#include "foundation/StringUtils.h"

namespace Velkor::Utils {

namespace {

// Both counts bound the loops that index the arrays of DataTypes::RobotState, so they must not
// exceed the sizes of those arrays.
constexpr int DIGITAL_CHANNELS = 64;
constexpr int JOINT_SLOTS = 9;

// Error bits of the hardware layer and the app state each one adds.
struct ErrorBitState {
    Hardware::JointErrorCode bit;
    velkorapp::HardwareState state;
};

// HardwareStateOf adds each matching state once, so the order of the rows does not matter. A state
// listed in two rows could be added twice and would then give a different value.
constexpr ErrorBitState ERROR_BIT_STATES[] = {
    {Hardware::Overtemp, velkorapp::ERROR_OVERTEMP},
    {Hardware::EStop, velkorapp::ERROR_ESTOP},
    {Hardware::MotorNotEnabled, velkorapp::ERROR_MOTOR_NOT_ENABLED},
    {Hardware::ComWatchdog, velkorapp::ERROR_COMMUNICATION},
    {Hardware::PositionLag, velkorapp::ERROR_POSITION_LAG},
    {Hardware::Encoder, velkorapp::ERROR_ENCODER},
    {Hardware::Overcurrent, velkorapp::ERROR_OVERCURRENT},
    {Hardware::DriverError, velkorapp::ERROR_DRIVER},
};

// The sum of the states of the error bits that are set; without an error bit
// "dead" (bus or module) or OK. Other bits (not ready) do not count.
int HardwareStateOf(Hardware::JointErrorCode code)
{
    // With Overtemp and Encoder set, the result is ERROR_OVERTEMP + ERROR_ENCODER, which lets one
    // field carry several errors.
    int state = 0;
    for (const ErrorBitState& entry : ERROR_BIT_STATES)
        if ((code & entry.bit) != 0)
            state += entry.state;
    if (state != 0)
        return state;
    // Reached only when no error bit of the table is set, so a dead bus that also reports an error
    // shows the error and not ERROR_DEAD.
    if ((code & (Hardware::BusDead | Hardware::ModuleDead)) != 0)
        return velkorapp::ERROR_DEAD;
    return velkorapp::OK;
}

velkorapp::DIOState LevelOf(bool value)
{
    return value ? velkorapp::HIGH : velkorapp::LOW;
}

// "DIn1", "Joint9", ...
std::string Numbered(const char* prefix, int number)
{
    std::string text(prefix);
    text += std::to_string(number);
    return text;
}

// Appends a blank and the escaped text between double quotes.
void AppendQuoted(std::string& out, const std::string& text)
{
    out += " \"";
    out += StringUtils::EscapeBackslash(text);
    out += '"';
}

} // namespace

void convert_to_grpc_type(const DataTypes::Vector3& source, velkorapp::Vector3& target)
{
    target.set_x(static_cast<double>(source.x));
    target.set_y(static_cast<double>(source.y));
    target.set_z(static_cast<double>(source.z));
}

void convert_to_grpc_type(const DataTypes::Matrix44& source, velkorapp::Matrix44& target)
{
    // The elements are appended below, so a reused message would otherwise grow to 32 values and
    // readers would see the old matrix first.
    target.clear_data();
    target.mutable_data()->Reserve(16);
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            target.add_data(static_cast<double>(source(row, column)));
}

void convert_from_grpc_type(const velkorapp::Matrix44& source, DataTypes::Matrix44& target)
{
    // Resetting first gives the elements that source does not supply a defined value instead of
    // what target held before.
    target = DataTypes::Matrix44();
    // Limits the index to the 4 by 4 target whatever number of values the message carries; an
    // empty message runs no pass.
    const int count = source.data_size() < 16 ? source.data_size() : 16;
    // Inverse of the row-by-row order used for sending: i = 7 goes to row 1, column 3.
    for (int i = 0; i < count; ++i)
        target(i / 4, i % 4) = static_cast<float>(source.data(i));
}

void convert_to_grpc_type(const DataTypes::RobotState& source, velkorapp::RobotState& target)
{
    // Ids count from 0 and names from 1, so id 0 is "DIn1" and id 63 is "DIn64". Outputs and
    // joints follow the same scheme.
    for (int i = 0; i < DIGITAL_CHANNELS; ++i) {
        velkorapp::DIn* input = target.add_dins();
        input->set_id(static_cast<std::uint32_t>(i));
        input->set_name(Numbered("DIn", i + 1));
        input->set_state(LevelOf(source.digitalInputs[static_cast<std::size_t>(i)]));
    }
    for (int i = 0; i < DIGITAL_CHANNELS; ++i) {
        velkorapp::DOut* output = target.add_douts();
        const velkorapp::DIOState level = LevelOf(source.digitalOutputs[static_cast<std::size_t>(i)]);
        output->set_id(static_cast<std::uint32_t>(i));
        output->set_name(Numbered("DOut", i + 1));
        output->set_state(level);
        // The source array gives one level per output, so current and target state are equal here.
        output->set_target_state(level);
    }
    for (int j = 0; j < JOINT_SLOTS; ++j) {
        const auto slot = static_cast<std::size_t>(j);
        velkorapp::Joint* joint = target.add_joints();
        joint->set_id(static_cast<std::uint32_t>(j));
        joint->set_name(Numbered("Joint", j + 1));
        // Current and set-point positions travel separately, so a client can see how far a joint
        // is behind its target.
        joint->mutable_position()->set_position(static_cast<double>(source.jointsCurrent[slot]));
        joint->mutable_position()->set_target_position(static_cast<double>(source.jointsSetPoint[slot]));
        // A bit set: the generated setter takes any value of the enumeration's range.
        joint->set_state(static_cast<velkorapp::HardwareState>(HardwareStateOf(source.jointErrorCodes[slot])));
    }
    convert_to_grpc_type(source.pose, *target.mutable_tcp());
}

std::string type_to_string(velkorapp::AppFunction_Parameter::ValueCase valueCase)
{
    switch (valueCase) {
    case velkorapp::AppFunction_Parameter::kBoolValue:
        return "bool";
    case velkorapp::AppFunction_Parameter::kInt64Value:
        return "int64";
    case velkorapp::AppFunction_Parameter::kDoubleValue:
        return "double";
    case velkorapp::AppFunction_Parameter::kStringValue:
        return "string";
    case velkorapp::AppFunction_Parameter::kVector3Value:
        return "Vector3";
    case velkorapp::AppFunction_Parameter::kCartesianValue:
        return "Cartesian";
    // Also covers a parameter whose value is not set, so callers get a text for every case.
    default:
        return "PARAM_TYPE_NOT_KNOWN";
    }
}

std::string grpc_to_cri_msg(const velkorapp::AppUIElement& element)
{
    const velkorapp::AppUIElement_AppUIState& state = element.state();
    // The name goes first without quotes or escaping; each case below appends its kind and value.
    std::string text = element.element_name();
    switch (state.state_case()) {
    case velkorapp::AppUIElement_AppUIState::kCheckboxState:
        // Any checkbox state other than CHECKED is sent as false.
        text += state.checkbox_state() == velkorapp::CHECKED ? " boolean true" : " boolean false";
        return text;
    case velkorapp::AppUIElement_AppUIState::kDropdownState: {
        const velkorapp::DropdownState& dropdown = state.dropdown_state();
        text += " combo";
        // The selected option comes first and is repeated at its own place in the list, so a
        // reader must take the first quoted text as the selection, not as an additional option.
        AppendQuoted(text, dropdown.selected_option());
        for (const std::string& option : dropdown.options())
            AppendQuoted(text, option);
        return text;
    }
    case velkorapp::AppUIElement_AppUIState::kTextfieldState:
        text += " text";
        AppendQuoted(text, state.textfield_state().current_text());
        return text;
    case velkorapp::AppUIElement_AppUIState::kNumberfieldState: {
        char number[32];
        // Ten significant digits keep 1234567.5 exact and print 0.1 without a binary tail. Sign,
        // digits, point and exponent fit well within the 32 characters.
        std::snprintf(number, sizeof number, "%.10g", state.numberfield_state().current_number());
        text += " number ";
        text += number;
        return text;
    }
    case velkorapp::AppUIElement_AppUIState::kImageState: {
        text += " image ";
        const velkorapp::ImageState& image = state.image_state();
        // Without image data the fragment ends after " image ", so the element is still reported,
        // with an empty picture.
        if (image.has_image_data()) {
            const std::string& data = image.image_data().data();
            text += Base64::Encode(data.data(), static_cast<unsigned int>(data.size()));
        }
        return text;
    }
    default:
        // Drops the name collected so far, so the caller can tell by an empty text that there is
        // nothing to send.
        return {};
    }
}

} // namespace Velkor::Utils
