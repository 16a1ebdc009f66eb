// Conversions between the controller's types and the app messages.

#include "apps/GrpcUtils.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace Velkor;
using Velkor::Utils::convert_from_grpc_type;
using Velkor::Utils::convert_to_grpc_type;

// Even a default state must give complete lists. Ids count from 0 and names from 1, so entry 0 is
// "DIn1" and entry 63 is "DIn64".
TEST(GrpcUtils, DefaultRobotStateFillsEveryChannelJointAndThePose)
{
    const DataTypes::RobotState state;
    velkorapp::RobotState message;
    convert_to_grpc_type(state, message);

    // Sizes are asserted, not just expected: the loops below index up to these bounds, and reading
    // past the end of a repeated field is not allowed.
    ASSERT_EQ(message.dins_size(), 64);
    ASSERT_EQ(message.douts_size(), 64);
    ASSERT_EQ(message.joints_size(), 9);
    ASSERT_EQ(message.tcp().data_size(), 16);
    for (int i = 0; i < 64; ++i) {
        const velkorapp::DIn& input = message.dins(i);
        const velkorapp::DOut& output = message.douts(i);
        EXPECT_EQ(input.id(), static_cast<unsigned>(i));
        EXPECT_EQ(input.name(), "DIn" + std::to_string(i + 1));
        EXPECT_EQ(input.state(), velkorapp::LOW);
        EXPECT_EQ(input.function(), velkorapp::NORMAL_DIN);
        EXPECT_EQ(output.id(), static_cast<unsigned>(i));
        EXPECT_EQ(output.name(), "DOut" + std::to_string(i + 1));
        // The two fields are compared with each other, not with LOW, so this test does not pin the
        // default output level.
        EXPECT_EQ(output.state(), output.target_state());
        EXPECT_EQ(output.function(), velkorapp::NORMAL_DOUT);
    }
    for (int j = 0; j < 9; ++j) {
        EXPECT_EQ(message.joints(j).id(), static_cast<unsigned>(j));
        EXPECT_EQ(message.joints(j).name(), "Joint" + std::to_string(j + 1));
        EXPECT_EQ(message.joints(j).state(), velkorapp::OK);
    }
    // The pose is a 4x4 identity stored row by row, so its ones sit at indices 0, 5, 10 and 15,
    // the multiples of 5.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(message.tcp().data(i), i % 5 == 0 ? 1.0 : 0.0) << i;
}

TEST(GrpcUtils, RobotStateCarriesLevelsJointValuesAndTranslation)
{
    DataTypes::RobotState state;
    state.digitalInputs[0] = true;
    state.digitalOutputs[63] = true;
    // 12.5 and 13.0 are exact in binary, so the widened doubles can be compared without a
    // tolerance.
    state.jointsCurrent[2] = 12.5f;
    state.jointsSetPoint[2] = 13.0f;
    state.pose.SetTranslation(1.0f, 2.0f, 3.0f);
    velkorapp::RobotState message;
    convert_to_grpc_type(state, message);

    EXPECT_EQ(message.dins(0).state(), velkorapp::HIGH);
    EXPECT_EQ(message.dins(1).state(), velkorapp::LOW);
    EXPECT_EQ(message.douts(63).state(), velkorapp::HIGH);
    // The state holds one level per output, and it has to show up both as the current and as the
    // target state.
    EXPECT_EQ(message.douts(63).target_state(), velkorapp::HIGH);
    EXPECT_EQ(message.joints(2).name(), "Joint3");
    EXPECT_EQ(message.joints(2).position().position(), 12.5);
    EXPECT_EQ(message.joints(2).position().target_position(), 13.0);
    // Stored row by row, the translation column lies at row * 4 + 3, which gives indices 3, 7 and
    // 11.
    EXPECT_EQ(message.tcp().data(3), 1.0);
    EXPECT_EQ(message.tcp().data(7), 2.0);
    EXPECT_EQ(message.tcp().data(11), 3.0);
}

// Each error bit has its own weight and the weights add up: 0x0A is 0x02 plus 0x08, so 32 + 4 =
// 36. Without an error bit the result is 0 for the "dead" bits and 1 otherwise.
TEST(GrpcUtils, JointHardwareStateIsTheSumOfItsErrors)
{
    using Hardware::JointErrorCode;
    const struct {
        std::uint32_t code;
        int state;
    } cases[] = {
        {0x0A, 36},   // communication watchdog + emergency stop
        {0x200, 0},   // module dead
        {0x100, 0},   // bus dead
        {0x300, 0},   //
        {0, 1},       // OK
        {0x1000, 1},  // not ready does not count
        {0x201, 256}, // an error bit wins over "dead"
        {0xFF, 510},  // every error bit
        {0x01, 256}, {0x02, 32}, {0x04, 2}, {0x08, 4}, {0x10, 16}, {0x20, 128}, {0x40, 8}, {0x80, 64},
    };
    for (const auto& c : cases) {
        DataTypes::RobotState state;
        // The code goes to the last joint, and joint 7 is checked as its neighbour, so a shifted
        // index or a code that spreads to other joints is noticed.
        state.jointErrorCodes[8] = static_cast<JointErrorCode>(c.code);
        velkorapp::RobotState message;
        convert_to_grpc_type(state, message);
        EXPECT_EQ(message.joints(8).state(), c.state) << std::hex << "code 0x" << c.code;
        EXPECT_EQ(message.joints(7).state(), velkorapp::OK);
    }
}

TEST(GrpcUtils, MatrixToMessageIsRowByRowAndReplacesTheData)
{
    DataTypes::Matrix44 matrix;
    matrix.SetRotationABCDeg(30.0, -20.0, 10.0);
    matrix.SetTranslation(4.0f, 5.0f, 6.0f);
    // The message starts with 20 stale values. Appending would end at 36 entries and overwriting
    // in place would leave 20, so only a real replacement gives 16.
    velkorapp::Matrix44 message;
    for (int i = 0; i < 20; ++i)
        message.add_data(99.0);
    convert_to_grpc_type(matrix, message);
    ASSERT_EQ(message.data_size(), 16);
    // i / 4 is the row and i % 4 the column: i = 7 is row 1, column 3, the y translation 5.0.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(message.data(i), static_cast<double>(matrix(i / 4, i % 4))) << i;

    DataTypes::Matrix44 back;
    // A stray value that the way back must overwrite. The comparison can use tolerance 0 because
    // float to double and back loses nothing.
    back(0, 0) = 7.0f;
    convert_from_grpc_type(message, back);
    EXPECT_TRUE(back.Equals(matrix, 0.0f));
}

// Missing values come from the identity, not from the matrix passed in. With 12 values the last
// row stays 0, 0, 0, 1; with 20 the last four are ignored.
TEST(GrpcUtils, MessageToMatrixStartsFromTheIdentityAndTakesAtMost16Values)
{
    const DataTypes::Matrix44 identity;
    const struct {
        int count;
    } cases[] = {{0}, {12}, {16}, {20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        velkorapp::Matrix44 message;
        for (int i = 0; i < c.count; ++i)
            message.add_data(10.0 + i);
        DataTypes::Matrix44 matrix;
        matrix.SetTranslation(-1.0f, -1.0f, -1.0f); // overwritten
        convert_from_grpc_type(message, matrix);
        for (int i = 0; i < 16; ++i) {
            // With a count of 12, index 11 expects 21 from the message, while index 15 expects the
            // identity's 1.
            const float expected = i < c.count ? static_cast<float>(10 + i) : identity(i / 4, i % 4);
            EXPECT_EQ(matrix(i / 4, i % 4), expected) << i;
        }
    }
}

TEST(GrpcUtils, VectorIsWidened)
{
    velkorapp::Vector3 message;
    convert_to_grpc_type(DataTypes::Vector3(1.5f, -2.25f, 0.1f), message);
    EXPECT_EQ(message.x(), 1.5);
    EXPECT_EQ(message.y(), -2.25);
    // 0.1f widened to double differs from the double 0.1, so the expected value has to take the
    // same path through float.
    EXPECT_EQ(message.z(), static_cast<double>(0.1f));
}

TEST(GrpcUtils, ParameterTypeNames)
{
    using Parameter = velkorapp::AppFunction_Parameter;
    const std::pair<Parameter::ValueCase, const char*> cases[] = {
        {Parameter::kBoolValue, "bool"},         {Parameter::kInt64Value, "int64"},
        {Parameter::kDoubleValue, "double"},     {Parameter::kStringValue, "string"},
        {Parameter::kVector3Value, "Vector3"},   {Parameter::kCartesianValue, "Cartesian"},
        {Parameter::VALUE_NOT_SET, "PARAM_TYPE_NOT_KNOWN"},
        {static_cast<Parameter::ValueCase>(1), "PARAM_TYPE_NOT_KNOWN"},
    };
    for (const auto& [valueCase, text] : cases)
        EXPECT_EQ(Utils::type_to_string(valueCase), text) << valueCase;
    // A fresh parameter has no value set, so its case is VALUE_NOT_SET and it gets the fallback
    // text.
    EXPECT_EQ(Utils::type_to_string(Parameter().value_case()), "PARAM_TYPE_NOT_KNOWN");
}

namespace {

// The element has a name but no state. Callers add the state they need; used as it is, it stands
// for an element with nothing to send.
velkorapp::AppUIElement Element(const std::string& name)
{
    velkorapp::AppUIElement element;
    element.set_element_name(name);
    return element;
}

} // namespace

// A fragment is the element's name, a type word and the value. A button and an element without
// state give an empty string.
TEST(GrpcUtils, UiElementFragments)
{
    std::vector<std::pair<velkorapp::AppUIElement, std::string>> cases;

    velkorapp::AppUIElement checked = Element("c");
    checked.mutable_state()->set_checkbox_state(velkorapp::CHECKED);
    checked.set_is_visible(false); // visibility travels separately
    cases.emplace_back(checked, "c boolean true");

    velkorapp::AppUIElement unchecked = Element("c");
    unchecked.mutable_state()->set_checkbox_state(velkorapp::UNCHECKED);
    cases.emplace_back(unchecked, "c boolean false");

    velkorapp::AppUIElement dropdown = Element("d");
    dropdown.mutable_state()->mutable_dropdown_state()->add_options("Fast");
    dropdown.mutable_state()->mutable_dropdown_state()->add_options("Slow");
    dropdown.mutable_state()->mutable_dropdown_state()->set_selected_option("Slow");
    // The selected option comes first, followed by the whole list in order, so "Slow" appears
    // twice.
    cases.emplace_back(dropdown, "d combo \"Slow\" \"Fast\" \"Slow\"");

    velkorapp::AppUIElement emptyDropdown = Element("d");
    // The mutable accessor alone marks the dropdown state as set. The fragment then has an empty
    // selection and no options, and differs from the empty string of an element without state.
    emptyDropdown.mutable_state()->mutable_dropdown_state();
    cases.emplace_back(emptyDropdown, "d combo \"\"");

    velkorapp::AppUIElement text = Element("t");
    text.mutable_state()->mutable_textfield_state()->set_current_text("say \"hi\"\n");
    // Quotes and the line break are escaped, which keeps the fragment on one line and its closing
    // quote unambiguous.
    cases.emplace_back(text, "t text \"say \\\"hi\\\"\\n\"");

    velkorapp::AppUIElement number = Element("n");
    number.mutable_state()->mutable_numberfield_state()->set_current_number(2.5);
    cases.emplace_back(number, "n number 2.5");

    velkorapp::AppUIElement tiny = Element("n");
    tiny.mutable_state()->mutable_numberfield_state()->set_current_number(0.000000000001);
    cases.emplace_back(tiny, "n number 1e-12");

    velkorapp::AppUIElement precise = Element("n");
    precise.mutable_state()->mutable_numberfield_state()->set_current_number(3.14159265358979);
    // Ten significant digits are kept: 3.14159265358979 is rounded to 3.141592654.
    cases.emplace_back(precise, "n number 3.141592654");

    velkorapp::AppUIElement image = Element("i");
    image.mutable_state()->mutable_image_state()->mutable_image_data()->set_data("abc");
    image.mutable_state()->mutable_image_state()->mutable_image_data()->set_width(640);
    image.mutable_state()->mutable_image_state()->mutable_clicked_at()->set_x(3.0);
    // The picture bytes travel as Base64, "abc" becoming "YWJj". Width and click position leave no
    // trace in the fragment.
    cases.emplace_back(image, "i image YWJj");

    velkorapp::AppUIElement noPicture = Element("i");
    noPicture.mutable_state()->mutable_image_state()->mutable_clicked_at()->set_is_clicked(velkorapp::CLICKED);
    // Without picture data the type word and its trailing space remain.
    cases.emplace_back(noPicture, "i image ");

    velkorapp::AppUIElement button = Element("b");
    button.mutable_state()->set_button_state(velkorapp::CLICKED);
    cases.emplace_back(button, "");

    cases.emplace_back(Element("x"), "");

    for (const auto& [element, expected] : cases)
        EXPECT_EQ(Utils::grpc_to_cri_msg(element), expected) << element.ShortDebugString();
}
