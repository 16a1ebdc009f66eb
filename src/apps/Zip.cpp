#include "apps/Zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>

#include "apps/subprocess/Popen.h"
#include "apps/subprocess/RunBuilder.h"
#include "apps/subprocess/SubprocessError.h"
#include "apps/subprocess/run.h"
#include "foundation/Log.h"

namespace Compression {

namespace {

// What "zip" packs: the directory relative to the working directory, when it
// lies below it.
std::string ZipEntry(const std::string& workingDirectory, const std::string& directory)
{
    if (directory.size() <= workingDirectory.size() || directory.compare(0, workingDirectory.size(), workingDirectory) != 0)
        return directory;
    const std::string rest = directory.substr(workingDirectory.size() + 1);
    return rest.empty() ? "." : rest;
}

// "/dev/null" opened for reading, close-on-exec: the child gets it as its
// standard input, no other program inherits it. Closed with the object.
class NullInput {
public:
    NullInput() : m_Descriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC))
    {
        if (m_Descriptor < 0)
            throw std::runtime_error("could not open /dev/null");
    }
    ~NullInput() { ::close(m_Descriptor); }
    NullInput(const NullInput&) = delete;
    NullInput& operator=(const NullInput&) = delete;

    int Descriptor() const { return m_Descriptor; }

private:
    int m_Descriptor;
};

// What "zip" or "unzip" writes to its standard output and error, one stream
// of text, of which the last KEPT bytes are kept: its progress lines would
// otherwise land in the middle of the console's lines. Logged, line by line,
// only when the program failed. The copier thread of the child writes it;
// read it only after the child's end.
class ProgramOutput : public std::streambuf {
public:
    static constexpr std::size_t KEPT = 4096;

    explicit ProgramOutput(std::string program) : m_Program(std::move(program)), m_Stream(this) {}

    std::ostream* Stream() { return &m_Stream; }

    // Each line of what was kept as an INFO line "<program>: <line>".
    void Log() const
    {
        std::size_t start = 0;
        if (m_Cut) {
            Velkor::Log::addInfo(m_Program + ": ... (earlier output left out)");
            start = std::min(m_Text.find('\n') + 1, m_Text.size()); // the cut line's rest
        }
        while (start < m_Text.size()) {
            std::size_t end = m_Text.find('\n', start);
            if (end == std::string::npos)
                end = m_Text.size();
            std::string line = m_Text.substr(start, end - start);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                line.pop_back();
            if (!line.empty())
                Velkor::Log::addInfo(m_Program + ": " + line);
            start = end + 1;
        }
    }

protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char ch = traits_type::to_char_type(c);
            xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        m_Text.append(text, static_cast<std::size_t>(count));
        if (m_Text.size() > 2 * KEPT) {
            m_Text.erase(0, m_Text.size() - KEPT);
            m_Cut = true;
        }
        return count;
    }

private:
    const std::string m_Program;
    std::string m_Text;
    bool m_Cut = false;
    std::ostream m_Stream;
};

std::string TooManyBytes()
{
    return "the archive unpacks to more than " + std::to_string(MAX_EXTRACTED_BYTES) + " bytes";
}

std::string TooManyEntries()
{
    return "the archive holds more than " + std::to_string(MAX_EXTRACTED_ENTRIES) + " entries";
}

// Standard output of "unzip -Z <options> <archive>"; a failure to run is
// "Failed to unzip file". Return codes are not checked: an empty archive
// lists with 1, and what could not be read shows as a missing header.
std::string RunZipInfo(const std::string& workingDirectory, const std::string& option, const std::string& archive)
{
    try {
        const NullInput input;
        subprocess::RunOptions options;
        options.cin = input.Descriptor();
        options.cout = subprocess::PipeOption::pipe;
        options.cerr = subprocess::PipeOption::pipe;
        options.cwd = workingDirectory;
        options.timeout = UNZIP_TIMEOUT_SECONDS;
        std::vector<std::string> command{"unzip", "-Z"};
        if (!option.empty())
            command.push_back(option);
        command.push_back(archive);
        return subprocess::run(command, options).cout;
    } catch (const std::exception&) {
        throw std::runtime_error("Failed to unzip file");
    }
}

// The number after label in text ("number of entries: 12"), or none.
std::optional<std::uint64_t> NumberAfter(const std::string& text, const std::string& label, bool before = false)
{
    const std::size_t at = text.find(label);
    if (at == std::string::npos)
        return std::nullopt;
    std::size_t begin = 0;
    std::size_t end = 0;
    if (before) {
        end = at;
        while (end > 0 && text[end - 1] == ' ')
            --end;
        begin = end;
        while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9')
            --begin;
    } else {
        begin = at + label.size();
        end = begin;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
    }
    if (begin == end || end - begin > 19)
        return std::nullopt;
    return std::stoull(text.substr(begin, end - begin));
}

// What target holds now: entries and bytes of its files; links are not
// followed. Whatever cannot be read counts as nothing.
struct Extracted {
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
};

Extracted Measure(const std::filesystem::path& target)
{
    namespace fs = std::filesystem;
    Extracted extracted;
    std::error_code error;
    fs::recursive_directory_iterator it(target, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        ++extracted.entries;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
            extracted.bytes += static_cast<std::uint64_t>(info.st_size);
        if (extracted.entries > MAX_EXTRACTED_ENTRIES || extracted.bytes > MAX_EXTRACTED_BYTES)
            break;
    }
    return extracted;
}

// The bound that what target holds now passes, if any.
std::optional<std::string> BeyondBounds(const std::filesystem::path& target)
{
    const Extracted extracted = Measure(target);
    if (extracted.entries > MAX_EXTRACTED_ENTRIES)
        return TooManyEntries();
    if (extracted.bytes > MAX_EXTRACTED_BYTES)
        return TooManyBytes();
    return std::nullopt;
}

// SIGTERM, then SIGKILL after the grace time; the child is reaped.
void Stop(subprocess::Popen& child)
{
    child.terminate();
    try {
        child.wait(subprocess::RUN_TERMINATE_GRACE_SECONDS);
    } catch (const subprocess::TimeoutExpired&) {
        child.kill();
        child.wait();
    }
}

} // namespace

ArchiveListing ListArchive(const std::string& workingDirectory, const std::string& archive)
{
    ArchiveListing listing;
    const std::string totals = RunZipInfo(workingDirectory, "-ht", archive);
    const std::optional<std::uint64_t> entries = NumberAfter(totals, "number of entries: ");
    if (!entries)
        throw std::runtime_error("Failed to unzip file");
    if (*entries > MAX_EXTRACTED_ENTRIES)
        throw std::overflow_error(TooManyEntries());
    listing.entries = static_cast<std::size_t>(*entries);
    if (listing.entries == 0)
        return listing;
    const std::optional<std::uint64_t> bytes = NumberAfter(totals, "bytes uncompressed", true);
    if (!bytes)
        throw std::runtime_error("Failed to unzip file");
    if (*bytes > MAX_EXTRACTED_BYTES)
        throw std::overflow_error(TooManyBytes());
    listing.bytes = *bytes;

    // One line per entry: "lrwxrwxrwx  3.0 unx  13 bx stor 26-Dec-13 02:12 name"
    // for a link; the name is what follows the eighth field.
    std::istringstream lines(RunZipInfo(workingDirectory, "-s", archive));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != 'l')
            continue;
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 8 && fields >> field; ++i) {
        }
        std::string name;
        std::getline(fields >> std::ws, name);
        listing.links.push_back(name);
    }
    return listing;
}

void Zip(const std::string& workingDirectory, const std::string& directory, const std::string& archive)
{
    ProgramOutput output("zip");
    try {
        subprocess::RunBuilder builder({"zip", "-r", archive, ZipEntry(workingDirectory, directory)});
        builder.options.cout = output.Stream();
        builder.options.cerr = subprocess::PipeOption::cout;
        builder.options.cwd = workingDirectory;
        builder.options.check = true;
        builder.run();
    } catch (const std::exception& e) {
        output.Log();
        throw std::runtime_error("Failed to zip directory '" + directory + "': " + e.what());
    }
}

void Unzip(const std::string& workingDirectory, const std::string& archive, const std::string& target,
           double timeoutSeconds)
{
    namespace fs = std::filesystem;
    const fs::path watched = fs::path(target).is_absolute() ? fs::path(target) : fs::path(workingDirectory) / target;
    std::optional<std::string> exceeded;
    ProgramOutput output("unzip");
    try {
        const NullInput input;
        subprocess::RunOptions options;
        options.cin = input.Descriptor();
        options.cout = output.Stream();
        options.cerr = subprocess::PipeOption::cout;
        options.cwd = workingDirectory;
        subprocess::Popen child({"unzip", archive, "-d", target}, std::move(options));
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            try {
                child.wait(UNZIP_WATCH_SECONDS);
                break;
            } catch (const subprocess::TimeoutExpired&) {
            }
            exceeded = BeyondBounds(watched);
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            if (exceeded || (timeoutSeconds >= 0 && elapsed.count() > timeoutSeconds)) {
                Stop(child);
                break;
            }
        }
        if (!exceeded && child.returncode != 0)
            throw std::runtime_error("unzip failed");
        if (!exceeded)
            exceeded = BeyondBounds(watched);
    } catch (const std::exception&) {
        output.Log();
        throw std::runtime_error("Failed to unzip file");
    }
    if (exceeded)
        throw std::overflow_error(*exceeded);
}

} // namespace Compression
