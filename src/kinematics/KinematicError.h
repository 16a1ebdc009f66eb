#pragma once

#include <exception>
#include <string>

namespace Velkor::Kinematic {

// Numeric result of a kinematic computation. The value is what counts: it is
// stored in the robot state, sent to clients and compared as a number.
// Callers use -1 for a failure that was no kinematic exception.
enum KinematicState : int {
    KinOK = 0,
    LinkageLimited = 12,
    JointMin = 13,
    JointMax = 14,
    CenterSingularity = 21,
    OutOfReach = 22,
    WristSingularity = 23,
    Trilateration = 28,
    VirtualBoxXPos = 30,
    VirtualBoxXNeg = 31,
    VirtualBoxYPos = 32,
    VirtualBoxYNeg = 33,
    VirtualBoxZPos = 34,
    VirtualBoxZNeg = 35,
    JointNAN = 50,
    VariableNotFound = 61,
    BrakeActive = 98,
    MotionNotAllowed = 99,
};

// User text of a state ("Out of reach"); any unknown value gives "Error <value>".
std::string TranslateKinError(KinematicState state);
std::string TranslateKinError(int state);
// Short log code of a state ("ERROR-KinReach"); any unknown value gives "ERROR-<value>".
std::string TranslateKinErrorLog(KinematicState state);
std::string TranslateKinErrorLog(int state);

// Root of every kinematic failure. Catch it by reference, read the state with
// GetErrorCode() and the text with what(). The code comes from the class, not
// from the state given to the constructor: the root itself answers -1.
class KinematicException : public std::exception {
public:
    explicit KinematicException(KinematicState state);
    ~KinematicException() override;

    const char* what() const noexcept override;
    virtual int GetErrorCode() const;

protected:
    // For subclasses that extend the state's text.
    KinematicException(KinematicState state, const std::string& suffix);

    std::string message;
};

// Joint-carrying exceptions: the joint index is 0-based as passed by the
// thrower, the axis letter 'a' for a robot joint and 'e' for an external axis.
// The messages name the joint counted from 1 ("Out of reach in a3").
class LinkageLimitedException : public KinematicException {
public:
    LinkageLimitedException();
    LinkageLimitedException(char axis, int joint);
    int GetErrorCode() const override;
    int GetJointIndex() const { return jointIndex; }
    char GetAxisLetter() const { return axisLetter; }

protected:
    int jointIndex = -1;
    char axisLetter = 'a';
};

// value and limit are in internal joint form.
class JointMinException : public KinematicException {
public:
    JointMinException(char axis, int joint, float value, float limit);
    int GetErrorCode() const override;
    int GetJointIndex() const { return jointIndex; }
    char GetAxisLetter() const { return axisLetter; }
    float GetValue() const { return value; }
    float GetLimit() const { return limit; }

protected:
    int jointIndex;
    char axisLetter;
    float value;
    float limit;
};

class JointMaxException : public KinematicException {
public:
    JointMaxException(char axis, int joint, float value, float limit);
    int GetErrorCode() const override;
    int GetJointIndex() const { return jointIndex; }
    char GetAxisLetter() const { return axisLetter; }
    float GetValue() const { return value; }
    float GetLimit() const { return limit; }

protected:
    int jointIndex;
    char axisLetter;
    float value;
    float limit;
};

class CenterSingularityException : public KinematicException {
public:
    CenterSingularityException();
    int GetErrorCode() const override;
};

class OutOfReachException : public KinematicException {
public:
    OutOfReachException();
    OutOfReachException(char axis, int joint);
    int GetErrorCode() const override;
    int GetJointIndex() const { return jointIndex; }
    char GetAxisLetter() const { return axisLetter; }

protected:
    int jointIndex = -1;
    char axisLetter = 'a';
};

class WristSingularityException : public KinematicException {
public:
    WristSingularityException();
    int GetErrorCode() const override;
};

class TrilaterationException : public KinematicException {
public:
    TrilaterationException();
    int GetErrorCode() const override;
};

class JointNANException : public KinematicException {
public:
    JointNANException();
    JointNANException(char axis, int joint);
    int GetErrorCode() const override;
    int GetJointIndex() const { return jointIndex; }
    char GetAxisLetter() const { return axisLetter; }

protected:
    int jointIndex = -1;
    char axisLetter = 'a';
};

class VariableNotFoundException : public KinematicException {
public:
    explicit VariableNotFoundException(const std::string& name);
    int GetErrorCode() const override;
    const std::string& GetVariableName() const { return variableName; }

protected:
    std::string variableName;
};

// The six virtual-box exceptions are declared with RobotKinematic.

} // namespace Velkor::Kinematic
