// CRI file uploads spread over several frames: the input is a script of
// upload frames that one client connection interprets in order: an
// UploadFileInit (a name from a small table, or a word of the input; the line
// count; text or base64 mode), UploadFileLine and UploadFileChunk frames with
// the input's bytes (chunks with the right index, or a wrong one),
// UploadFileFinish, chunks without data and chunks whose index is no number. Every frame is one the frame
// reader could hand on: the payloads hold printable text only, and base64
// chunks carry the input's bytes encoded.
//
// Promises checked: an upload whose every chunk came once and in order, as
// many as were announced, leaves exactly the bytes that were sent (each line,
// in either mode, and each text chunk with its line end, base64 chunks
// decoded) in its file when it finishes; one with a chunk missing, repeated,
// out of order or unreadable, or with fewer than announced, leaves the file
// as it was (or absent) when it finishes; an upload that is replaced by a new
// one, or that the connection's end cuts off, leaves the file as it was;
// nothing is written outside the data folder.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "cri/CRIServer.h"
#include "foundation/Base64.h"
#include "foundation/StateSingleton.h"
#include "master/RobotMaster.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "cri_uploads";

// Names the upload accepts and names it refuses (outside the data folder, a
// folder in the way, an empty component).
const char* const NAMES[] = {"up/a.txt", "b.bin", "deep/x/y.dat", "up", "../out.txt", "/abs.txt", "up//c.txt",
                             "up/a.txt/z", "Programs/p.xml", "c d.txt"};

// Up to count bytes of the input as printable text (blank to tilde).
std::string Text(VelkorFuzz::ByteReader& in, std::size_t count)
{
    std::string text = in.Take(count);
    for (char& c : text)
        c = static_cast<char>(' ' + static_cast<unsigned char>(c) % 95);
    return text;
}

// The files below the scratch folder with their contents.
std::map<fs::path, std::string> Files()
{
    std::map<fs::path, std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(VelkorFuzz::Scratch().Path(), error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file(error))
            files[it->path()] = VelkorFuzz::ReadFile(it->path());
    return files;
}

// The upload the connection runs, as the model sees it.
struct Upload {
    fs::path file;
    std::optional<std::string> before; // the file's content when the upload began
    std::string sent;
    int announced = 0;
    int chunks = 0;
    bool base64 = false;
    bool inOrder = true; // every chunk so far came once, in order, readable
};

class Script {
public:
    explicit Script(const std::shared_ptr<Velkor::RobotMaster>& master) : m_Connection(master, {}, {}, -1) {}

    // False when the frame was not sent.
    bool Send(const std::string& command)
    {
        const std::string frame = "CRISTART " + std::to_string(++m_Counter) + " " + command + " CRIEND";
        if (frame.find("CRISTART", 1) != std::string::npos || frame.find("CRIEND") != frame.size() - 6)
            return false; // the reader would cut this frame elsewhere
        std::vector<char> buffer(frame.begin(), frame.end());
        buffer.resize(frame.size() + 8, '\0');
        try {
            m_Connection.ParseMessage(buffer.data(), static_cast<int>(frame.size()));
        } catch (const std::exception& e) {
            VelkorFuzz::Fail(TARGET, std::string("an upload frame threw: ") + e.what());
        }
        return true;
    }

    void Init(VelkorFuzz::ByteReader& in)
    {
        const std::uint8_t pick = in.Next();
        const std::string name = pick < 200 ? NAMES[pick % std::size(NAMES)] : Text(in, pick % 16);
        const bool base64 = in.Next() & 1;
        const int count = in.Next();
        if (!Send("CMD UploadFileInit " + name + " " + std::to_string(count) + " " + (base64 ? "1" : "0")))
            return; // the upload before goes on
        CheckAbandoned();
        const fs::path data = VelkorFuzz::Scratch().Path() / "Data";
        const fs::path file = (data / name).lexically_normal();
        m_Upload.reset();
        const bool plain = !name.empty() && name.find("..") == std::string::npos && name[0] != '/' &&
                           name.find("//") == std::string::npos && name.find(' ') == std::string::npos;
        if (!plain)
            return;
        Upload upload;
        upload.file = file;
        upload.base64 = base64;
        upload.announced = count;
        if (fs::is_regular_file(file))
            upload.before = VelkorFuzz::ReadFile(file);
        m_Upload = upload;
    }

    void Line(VelkorFuzz::ByteReader& in)
    {
        const std::string text = Text(in, in.Next() % 64);
        // A line is written as text in a base64 upload too.
        if (Send("CMD UploadFileLine " + text) && m_Upload) {
            m_Upload->sent += text + "\n";
            ++m_Upload->chunks;
        }
    }

    void Chunk(VelkorFuzz::ByteReader& in, bool rightIndex)
    {
        const int index = m_Upload && rightIndex ? m_Upload->chunks : in.Next();
        const bool base64 = m_Upload && m_Upload->base64;
        const std::string bytes = base64 ? in.Take(in.Next() % 96) : Text(in, in.Next() % 64);
        const std::string payload = base64 ? Base64::Encode(bytes.data(), static_cast<unsigned>(bytes.size())) : bytes;
        if (Send("CMD UploadFileChunk " + std::to_string(index) + " " + payload) && m_Upload)
            Took(index, base64 ? bytes : bytes + "\n");
    }

    // A chunk with a readable index: counted, and kept only in order.
    void Took(int index, const std::string& written)
    {
        m_Upload->inOrder = m_Upload->inOrder && index == m_Upload->chunks;
        m_Upload->sent += written;
        ++m_Upload->chunks;
    }

    // A whole upload holds what was sent (unless its name could not be
    // stored: then no file is there); any other keeps the file as it was.
    void Finish()
    {
        if (!Send("CMD UploadFileFinish"))
            return;
        if (m_Upload) {
            const bool whole = m_Upload->inOrder && m_Upload->chunks >= m_Upload->announced;
            const bool exists = fs::is_regular_file(m_Upload->file);
            const std::string stored = exists ? VelkorFuzz::ReadFile(m_Upload->file) : std::string();
            if (whole && exists && stored != m_Upload->sent)
                VelkorFuzz::Fail(TARGET, "the uploaded file holds " + std::to_string(stored.size()) +
                                             " bytes, not the " + std::to_string(m_Upload->sent.size()) + " sent");
            if (!whole && (exists != m_Upload->before.has_value() || (exists && stored != *m_Upload->before)))
                VelkorFuzz::Fail(TARGET, "an upload with a chunk missing, repeated or out of order, or short of the "
                                         "announced count, changed its file");
        }
        m_Upload.reset();
    }

    // The replaced or cut-off upload left its file as it was.
    void CheckAbandoned()
    {
        if (!m_Upload)
            return;
        const bool exists = fs::is_regular_file(m_Upload->file);
        if (exists != m_Upload->before.has_value() ||
            (exists && VelkorFuzz::ReadFile(m_Upload->file) != *m_Upload->before))
            VelkorFuzz::Fail(TARGET, "an unfinished upload changed its file");
    }

    // A chunk whose index is no number writes nothing; a chunk without data
    // is an empty one (an empty line in a text upload, no bytes in base64).
    void Malformed(VelkorFuzz::ByteReader& in)
    {
        const std::string text = Text(in, in.Next() % 32);
        if (in.Next() & 1) {
            // Unreadable: not counted, and the upload will not be stored.
            if (Send("CMD UploadFileChunk x" + text) && m_Upload)
                m_Upload->inOrder = false;
            return;
        }
        const int index = in.Next();
        if (Send("CMD UploadFileChunk " + std::to_string(index)) && m_Upload)
            Took(index, m_Upload->base64 ? "" : "\n");
    }

    Velkor::CRIServer m_Connection;
    std::optional<Upload> m_Upload;

private:
    int m_Counter = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    Velkor::StateSingleton::m_Instance.m_RootPath = VelkorFuzz::Scratch().Path();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VelkorFuzz::DrainCriLogAtEnd drain;
    static const std::shared_ptr<Velkor::RobotMaster> master = std::make_shared<Velkor::RobotMaster>(0, true);
    const fs::path root = VelkorFuzz::Scratch().Path();
    VelkorFuzz::Scratch().Clear();
    fs::create_directories(root / "Data/up");
    VelkorFuzz::WriteFile(root / "Data/up/a.txt", "old content\n");
    VelkorFuzz::WriteFile(root / "outside.txt", "outside\n");

    std::optional<Upload> cutOff;
    {
        Script script(master);
        VelkorFuzz::ByteReader in(data, size);
        while (!in.Empty()) {
            switch (in.Next() % 8) {
            case 0:
                script.Init(in);
                break;
            case 1:
            case 2:
                script.Line(in);
                break;
            case 3:
            case 4:
                script.Chunk(in, true);
                break;
            case 5:
                script.Chunk(in, false);
                break;
            case 6:
                script.Finish();
                break;
            default:
                script.Malformed(in);
                break;
            }
        }
        cutOff = script.m_Upload;
    }
    // The connection's end abandons the upload it still ran.
    if (cutOff) {
        const bool exists = fs::is_regular_file(cutOff->file);
        if (exists != cutOff->before.has_value() || (exists && VelkorFuzz::ReadFile(cutOff->file) != *cutOff->before))
            VelkorFuzz::Fail(TARGET, "the upload the connection's end cut off changed its file");
    }
    for (const auto& [path, content] : Files()) {
        const std::string relative = path.lexically_relative(root).string();
        if (!relative.starts_with("Data/") && relative != "outside.txt")
            VelkorFuzz::Fail(TARGET, "a file outside the data folder: " + relative);
    }
    if (VelkorFuzz::ReadFile(root / "outside.txt") != "outside\n")
        VelkorFuzz::Fail(TARGET, "the file outside the data folder changed");
    return 0;
}
