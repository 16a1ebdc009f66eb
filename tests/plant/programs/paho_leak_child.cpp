// A process that loses memory behind the MQTT library, for the test of the
// leak filter (support/PahoOwnLeaks.h):
//   paho_leak_child library   the library's own loss: a block of it that its
//                             heap tracker forgets when a client starts after
//                             the last one was destroyed
//   paho_leak_child ours      the same block, holding the only pointer to an
//                             object of ours (77 bytes)
//   paho_leak_child <mode> <folder>
//                             the same, with the library loaded from folder
// Prints "filter on" or "filter off" first; LeakSanitizer reports at exit.

#include <MQTTAsync.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "support/PahoOwnLeaks.h"

namespace {

struct Ours {
    char bytes[77];
};

void CreateAndDestroyClient(const char* id)
{
    MQTTAsync client = nullptr;
    if (MQTTAsync_create(&client, "tcp://127.0.0.1:1", id, MQTTCLIENT_PERSISTENCE_NONE, nullptr) == MQTTASYNC_SUCCESS)
        MQTTAsync_destroy(&client);
}

// Not inlined, so that the object's allocation stack names it and no pointer
// of it stays in main's frame.
__attribute__((noinline)) void LoseObjectBehindLibraryBlock(bool withOurs)
{
    MQTTAsync first = nullptr;
    MQTTAsync_create(&first, "tcp://127.0.0.1:1", "first", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    auto** block = static_cast<void**>(MQTTAsync_malloc(4 * sizeof(void*)));
    std::memset(block, 0, 4 * sizeof(void*));
    if (withOurs)
        block[1] = new Ours{};
    MQTTAsync_destroy(&first);
    // The next first client starts the tracker afresh: the block is lost.
    CreateAndDestroyClient("second");
}

// Overwrites the stack the call above used, so that no stale pointer there
// keeps a block reachable.
__attribute__((noinline)) void ClearStack()
{
    volatile char area[8192];
    for (volatile char& byte : area)
        byte = 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    const std::string mode = argv[1];
    if (mode != "library" && mode != "ours")
        return 2;
    // The loader reads the search path at start: the program starts again with it.
    if (argc == 3 && std::getenv("PAHO_LEAK_CHILD_LIBRARY") == nullptr) {
        ::setenv("LD_LIBRARY_PATH", argv[2], 1);
        ::setenv("PAHO_LEAK_CHILD_LIBRARY", argv[2], 1);
        ::execv("/proc/self/exe", argv);
        return 3;
    }
    std::printf("filter %s\n", VelkorTest::IgnorePahoOwnLeaks() ? "on" : "off");
    std::fflush(stdout);
    LoseObjectBehindLibraryBlock(mode == "ours");
    ClearStack();
    return 0;
}
