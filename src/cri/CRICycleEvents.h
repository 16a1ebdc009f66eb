#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <string_view>

#include "foundation/HandOverRing.h"
#include "foundation/VariableName.h"
#include "programs/CRIEventType.h"
#include "programs/MemoryPosition.h"

namespace Velkor {

// What the control cycle has for the CRI clients, on its way to them: the
// interpreters' results and the changed program variables. The cycle posts
// into fixed rings of records, which never wait and never allocate; a thread
// of the CRI side drains them in posting order and does the formatting and
// queueing that the cycle must not do. Results and variables have rings of
// their own, so that no flood of variable changes can crowd out a result
// (EXECACK, EXECEND, EXECERROR, EXECPAUSE); the writers of variables on the
// cycle (the apps' writes) keep within VariableRoom, so that none is lost.
// Among the results, the reports that a run paused, failed or ended
// (EXECPAUSE, EXECERROR, EXECEND) have a ring of their own too: a flood of
// acknowledgements (EXECACK, up to one per command executed) that fills its
// ring while the drainer is late never keeps a client from learning that the
// run stopped.
//
// Post may be called on any number of threads at once (lock-free); Drain on
// one thread at a time (the caller serialises). When a ring is full, or a
// variable's name does not fit a record, the post is lost and counted; Drain
// answers the count so that the drainer can report it off the cycle.
class CRICycleEvents {
public:
    // EXECACK records (a power of two): far above what the interpreters post
    // between two passes of the main loop.
    static constexpr std::size_t RESULT_CAPACITY = 256;
    // Records of EXECPAUSE, EXECERROR and EXECEND (a power of two): each ends
    // or pauses a run, which only a start off the cycle begins again.
    static constexpr std::size_t RUN_STATE_CAPACITY = 64;
    // Variable records (a power of two).
    static constexpr std::size_t VARIABLE_CAPACITY = 1024;
    // Variable records VariableRoom keeps back for the changes that programs
    // make on the cycle, which do not ask for room.
    static constexpr std::size_t VARIABLE_RESERVE = 256;
    // Characters of a name or text, the terminating zero included. An event
    // line is cut at 511 characters, so a longer program name or text is cut
    // without changing the line; a variable name must fit, and every name the
    // rule for variable names lets in does.
    static constexpr std::size_t TEXT_SIZE = 512;
    static_assert(VariableName::MAX_LENGTH < TEXT_SIZE, "a variable's report must hold the longest allowed name");

    struct Event {
        enum class Kind { RESULT, VARIABLE };
        Kind kind = Kind::RESULT;
        // RESULT: the interpreter's report; name is the program file.
        CRIEventType event = EXECACK;
        int command = 0;
        int programIndex = 0;
        // VARIABLE: the variable as it was when it changed; name is its name.
        Programs::VariableType type = Programs::VariableType::NUMBER;
        double value = 0.0;
        std::array<float, 3> translation{};
        std::array<float, 3> angles{}; // A, B, C
        std::array<float, 9> joints{};
        std::array<char, TEXT_SIZE> name{};
        std::array<char, TEXT_SIZE> text{};
        // Posting order across the two rings.
        std::uint64_t sequence = 0;

        // The variable as a store record (allocates; for the drainer).
        Programs::MemoryPosition ToVariable() const;
    };

    // Allocates the rings.
    CRICycleEvents();
    CRICycleEvents(const CRICycleEvents&) = delete;
    CRICycleEvents& operator=(const CRICycleEvents&) = delete;

    // Any thread; never waits, allocates nothing. False when lost (counted).
    bool PostResult(CRIEventType event, int command, int programIndex, std::string_view programName,
                    std::string_view text);
    bool PostVariable(const Programs::MemoryPosition& variable);

    // How many more variable changes may be posted now without touching the
    // reserve: free variable records less VARIABLE_RESERVE, 0 when fewer are
    // free. Any thread; never waits. Drains only make it grow.
    std::size_t VariableRoom() const;

    // One thread at a time: hands every posted event to deliver, oldest first
    // (the two rings merged in posting order), and returns how many were
    // lost since the previous Drain. deliver may allocate and wait; it must
    // not post.
    std::size_t Drain(const std::function<void(const Event&)>& deliver);

private:
    std::atomic<std::uint64_t> m_Sequence{0};
    HandOverRing<Event, RESULT_CAPACITY> m_Results;     // EXECACK
    HandOverRing<Event, RUN_STATE_CAPACITY> m_RunStates; // EXECPAUSE, EXECERROR, EXECEND
    HandOverRing<Event, VARIABLE_CAPACITY> m_Variables;
};

} // namespace Velkor
