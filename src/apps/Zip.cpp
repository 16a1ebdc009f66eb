#include "apps/Zip.h"

#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include "apps/subprocess/RunBuilder.h"
#include "apps/subprocess/run.h"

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

} // namespace

void Zip(const std::string& workingDirectory, const std::string& directory, const std::string& archive)
{
    try {
        subprocess::RunBuilder builder({"zip", "-r", archive, ZipEntry(workingDirectory, directory)});
        builder.options.cwd = workingDirectory;
        builder.options.check = true;
        builder.run();
    } catch (const std::exception& e) {
        throw std::runtime_error("Failed to zip directory '" + directory + "': " + e.what());
    }
}

void Unzip(const std::string& workingDirectory, const std::string& archive, const std::string& target,
           double timeoutSeconds)
{
    try {
        const NullInput input;
        subprocess::RunOptions options;
        options.cin = input.Descriptor();
        options.cwd = workingDirectory;
        options.timeout = timeoutSeconds;
        options.check = true;
        subprocess::run({"unzip", archive, "-d", target}, options);
    } catch (const std::exception&) {
        throw std::runtime_error("Failed to unzip file");
    }
}

} // namespace Compression
