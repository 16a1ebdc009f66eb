/*
 * Provides the texts for kinematic states and the exceptions that carry them. Each exception
 * composes its message while being constructed: the state's text from TranslateKinError, then,
 * where a joint is known, the axis and joint, and for limits the compared values. The subclasses
 * return their state as the error code, so a handler can use the number while what() gives the
 * text. TranslateKinErrorLog is a separate mapping to short log words and does not affect the
 * exceptions.
 */
#include "kinematics/KinematicError.h"

#include <cstdio>

namespace Velkor::Kinematic {

// Trilateration has no case of its own and takes the numbered fallback at the end.
std::string TranslateKinError(KinematicState state)
{
    switch (state) {
    case KinOK: return "No error";
    case LinkageLimited: return "Ball joints limited in linkage";
    case JointMin: return "Joint limit min reached";
    case JointMax: return "Joint limit max reached";
    case CenterSingularity: return "Center singularity";
    case OutOfReach: return "Out of reach";
    case WristSingularity: return "Wrist singularity";
    case VirtualBoxXPos: return "Virtual box violated in X+";
    case VirtualBoxXNeg: return "Virtual box violated in X-";
    case VirtualBoxYPos: return "Virtual box violated in Y+";
    case VirtualBoxYNeg: return "Virtual box violated in Y-";
    case VirtualBoxZPos: return "Virtual box violated in Z+";
    case VirtualBoxZNeg: return "Virtual box violated in Z-";
    case JointNAN: return "NAN value in joint position";
    case VariableNotFound: return "Variable not found";
    case BrakeActive: return "Brake active";
    case MotionNotAllowed: return "Motion not allowed";
    default: break;
    }
    return "Error " + std::to_string(static_cast<int>(state));
}

// A number without an enumerator is still reported: it reaches the fallback and appears in the
// text.
std::string TranslateKinError(int state)
{
    return TranslateKinError(static_cast<KinematicState>(state));
}

// Both joint limits share one word, so the log text alone does not tell min from max.
// MotionNotAllowed has no "ERROR-" prefix, which matters to anything that filters on it.
std::string TranslateKinErrorLog(KinematicState state)
{
    switch (state) {
    case KinOK: return "KinOK";
    case LinkageLimited: return "ERROR-LinkageLimited";
    case JointMin:
    case JointMax: return "ERROR-JointLimit";
    case CenterSingularity: return "ERROR-KinCenter";
    case OutOfReach: return "ERROR-KinReach";
    case WristSingularity: return "ERROR-KinWrist";
    case VirtualBoxXPos: return "ERROR-VBoxX+";
    case VirtualBoxXNeg: return "ERROR-VBoxX-";
    case VirtualBoxYPos: return "ERROR-VBoxY+";
    case VirtualBoxYNeg: return "ERROR-VBoxY-";
    case VirtualBoxZPos: return "ERROR-VBoxZ+";
    case VirtualBoxZNeg: return "ERROR-VBoxZ-";
    case JointNAN: return "ERROR-JointNAN";
    case VariableNotFound: return "ERROR-VariableNotFound";
    case BrakeActive: return "ERROR-BrakeActive";
    case MotionNotAllowed: return "MotionNotAllowed";
    default: break;
    }
    return "ERROR-" + std::to_string(static_cast<int>(state));
}

std::string TranslateKinErrorLog(int state)
{
    return TranslateKinErrorLog(static_cast<KinematicState>(state));
}

namespace {

// " in a3": the axis letter and the joint counted from 1.
std::string JointSuffix(char axis, int joint)
{
    std::string suffix = " in ";
    suffix += axis;
    suffix += std::to_string(joint + 1);
    return suffix;
}

// " (value < limit)" with printf "%f".
std::string CompareSuffix(float value, const char* relation, float limit)
{
    // Large enough for any finite pair: the biggest float prints as 39 digits, a point and 6
    // decimals, 47 characters with a sign, so two of them plus the 6 characters around them take
    // 100.
    char buffer[128];
    std::snprintf(buffer, sizeof(buffer), " (%f %s %f)", static_cast<double>(value), relation,
                  static_cast<double>(limit));
    return buffer;
}

} // namespace

// ---- KinematicException --------------------------------------------------

KinematicException::KinematicException(KinematicState state) : message(TranslateKinError(state)) {}

// The suffix is appended without a separator, so it must bring its own leading space, as
// JointSuffix and CompareSuffix do.
KinematicException::KinematicException(KinematicState state, const std::string& suffix)
    : message(TranslateKinError(state) + suffix)
{
}

KinematicException::~KinematicException() = default;

// The pointer refers to the message member, so it is valid only while this exception object exists
// and its message is unchanged.
const char* KinematicException::what() const noexcept { return message.c_str(); }

// A plain KinematicException answers -1 whatever state it was built with; the subclasses below
// return their own state.
int KinematicException::GetErrorCode() const { return -1; }

// ---- joint-carrying exceptions -------------------------------------------

LinkageLimitedException::LinkageLimitedException() : KinematicException(LinkageLimited) {}

// The stored index stays 0-based while the text counts from 1: axis 'a' with joint 2 keeps
// jointIndex 2 and reads "in a3".
LinkageLimitedException::LinkageLimitedException(char axis, int joint)
    : KinematicException(LinkageLimited, JointSuffix(axis, joint)), jointIndex(joint), axisLetter(axis)
{
}

int LinkageLimitedException::GetErrorCode() const { return LinkageLimited; }

// The caller has already made the comparison; nothing here tests it. Joint 0 of axis 'a' at -6
// with limit -5 reads "Joint limit min reached in a1 (-6.000000 < -5.000000)".
JointMinException::JointMinException(char axis, int joint, float value_, float limit_)
    : KinematicException(JointMin, JointSuffix(axis, joint) + CompareSuffix(value_, "<", limit_)),
      jointIndex(joint), axisLetter(axis), value(value_), limit(limit_)
{
}

int JointMinException::GetErrorCode() const { return JointMin; }

// Mirrors JointMinException with ">" in the text. Value and limit are also kept as numbers, so a
// handler need not parse the message.
JointMaxException::JointMaxException(char axis, int joint, float value_, float limit_)
    : KinematicException(JointMax, JointSuffix(axis, joint) + CompareSuffix(value_, ">", limit_)),
      jointIndex(joint), axisLetter(axis), value(value_), limit(limit_)
{
}

int JointMaxException::GetErrorCode() const { return JointMax; }

CenterSingularityException::CenterSingularityException() : KinematicException(CenterSingularity) {}

int CenterSingularityException::GetErrorCode() const { return CenterSingularity; }

OutOfReachException::OutOfReachException() : KinematicException(OutOfReach) {}

// Appends the joint to the general text, so axis 'a' with joint 1 gives "Out of reach in a2".
OutOfReachException::OutOfReachException(char axis, int joint)
    : KinematicException(OutOfReach, JointSuffix(axis, joint)), jointIndex(joint), axisLetter(axis)
{
}

int OutOfReachException::GetErrorCode() const { return OutOfReach; }

WristSingularityException::WristSingularityException() : KinematicException(WristSingularity) {}

int WristSingularityException::GetErrorCode() const { return WristSingularity; }

// Its message is the numbered fallback text, so the error code is the clearer way to recognise it.
TrilaterationException::TrilaterationException() : KinematicException(Trilateration) {}

int TrilaterationException::GetErrorCode() const { return Trilateration; }

JointNANException::JointNANException() : KinematicException(JointNAN) {}

JointNANException::JointNANException(char axis, int joint)
    : KinematicException(JointNAN, JointSuffix(axis, joint)), jointIndex(joint), axisLetter(axis)
{
}

int JointNANException::GetErrorCode() const { return JointNAN; }

VariableNotFoundException::VariableNotFoundException(const std::string& name)
    : KinematicException(VariableNotFound), variableName(name)
{
    // The base has already set the general text. It is replaced here because the name belongs in
    // the middle of the sentence and the base can only append; the error code is unaffected.
    message = "Variable '" + name + "' not found";
}

int VariableNotFoundException::GetErrorCode() const { return VariableNotFound; }

} // namespace Velkor::Kinematic
