// App archive installation from untrusted bytes, through AppManager::InstallApp
// with the system's real "unzip". The input describes a ZIP archive that the
// target writes below "Data" and installs, new or as an update:
//
//   byte 0   flags: 1 update, 2 an app "demo" is installed first (loaded,
//            disabled), 4 the central directory's entry count is a lie,
//            8 every CRC is wrong
//   then up to MAX_ENTRIES entries, each: a kind byte, a name length byte
//   and the name, a content length byte and the content (a link's target)
//
// Entry kinds (kind byte % 8): a file, a folder, a symbolic link, a special
// file (a FIFO's mode), a file compressed with deflate, a file whose sizes
// claim more than it holds (beyond the extraction bound when the next
// byte is odd), a copy of the previous entry under numbered names repeated up
// to beyond the entry bound, and a file with the mode bits of the next byte.
// Names and contents are as given, so that "../", absolute names, "Temp",
// "vkapp.xml" and configurations that name executables outside their app come
// from the input (see app_install.dict).
//
// Promises checked after each installation, whether it succeeded or threw
// std::runtime_error (nothing else may escape): nothing outside "Data/Apps"
// appeared, vanished or changed; below "Data/Apps" there is no symbolic link,
// no file with a second name and nothing but files and folders; the
// extraction folder "Data/Apps/Temp" is there and empty; an archive the
// listing shows a link in, or one beyond the entry or size bounds, installed
// nothing. After a refusal (a failure before the first app directory was
// placed, which the log's "Installing app directory" tells) everything in
// "Data/Apps", names, kinds, bytes and permissions, is as before and the
// registry holds the same apps. After a failed update the installed app
// "demo" is whole: its configuration and its executable are there and it is
// loaded from its directory. The counts of the refusals reached are printed
// at exit; the link refusal is reached from the "link" seeds.
//
// The product syncs the file systems after each installation. This target's
// files lie on a memory file system (scripts/fuzz.sh sets TMPDIR), and a sync
// of a busy machine's disks costs a tenth of a second per input and checks
// nothing here, so the target's own sync() below does nothing.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "FuzzSupport.h"
#include "apps/App.h"
#include "apps/AppManager.h"
#include "apps/Zip.h"
#include "foundation/StateSingleton.h"
#include "support/LogCapture.h"

namespace fs = std::filesystem;

extern "C" void sync() noexcept {}

namespace {

constexpr const char* TARGET = "app_install";
constexpr std::size_t MAX_ENTRIES = 24;
constexpr const char* ARCHIVE = "upload.zip";

// ---- archive writer ----

void Put16(std::string& out, std::uint32_t value)
{
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}

void Put32(std::string& out, std::uint32_t value)
{
    Put16(out, value & 0xffff);
    Put16(out, value >> 16);
}

struct Entry {
    std::string name;
    std::string data;             // as stored (compressed for deflate)
    std::uint32_t crc = 0;
    std::uint32_t size = 0;       // uncompressed, as claimed
    std::uint16_t method = 0;     // 0 stored, 8 deflate
    std::uint32_t mode = 0100644; // the Unix mode in the external attributes
};

std::string Deflate(const std::string& plain)
{
    z_stream stream {};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        VelkorFuzz::Fail(TARGET, "deflateInit2 failed");
    std::string out(deflateBound(&stream, plain.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        VelkorFuzz::Fail(TARGET, "deflate failed");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::uint32_t Crc(const std::string& data)
{
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The fields the local and the central header share: version needed,
// flags, method, time, date, CRC, sizes and the name's length.
void PutCommonFields(std::string& out, const Entry& entry)
{
    Put16(out, 20);
    Put16(out, 0);
    Put16(out, entry.method);
    Put16(out, 0);
    Put16(out, 0x21);
    Put32(out, entry.crc);
    Put32(out, static_cast<std::uint32_t>(entry.data.size()));
    Put32(out, entry.size);
    Put16(out, static_cast<std::uint32_t>(entry.name.size()));
}

// A ZIP file of the entries, made by Unix (so that the modes count).
std::string WriteZip(const std::vector<Entry>& entries, bool lieAboutCount)
{
    std::string archive;
    std::vector<std::uint32_t> offsets;
    for (const Entry& entry : entries) {
        offsets.push_back(static_cast<std::uint32_t>(archive.size()));
        Put32(archive, 0x04034b50);
        PutCommonFields(archive, entry);
        Put16(archive, 0);
        archive += entry.name;
        archive += entry.data;
    }
    const auto directoryStart = static_cast<std::uint32_t>(archive.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        Put32(archive, 0x02014b50);
        Put16(archive, 0x031e);
        PutCommonFields(archive, entry);
        Put16(archive, 0);
        Put16(archive, 0);
        Put16(archive, 0);
        Put16(archive, 0);
        Put32(archive, entry.mode << 16);
        Put32(archive, offsets[i]);
        archive += entry.name;
    }
    const auto directorySize = static_cast<std::uint32_t>(archive.size()) - directoryStart;
    const std::uint32_t count = lieAboutCount ? 0xffff : static_cast<std::uint32_t>(entries.size() & 0xffff);
    Put32(archive, 0x06054b50);
    Put16(archive, 0);
    Put16(archive, 0);
    Put16(archive, count);
    Put16(archive, count);
    Put32(archive, directorySize);
    Put32(archive, directoryStart);
    Put16(archive, 0);
    return archive;
}

Entry Plain(std::string name, std::string content, std::uint32_t mode)
{
    Entry entry;
    entry.name = std::move(name);
    entry.crc = Crc(content);
    entry.size = static_cast<std::uint32_t>(content.size());
    entry.data = std::move(content);
    entry.mode = mode;
    return entry;
}

// What the archive is meant to reach, counted at exit.
struct Reach {
    std::atomic<std::uint64_t> inputs { 0 };
    std::atomic<std::uint64_t> installed { 0 };
    std::atomic<std::uint64_t> refused { 0 };
    std::atomic<std::uint64_t> linkRefusals { 0 };
    std::atomic<std::uint64_t> entryRefusals { 0 };
    std::atomic<std::uint64_t> sizeRefusals { 0 };
    std::atomic<std::uint64_t> specialRefusals { 0 };
    std::atomic<std::uint64_t> failedAfterPlacing { 0 };
    std::atomic<std::uint64_t> failedUpdates { 0 };
};

Reach& Counts()
{
    static Reach reach;
    return reach;
}

struct Archive {
    std::vector<Entry> entries;
    bool lieAboutCount = false;
    bool hasLink = false;      // the listing shows a link
    bool beyondBounds = false; // claimed entries or bytes beyond the bounds
};

Archive Build(VelkorFuzz::ByteReader& input, std::uint8_t flags)
{
    Archive archive;
    archive.lieAboutCount = (flags & 4) != 0;
    const bool wrongCrc = (flags & 8) != 0;
    std::uint64_t claimedBytes = 0;
    while (!input.Empty() && archive.entries.size() < MAX_ENTRIES) {
        const std::uint8_t kind = input.Next() % 8;
        std::string name = input.Take(input.Next() % 96);
        const std::string content = input.Take(input.Next());
        switch (kind) {
        case 0:
            archive.entries.push_back(Plain(name, content, 0100644));
            break;
        case 1:
            if (name.empty() || name.back() != '/')
                name += '/';
            archive.entries.push_back(Plain(name, "", 040755));
            break;
        case 2:
            archive.entries.push_back(Plain(name, content, 0120777));
            archive.hasLink = true;
            break;
        case 3:
            archive.entries.push_back(Plain(name, content, input.Next() % 2 ? 010644 : 020644));
            break;
        case 4: {
            Entry entry = Plain(name, content, 0100755);
            entry.data = Deflate(content);
            entry.method = 8;
            archive.entries.push_back(std::move(entry));
            break;
        }
        case 5: {
            Entry entry = Plain(name, content, 0100644);
            entry.size = input.Next() % 2 ? 0xfffffff0u : entry.size + 1 + input.Next();
            archive.entries.push_back(std::move(entry));
            break;
        }
        case 6: {
            if (archive.entries.empty())
                break;
            const Entry model = archive.entries.back();
            const std::size_t copies = input.Next() % 2 ? Compression::MAX_EXTRACTED_ENTRIES + input.Next() % 4
                                                        : input.Next() % 32;
            for (std::size_t i = 0; i < copies; ++i) {
                Entry copy = model;
                copy.name += std::to_string(i);
                archive.entries.push_back(std::move(copy));
            }
            break;
        }
        default:
            archive.entries.push_back(Plain(name, content, 0100000 | (static_cast<std::uint32_t>(input.Next()) << 4 & 07777)));
            break;
        }
    }
    for (Entry& entry : archive.entries) {
        claimedBytes += entry.size;
        if (wrongCrc)
            entry.crc ^= 0x5a5a5a5a;
    }
    // Only a count the listing sees beyond the bound makes a refusal certain;
    // a lying count of 65535 is one too.
    archive.beyondBounds = claimedBytes > Compression::MAX_EXTRACTED_BYTES ||
                           archive.entries.size() > Compression::MAX_EXTRACTED_ENTRIES || archive.lieAboutCount;
    return archive;
}

// ---- the world around "Data/Apps" ----

struct Node {
    fs::file_type type;
    fs::perms permissions;
    std::string content; // a file's bytes, a link's target
    bool operator==(const Node&) const = default;
};

using Tree = std::map<std::string, Node>;

// Everything below root but the folder left out, links not followed.
Tree Snapshot(const fs::path& root, const fs::path& leftOut)
{
    Tree tree;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const fs::path& path = it->path();
        if (path == leftOut) {
            it.disable_recursion_pending();
            continue;
        }
        const fs::file_status status = fs::symlink_status(path);
        Node node { status.type(), status.permissions(), {} };
        if (status.type() == fs::file_type::regular)
            node.content = VelkorFuzz::ReadFile(path);
        else if (status.type() == fs::file_type::symlink)
            node.content = fs::read_symlink(path).string();
        tree.emplace(path.lexically_relative(root).generic_string(), std::move(node));
    }
    if (error)
        VelkorFuzz::Fail(TARGET, "cannot list " + root.string() + ": " + error.message());
    return tree;
}

// No link, second name or special file below the apps folder.
void CheckApps(const fs::path& apps)
{
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(apps, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0)
            VelkorFuzz::Fail(TARGET, "cannot stat " + it->path().string());
        if (S_ISDIR(info.st_mode))
            continue;
        if (S_ISLNK(info.st_mode))
            VelkorFuzz::Fail(TARGET, "a symbolic link was installed: " + it->path().string());
        if (!S_ISREG(info.st_mode))
            VelkorFuzz::Fail(TARGET, "a special file was installed: " + it->path().string());
        if (info.st_nlink > 1)
            VelkorFuzz::Fail(TARGET, "a file with a second name was installed: " + it->path().string());
    }
    if (error)
        VelkorFuzz::Fail(TARGET, "cannot list the apps folder: " + error.message());
}

bool Empty(const fs::path& folder)
{
    std::error_code error;
    return fs::is_directory(fs::symlink_status(folder, error)) && fs::directory_iterator(folder, error) == fs::directory_iterator();
}

// The loaded apps: name and directory.
using Registry = std::set<std::pair<std::string, std::string>>;

Registry Loaded(Velkor::Apps::AppManager& manager)
{
    Registry loaded;
    manager.ForEachApp([&loaded](const std::shared_ptr<Velkor::Apps::App>& app) {
        loaded.emplace(app->GetName(), fs::path(app->GetDirectory()).lexically_normal().string());
    });
    return loaded;
}

// The installed app "demo" after a failed update: its configuration and its
// executable are files, and it is loaded from its directory.
void CheckDemoWhole(Velkor::Apps::AppManager& manager, const fs::path& apps)
{
    const fs::path demo = apps / "demo";
    std::error_code error;
    for (const char* file : { Velkor::Apps::App::CONFIG_FILE_NAME, "run.py" })
        if (!fs::is_regular_file(fs::symlink_status(demo / file, error)))
            VelkorFuzz::Fail(TARGET, std::string("a failed update left the app without its \"") + file + "\"");
    bool loaded = false;
    manager.ForEachApp([&](const std::shared_ptr<Velkor::Apps::App>& app) {
        std::error_code same;
        loaded = loaded || fs::equivalent(app->GetDirectory(), demo, same);
    });
    if (!loaded)
        VelkorFuzz::Fail(TARGET, "a failed update left the app unloaded");
}

struct World {
    fs::path root;
    fs::path data;
    fs::path apps;
    std::unique_ptr<Velkor::Apps::AppManager> manager;
};

World& TheWorld()
{
    static World world;
    return world;
}

// Empties "Data/Apps" but for "Temp" and unloads every app.
void ResetApps(World& world)
{
    std::vector<std::string> names;
    world.manager->ForEachApp([&names](const std::shared_ptr<Velkor::Apps::App>& app) { names.push_back(app->GetName()); });
    for (const std::string& name : names)
        world.manager->UnloadApp(name);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(world.apps, error))
        if (entry.path().filename() != Velkor::Apps::AppManager::TEMP_DIR_NAME)
            fs::remove_all(entry.path(), error);
}

void InstallDemo(World& world)
{
    const fs::path demo = world.apps / "demo";
    fs::create_directories(demo / "AppData");
    VelkorFuzz::WriteFile(demo / "vkapp.xml", R"(<App name="demo"><executable path="run.py"/></App>)");
    VelkorFuzz::WriteFile(demo / "run.py", "print('demo')\n");
    VelkorFuzz::WriteFile(demo / "AppData" / "state", "1");
    if (!world.manager->LoadApp(demo))
        VelkorFuzz::Fail(TARGET, "the demo app does not load");
}

void PrintCounts()
{
    const Reach& reach = Counts();
    std::fprintf(stderr,
                 "app_install: %llu inputs, %llu installed, %llu refused (links %llu, entries %llu, size %llu, "
                 "link or special file on disk %llu), %llu failed after placing, %llu failed updates\n",
                 static_cast<unsigned long long>(reach.inputs.load()),
                 static_cast<unsigned long long>(reach.installed.load()),
                 static_cast<unsigned long long>(reach.refused.load()),
                 static_cast<unsigned long long>(reach.linkRefusals.load()),
                 static_cast<unsigned long long>(reach.entryRefusals.load()),
                 static_cast<unsigned long long>(reach.sizeRefusals.load()),
                 static_cast<unsigned long long>(reach.specialRefusals.load()),
                 static_cast<unsigned long long>(reach.failedAfterPlacing.load()),
                 static_cast<unsigned long long>(reach.failedUpdates.load()));
}

void EndWorld()
{
    PrintCounts();
    TheWorld().manager.reset();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    World& world = TheWorld();
    world.root = VelkorFuzz::Scratch().Path();
    world.data = world.root / "Data";
    world.apps = world.data / "Apps";
    fs::create_directories(world.apps);
    // What an installation must leave alone: files beside the apps folder
    // and one folder above "Data".
    VelkorFuzz::WriteFile(world.data / "Projects.xml", "<Project/>");
    fs::create_directories(world.root / "victim");
    VelkorFuzz::WriteFile(world.root / "victim" / "file", "untouched");
    Velkor::StateSingleton::m_Instance.m_RootPath = world.root;
    world.manager = std::make_unique<Velkor::Apps::AppManager>(world.root);
    std::atexit(EndWorld);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    VelkorFuzz::DrainCriLogAtEnd drain;
    World& world = TheWorld();
    Reach& reach = Counts();
    ++reach.inputs;
    const std::uint8_t flags = data[0];
    VelkorFuzz::ByteReader input(data + 1, size - 1);
    const Archive archive = Build(input, flags);

    ResetApps(world);
    if (flags & 2)
        InstallDemo(world);
    VelkorFuzz::WriteFile(world.data / ARCHIVE, WriteZip(archive.entries, archive.lieAboutCount));
    const fs::path temp = world.apps / Velkor::Apps::AppManager::TEMP_DIR_NAME;
    const Tree before = Snapshot(world.root, world.apps);
    const Tree appsBefore = Snapshot(world.apps, temp);
    const Registry loadedBefore = Loaded(*world.manager);
    const bool update = (flags & 1) != 0;

    VelkorTest::LogCapture log;
    std::string failure;
    try {
        world.manager->InstallApp(ARCHIVE, update);
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    bool placed = false;
    for (const VelkorTest::LogCapture::Entry& entry : log.Take())
        placed = placed || entry.text.rfind("Installing app directory", 0) == 0;

    if (Snapshot(world.root, world.apps) != before)
        VelkorFuzz::Fail(TARGET, "something outside the apps folder changed");
    if (!failure.empty() && !placed) {
        if (Snapshot(world.apps, temp) != appsBefore)
            VelkorFuzz::Fail(TARGET, "a refused archive changed the apps folder: " + failure);
        if (Loaded(*world.manager) != loadedBefore)
            VelkorFuzz::Fail(TARGET, "a refused archive changed the loaded apps: " + failure);
    }
    if (!failure.empty() && placed)
        ++reach.failedAfterPlacing;
    if (!failure.empty() && update && (flags & 2)) {
        ++reach.failedUpdates;
        CheckDemoWhole(*world.manager, world.apps);
    }
    CheckApps(world.apps);
    if (!Empty(world.apps / Velkor::Apps::AppManager::TEMP_DIR_NAME))
        VelkorFuzz::Fail(TARGET, "the extraction folder is not empty");

    if (failure.empty()) {
        ++reach.installed;
    } else {
        ++reach.refused;
        if (failure.find("holds a link or special file") != std::string::npos)
            ++reach.specialRefusals;
        else if (failure.find("holds a link") != std::string::npos)
            ++reach.linkRefusals;
        else if (failure.find("entries") != std::string::npos && failure.find("more than") != std::string::npos)
            ++reach.entryRefusals;
        else if (failure.find("bytes") != std::string::npos && failure.find("more than") != std::string::npos)
            ++reach.sizeRefusals;
    }
    if ((archive.hasLink || archive.beyondBounds) && failure.empty())
        VelkorFuzz::Fail(TARGET, "an archive with a link or beyond the bounds was installed");
    return 0;
}
