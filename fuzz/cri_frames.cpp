// CRI framing of untrusted client bytes: every input runs through the frame
// reader into a frame sink, and the frames and skip warnings it produces are
// compared with an independent model of the framing rules. The first input
// byte chooses the frame limit (small limits make the fuzzer reach the
// "buffer filled" path; 255 takes the real one). Each frame found is then
// interpreted by an active and by a passive connection of a robot master in
// simulation (the connections run no threads): whatever the frame holds, the
// interpreter must neither fail nor leave the frame's bounds. Shutdown
// requests, the CAN bridge mode, move requests and user frames are reset
// after each input.

#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FuzzCri.h"
#include "FuzzSupport.h"
#include "cri/CRIFrameReader.h"
#include "cri/CRIServer.h"
#include "cri/CRIServerManager.h"
#include "cri/ICRIAppRegistry.h"
#include "foundation/StateSingleton.h"
#include "foundation/UserFramesSingleton.h"
#include "master/RobotMaster.h"
#include "master/ShutdownRequest.h"

namespace {

constexpr const char* TARGET = "cri_frames";
const std::string OVERFLOW_WARNING = "CRI-Server: Read buffer filled without CRIEND token, skipping message";

struct Framing {
    std::vector<std::string> frames;
    int skipped = 0;
};

// A frame runs from a start token through the first end token that begins
// after it. The bytes before its start token count against the limit: once
// `limit` bytes have been read since the last frame or skip without a frame
// complete, they are skipped and the search goes on behind them. The stream
// ends every search.
Framing Model(const std::string& bytes, std::size_t limit)
{
    Framing framing;
    std::size_t position = 0;
    for (;;) {
        const std::size_t start = bytes.find("CRISTART", position);
        const std::size_t end = start == std::string::npos ? start : bytes.find("CRIEND", start + 8);
        if (end != std::string::npos && end + 6 - position <= limit) {
            framing.frames.push_back(bytes.substr(start, end + 6 - start));
            position = end + 6;
        } else if (position + limit <= bytes.size()) {
            ++framing.skipped;
            position += limit;
        } else {
            return framing;
        }
    }
}

// What the frame reader makes of the bytes: each frame goes to the sink.
Framing Read(const std::string& bytes, std::size_t limit)
{
    Framing framing;
    Velkor::CRIFrameReader reader(limit);
    const auto sink = [&framing](const char* frame, int length) { framing.frames.emplace_back(frame, length); };

    std::size_t position = 0;
    const Velkor::CRIFrameReader::ByteSource source = [&](char& c) {
        if (position == bytes.size())
            return 0;
        c = bytes[position++];
        return 1;
    };
    try {
        for (;;) {
            if (reader.ReadFrame(source)) {
                if (reader.Frame()[reader.Length()] != '\0')
                    VelkorFuzz::Fail(TARGET, "frame not followed by a zero byte");
                sink(reader.Frame(), reader.Length());
            }
        }
    } catch (const std::runtime_error&) {
        // the end of the bytes
    }

    std::chrono::steady_clock::time_point time;
    Velkor::Logging::LogLevel level;
    std::string text;
    const auto cri = Velkor::Log::instance()->GetCriLogWriter();
    while (cri->FetchEntry(time, level, text)) {
        if (level == Velkor::Logging::WARN && text == OVERFLOW_WARNING)
            ++framing.skipped;
        else
            VelkorFuzz::Fail(TARGET, "unexpected log line: " + text);
    }
    return framing;
}

// An app registry with one app "demo" that takes every request; installation
// and backup report a refusal at once.
class FakeAppRegistry : public Velkor::ICRIAppRegistry {
public:
    std::vector<AppEntry> ListApps() override { return { { "demo", true, false, false, { { "run.py", false } } } }; }
    bool HasApp(const std::string& name) override { return name == "demo"; }
    bool GetAnnouncement(const std::string& name, std::string& configuration, std::string& ui) override
    {
        configuration = "<App name=\"demo\"/>";
        ui.clear();
        return HasApp(name);
    }
    void ForEachEnabledAnnouncement(const AnnouncementVisitor& visit) override { visit("demo", "<App/>", ""); }
    void ForEachEnabledUIElement(const ElementVisitor&) override {}
    bool SaveUIEvent(const std::string&, const std::string&, const std::string& kind,
                     const std::vector<std::string>& values, const std::string&) override
    {
        if (kind == "clickat" && values.size() < 3)
            VelkorFuzz::Fail(TARGET, "clickat without its three values");
        return kind == "text" || kind == "number" || kind == "click" || kind == "toggle" || kind == "clickat";
    }
    void EnableApp(const std::string&) override {}
    void DisableApp(const std::string&) override {}
    void RemoveApp(const std::string&) override {}
    void SetSplitScreen(const std::string&, bool) override {}
    void InstallAppAsync(const std::string&, bool, std::function<void()>,
                         std::function<void(const std::string&)> error) override
    {
        error("refused");
    }
    void BackupAppAsync(const std::string&, std::function<void(const std::string&)>,
                        std::function<void(const std::string&)> error) override
    {
        error("refused");
    }
};

// Interprets every frame on an active and a passive connection.
void Interpret(const std::vector<std::string>& frames)
{
    static const std::shared_ptr<Velkor::RobotMaster> master = std::make_shared<Velkor::RobotMaster>(0, true);
    for (const bool passive : { false, true }) {
        Velkor::CRIServer connection(master, {}, {}, -1);
        connection.SetPassive(passive);
        for (const std::string& frame : frames)
            VelkorFuzz::InterpretFrame(TARGET, connection, frame);
    }
    VelkorFuzz::WaitForLoaders(master);
    // The program that PROG frames built must not grow from input to input.
    master->m_ipo.DeleteAll();
    VelkorFuzz::ResetShared(master);
    VelkorFuzz::DrainCriLog();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VelkorFuzz::QuietConsole();
    // Program files are loaded and deleted, and files listed, uploaded and
    // downloaded, below this folder only.
    Velkor::StateSingleton::m_Instance.m_RootPath = VelkorFuzz::Scratch().Path();
    Velkor::CRIServerManager::Instance().SetAppRegistry(std::make_shared<FakeAppRegistry>());
    // Frames are written to "Data/userFrames.xml" below it.
    std::filesystem::create_directories(VelkorFuzz::Scratch().Path() / "Data");
    Velkor::UserFramesSingleton::SetRootPath(VelkorFuzz::Scratch().Path() / "Data");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t limit = data[0] == 255 ? Velkor::CRIFrameReader::MAX_FRAME_LENGTH : 14u + data[0] * 4u;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    VelkorFuzz::DrainCriLog();
    const Framing expected = Model(bytes, limit);
    const Framing found = Read(bytes, limit);
    if (found.frames != expected.frames)
        VelkorFuzz::Fail(TARGET,
                         "frames differ from the model: " + std::to_string(found.frames.size()) + " found, "
                             + std::to_string(expected.frames.size()) + " expected");
    if (found.skipped != expected.skipped)
        VelkorFuzz::Fail(TARGET,
                         "skipped frames differ from the model: " + std::to_string(found.skipped) + " found, "
                             + std::to_string(expected.skipped) + " expected");
    Interpret(found.frames);
    return 0;
}
