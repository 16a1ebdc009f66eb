// Serial display bytes from untrusted input: a pseudo-terminal plays the
// front-panel display, and what it sends goes through the display's reader.
// The first byte chooses the display: the 4D Systems panel (17-byte frames of
// page, value, jog deflections and key) or the eDIP touch panel (touch and bar
// events behind ESC). The rest is cut into reads: a length byte (0 to 63)
// and that many bytes, which wait in the terminal's input queue before one
// pass of the display's update runs and its command is taken. Each display
// is connected once for the run (connecting waits for the port to settle);
// what it writes back is read away after every pass. The eDIP panel's pauses
// around frames pace a real serial line; on the pseudo-terminal they are left
// out, so that an input costs no sleeping (a loaded machine stretches every
// wake-up, and dozens of frames per input then ran into the timeout).
//
// Promises checked: nothing crashes or hangs; the jog values of both panels
// stay finite numbers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "plant/Display4DS.h"
#include "plant/DisplayEDIP.h"
#include "support/PseudoTerminal.h"

namespace {

constexpr const char* TARGET = "display_bytes";

// Reads away what the display wrote, without waiting.
void ReadAway(int master)
{
    std::uint8_t buffer[4096];
    for (;;) {
        pollfd fds{master, POLLIN, 0};
        if (::poll(&fds, 1, 0) <= 0 || (fds.revents & POLLIN) == 0)
            return;
        if (::read(master, buffer, sizeof buffer) <= 0)
            return;
    }
}

// One terminal per display, held open by the terminal object for the run.
struct Panel {
    VelkorTest::PseudoTerminal pty;
    int slave = -1; // our own descriptor of the device side, to empty its input queue

    void Reset()
    {
        ReadAway(pty.Master());
        if (slave < 0)
            slave = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::tcflush(slave, TCIFLUSH);
    }
};

Panel* g_FourD = nullptr;
Panel* g_Edip = nullptr;
Velkor::Display4DS* g_FourDDisplay = nullptr;
Velkor::DisplayEDIP* g_EdipDisplay = nullptr;

// The 4D panel answers the connect probe with "FF 00" until it is connected.
void ConnectFourD()
{
    g_FourD = new Panel;
    g_FourDDisplay = new Velkor::Display4DS(std::vector<std::string>{});
    std::atomic<bool> answering{true};
    std::thread answer([&] {
        const std::uint8_t hello[] = {0xFF, 0x00};
        while (answering.load()) {
            [[maybe_unused]] const ssize_t n = ::write(g_FourD->pty.Master(), hello, sizeof hello);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    g_FourDDisplay->Connect(g_FourD->pty.SlavePath());
    answering = false;
    answer.join();
    if (!g_FourDDisplay->IsConnected())
        VelkorFuzz::Fail(TARGET, "the 4D display did not connect to the pseudo-terminal");
}

// The eDIP panel runs through its start-up screen first.
void ConnectEdip()
{
    g_Edip = new Panel;
    g_EdipDisplay = new Velkor::DisplayEDIP(g_Edip->pty.SlavePath());
    g_EdipDisplay->SetSleepFunction([](std::chrono::microseconds) {});
    g_EdipDisplay->Connect();
    if (!g_EdipDisplay->IsConnected())
        VelkorFuzz::Fail(TARGET, "the eDIP display did not connect to the pseudo-terminal");
    for (int i = 0; i < 30; ++i) {
        g_EdipDisplay->update();
        ReadAway(g_Edip->pty.Master());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    ConnectFourD();
    ConnectEdip();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    if (size == 0)
        return 0;
    const bool fourD = (data[0] & 1) == 0;
    Panel& panel = fourD ? *g_FourD : *g_Edip;
    panel.Reset();
    if (fourD) {
        g_FourDDisplay->ResetJogValues();
        (void)g_FourDDisplay->GetCommand();
    } else {
        (void)g_EdipDisplay->GetCommand();
    }

    std::size_t at = 1;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at] % 64, size - at - 1);
        ++at;
        panel.pty.Write(std::vector<std::uint8_t>(data + at, data + at + length));
        at += length;
        if (fourD) {
            g_FourDDisplay->update();
            (void)g_FourDDisplay->GetCommand();
            for (const float value : g_FourDDisplay->m_jogValues.Get())
                if (!std::isfinite(value))
                    VelkorFuzz::Fail(TARGET, "a 4D jog value is not finite");
        } else {
            g_EdipDisplay->update();
            (void)g_EdipDisplay->GetCommand();
            for (int joint = 0; joint < Velkor::DisplayEDIP::JointCount; ++joint)
                if (!std::isfinite(g_EdipDisplay->JogValue(joint)))
                    VelkorFuzz::Fail(TARGET, "an eDIP jog value is not finite");
        }
        ReadAway(panel.pty.Master());
    }
    return 0;
}
