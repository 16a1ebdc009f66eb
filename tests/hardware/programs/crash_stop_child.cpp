// A process that keeps two drives' crash frames ready, its CAN link on
// descriptor 3, and then crashes as argv[1] says: "segv" (a write through a
// null pointer), "abort" (an exception leaving a thread: std::terminate), or
// "bus", "fpe", "ill" (the signal raised). Started by the crash stop's tests
// in a folder of their own, where its log file goes.

#include <csignal>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include "foundation/CanId.h"
#include "hardware/AxisModuleCanV2.h"
#include "hardware/CrashStop.h"
#include "hardware/CrashStopSlot.h"

using Velkor::Hardware::CrashStop;

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const char* how = argv[1];
    if (!CrashStop::Install())
        return 3;
    // The maker's module 0x20, then a CiA 402 drive on node 1 at set-point 0x01020304.
    Velkor::Hardware::AxisModuleCanV2 module(Velkor::Hardware::CanId(0x20));
    module.KeepCrashStop();
    Velkor::Hardware::CrashStopSlot drive;
    const std::uint8_t setPoint[4] = {0x04, 0x03, 0x02, 0x01};
    const std::uint8_t quickStop[8] = {0x2B, 0x40, 0x60, 0x00, 0x02, 0x00, 0x00, 0x00};
    const std::uint8_t nmtStop[2] = {0x02, 0x01};
    drive.Set(CrashStop::SET_POINT, 0x201, 4, setPoint);
    drive.Set(CrashStop::COMMAND, 0x601, 8, quickStop);
    drive.Set(CrashStop::SYNC, 0x080, 0, nullptr);
    drive.Set(CrashStop::NMT_STOP, 0x000, 2, nmtStop);
    CrashStop::LinkOpened(3);

    if (std::strcmp(how, "segv") == 0) {
        // A page nothing may touch (a null pointer the sanitizers would report first).
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    } else if (std::strcmp(how, "abort") == 0) {
        std::thread([] { throw std::runtime_error("escaped"); }).join();
    } else if (std::strcmp(how, "bus") == 0) {
        std::raise(SIGBUS);
    } else if (std::strcmp(how, "fpe") == 0) {
        std::raise(SIGFPE);
    } else if (std::strcmp(how, "ill") == 0) {
        std::raise(SIGILL);
    }
    return 4;
}
