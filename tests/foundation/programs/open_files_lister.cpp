// Helper of the close-on-exec test: prints what every open descriptor of this
// process refers to, one line each ("<fd> <target>"). Started by a test, it
// shows which of the test's files a started program would inherit.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <limits.h>
#include <string>
#include <unistd.h>

int main()
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return 1;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == own)
            continue;
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length < 0)
            continue;
        target[length] = '\0';
        std::printf("%d %s\n", fd, target);
    }
    ::closedir(folder);
    return 0;
}
