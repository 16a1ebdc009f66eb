// Defines user frames in an endless loop until it is killed. Every frame
// carries its loop number in its points, so a torn file shows at once.
// Argument: the folder of "userFrames.xml".
#include <cstdio>
#include <string>

#include "foundation/UserFramesSingleton.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: userframes_writer <folder>\n");
        return 2;
    }
    auto& registry = Velkor::UserFramesSingleton::Instance();
    Velkor::UserFramesSingleton::SetRootPath(argv[1]);
    for (long loop = 0;; ++loop) {
        const float n = static_cast<float>(loop % 1000000);
        registry.DefineUserFrame("n" + std::to_string(loop % 10),
                                 DataTypes::UserFrame({n, 0, 0}, {n + 1, 0, 0}, {n, 1, 0}));
    }
}
