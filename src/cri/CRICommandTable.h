#pragma once

#include <span>
#include <string_view>

namespace Velkor {

class CRIServer;
class CRIMessage;

// A command of a CRI family, run on the connection's reader thread with the
// message and the client's counter. Null while the command is not built: the
// word then takes the unknown-command path.
using CRICommandHandler = void (CRIServer::*)(CRIMessage& message, int counter);

// What a message's type word selects.
enum class CRIMessageKind {
    AliveJog,
    Cmd,
    Var,
    System,
    CanBridge,
    Prog,
    App,
    Config,
    Kinematic,
    Info,
    Quit,
};

// One row of the type dispatch: the type word matches by prefix or exactly.
// A row skipped for passive connections lets the word go on to later rows.
// Families without command words (PROG, APP, CONFIG, KINEMATIC, INFO) run
// their handler, which applies the passive rule itself.
struct CRIMessageType {
    std::string_view word;
    bool prefix;
    bool skippedForPassive;
    CRIMessageKind kind;
    CRICommandHandler handler;
};

// One command word of the CMD, VAR, SYSTEM or CANBridge family, or one
// CONFIG subcommand. A command not
// open to passive connections is unknown to them.
struct CRICommand {
    std::string_view name;
    bool openToPassive;
    CRICommandHandler handler;
};

// The interpreter's rules as data: the ordered type dispatch and, per command
// family, the command words with their passive rule and handler. Constant
// tables; any thread.
class CRICommandTable {
public:
    // The first row that matches typeWord (case-sensitive); null for an
    // unparsed message.
    static const CRIMessageType* FindType(std::string_view typeWord, bool passive);
    // The family's command named word exactly (CONFIG: the subcommand); null
    // for an unknown word or a family without command words.
    static const CRICommand* FindCommand(CRIMessageKind family, std::string_view word);
    // The family's command words, in the table's order; empty for a family
    // without command words.
    static std::span<const CRICommand> Commands(CRIMessageKind family);
};

} // namespace Velkor
