// The program browser of the interpreter: the listing of the programs folder
// and its sub-folders, folder changes, loading by name and deleting program
// files.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/Log.h"
#include "foundation/StateSingleton.h"
#include "foundation/StringUtils.h"
#include "programs/IPO.h"

namespace Velkor::Programs {

namespace {

namespace fs = std::filesystem;

// The folder the browser works in, below the root directory.
constexpr const char* PROGRAMS_FOLDER = "Data/Programs";
// The selected name while the folder cannot be listed.
constexpr const char* UNLISTED_NAME = "storage01.xml";

// Computed on each call, so it follows the current m_RootPath. The result is neither canonical nor
// checked for existence, which is why DeleteProgramFile resolves it first.
fs::path ProgramsFolder() { return StateSingleton::m_Instance.m_RootPath / PROGRAMS_FOLDER; }

// An absolute path or one with a ".." component reaches outside the folder
// it is relative to.
bool LeavesFolder(const fs::path& path)
{
    // Needed because operator/ drops its left side when the right side is absolute, so joining
    // such a path to the programs folder would lose the folder.
    if (path.has_root_path())
        return true;
    // Compares whole components: "a/../b" is refused even though it would stay inside, while a
    // name such as "a..b" passes.
    return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// Whether path lies in folder or below it (both canonical).
bool IsBelow(const fs::path& path, const fs::path& folder)
{
    // Works by component rather than by character, so "/x/Programs2" is not below "/x/Programs".
    // The folder itself counts as below, which lets files directly in it be deleted.
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

} // namespace

// Lists the current folder afresh and returns the number of entries. On success out gets the entry
// at index, or "n/a" when the index is out of range; if the folder cannot be opened, out keeps
// what the caller put there. The count is also stored as the limit for moving the selection.
int IPO::GetFilename(int index, std::string* out)
{
    // Callers such as GetCurrentProgShowName already hold this mutex, so it must be one that the
    // same thread can lock again.
    const std::lock_guard browser(m_BrowserMutex);
    const fs::path folder = ProgramsFolder() / m_BrowserDirectory;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        std::fprintf(stderr, "could not open dir: %s\n", error.message().c_str());
        m_BrowserEntryCount = 0;
        return 0;
    }
    std::vector<std::string> entries;
    // Below the programs folder an extra entry leads back up. It carries no directory prefix,
    // because SetProgPath recognises it by its exact text.
    if (!m_BrowserDirectory.empty())
        entries.emplace_back("../");
    // A failing increment turns the iterator into the end iterator, so the loop stops and the
    // entries read so far are kept.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.'))
            continue;
        // The entry's own type: a link to a folder is listed like a file.
        std::error_code typeError;
        const bool folderEntry = it->symlink_status(typeError).type() == fs::file_type::directory;
        entries.push_back(m_BrowserDirectory + name + (folderEntry ? "/" : ""));
    }
    std::sort(entries.begin(), entries.end(), StringUtils::FileComparator);
    const int count = static_cast<int>(entries.size());
    if (out != nullptr)
        *out = index >= 0 && index < count ? entries[static_cast<std::size_t>(index)] : "n/a";
    m_BrowserEntryCount = count;
    return count;
}

std::string IPO::GetCurrentProgShowName()
{
    const std::lock_guard browser(m_BrowserMutex);
    // Stays in place only if GetFilename cannot open the folder.
    std::string name = UNLISTED_NAME;
    GetFilename(m_BrowserSelection, &name);
    return name;
}

std::string IPO::LastPathElement(const std::string& name)
{
    if (name.size() <= 2)
        return name;
    // The search starts before the last character so that a folder's trailing slash is not found:
    // "a/b/" gives "b/", and "a/b.xml" gives "b.xml".
    const std::size_t slash = name.rfind('/', name.size() - 2);
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

IPO::BrowserView IPO::GetBrowserView()
{
    const std::lock_guard browser(m_BrowserMutex);
    return {m_BrowserEntryCount, m_BrowserSelection, m_BrowserDirectory};
}

bool IPO::SetBrowserSelection(int index)
{
    // The limit comes from the latest listing, so with no entries every index is refused.
    const std::lock_guard browser(m_BrowserMutex);
    if (index < 0 || index >= m_BrowserEntryCount)
        return false;
    m_BrowserSelection = index;
    return true;
}

void IPO::SendCurrentProgShowName()
{
    // Held across the lookup and the display call, so the logged index and the name belong to the
    // same selection.
    const std::lock_guard browser(m_BrowserMutex);
    const std::string name = LastPathElement(GetCurrentProgShowName());
    Log::instance()->addInternal(Logging::INFO, "IPO:     Sending selected filename %d: %s", m_BrowserSelection, name);
    StateSingleton::m_Instance.DisplaySetFilename(name);
}

void IPO::SetProgPath(const std::string& path)
{
    const std::lock_guard browser(m_BrowserMutex);
    // Has to come before the LeavesFolder check, which would refuse these two forms.
    if (path == "../" || path == "..") {
        const std::size_t slash =
            m_BrowserDirectory.size() > 1 ? m_BrowserDirectory.rfind('/', m_BrowserDirectory.size() - 2)
                                          : std::string::npos;
        // Cuts the last folder but keeps the slash before it: "a/b/" becomes "a/", and "a/"
        // becomes empty, which is the programs folder.
        m_BrowserDirectory.erase(slash == std::string::npos ? 0 : slash + 1);
        if (!m_BrowserHistory.empty()) {
            m_BrowserSelection = m_BrowserHistory.back();
            m_BrowserHistory.pop_back();
        }
        return;
    }
    if (LeavesFolder(path)) {
        Log::addWarn("IPO: Changing to a relative path is not supported!");
        return;
    }
    // A listing entry holds the whole path from the programs folder.
    m_BrowserDirectory = path;
    // Remembers the selection of the folder being left, so that the matching "../" can restore it.
    m_BrowserHistory.push_back(m_BrowserSelection);
}

// Returns -1 after a folder change, 2 for a refused blank name and 0 once a load is requested.
// Only the last case writes outcome, and 0 does not mean that the load has succeeded.
int IPO::LoadDirectoryOrProgram(const std::string& name, std::shared_future<LoadOutcome>* outcome,
                                std::shared_ptr<std::string> failure)
{
    if (!name.empty() && name.back() == '/') {
        Log::instance()->addInternal(Logging::INFO, "IPO: Changing program directory %s", name);
        // Keeps other threads from changing the browser between the folder change and the display
        // of the new selection.
        const std::lock_guard browser(m_BrowserMutex);
        SetProgPath(name);
        SendCurrentProgShowName();
        return -1;
    }
    if (RefuseBlankName(name))
        return 2;
    Log::instance()->addInternal(Logging::INFO, "IPO: Loading program %s", name);
    std::shared_future<LoadOutcome> load = RequestLoad(name, false, true, std::move(failure));
    if (outcome != nullptr)
        *outcome = std::move(load);
    return 0;
}

bool IPO::DeleteProgramFile(const std::string& name)
{
    const auto refuse = [&name] {
        const std::string text = "Could not delete program " + name;
        Log::addError(text);
        StateSingleton::DisplayAndServerSetMessage(text);
        return false;
    };
    const fs::path relative(name);
    if (name.empty() || LeavesFolder(relative))
        return refuse();
    // The folder the file is in, with every link resolved, must lie below the
    // programs folder; the file itself must be a regular file, not a link.
    std::error_code error;
    const fs::path base = fs::canonical(ProgramsFolder(), error);
    if (error)
        return refuse();
    const fs::path path = base / relative;
    const fs::path folder = fs::canonical(path.parent_path(), error);
    if (error || !IsBelow(folder, base))
        return refuse();
    // The last component is left unresolved on purpose, so that symlink_status sees a link as a
    // link instead of its target.
    const fs::path file = folder / path.filename();
    if (!fs::is_regular_file(fs::symlink_status(file, error)) || !fs::remove(file, error))
        return refuse();
    const std::string text = "Deleted program " + name;
    Log::addInfo(text);
    StateSingleton::DisplayAndServerSetMessage(text);
    return true;
}

void IPO::ProgShowCntIncrease()
{
    const std::lock_guard browser(m_BrowserMutex);
    // Stops at the last entry without wrapping: with 3 entries the selection ends at 2.
    if (m_BrowserSelection + 1 < m_BrowserEntryCount)
        ++m_BrowserSelection;
}

void IPO::ProgShowCntDecrease()
{
    const std::lock_guard browser(m_BrowserMutex);
    if (m_BrowserSelection > 0)
        --m_BrowserSelection;
}

int IPO::LoadCurrentDirectoryOrProgram()
{
    // The browser is released before the stop (which sleeps) and the load.
    return LoadDirectoryOrProgram(GetCurrentProgShowName());
}

void IPO::GotoBasedir()
{
    const std::lock_guard browser(m_BrowserMutex);
    m_BrowserDirectory.clear();
    m_BrowserSelection = 0;
    m_BrowserHistory.clear();
    std::string scratch;
    // Called for its side effect: it sets m_BrowserEntryCount for the base folder, so it must
    // follow the clearing of the directory.
    GetFilename(0, &scratch);
}

bool IPO::IsSelectedEntryAFile()
{
    std::error_code error;
    // Follows links, unlike the listing, so a link to a regular file counts as a file. Errors give
    // false.
    return fs::is_regular_file(GetProgramsDirectoryAbsolute() + GetCurrentProgShowName(), error);
}

std::string IPO::GetProgramsDirectoryAbsolute() const
{
    return (StateSingleton::m_Instance.m_RootPath / m_ProgramsDirectory).string();
}

} // namespace Velkor::Programs
