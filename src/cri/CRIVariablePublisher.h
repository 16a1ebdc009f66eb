#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "cri/CRIVariableRound.h"

namespace Velkor {

class RobotMaster;

// Formats the VARIABLES rounds of all CRI connections on a thread of its
// own, so that the main loop's publication pass costs the same whatever the
// number and length of the program variables. A connection whose VARIABLES
// pass has come asks for a round and queues it; its writer waits for the
// round to be complete and sends it. A round is made once and shared: a
// connection gets the newest round unless it has already sent that one, so
// with several connections one round is formatted per publication period
// for them all, and a connection that has not sent its last round yet skips
// the new one (CRIServer). Memory: the newest round and the ones writers
// still send.
class CRIVariablePublisher {
public:
    // Variables read per hold of the program memory's lock.
    static constexpr std::size_t READ_STEP = 256;
    // The longest part of a list that needs several messages: a connection's
    // writer sends a round one part at a time, and what is queued meanwhile
    // (STATUS) waits at most for one part to reach a slow client.
    static constexpr std::size_t PART_TEXT = 64 * 1024;

    // messageText: the longest text of one message (one frame's payload).
    explicit CRIVariablePublisher(std::size_t messageText);
    // Ends and joins the thread; rounds not yet formatted complete with a
    // failure.
    ~CRIVariablePublisher();
    CRIVariablePublisher(const CRIVariablePublisher&) = delete;
    CRIVariablePublisher& operator=(const CRIVariablePublisher&) = delete;

    // The round to queue for a connection that last queued round
    // lastNumber (0: none): the newest round of master's program memory when
    // it is newer, else a new one, which the thread formats at once. Main
    // loop; never reads a variable; starts the thread on first use (throws
    // std::system_error when it cannot). Never null.
    std::shared_ptr<const CRIVariableRound> Request(const std::shared_ptr<RobotMaster>& master,
                                                    std::uint64_t lastNumber);

    // Rounds formatted so far (tests).
    std::uint64_t Formatted() const { return m_Formatted.load(std::memory_order_acquire); }

private:
    void Work();
    // Fills round from master's program memory.
    void Format(CRIVariableRound& round, RobotMaster& master);

    const std::size_t m_MessageText;
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::shared_ptr<CRIVariableRound> m_Newest;        // guarded by m_Mutex
    std::weak_ptr<RobotMaster> m_NewestMaster;         // whose memory m_Newest holds
    // The round m_Newest replaced: let go of on the thread, so that the main
    // loop never frees a large round itself.
    std::shared_ptr<CRIVariableRound> m_Retired;
    // Rounds waiting for the thread, with the master whose memory they list.
    std::deque<std::pair<std::shared_ptr<CRIVariableRound>, std::shared_ptr<RobotMaster>>> m_Pending;
    std::uint64_t m_Rounds = 0;
    bool m_Stop = false;
    std::thread m_Thread;
    std::atomic<std::uint64_t> m_Formatted { 0 };
    bool m_OversizedLogged = false; // publisher's thread
};

} // namespace Velkor
