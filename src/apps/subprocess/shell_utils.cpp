/*
 * Resolves program names to paths and supplies the path, environment and quoting helpers needed
 * around that. find_program_in_path answers rooted names from the file system, and other names
 * from a process-wide cache or a walk over PATH. find_program puts a "python3" fallback on top,
 * which runs candidates and reads their version output. The cache and its mutex are the only state
 * kept here; the working directory and the environment belong to the process.
 */
#include "apps/subprocess/shell_utils.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "apps/subprocess/RunOptions.h"
#include "apps/subprocess/run.h"

namespace subprocess {

namespace {

// Only hits are stored, so a name that was not found is searched again next time. A hit is
// returned without a new look at the file or at PATH, so a change there goes unnoticed until
// find_program_clear_cache.
std::map<std::string, std::string> g_program_cache; // name as asked -> path found on PATH
std::mutex g_program_cache_mutex;

// Whether a Python interpreter's "--version" output names major version 3:
// the first digit (the last character not counted) is "3" followed by ".".
bool names_python3(const std::string& output)
{
    // The last character is left out so that output[i + 1] exists. "Python 3.11" stops at the "3"
    // and gives true, "Python 2.7" stops at the "2" and gives false.
    for (std::size_t i = 0; i + 1 < output.size(); ++i)
        if (output[i] >= '0' && output[i] <= '9')
            return output[i] == '3' && output[i + 1] == '.';
    return false;
}

// Plain range comparisons keep the answer independent of the locale and defined for negative char
// values.
bool is_shell_safe(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/' || c == '+';
}

} // namespace

namespace details {

std::string clean_path(std::string path)
{
    for (char& c : path)
        if (c == '\\')
            c = '/';
    // Only the trailing run shrinks: "a//b//" becomes "a//b/".
    while (path.size() > 1 && path.ends_with("//"))
        path.pop_back();
    return path;
}

std::string join_path(std::string first, std::string second)
{
    if (second.empty() || second == ".")
        return first;
    first = clean_path(std::move(first));
    second = clean_path(std::move(second));
    // A second of just "./" ends up empty here, so "/a" and "./" give "/a/".
    while (second.size() > 1 && second.starts_with("./"))
        second.erase(0, 2);
    const bool firstSlash = first.ends_with('/');
    const bool secondSlash = second.starts_with('/');
    if (firstSlash && secondSlash)
        return first + second.substr(1);
    if (firstSlash || secondSlash)
        return first + second;
    return first + "/" + second;
}

bool is_file(const std::string& path)
{
    if (path.empty())
        return false;
    // The error_code overload reports a failure instead of throwing.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && !error;
}

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // This condition drops the empty element after a trailing ":": for "a:" start reaches 2, the
    // size, and the loop ends.
    while (start < text.size()) {
        const std::size_t colon = text.find(':', start);
        if (colon == std::string::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    return parts;
}

} // namespace details

std::string find_program_in_path(const std::string& name)
{
    std::lock_guard lock(g_program_cache_mutex);
    if (name.empty())
        return {};
    // A rooted name that is no regular file does not end the search; it goes on to the cache and
    // PATH like any other.
    if (name.size() >= 2 && (name.starts_with('/') || name.starts_with("./"))) {
        if (details::is_file(name))
            return abspath(name, "");
        const std::string tried = try_exe(name);
        if (details::is_file(tried))
            return abspath(tried, "");
    }
    if (const auto cached = g_program_cache.find(name); cached != g_program_cache.end())
        return cached->second;
    for (const std::string& entry : details::split(subprocess::getenv("PATH"))) {
        // An empty entry would otherwise turn name into "/" + name, a file in the root directory.
        if (entry.empty())
            continue;
        const std::string candidate = entry + "/" + name;
        if (details::is_file(candidate)) {
            g_program_cache[name] = candidate;
            return candidate;
        }
    }
    return {};
}

std::string find_program(const std::string& name)
{
    if (name != "python3")
        return find_program_in_path(name);
    if (std::string found = find_program_in_path(name); !found.empty())
        return found;
    // The cache mutex is free again here, so other threads can look up programs while a candidate
    // runs.
    for (const std::string& entry : details::split(subprocess::getenv("PATH"))) {
        if (entry.empty())
            continue;
        const std::string candidate = entry + "/python";
        if (!details::is_file(candidate))
            continue;
        RunOptions options;
        options.cout = PipeOption::pipe;
        options.cerr = PipeOption::cout;
        if (names_python3(run({candidate, "--version"}, std::move(options)).cout))
            return candidate;
    }
    return {};
}

void find_program_clear_cache()
{
    std::lock_guard lock(g_program_cache_mutex);
    g_program_cache.clear();
}

std::string try_exe(const std::string& path) { return details::is_file(path) ? path : std::string(); }

std::string abspath(const std::string& path, const std::string& base)
{
    // ".." is not resolved: "../x" against "/a/b" gives "/a/b/../x".
    std::string cleaned = details::clean_path(path);
    if (cleaned.starts_with('/'))
        return cleaned;
    std::string root = base.empty() ? subprocess::getcwd() : base;
    if (!root.starts_with('/'))
        root = details::join_path(subprocess::getcwd(), root);
    return details::join_path(root, cleaned);
}

std::string getcwd() { return std::filesystem::current_path().string(); }

void setcwd(const std::string& directory) { std::filesystem::current_path(directory); }

std::string getenv(const std::string& name)
{
    // A null pointer must not reach the std::string constructor. Unset and empty variables look
    // the same to the caller.
    const char* value = std::getenv(name.c_str());
    return value ? std::string(value) : std::string();
}

std::string escape_shell_arg(const std::string& argument)
{
    // An empty argument never enters the loop and so stays unquoted. A single other character is
    // enough to quote the whole: say "hi" becomes "say \"hi\"".
    bool safe = true;
    for (char c : argument)
        safe = safe && is_shell_safe(c);
    if (safe)
        return argument;
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

} // namespace subprocess
