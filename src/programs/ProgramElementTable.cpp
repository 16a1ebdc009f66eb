/*
 * Holds the one table that tells, for an element name, what kind of program element it is and how
 * its command is built. Find copies a row out, so the caller can run its creator without the lock.
 * SetCreator exchanges a creator under the same mutex and hands back the old one, so a replacement
 * can be undone. The built-in rows are made on first use: Plain serves commands with a default
 * constructor, and lambdas serve those that take something from the IPO.
 */
#include "programs/ProgramElementTable.h"

#include <mutex>
#include <stdexcept>
#include <vector>

#include "programs/CommandCircular.h"
#include "programs/CommandComment.h"
#include "programs/CommandCopyUserFrame.h"
#include "programs/CommandDIO.h"
#include "programs/CommandGripper.h"
#include "programs/CommandIf.h"
#include "programs/CommandJoint.h"
#include "programs/CommandJointToCart.h"
#include "programs/CommandLinear.h"
#include "programs/CommandLoop.h"
#include "programs/CommandMathFunction.h"
#include "programs/CommandMatrix.h"
#include "programs/CommandMatrixDefinition.h"
#include "programs/CommandMatrixQuery.h"
#include "programs/CommandPause.h"
#include "programs/CommandRelative.h"
#include "programs/CommandSetVelocity.h"
#include "programs/CommandStop.h"
#include "programs/CommandStoreData.h"
#include "programs/CommandWait.h"
#include "programs/IPO.h"

namespace Velkor::Programs {

namespace {

using Kind = ProgramElementTable::Kind;
using Row = ProgramElementTable::Row;

// The same frame name UserFrameAttribute falls back to when "UserFrame" is missing.
constexpr const char* BASE_FRAME = "#base";

struct Table {
    std::mutex mutex;
    std::vector<Row> rows;
};

// The three flags are positional. "Linear" passes true, true and sets jointMaxVelocities and
// velocityLimit; "Store" passes false, false, true to reach loaderLink alone. A row given no
// creator gets an empty one.
Row MakeRow(const char* element, Kind kind, ProgramElementTable::Creator creator = {}, bool jointMaxVelocities = false,
            bool velocityLimit = false, bool loaderLink = false)
{
    return Row{element, kind, std::move(creator), jointMaxVelocities, velocityLimit, loaderLink};
}

// The creator of a kind built with its default constructor.
template <typename CommandKind>
ProgramElementTable::Creator Plain()
{
    // Ignores the IPO it is handed; the parameter is there only to match the signature the other
    // creators need.
    return [](IPO&) -> std::shared_ptr<Command> { return std::make_shared<CommandKind>(); };
}

// A function-local static is initialised once even when several threads arrive together, so
// filling the rows needs no lock. The table is built in place, as a std::mutex can be neither
// copied nor moved. "Camera", "CameraTrigger" and "App" start without a creator and can get one
// only through SetCreator.
Table& Instance()
{
    static Table table{{},
                       {
                           MakeRow("Header", Kind::Header),
                           MakeRow(
                               "Linear", Kind::Command,
                               [](IPO& ipo) -> std::shared_ptr<Command> {
                                   // Hands over the address of the IPO's own m_Offsets, not a copy
                                   // of it.
                                   return std::make_shared<CommandLinear>(&ipo.m_Offsets, BASE_FRAME);
                               },
                               true, true),
                           MakeRow(
                               "Circular", Kind::Command,
                               [](IPO& ipo) -> std::shared_ptr<Command> {
                                   return std::make_shared<CommandCircular>(&ipo.m_Offsets, BASE_FRAME);
                               },
                               true, true),
                           MakeRow(
                               "Relative", Kind::Command,
                               [](IPO& ipo) -> std::shared_ptr<Command> {
                                   return std::make_shared<CommandRelative>(&ipo.m_Offsets, BASE_FRAME);
                               },
                               true, true),
                           MakeRow(
                               "Joint", Kind::Command,
                               [](IPO& ipo) -> std::shared_ptr<Command> {
                                   // Takes no frame and leaves velocityLimit off, unlike the three
                                   // rows above.
                                   return std::make_shared<CommandJoint>(&ipo.m_Offsets);
                               },
                               true),
                           MakeRow(
                               "JointToCart", Kind::Command,
                               [](IPO& ipo) -> std::shared_ptr<Command> {
                                   return std::make_shared<CommandJointToCart>(&ipo.m_Offsets, BASE_FRAME);
                               },
                               true),
                           MakeRow("Comment", Kind::Command, Plain<CommandComment>()),
                           MakeRow("Pause", Kind::Command, Plain<CommandPause>()),
                           MakeRow("Stop", Kind::Command, Plain<CommandStop>()),
                           MakeRow("Wait", Kind::Command, Plain<CommandWait>()),
                           MakeRow("Store", Kind::Command, Plain<CommandStoreData>(), false, false, true),
                           MakeRow("MathOperator", Kind::Command, Plain<CommandMathFunction>()),
                           MakeRow("CopyUserFrame", Kind::Command, Plain<CommandCopyUserFrame>()),
                           MakeRow("Camera", Kind::Command),
                           MakeRow("CameraTrigger", Kind::Command),
                           MakeRow("App", Kind::Command),
                           MakeRow("Output", Kind::Command, Plain<CommandDIO>()),
                           MakeRow("Gripper", Kind::Command, Plain<CommandGripper>(), true),
                           MakeRow("SetVel", Kind::Command, Plain<CommandSetVelocity>(), true),
                           MakeRow("Sub", Kind::Sub),
                           MakeRow("MatrixDefinition", Kind::Command, Plain<CommandMatrixDefinition>(), false, false, true),
                           MakeRow("MatrixQuery", Kind::Command, Plain<CommandMatrixQuery>(), false, false, true),
                           MakeRow("Loop", Kind::BlockOpen, Plain<CommandLoop>()),
                           MakeRow("EndLoop", Kind::BlockClose),
                           MakeRow("Matrix", Kind::BlockOpen, Plain<CommandMatrix>()),
                           MakeRow("MatrixEnd", Kind::BlockClose),
                           MakeRow("If", Kind::BlockOpen, Plain<CommandIf>()),
                           MakeRow("Else", Kind::BlockClose),
                           MakeRow("EndIf", Kind::BlockClose),
                       }};
    return table;
}

} // namespace

// Names are compared exactly, case included, and the first match wins. row stays as it was when
// the result is false.
bool ProgramElementTable::Find(const std::string& element, Row& row)
{
    Table& table = Instance();
    const std::lock_guard lock(table.mutex);
    for (const Row& candidate : table.rows)
        if (candidate.element == element) {
            // Copied, not referenced: SetCreator may swap the creator in the stored row as soon as
            // the lock is released.
            row = candidate;
            return true;
        }
    return false;
}

// Header, Sub and closing elements such as "Else" are refused with the same exception as an
// unknown name, since only Command and BlockOpen rows take a creator.
ProgramElementTable::Creator ProgramElementTable::SetCreator(const std::string& element, Creator creator)
{
    Table& table = Instance();
    const std::lock_guard lock(table.mutex);
    for (Row& row : table.rows)
        if (row.element == element && (row.kind == Kind::Command || row.kind == Kind::BlockOpen)) {
            // After the swap the parameter holds the previous creator, which may be empty, as for
            // "App" the first time.
            std::swap(row.creator, creator);
            return creator;
        }
    throw std::invalid_argument("no command element '" + element + "' in the program element table");
}

} // namespace Velkor::Programs
