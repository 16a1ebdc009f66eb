// Copies "#base" to "copied" as the control cycle does and returns from main
// at once, while the registry's writer thread is still busy with the file
// (each write is slowed down). Argument: the folder of "userFrames.xml".
#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/UserFramesSingleton.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: userframes_copy_at_exit <folder>\n");
        return 2;
    }
    auto& registry = Velkor::UserFramesSingleton::Instance();
    Velkor::UserFramesSingleton::SetRootPath(argv[1]);
    registry.SetFileStepHook([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    if (!registry.TryCopyUserFrame("#base", "copied"))
        return 3;
    return 0;
}
