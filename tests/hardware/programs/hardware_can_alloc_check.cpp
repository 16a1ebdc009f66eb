// Checks that the calls the control cycle and the CAN receive thread make on
// every frame allocate nothing: GetLastMessage, and ConsumeReceivedMessage
// with the dump off and both callbacks installed. Replaces the global
// operator new to count, so it runs apart from the test executable.
// Exit code 0 when nothing was allocated.

#include <cstdio>
#include <cstdlib>
#include <new>

#include "foundation/StateSingleton.h"
#include "hardware/CANInterfaceSimulation.h"

namespace {

thread_local bool t_Counting = false;
thread_local long t_Allocations = 0;

void* Allocate(std::size_t size)
{
    if (t_Counting)
        ++t_Allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

int main()
{
    using namespace Velkor::Hardware;
    CANInterfaceSimulation link(2048);
    if (!link.Connect()) {
        std::puts("could not connect the simulated link");
        return 2;
    }
    int receive = 0;
    int bridge = 0;
    link.SetReceiveCallback([&](const CanMessage&) { return ++receive > 0; }, &receive);
    link.SetBridgeCallback([&](const CanMessage&) { return ++bridge < 0; }, &bridge);
    Velkor::StateSingleton::m_Instance.m_OperationMode = Velkor::operationMode::CANBridge;

    CanMessage frame;
    frame.SetData(8, 1, 2, 3, 4, 5, 6, 7, 8);
    CanMessage copy;
    long found = 0;

    t_Counting = true;
    for (int i = 0; i < 4096; ++i) {
        frame.SetId(CanId(i % 2048));
        frame.SetTime(CanMessage::Clock::now());
        link.ConsumeReceivedMessage(frame);
        found += link.GetLastMessage(CanId(i % 2048), copy) ? 1 : 0;
        found += link.GetLastMessage(CanId((i + 7) % 2048), copy) ? 1 : 0;
    }
    t_Counting = false;

    std::printf("allocations %ld, frames found %ld, callbacks %d/%d\n", t_Allocations, found, bridge, receive);
    if (receive != 4096 || bridge != 4096 || found < 4096)
        return 3;
    return t_Allocations == 0 ? 0 : 1;
}
