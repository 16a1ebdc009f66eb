// File transfer on a real connection with the data folder in a temporary
// root: listing, text and Base64 uploads into temporary files, downloads on
// their own thread, and every way out of the data folder refused.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CRIConnectionFixture.h"
#include "foundation/Base64.h"
#include "foundation/StateSingleton.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace VelkorTest {
namespace {

namespace fs = std::filesystem;
using Velkor::StateSingleton;
using Velkor::Logging::ERROR;
using Velkor::Logging::WARN;

class FileTransferTest : public CRIConnectionTest {
protected:
    void SetUp() override
    {
        CRIConnectionTest::SetUp();
        StateSingleton::m_Instance.m_RootPath = tmp.Path();
        tmp.Write("Data/Programs/a.xml", "<Program/>");
        fs::create_directories(tmp.Path() / "outside");
        fs::create_directory_symlink(tmp.Path() / "outside", Data() / "out");
        Connect();
        StateSingleton::m_Instance.SetServerMessageCallback(
            [this](const std::string& text) { connection->OnServerMessage(text); });
    }

    fs::path Data() const { return tmp.Path() / "Data"; }

    // Without a line end: after one the reader looks for the next frame and
    // its receive time-out (1 s) ends a connection the test leaves idle.
    void Send(int counter, const std::string& text)
    {
        ASSERT_TRUE(client->Send("CRISTART " + std::to_string(counter) + " " + text + " CRIEND"));
    }

    // The payload of the next frame.
    std::string Next() { return FramePayload(Line()); }

    // The server messages queued so far, as the client receives them: they
    // go out ahead of the answer to a command sent after they were queued.
    std::vector<std::string> Messages()
    {
        connection->SendServerMessage();
        return RepliesTo("");
    }

    // What the client was told since the last call: the frames read while
    // settling, then the server messages.
    std::vector<std::string> Told()
    {
        std::vector<std::string> told = std::exchange(earlier, {});
        for (std::string& message : Messages())
            told.push_back(std::move(message));
        return told;
    }

    // Waits until the reader has handled everything sent so far: a GetVersion
    // sent last is answered.
    void Settle()
    {
        Send(777, "CMD GetVersion");
        for (std::string line = Next(); line != "<nothing>" && !line.starts_with("INFO Version"); line = Next())
            earlier.push_back(line);
    }

    TempDir tmp;
    LogCapture log;
    std::vector<std::string> earlier; // frames read while settling
};

TEST_F(FileTransferTest, ListFilesAnswersEntriesBelowTheDataFolder)
{
    Send(9, "CMD ListFiles Programs");
    EXPECT_EQ(Line(), ServerFrame(9, "INFO FileList Programs Programs/a.xml"));
    connection->SetPassive(true);
    Send(10, "CMD ListFiles Programs");
    EXPECT_EQ(Line(), ServerFrame(10, "INFO FileList Programs Programs/a.xml"));

    fs::create_directories(tmp.Path() / "x");
    for (const std::string path : {"Missing", "Programs/a.xml", "../x", "/etc", "out", "Programs/../../x"}) {
        SCOPED_TRACE(path);
        Send(9, "CMD ListFiles " + path);
        EXPECT_EQ(Next(), "CMDERROR 9 path does not exist");
    }
}

TEST_F(FileTransferTest, TextUploadReplacesTheFileAtTheFinish)
{
    tmp.Write("Data/sub/new/file.txt", "old");
    Send(1, "CMD UploadFileInit sub/new/file.txt 3 0");
    for (int i = 0; i < 5; ++i)
        Send(2, "CMD UploadFileLine two  spaces");
    Settle();
    EXPECT_EQ(TempDir::Read(Data() / "sub/new/file.txt"), "old");
    Send(3, "CMD UploadFileFinish");
    Settle();
    std::string lines;
    for (int i = 0; i < 5; ++i)
        lines += "two  spaces\n";
    EXPECT_EQ(TempDir::Read(Data() / "sub/new/file.txt"), lines);
    EXPECT_EQ(TempDir::Entries(Data() / "sub/new"), std::vector<std::string>{"file.txt"});
    EXPECT_EQ(Told(), std::vector<std::string>{"MESSAGE sub/new/file.txt uploaded, 3 lines"});

    Send(4, "CMD UploadFileInit x");
    EXPECT_EQ(Next(), "CMDERROR 4 incomplete message");
}

// A file is replaced only when every chunk came once and in order, as many
// as were announced; any other upload keeps the old file, removes its
// temporary file and is answered with the reason.
TEST_F(FileTransferTest, AnUploadIsStoredWholeOrNotAtAll)
{
    const std::string bytes("a\0b\xff", 4);
    const std::string chunk = Base64::Encode(bytes.data(), 4);
    const std::string kept = "CRI-Server: Could not store uploaded file 'bin.dat': ";
    const struct {
        std::string init;
        std::vector<std::string> parts; // chunks by index, or text lines
        std::string message;
    } cases[] = {
        {"bin.dat 2 1", {"0", "1"}, "bin.dat uploaded, 8 bytes"},
        {"bin.dat 1 1", {"5"}, kept + "chunk 0 is missing; the file stays as it was"},
        {"bin.dat 3 1", {"0", "2", "1"}, kept + "chunk 1 is missing; the file stays as it was"},
        {"bin.dat 2 1", {"0", "0"}, kept + "chunk 0 came again or out of order; the file stays as it was"},
        {"bin.dat 3 1", {"0", "1"}, kept + "only 2 of 3 chunks came; the file stays as it was"},
        {"bin.dat 3 0", {"line a", "line b"}, kept + "only 2 of 3 lines came; the file stays as it was"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.init + " " + ::testing::PrintToString(c.parts));
        tmp.Write("Data/bin.dat", "old");
        Send(1, "CMD UploadFileInit " + c.init);
        for (const std::string& part : c.parts)
            Send(2, part.starts_with("line") ? "CMD UploadFileLine " + part : "CMD UploadFileChunk " + part + " " + chunk);
        Send(3, "CMD UploadFileFinish");
        Settle();
        const bool stored = c.message.ends_with("bytes");
        EXPECT_EQ(TempDir::Read(Data() / "bin.dat"), stored ? bytes + bytes : "old");
        EXPECT_EQ(TempDir::Entries(Data()), (std::vector<std::string>{"Programs", "bin.dat", "out"}));
        EXPECT_EQ(Told(), std::vector<std::string>{"MESSAGE " + c.message});
    }
}

// Losing the active role ends an upload at once: its temporary file goes,
// the old file stays and the client is told, passive as it is now; chunks
// sent after that and a finish store nothing, and the finish is answered
// with CMDERROR and what became of the file.
TEST_F(FileTransferTest, LosingTheActiveRoleEndsAnUpload)
{
    const std::string told
        = "MESSAGE CRI-Server: Upload of bin.dat ended, the connection lost the active role; the file stays as it was";
    tmp.Write("Data/bin.dat", "old");
    Send(1, "CMD UploadFileInit bin.dat 3 1");
    Send(2, "CMD UploadFileChunk 0 AAAA");
    Settle();
    connection->SetActive(false);
    EXPECT_EQ(Next(), "CMD Active false");
    EXPECT_EQ(Next(), told);
    EXPECT_EQ(TempDir::Entries(Data()), (std::vector<std::string>{"Programs", "bin.dat", "out"}));
    connection->SetActive(true);
    EXPECT_EQ(Next(), "CMD Active true");
    Send(3, "CMD UploadFileChunk 1 AAAA");
    Send(4, "CMD UploadFileChunk 2 AAAA");
    Send(5, "CMD UploadFileFinish");
    Settle();
    EXPECT_EQ(earlier, std::vector<std::string>{"CMDERROR 5 " + told.substr(std::string("MESSAGE ").size())});
    EXPECT_EQ(TempDir::Read(Data() / "bin.dat"), "old");
    EXPECT_EQ(TempDir::Entries(Data()), (std::vector<std::string>{"Programs", "bin.dat", "out"}));
    EXPECT_TRUE(Messages().empty());
    // Taking the role again at once (a client that asks while active) is no loss.
    Send(6, "CMD UploadFileInit bin.dat 1 1");
    Settle();
    connection->SetActive(false, true);
    connection->SetActive(true);
    Send(7, "CMD UploadFileChunk 0 AAAA");
    Send(8, "CMD UploadFileFinish");
    earlier.clear();
    Settle();
    EXPECT_EQ(earlier,
              (std::vector<std::string>{"CMD Active false", "CMD Active true", "MESSAGE bin.dat uploaded, 3 bytes"}));
    EXPECT_EQ(TempDir::Read(Data() / "bin.dat"), std::string(3, '\0'));
}

TEST_F(FileTransferTest, UploadsOutsideTheDataFolderOpenNothing)
{
    tmp.Write("Data/plain", "a file");
    const std::string data = Data().string();
    const struct {
        std::string name;
        std::string message;
    } cases[] = {
        {"../x.txt", "CRI-Server: Invalid path: " + data + "/../x.txt, must not be relative!"},
        {"a..b", "CRI-Server: Invalid path: " + data + "/a..b, must not be relative!"},
        {"/tmp/abs", "CRI-Server: Invalid path: " + data + "//tmp/abs, must not be relative!"},
        {"out/f", "CRI-Server: Invalid path: " + data + "/out/f, must not be relative!"},
        {"out/deeper/f", "CRI-Server: Invalid path: " + data + "/out/deeper/f, must not be relative!"},
        {"plain/f", "CRI-Server: Could not create path '" + data + "/plain': exists but is no directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Send(1, "CMD UploadFileInit " + c.name + " 1 0");
        Send(2, "CMD UploadFileLine x");
        Send(3, "CMD UploadFileFinish");
        Settle();
        EXPECT_TRUE(earlier.empty());
        EXPECT_EQ(Messages(), std::vector<std::string>{"MESSAGE " + c.message});
    }
    EXPECT_TRUE(fs::is_empty(tmp.Path() / "outside"));
    EXPECT_FALSE(fs::exists(tmp.Path() / "x.txt"));
}

TEST_F(FileTransferTest, UnfinishedUploadsLeaveTheOldFile)
{
    tmp.Write("Data/p/one.txt", "one");
    Send(1, "CMD UploadFileInit p/one.txt 1 0");
    Send(2, "CMD UploadFileLine new");
    Send(3, "CMD UploadFileInit p/two.txt 1 0");
    Send(4, "CMD UploadFileLine new");
    Settle();
    EXPECT_EQ(TempDir::Read(Data() / "p/one.txt"), "one");
    // The connection ends with the second upload open.
    client->Close();
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(TempDir::Entries(Data() / "p"), std::vector<std::string>{"one.txt"});
}

TEST_F(FileTransferTest, AFailedStoreKeepsTheFolderInPlace)
{
    fs::create_directories(Data() / "dir" / "inner");
    Send(1, "CMD UploadFileInit dir 1 0");
    Send(2, "CMD UploadFileLine x");
    Send(3, "CMD UploadFileFinish");
    Settle();
    const std::vector<std::string> messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages.front().starts_with("MESSAGE CRI-Server: Could not store uploaded file 'dir': "))
        << messages.front();
    EXPECT_TRUE(fs::is_directory(Data() / "dir" / "inner"));
    EXPECT_EQ(TempDir::Entries(Data()), (std::vector<std::string>{"Programs", "dir", "out"}));
}

TEST_F(FileTransferTest, ChunksKeepTheConnectionAlive)
{
    Send(1, "ALIVEJOG 0 0 0 0 0 0 0 0 0");
    Send(2, "CMD UploadFileInit big.dat 0 1");
    Settle();
    Velkor::CRIServer::JogValues values {};
    for (int pass = 0; pass < 3 * Velkor::CRIServer::WATCHDOG_START; ++pass) {
        if (pass % 50 == 0) {
            Send(3, "CMD UploadFileChunk " + std::to_string(pass / 50) + " AAAA");
            ASSERT_TRUE(WaitUntil([&] { return connection->GetWatchdog() == Velkor::CRIServer::WATCHDOG_START; }));
        }
        connection->GetJogValues(values);
    }
    EXPECT_TRUE(connection->IsRunning());
}

// After an upload any frame keeps the client (a tool that waits for its app
// to be installed sends no ALIVEJOG), a jog still ends with its ALIVEJOGs,
// and only a client that sends nothing for the watchdog's time is closed.
TEST_F(FileTransferTest, AfterAnUploadAnyFrameKeepsTheClientButNotItsJog)
{
    using Velkor::CRIServer;
    Send(1, "ALIVEJOG 1 2 3 4 5 6 7 8 9");
    Send(2, "CMD UploadFileInit app.tar.gz 1 1");
    Send(3, "CMD UploadFileChunk 0 AAAA");
    Send(4, "CMD UploadFileFinish");
    Settle();
    CRIServer::JogValues values {};
    // A frame every 40 passes keeps the client. The jog ends with its
    // ALIVEJOGs: it gets its full time once more whenever a frame held the
    // reader as it ran out (a loaded machine may hold the reader past
    // several), never for good.
    int pass = 1;
    int lastFrame = 0; // the pass of the client's last frame
    for (; pass <= 3 * CRIServer::WATCHDOG_START || (values != CRIServer::JogValues {} && pass <= 20 * CRIServer::WATCHDOG_START); ++pass) {
        if (pass % 40 == 0) {
            Settle();
            lastFrame = pass;
        }
        connection->GetJogValues(values);
        if (pass == CRIServer::WATCHDOG_START - 1) {
            EXPECT_EQ((CRIServer::JogValues { 1, 2, 3, 4, 5, 6, 7, 8, 9 }), values);
        }
    }
    ASSERT_TRUE(connection->IsRunning());
    EXPECT_EQ(CRIServer::JogValues {}, values) << "the jog goes on without ALIVEJOG";

    // Silent from now on: closed at the watchdog's end, and the line says so.
    // (A watchdog that ran out while the reader still carried out the last
    // frame gets its full time once more.)
    log.Take();
    // (The passes run far faster than a loaded machine lets the reader end
    // its frame: they go on until the connection ends.)
    int silent = 0;
    EXPECT_TRUE(WaitUntil([&] {
        connection->GetJogValues(values);
        ++silent;
        return !connection->IsRunning();
    }));
    // The watchdog's whole time since its last frame (the pass it came with included).
    EXPECT_GE(pass - lastFrame + silent, CRIServer::WATCHDOG_START);
    EXPECT_TRUE(client->WaitForClose());
    EXPECT_EQ(1, LogCapture::Count(log.Take(), Velkor::Logging::INFO,
                                   "CRI-Server: client does not send anymore (watchdog), closing connection"));
}

TEST_F(FileTransferTest, TextAndBase64Downloads)
{
    tmp.Write("Data/t.txt", "a\nb\nc");
    Send(5, "CMD DownloadFile 0 t.txt");
    for (const std::string expected :
         {"CMDACK 5", "CMD DownloadFileInit 0", "CMD DownloadFileChunk 0 a", "CMD DownloadFileChunk 1 b",
          "CMD DownloadFileChunk 2 c", "CMD DownloadFileFinished 3"})
        EXPECT_EQ(Next(), expected);

    tmp.Write("Data/whole.bin", std::string(Velkor::CRIServer::DOWNLOAD_CHUNK_BYTES, 'x'));
    connection->SetPassive(true);
    Send(6, "CMD DownloadFile 1 whole.bin");
    EXPECT_EQ(Next(), "CMDACK 6");
    EXPECT_EQ(Next(), "CMD DownloadFileInit 1");
    const std::string first = Next();
    EXPECT_TRUE(first.starts_with("CMD DownloadFileChunk 0 "));
    EXPECT_EQ(first.size() - std::string("CMD DownloadFileChunk 0 ").size(), 136536u);
    EXPECT_EQ(Next(), "CMD DownloadFileChunk 1 ");
    EXPECT_EQ(Next(), "CMD DownloadFileFinished 2");
}

TEST_F(FileTransferTest, ATextLineLongerThanAChunkIsCutIntoChunks)
{
    // No line feed in two and a half chunks, then a line of exactly one chunk
    // and a short last line: every frame stays within the frame limit.
    const std::size_t chunk = Velkor::CRIServer::DOWNLOAD_CHUNK_BYTES;
    std::string longLine;
    for (std::size_t i = 0; i < chunk * 5 / 2; ++i)
        longLine += static_cast<char>('a' + i % 26);
    const std::string whole(chunk, 'w');
    tmp.Write("Data/long.txt", longLine + "\n" + whole + "\nend");
    Send(5, "CMD DownloadFile 0 long.txt");
    EXPECT_EQ(Next(), "CMDACK 5");
    EXPECT_EQ(Next(), "CMD DownloadFileInit 0");
    std::vector<std::string> chunks;
    for (std::string frame = Next(); frame.starts_with("CMD DownloadFileChunk "); frame = Next()) {
        const std::string prefix = "CMD DownloadFileChunk " + std::to_string(chunks.size()) + " ";
        ASSERT_TRUE(frame.starts_with(prefix)) << frame.substr(0, 40);
        chunks.push_back(frame.substr(prefix.size()));
        ASSERT_LE(chunks.back().size(), chunk);
        if (chunks.size() == 5) {
            EXPECT_EQ(Next(), "CMD DownloadFileFinished 5");
            break;
        }
    }
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(chunks[0] + chunks[1] + chunks[2], longLine);
    EXPECT_EQ(chunks[1].size(), chunk);
    EXPECT_EQ(chunks[3], whole);
    EXPECT_EQ(chunks[4], "end");
}

TEST_F(FileTransferTest, DownloadRefusals)
{
    tmp.Write("outside/f", "secret");
    Send(7, "CMD DownloadFile 0 t.txt");
    EXPECT_EQ(Next(), "CMDERROR 7 File \"t.txt\" not found.");
    EXPECT_TRUE(LogCapture::Contains(log.Take(), WARN, "Download failed: could not find " + (Data() / "t.txt").string()));
    Send(7, "CMD DownloadFile 1 Programs");
    EXPECT_EQ(Next(), "CMDERROR 7 File \"Programs\" not found.");
    for (const std::string name : {"", "../outside/f", "/etc/passwd", "out/f"}) {
        SCOPED_TRACE(name);
        Send(8, "CMD DownloadFile 0 " + name);
        EXPECT_EQ(Next(), "CMDERROR 8 Invalid file name");
    }
    Send(9, "CMD DownloadFile x a.xml");
    EXPECT_EQ(Next(), "CMDERROR 9 Could not parse request");
    Send(9, "CMD DownloadFile 99999999999 Programs/a.xml");
    EXPECT_EQ(Next(), "CMDERROR 9 Could not parse request");
}

// Holds the download of "big.bin" at its start until released and notes what
// the download of "t.txt" does meanwhile. Static: download threads may call it
// until the connection has ended.
struct HeldDownload {
    std::atomic<bool> held{false};
    std::atomic<bool> otherWaited{false};
    std::atomic<bool> otherStarted{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;

    // Before a test: no download thread of an earlier one is left by then.
    void Reset()
    {
        held = otherWaited = otherStarted = false;
        const std::lock_guard lock(mutex);
        released = false;
    }
    void Release()
    {
        {
            const std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    static void Hook(Velkor::CRIServer::DownloadStep step, const std::string& path);
};
HeldDownload g_Held;

void HeldDownload::Hook(Velkor::CRIServer::DownloadStep step, const std::string& path)
{
    using Step = Velkor::CRIServer::DownloadStep;
    if (path.ends_with("big.bin") && step == Step::STARTING) {
        g_Held.held = true;
        std::unique_lock lock(g_Held.mutex);
        g_Held.changed.wait(lock, [] { return g_Held.released; });
    } else if (path.ends_with("t.txt")) {
        (step == Step::STARTING ? g_Held.otherStarted : g_Held.otherWaited) = true;
    }
}

TEST_F(FileTransferTest, ASecondDownloadWaitsForTheFirstToLeave)
{
    tmp.Write("Data/big.bin", std::string(3 * Velkor::CRIServer::DOWNLOAD_CHUNK_BYTES + 5, 'y'));
    tmp.Write("Data/t.txt", "line");
    // The first download is held before its first message; the second must
    // wait for its turn rather than begin.
    struct ReleaseAtEnd {
        ~ReleaseAtEnd() { g_Held.Release(); }
    } releaseAtEnd;
    g_Held.Reset();
    connection->downloadHook = &HeldDownload::Hook;
    Send(1, "CMD DownloadFile 1 big.bin");
    ASSERT_TRUE(WaitUntil([] { return g_Held.held.load(); }));
    Send(2, "CMD DownloadFile 0 t.txt");
    ASSERT_TRUE(WaitUntil([] { return g_Held.otherWaited || g_Held.otherStarted; }));
    EXPECT_FALSE(g_Held.otherStarted) << "the second download began while the first was held";
    g_Held.Release();
    std::vector<std::string> frames;
    for (std::string frame = Next(); frame != "<nothing>"; frame = Next()) {
        frames.push_back(frame.substr(0, 40));
        if (frame == "CMD DownloadFileFinished 1")
            break;
    }
    // The second acknowledgement comes at once, before the second download.
    const auto ack = std::find(frames.begin(), frames.end(), "CMDACK 2");
    ASSERT_NE(ack, frames.end());
    EXPECT_LT(ack - frames.begin(), std::find(frames.begin(), frames.end(), "CMD DownloadFileInit 0") - frames.begin());
    frames.erase(ack);
    const std::vector<std::string> expected{
        "CMDACK 1", "CMD DownloadFileInit 1", "CMD DownloadFileChunk 0 eXl5eXl5eXl5eXl5",
        "CMD DownloadFileChunk 1 eXl5eXl5eXl5eXl5", "CMD DownloadFileChunk 2 eXl5eXl5eXl5eXl5",
        "CMD DownloadFileChunk 3 eXl5eXk=", "CMD DownloadFileFinished 4", "CMD DownloadFileInit 0",
        "CMD DownloadFileChunk 0 line", "CMD DownloadFileFinished 1"};
    EXPECT_EQ(frames, expected);
}

TEST_F(FileTransferTest, ReservedWordsInDownloads)
{
    // Bytes whose Base64 text is "CRIEND", in the middle of a chunk.
    const std::vector<unsigned char> token = Base64::Decode("CRIENDAA");
    std::string file(3000, 'z');
    file.insert(1500, std::string(token.begin(), token.end()));
    file += std::string(Velkor::CRIServer::DOWNLOAD_CHUNK_BYTES, 'q');
    ASSERT_NE(Base64::Encode(file.data(), static_cast<unsigned int>(file.size())).find("CRIEND"), std::string::npos);
    tmp.Write("Data/token.bin", file);
    Send(1, "CMD DownloadFile 1 token.bin");
    EXPECT_EQ(Next(), "CMDACK 1");
    EXPECT_EQ(Next(), "CMD DownloadFileInit 1");
    std::string received;
    int chunks = 0;
    for (std::string frame = Next(); frame.starts_with("CMD DownloadFileChunk "); frame = Next(), ++chunks) {
        const std::string prefix = "CMD DownloadFileChunk " + std::to_string(chunks) + " ";
        ASSERT_TRUE(frame.starts_with(prefix)) << frame.substr(0, 40);
        const std::vector<unsigned char> bytes = Base64::Decode(frame.substr(prefix.size()));
        received.append(bytes.begin(), bytes.end());
    }
    EXPECT_EQ(received, file);

    tmp.Write("Data/t.txt", "fine\nsays CRIEND here\nnever sent");
    Send(2, "CMD DownloadFile 0 t.txt");
    for (const std::string expected : {"CMDACK 2", "CMD DownloadFileInit 0", "CMD DownloadFileChunk 0 fine"})
        EXPECT_EQ(Next(), expected);
    ASSERT_TRUE(WaitUntil([&] {
        return LogCapture::Contains(log.Take(), ERROR, "CRI-Server: Download of \"" + (Data() / "t.txt").string() +
                                                           "\" stopped: line 2 holds a reserved word of the protocol");
    }));
    // The dialog's message is queued just after the line is logged.
    std::vector<std::string> messages;
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<std::string> more = Messages();
        messages.insert(messages.end(), more.begin(), more.end());
        return !messages.empty();
    }));
    const std::vector<std::string> more = Messages();
    messages.insert(messages.end(), more.begin(), more.end());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages.front().starts_with("MESSAGE ErrorMsg Download of")) << messages.front();
}

TEST_F(FileTransferTest, PublicationPassesGoOnDuringADownload)
{
    tmp.Write("Data/big.bin", std::string(20 * Velkor::CRIServer::DOWNLOAD_CHUNK_BYTES, 'b'));
    Send(1, "CMD DownloadFile 1 big.bin");
    EXPECT_EQ(Next(), "CMDACK 1");
    // Each pass's state goes out while chunks are still queued.
    for (int pass = 0; pass < 3; ++pass) {
        const std::vector<std::string> payloads = PublishPass(*connection, *client, DataTypes::RobotState());
        const auto status = std::find_if(payloads.begin(), payloads.end(),
                                         [](const std::string& payload) { return payload.starts_with("STATUS"); });
        EXPECT_NE(status, payloads.end()) << pass;
    }
}

TEST_F(FileTransferTest, AClientThatGoesAwayEndsTheDownload)
{
    // Twenty megabytes to a client that reads two frames and leaves.
    tmp.Write("Data/huge.bin", std::string(20u << 20, 'h'));
    Send(1, "CMD DownloadFile 1 huge.bin");
    EXPECT_EQ(Next(), "CMDACK 1");
    EXPECT_EQ(Next(), "CMD DownloadFileInit 1");
    client->Close();
    ASSERT_TRUE(WaitClosed());
    EXPECT_TRUE(WaitUntil(
        [&] { return LogCapture::Contains(log.Take(), ERROR, "CRI-Server: Lost connection during file download"); }));
}

} // namespace
} // namespace VelkorTest
