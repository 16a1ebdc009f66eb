/*
 * Exercises the pipe functions on real descriptors of the test process: inheritance, ownership by
 * PipePair, reading to the end and draining in the background. Small helpers ask the kernel about
 * a descriptor's state and produce data whose order can be checked. Reading ends only when the
 * write end is closed, so the tests close it before they expect a result.
 */
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <fcntl.h>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SubprocessTestSupport.h"
#include "apps/subprocess/SubprocessError.h"
#include "apps/subprocess/pipe.h"
#include "support/ThrownText.h"

using namespace subprocess;
using namespace VelkorTest;

namespace {

// This asks about the number, not about a particular pipe: a closed number that has been reused
// counts as open again.
bool IsOpen(int descriptor) { return ::fcntl(descriptor, F_GETFD) != -1; }

// Meant for open descriptors: on a closed one fcntl returns -1, which has every bit set, and the
// result would be true.
bool HasCloseOnExec(int descriptor) { return (::fcntl(descriptor, F_GETFD) & FD_CLOEXEC) != 0; }

// A write may take only part of the data, so the loop goes on from what was accepted. The function
// returns void because ASSERT_GT needs that.
void WriteAll(int descriptor, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(descriptor, text.data() + done, text.size() - done);
        ASSERT_GT(written, 0);
        done += static_cast<std::size_t>(written);
    }
}

// The i / 2048 term shifts the letters by one from block to block, so misplaced blocks can be
// noticed. Index 2048 gives (14336 + 1) % 26 = 11, an 'l', where the plain sequence would have a
// 'k'.
std::string Pattern(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 2048) % 26);
    return text;
}

// It does nothing, but it has to be a real handler: an ignored signal would not interrupt a read,
// and the default action of SIGUSR1 ends the process.
void NoteSignal(int) {}

} // namespace

TEST(SubprocessPipe, CreateSetsCloseOnExecOnlyWhenNotInheritable)
{
    PipePair closing = pipe_create(false);
    PipePair inheritable = pipe_create(true);
    EXPECT_TRUE(HasCloseOnExec(closing.input));
    EXPECT_TRUE(HasCloseOnExec(closing.output));
    EXPECT_FALSE(HasCloseOnExec(inheritable.input));
    EXPECT_FALSE(HasCloseOnExec(inheritable.output));

    pipe_set_inheritable(closing.input, true);
    pipe_set_inheritable(inheritable.output, false);
    EXPECT_FALSE(HasCloseOnExec(closing.input));
    EXPECT_TRUE(HasCloseOnExec(inheritable.output));
}

TEST(SubprocessPipe, BadDescriptorsAreRefusedOrReported)
{
    EXPECT_FALSE(pipe_close(-1));
    // -1 is refused before any system call, as an invalid argument. Another unused number gets as
    // far as fcntl and comes back as an OSError with its errno.
    EXPECT_EQ(ThrownText<std::invalid_argument>([] { pipe_set_inheritable(-1, true); }),
              "pipe_set_inheritable: handle is invalid");
    const int unused = 1000;
    ASSERT_FALSE(IsOpen(unused));
    EXPECT_EQ(ThrownText<OSError>([&] { pipe_set_inheritable(unused, true); }),
              "fcntl failed: 9: Bad file descriptor");
    EXPECT_FALSE(pipe_close(unused));
    EXPECT_EQ(pipe_read_all(-1), "");
}

TEST(SubprocessPipe, MovingAndClosingPairsClosesTheirEnds)
{
    PipePair target = pipe_create(false);
    PipePair source = pipe_create(false);
    // The numbers are noted first, since the move resets the source to -1 and they could no longer
    // be checked.
    const int oldInput = target.input, oldOutput = target.output;
    const int newInput = source.input, newOutput = source.output;

    target = std::move(source);
    EXPECT_FALSE(IsOpen(oldInput));
    EXPECT_FALSE(IsOpen(oldOutput));
    EXPECT_EQ(target.input, newInput);
    EXPECT_EQ(target.output, newOutput);
    EXPECT_EQ(source.input, -1);
    EXPECT_EQ(source.output, -1);

    target.close_output();
    EXPECT_EQ(target.output, -1);
    EXPECT_FALSE(IsOpen(newOutput));
    EXPECT_TRUE(IsOpen(newInput));
    {
        // Only the input is still open here. The new owner takes it over and closes it at the end
        // of the scope.
        PipePair moved(std::move(target));
        EXPECT_EQ(target.input, -1);
    }
    EXPECT_FALSE(IsOpen(newInput));
}

TEST(SubprocessPipe, ReadAllOfAClosedEmptyPipeIsEmptyAtOnce)
{
    PipePair pipe = pipe_create(false);
    pipe.close_output();
    EXPECT_EQ(pipe_read_all(pipe.input), "");
    EXPECT_TRUE(IsOpen(pipe.input)); // the caller's to close
}

TEST(SubprocessPipe, ReadAllKeepsEverythingInOrderThroughInterruptedReads)
{
    // A handler without SA_RESTART makes a blocked read fail with EINTR.
    struct sigaction interrupting {};
    interrupting.sa_handler = NoteSignal;
    sigemptyset(&interrupting.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupting, &previous), 0);

    const std::string text = Pattern(20000); // fits the pipe: the writes never wait for the reader
    PipePair pipe = pipe_create(false);
    std::string received;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        received = pipe_read_all(pipe.input);
        done = true;
    });
    const pthread_t readerHandle = reader.native_handle();

    // The write end stays open after this part, so the reader has to wait for more and the signals
    // can hit a blocked read.
    WriteAll(pipe.output, text.substr(0, 3000));
    // Interrupt the reader while it waits for the rest.
    for (int i = 0; i < 20 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The signal is aimed at the reader thread; one sent to the process could be taken by
        // another thread. The handle stays valid until the join.
        pthread_kill(readerHandle, SIGUSR1);
    }
    WriteAll(pipe.output, text.substr(3000));
    // Without this close the reader would never see the end of the data and the join would hang.
    pipe.close_output();
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(received.size(), text.size());
    EXPECT_TRUE(received == text);
}

TEST(SubprocessPipe, IgnoreAndCloseDrainsAndClosesOnItsOwn)
{
    PipePair pipe = pipe_create(false);
    const std::size_t before = OpenDescriptorCount();
    // Ownership of the read end is given up here, so that the pair does not close it a second
    // time.
    const int input = std::exchange(pipe.input, -1);
    pipe_ignore_and_close(input);
    // More than a pipe holds: only a reader lets these writes finish.
    WriteAll(pipe.output, Pattern(200000));
    pipe.close_output();
    // Both ends were open when the count was taken, hence two fewer. The read end is closed in the
    // background, so the count is waited for.
    EXPECT_EQ(WaitForDescriptorCount(before - 2), before - 2);
}
