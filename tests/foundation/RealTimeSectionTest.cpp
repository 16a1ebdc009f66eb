#include "foundation/RealTimeSection.h"

#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include "foundation/RealTimePriority.h"
#include "support/LogCapture.h"

namespace {

using Velkor::RealTimeSection;
using VelkorTest::LogCapture;

struct Scheduling {
    int policy = -1;
    int priority = -1;
    bool operator==(const Scheduling&) const = default;
};

Scheduling Current()
{
    Scheduling now;
    sched_param parameter{};
    pthread_getschedparam(pthread_self(), &now.policy, &parameter);
    now.priority = parameter.sched_priority;
    return now;
}

// A section raises an ordinary thread to SCHED_FIFO 1 while it lives and
// gives it back its own scheduling after; nested in another, or on a thread
// at a real-time policy already, it changes nothing. Where the system
// refuses, the thread runs on as it was and the refusal is said at most once.
TEST(RealTimeSection, RaisesAnOrdinaryThreadForItsLifeOnly)
{
    LogCapture log;
    std::thread([] {
        const Scheduling before = Current();
        ASSERT_EQ(before.policy, SCHED_OTHER);
        bool raised = false;
        {
            const RealTimeSection section;
            raised = section.Raised();
            EXPECT_EQ(Current(), (raised ? Scheduling{SCHED_FIFO, 1} : before));
            {
                const RealTimeSection nested;
                EXPECT_FALSE(nested.Raised());
            }
            EXPECT_EQ(Current(), (raised ? Scheduling{SCHED_FIFO, 1} : before));
        }
        EXPECT_EQ(Current(), before);
        const RealTimeSection again;
        EXPECT_EQ(again.Raised(), raised);
    }).join();
    std::thread worker([] {});
    const bool workerRaised = Velkor::SetOperationPriority(worker);
    worker.join();
    // At most the one line, whatever refused how often.
    const std::vector<std::string> errors = log.Texts(Velkor::Logging::ERROR);
    EXPECT_LE(errors.size(), 1u);
    for (const std::string& text : errors)
        EXPECT_EQ(text, "Operations run at ordinary priority: could not set real time priority");
    if (workerRaised) {
        EXPECT_TRUE(errors.empty());
    }
}

} // namespace
