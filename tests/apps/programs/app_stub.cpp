// Stand-in for an app executable. The name it is started under (the last
// component of argv[0], a link to this program) selects what it does:
//   python3       records its arguments, directory and standard input in "python3.record", then sleeps
//   split_output  writes "a\nb", pauses, "c\n", "x \r\n", "\n\n" to standard output and "oops\n" to
//                 standard error, then sleeps
//   big_line      writes 200 KiB without a line feed, then sleeps
//   exit_now      appends its start time (steady clock, ns) to "exit_now.starts" and exits
//   closed_sleep  closes standard output and error, then sleeps
//   ignore_term   ignores SIGTERM, writes its pid to "ignore_term.pid" and "ready\n", then sleeps
//   anything else records like python3 (in "<name>.record"), then sleeps
// Files go to the working directory. Sleeping ends after 60 s, so that nothing outlives a broken test.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

void Write(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Written whole under a temporary name, then renamed: a reader never sees half a file.
void WriteFile(const std::string& name, const std::string& content)
{
    {
        std::ofstream out(name + ".tmp", std::ios::binary);
        out << content;
    }
    std::filesystem::rename(name + ".tmp", name);
}

void Record(const std::string& name, int argc, char** argv)
{
    std::string text;
    for (int i = 0; i < argc; ++i)
        text += "arg=" + std::string(argv[i]) + "\n";
    text += "cwd=" + std::filesystem::current_path().string() + "\n";
    text += std::string("stdin=") + (::fcntl(0, F_GETFD) == -1 ? "closed" : "open") + "\n";
    WriteFile(name + ".record", text);
}

int Sleep()
{
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string name = std::filesystem::path(argv[0]).filename().string();
    if (name == "split_output") {
        Write(1, "a\nb");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Write(1, "c\n");
        Write(1, "x \r\n");
        Write(1, "\n\n");
        Write(2, "oops\n");
        return Sleep();
    }
    if (name == "big_line") {
        std::string text;
        for (int i = 0; i < 200 * 1024; ++i)
            text += static_cast<char>('a' + i % 26);
        Write(1, text); // no line feed: only the bound makes it appear
        return Sleep();
    }
    if (name == "exit_now") {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::ofstream("exit_now.starts", std::ios::app)
            << std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() << "\n";
        return 0;
    }
    if (name == "closed_sleep") {
        ::close(1);
        ::close(2);
        return Sleep();
    }
    if (name == "ignore_term") {
        ::signal(SIGTERM, SIG_IGN);
        WriteFile("ignore_term.pid", std::to_string(::getpid()));
        Write(1, "ready\n");
        return Sleep();
    }
    Record(name, argc, argv);
    return Sleep();
}
