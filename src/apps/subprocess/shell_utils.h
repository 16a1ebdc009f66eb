#pragma once

#include <string>
#include <vector>

// Program search, working directory, environment and quoting. Process-wide
// state: the program cache under its own mutex. Allocates and touches the file
// system: never on the control cycle.
namespace subprocess {

// The path of the program a command names, "" when none was found. A name
// beginning with "/" or "./" (two characters at least) naming a regular file is
// made absolute; any other name is looked up in the cache, then tried as each
// non-empty PATH entry + "/" + name; the first regular file (permissions are
// not looked at) is cached for the rest of the run and returned. Relative
// entries give relative results. "python3" not on PATH falls back to the
// first "python" on PATH whose "--version" output starts its version with
// "3." (run anew, never cached); an error running one is passed on.
// Thread-safe; may block while a "python" candidate runs.
std::string find_program(const std::string& name);
// The same without the "python3" fallback.
std::string find_program_in_path(const std::string& name);
// Empties the program cache.
void find_program_clear_cache();

// path when it names a regular file (following symbolic links), else "".
std::string try_exe(const std::string& path);
// path made absolute against base; an empty base means the current directory,
// a relative one is taken below it.
std::string abspath(const std::string& path, const std::string& base);

// The process's working directory; setcwd changes it and raises
// std::filesystem::filesystem_error when it cannot.
std::string getcwd();
void setcwd(const std::string& directory);
// The variable's value, "" when it is not set.
std::string getenv(const std::string& name);

// The argument unchanged when it is empty or all its characters are ASCII
// letters, digits or one of "_-./+"; otherwise enclosed in double quotes with
// a backslash before each backslash and double quote.
std::string escape_shell_arg(const std::string& argument);

namespace details {

// "\" becomes "/"; a trailing run of slashes shrinks to one ("/" stays).
std::string clean_path(std::string path);
// first + "/" + second, both cleaned, with leading "./" of second dropped and
// exactly one slash at the seam; an empty or "." second gives first unchanged.
// A second beginning with "/" is appended, not taken as absolute.
std::string join_path(std::string first, std::string second);
// Whether path names a regular file (following symbolic links); false on any error.
bool is_file(const std::string& path);
// text cut at ":" like lines: "a::b" gives a, "", b; a trailing ":" no empty last element.
std::vector<std::string> split(const std::string& text);

} // namespace details

} // namespace subprocess
