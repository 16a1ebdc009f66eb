#include "foundation/Log.h"

#include "foundation/CommandLineLogWriter.h"
#include "foundation/CriLogWriter.h"
#include "foundation/FileLogWriter.h"
#include "foundation/LogQueue.h"

namespace Velkor {

namespace {

void FlushAtExit()
{
    Log::instance()->CloseQueue(Log::EXIT_FLUSH_TIMEOUT);
}

} // namespace

Log* Log::instance()
{
    // Built on first use and never destroyed: detached threads and static
    // destructors may still log while the process ends. The queued lines are
    // written before exit() ends the process (the controller's own end flushes
    // before _exit); every line is flushed when written, so nothing is lost
    // by not closing the file.
    static Log* const logger = [] {
        Log* const created = new Log();
        std::atexit(&FlushAtExit);
        return created;
    }();
    return logger;
}

// Builds the logger during static initialisation, before main: every entry
// of the process reaches the log file once the program starts it.
Log* const Log::s_Instance = Log::instance();

Log::Log() : m_StartTime(std::chrono::steady_clock::now())
{
    m_CriWriter = std::make_shared<Logging::CriLogWriter>();
    m_FileWriter = std::make_shared<Logging::FileLogWriter>(std::string(), true);
    m_Queue = std::make_shared<Logging::LogQueue>(std::make_shared<Logging::CommandLineLogWriter>(), m_FileWriter,
                                                  Logging::LogQueue::CAPACITY, Logging::LogQueue::BYTE_CAPACITY,
                                                  m_CriWriter);
    m_Writers.push_back(m_Queue);
    m_Writers.push_back(m_CriWriter);
}

Log::Log(LogLevel minimumLevel, std::vector<std::shared_ptr<Logging::ILogWriter>> writers,
         std::shared_ptr<Logging::CriLogWriter> criWriter)
    : m_MinimumLevel(minimumLevel),
      m_Writers(std::move(writers)),
      m_StartTime(std::chrono::steady_clock::now()),
      m_CriWriter(std::move(criWriter))
{
}

// On the thread marked wait-free (the control cycle,
// LogQueue::SetWaitFreeThread) every entry, FATAL too, is only handed over:
// no lock, allocation or wait there for a text of up to 255 characters from
// the printf-style family.
void Log::addInternal(LogLevel level, const std::string& text)
{
    if (level < m_MinimumLevel)
        return;
    // The control cycle's thread hands every entry over and never waits, a
    // FATAL one as well. A thread with a lane of its own: the queue hands the
    // entry on. A FATAL entry of any other thread is written at once.
    if (m_Queue && (m_Queue->AddWaitFree(text, level) ||
                    (level != Logging::FATAL && m_Queue->AddToLane(text, level))))
        return;
    WriteAll(level, text);
}

void Log::AddText(LogLevel level, std::string_view text)
{
    if (m_Queue && (m_Queue->AddWaitFree(text, level) ||
                    (level != Logging::FATAL && m_Queue->AddToLane(text, level))))
        return;
    WriteAll(level, std::string(text));
}

void Log::WriteAll(LogLevel level, const std::string& text)
{
    for (const auto& entry : m_Writers) {
        Logging::ILogWriter* writer = entry.get();
        try {
            writer->Write(text, level);
        } catch (...) {
            // A writer that fails (out of memory) must not take its caller
            // down; the other writers still get the entry.
        }
    }
    if (level == Logging::FATAL)
        Flush(EXIT_FLUSH_TIMEOUT);
}

bool Log::Flush(std::chrono::nanoseconds timeout)
{
    return m_Queue == nullptr || m_Queue->Flush(timeout);
}

void Log::CollectLanes()
{
    if (m_Queue)
        m_Queue->CollectLanes();
}

bool Log::CloseQueue(std::chrono::nanoseconds timeout)
{
    return m_Queue == nullptr || m_Queue->Close(timeout);
}

void Log::addDebug(const std::string& text) { instance()->addInternal(Logging::DEBUG, text); }
void Log::addInfo(const std::string& text) { instance()->addInternal(Logging::INFO, text); }
void Log::addWarn(const std::string& text) { instance()->addInternal(Logging::WARN, text); }
void Log::addError(const std::string& text) { instance()->addInternal(Logging::ERROR, text); }
void Log::addFatal(const std::string& text) { instance()->addInternal(Logging::FATAL, text); }

void Log::StartFileLog()
{
    if (m_FileWriter)
        m_FileWriter->Start();
}

std::shared_ptr<Logging::CriLogWriter> Log::GetCriLogWriter() const
{
    return m_CriWriter;
}

} // namespace Velkor
