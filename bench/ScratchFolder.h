#pragma once

// A fresh folder below the system's temporary folder for one benchmark,
// removed with its contents at the end. Header-only.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

namespace VelkorBench {

struct ScratchFolder {
    ScratchFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "velkor-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path = pattern;
    }
    ~ScratchFolder() { std::filesystem::remove_all(path); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string path;
};

} // namespace VelkorBench
