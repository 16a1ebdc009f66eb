// CRIServer: the PROG family, which appends one command at a time to the
// motion program ("new.xml" when none is loaded). Reader thread of an active
// connection; the interpreter holds its program list only for the append.

#include <array>
#include <string>
#include <string_view>

#include "cri/CRIFieldScan.h"
#include "cri/CRIMessage.h"
#include "cri/CRIServer.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "master/RobotMaster.h"
#include "programs/IPO.h"

namespace Velkor {

namespace {

// Replies are formatted into this many characters.
constexpr std::size_t PROG_REPLY_SIZE = 64;
// Upper bound, exclusive: DOUT accepts outputs 0 to 63.
constexpr int DIGITAL_OUTPUTS = 64;
// The count argument of the joint builders (all nine values are given).
constexpr int JOINT_VALUE_COUNT = 9;

// The text in what goes to the log only. The client's reply is built separately by the refuse
// lambda in ProgBuildCommand, so changing the wording here doesn't change the protocol.
void LogIncomplete(CRIServer& connection, const char* what)
{
    connection.LogRefusal(Logging::ERROR, "CRI-Server: Could not define %s command! (invalid number of arguments)",
                          what);
}

// Takes typed arguments rather than C varargs, because callers pass a std::string for %s (the
// kind, the frame name).
template <typename... Args>
void LogElement(const char* format, const Args&... args)
{
    Log::instance()->addInternal(Logging::INFO, format, args...);
}

} // namespace

// The first two words only choose the branch; the branch then scans the whole line again from
// CRISTART with its own format. Each known kind follows the same order: scan, refuse and return if
// the item count is short, log, append to m_ipo, acknowledge. Nothing is appended after a refusal,
// and each path sends one reply.
void CRIServer::ProgBuildCommand(CRIMessage& message, int counter)
{
    message.NextWord(); // the index: read by the kind's format
    // Copied into a std::string because the joint branch concatenates it into its scan format.
    const std::string kind(message.NextWord());
    const std::string_view text = message.Text();
    Programs::IPO& ipo = m_Master->m_ipo;
    int scannedCounter = 0;
    int index = 0; // as far as the scan read it
    // Captures index by reference, so the reply carries what the scan has stored by the time of
    // the call, or 0 if it never got that far. The longest reply, with two eleven-character
    // negative integers, has 53 characters and fits PROG_REPLY_SIZE.
    const auto refuse = [&](const char* what) {
        LogIncomplete(*this, what);
        SendToClient(StringUtils::FormatBounded(PROG_REPLY_SIZE, "PROGERROR %d %d incomplete_argument", counter, index));
    };
    // Called after the append returns, so a client that waits for PROGACK before its next PROG
    // line keeps its commands in order.
    const auto acknowledge = [&] {
        SendToClient(StringUtils::FormatBounded(PROG_REPLY_SIZE, "PROGACK %d %d", counter, index));
    };

    if (kind == "JOINT" || kind == "RELATIVEJOINT") {
        const bool relative = kind == "RELATIVEJOINT";
        std::array<float, 9> v {};
        float velocity = 0.0f;
        // The kind can be pasted into the format because this branch admits just two fixed words,
        // neither containing a % sign.
        const std::string format = "CRISTART %d PROG %d " + kind + " %f %f %f %f %f %f EXT %f %f %f VEL %f CRIEND";
        if (CRIFieldScan::Scan(text, format, &scannedCounter, &index, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                               &v[7], &v[8], &velocity)
            != 12) {
            // Twelve items are needed: counter, index, six joint values, three EXT values and the
            // velocity.
            refuse(relative ? "relative joint" : "joint");
            return;
        }
        LogElement("CRI-Server: %s %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf ext: %.1lf %.1lf %.1lf vel: %.1lf", kind, v[0],
                   v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], velocity);
        if (relative)
            ipo.AddCommandRelativeJoint(index, JOINT_VALUE_COUNT, v, velocity);
        else
            ipo.AddCommandJoint(index, JOINT_VALUE_COUNT, v, velocity);
        acknowledge();
    } else if (kind == "LINEAR") {
        std::array<float, 9> v {};
        float velocity = 0.0f;
        std::string frame;
        // No "CRIEND" after the frame: the end word itself may become the name.
        if (CRIFieldScan::Scan(text,
                               "CRISTART %d PROG %d LINEAR %f %f %f %f %f %f EXT %f %f %f VELMMS %f USERFRAME %1023s",
                               &scannedCounter, &index, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8],
                               &velocity, &frame)
            != 13) {
            // Thirteen items: the twelve numbers, as for a joint command, plus the frame name.
            refuse("linear");
            return;
        }
        LogElement("CRI-Server: LINEAR %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf ext: %.1lf %.1lf %.1lf vel: %.1lf FRAME: %s",
                   v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], velocity, frame);
        ipo.AddCommandLinear(index, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], velocity, frame);
        acknowledge();
    } else if (kind == "RELATIVELINEAR") {
        float x = 0.0f, y = 0.0f, z = 0.0f, velocity = 0.0f;
        std::string frame;
        if (CRIFieldScan::Scan(text, "CRISTART %d PROG %d RELATIVELINEAR %f %f %f %f USERFRAME %1023s CRIEND",
                               &scannedCounter, &index, &x, &y, &z, &velocity, &frame)
            != 7) {
            // Seven items: counter, index, x, y, z, velocity and frame name.
            refuse("relative linear");
            return;
        }
        // The frame name is passed on to the append but doesn't appear in this log line.
        LogElement("CRI-Server: RELATIVELINEAR %.1lf %.1lf %.1lf vel: %.1lf", x, y, z, velocity);
        ipo.AddCommandRelativeLinear(index, x, y, z, velocity, frame);
        acknowledge();
    } else if (kind == "RELATIVETOOL") {
        float x = 0.0f, y = 0.0f, z = 0.0f, velocity = 0.0f;
        if (CRIFieldScan::Scan(text, "CRISTART %d PROG %d RELATIVETOOL %f %f %f %f CRIEND", &scannedCounter, &index, &x,
                               &y, &z, &velocity)
            != 6) {
            // Six items, one fewer than RELATIVELINEAR, since this kind carries no USERFRAME
            // field.
            refuse("relative tool");
            return;
        }
        LogElement("CRI-Server: RELATIVETOOL %.1lf %.1lf %.1lf vel: %.1lf", x, y, z, velocity);
        ipo.AddCommandRelativeTool(index, x, y, z, velocity);
        acknowledge();
    } else if (kind == "GRIPPER") {
        std::array<float, 3> values {};
        if (CRIFieldScan::Scan(text, "CRISTART %d PROG %d GRIPPER %f %f %f CRIEND", &scannedCounter, &index, &values[0],
                               &values[1], &values[2])
            != 5) {
            // Five items: counter, index and the three gripper values.
            refuse("gripper");
            return;
        }
        LogElement("CRI-Server: GRIPPER %.1lf %.1lf %.1lf", values[0], values[1], values[2]);
        ipo.AddCommandGripper(index, values);
        acknowledge();
    } else if (kind == "WAIT") {
        int milliseconds = 0;
        if (CRIFieldScan::Scan(text, "CRISTART %d PROG %d WAIT %d CRIEND", &scannedCounter, &index, &milliseconds)
            != 3) {
            refuse("wait");
            return;
        }
        LogElement("CRI-Server: WAIT %d", milliseconds);
        ipo.AddCommandWait(index, milliseconds);
        acknowledge();
    } else if (kind == "DOUT") {
        int output = 0;
        std::string state;
        // The output must be one of the robot state's 64.
        if (CRIFieldScan::Scan(text, "CRISTART %d PROG %d DOUT %d %31s CRIEND", &scannedCounter, &index, &output, &state)
                != 4
            || output < 0 || output >= DIGITAL_OUTPUTS) {
            // An output out of range gets the same reply as a short line: "DOUT 64 true" scans all
            // four items and is still answered with incomplete_argument.
            refuse("dout");
            return;
        }
        // Case doesn't matter, so "TRUE" switches on; every other word, "1" and "on" included,
        // means off and isn't refused.
        const bool on = StringUtils::ToLower(state) == "true";
        LogElement("CRI-Server: DOUT %d to %d", output, on ? 1 : 0);
        ipo.AddCommandDIO(index, output, on);
        acknowledge();
    } else {
        // The index is a literal 0 because no scan has run for an unknown kind. Kinds are compared
        // case-sensitively, so "joint" ends up here too.
        SendToClient(StringUtils::FormatBounded(PROG_REPLY_SIZE, "PROGERROR %d 0 unknown_command", counter));
    }
}

} // namespace Velkor
