/*
 * Writes program variables as text for the CRI messages. Append uses the variable's own type and
 * AppendAs a type chosen by the caller; both add to the end of the given string, without a leading
 * blank.
 */
#include "cri/CRIVariableText.h"

#include <charconv>

#include "programs/MemoryPosition.h"

namespace Velkor {

namespace {

// A blank and the number as a stream writes a double by default: general
// notation with six significant digits, whatever the locale ("%g" in the
// "C" locale).
void AppendNumber(std::string& text, double value)
{
    char digits[32];
    // Six significant digits turn 1234567 into 1.23457e+06. The longest result, such as
    // -1.23457e-308, has 13 characters and fits the buffer; to_chars writes no terminating null,
    // so end.ptr marks the length.
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value,
                                                   std::chars_format::general, 6);
    text += ' ';
    text.append(digits, end.ptr);
}

} // namespace

bool CRIVariableText::Append(std::string& text, const Programs::MemoryPosition& variable)
{
    return AppendAs(text, variable, variable.type);
}

bool CRIVariableText::AppendAs(std::string& text, const Programs::MemoryPosition& variable,
                               Programs::VariableType kind)
{
    switch (kind) {
    case Programs::VariableType::NUMBER:
        text += "ValueNrVariable ";
        text += variable.name;
        AppendNumber(text, variable.value);
        return true;
    case Programs::VariableType::POSITION: {
        const DataTypes::RobotState& position = variable.position;
        text += "ValuePosVariable ";
        text += variable.name;
        // Column 3 of the pose holds the translation, so rows 0 to 2 give x, y and z.
        for (int row = 0; row < 3; ++row)
            AppendNumber(text, static_cast<double>(position.pose(row, 3)));
        AppendNumber(text, static_cast<double>(position.angleA));
        AppendNumber(text, static_cast<double>(position.angleB));
        AppendNumber(text, static_cast<double>(position.angleC));
        for (const float joint : position.jointsSetPoint)
            AppendNumber(text, static_cast<double>(joint));
        return true;
    }
    // Reached before anything is appended, so text is unchanged.
    default:
        return false;
    }
}

} // namespace Velkor
