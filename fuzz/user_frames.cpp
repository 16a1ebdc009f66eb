// The user frames file read at start-up (UserFramesSingleton::SetRootPath) from
// untrusted bytes: nothing that cannot be taken over is lost (it is kept as
// "userFrames.xml.bad"), the rewritten file is in the registry's own form, and
// reading that form again gives the same frames and the same file.

#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "foundation/StringUtils.h"
#include "foundation/UserFrameNotFoundException.h"
#include "foundation/UserFramesSingleton.h"

using Velkor::UserFramesSingleton;

namespace {

constexpr const char* TARGET = "user_frames";

bool SameBits(const DataTypes::Vector3& a, const DataTypes::Vector3& b)
{
    return std::memcmp(&a.x, &b.x, sizeof(float)) == 0 && std::memcmp(&a.y, &b.y, sizeof(float)) == 0 &&
           std::memcmp(&a.z, &b.z, sizeof(float)) == 0;
}

bool SameFrames(const UserFramesSingleton::FrameMap& a, const UserFramesSingleton::FrameMap& b)
{
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || !SameBits(i->second.PointA(), j->second.PointA()) ||
            !SameBits(i->second.PointB(), j->second.PointB()) || !SameBits(i->second.PointC(), j->second.PointC()))
            return false;
    }
    return true;
}

bool IsBuiltIn(const std::string& key) { return key == "#base" || key == "#tool"; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    const VelkorFuzz::ScratchFolder& scratch = VelkorFuzz::Scratch();
    scratch.Clear();
    const std::filesystem::path file = scratch.Path() / UserFramesSingleton::FILE_NAME;
    const std::filesystem::path bad = file.string() + ".bad";
    const std::string input(reinterpret_cast<const char*>(data), size);
    VelkorFuzz::WriteFile(file, input);

    UserFramesSingleton& frames = UserFramesSingleton::Instance();
    UserFramesSingleton::SetRootPath(scratch.Path());

    // Nothing is lost: a file that was not taken over completely is kept as it was.
    if (std::filesystem::exists(bad) && VelkorFuzz::ReadFile(bad) != input)
        VelkorFuzz::Fail(TARGET, "userFrames.xml.bad differs from the file that was read");
    if (!std::filesystem::exists(file))
        VelkorFuzz::Fail(TARGET, "userFrames.xml was not rewritten");
    const std::string written = VelkorFuzz::ReadFile(file);
    const UserFramesSingleton::FrameMap first = frames.CloneFrames();

    for (const auto& [key, frame] : first) {
        if (StringUtils::ToLower(key) != key)
            VelkorFuzz::Fail(TARGET, "stored key \"" + key + "\" is not lower case");
        if (!frames.IsUserFrameDefined(key))
            VelkorFuzz::Fail(TARGET, "stored frame \"" + key + "\" is not defined");
        if (IsBuiltIn(key))
            continue; // the built-in frame of that name wins on lookup
        try {
            const DataTypes::UserFrame found = frames.GetUserFrame(key);
            if (!SameBits(found.PointA(), frame.PointA()))
                VelkorFuzz::Fail(TARGET, "GetUserFrame(\"" + key + "\") gives another frame");
            frames.SetActiveFrame(key);
            std::string activeName;
            frames.GetActiveUserFrame(activeName);
            DataTypes::UserFrame active = UserFramesSingleton::m_EmptyFrame;
            if (!frames.TryGetActiveUserFrame(active))
                VelkorFuzz::Fail(TARGET, "TryGetActiveUserFrame failed without contention");
        } catch (const Velkor::UserFrameNotFoundException&) {
            VelkorFuzz::Fail(TARGET, "stored frame \"" + key + "\" was not found");
        }
    }
    frames.SetActiveFrame("#base");

    // The registry's own form reads back completely and unchanged.
    std::error_code ec;
    std::filesystem::remove(bad, ec);
    UserFramesSingleton::SetRootPath(scratch.Path());
    if (std::filesystem::exists(bad))
        VelkorFuzz::Fail(TARGET, "the rewritten file was not taken over completely");
    if (!SameFrames(frames.CloneFrames(), first))
        VelkorFuzz::Fail(TARGET, "reading the rewritten file gives other frames");
    if (VelkorFuzz::ReadFile(file) != written)
        VelkorFuzz::Fail(TARGET, "writing the frames again gives another file");
    return 0;
}
