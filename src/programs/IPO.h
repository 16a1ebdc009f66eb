#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "programs/CRIEventType.h"
#include "programs/LoadOrder.h"
#include "programs/ProgramListLock.h"
#include "programs/ProgramOffsets.h"
#include "programs/RobotProgram.h"

namespace tinyxml2 {
class XMLElement;
} // namespace tinyxml2

namespace DataTypes {
class RobotState;
class Vector3;
} // namespace DataTypes

namespace Velkor::Programs {

class Command;
class PathGenerator;
class ProgramLinker;
class ProgramMemory;

// The program interpreter and motion interpolator. It holds a main program
// and its sub-programs (m_Programs), knows where it stands in them (active
// program, current command) and whether it runs, reports progress to the CRI
// clients through the result callback and errors to its owner through the
// error callback, and mirrors its run state into the program memory.
//
// The robot master embeds three, which differ only by their type: the motion
// interpreter ("IPO"), the logic interpreter ("LogicIPO") and the move-to
// interpreter ("MoveToIPO").
//
// Threads: the control cycle (step, GetRunState, IsProgramLoaded and, from
// the master's error handling, Stop, ErrorState, DeleteAll), the CRI and
// Modbus threads, the main thread, the loader and start-at helper threads.
//  - The program list, m_MainProgramFile and the programs' fields are guarded
//    by m_ProgramMutex (ProgramListLock): changers hold it exclusively, readers
//    only try its shared side and give their busy answer when a changer is
//    inside. Nothing the cycle calls waits for it.
//  - Run flag, current command, active program, replay mode, last stop reason
//    and the other members written by several threads are atomics.
//  - The program offsets (m_Offsets) are replaced as a whole set; the cycle
//    reads them without waiting for a writer.
//  - A stop in progress is visible at once (GetRunState answers stopped);
//    meanwhile Start, Pause and a second Stop do nothing.
// Operations may log, allocate and call the callbacks; only Stop sleeps
// (50 ms, never on the cycle thread, see CycleThread).
class IPO {
public:
    // Given to the constructor, never changed.
    enum IpoType : int {
        MOTION = 0,  // "IPO": the robot program of the clients
        LOGIC = 1,   // "LogicIPO": the project's logic program, never moves the robot
        MOVE_TO = 2, // "MoveToIPO": one-command programs of single move requests
    };

    // Answer of GetRunState.
    enum RunState : int {
        PAUSED = 0,
        STOPPED = 1,
        RUNNING = 2,
    };

    // Why a program paused or stopped; StopReasonToString gives the word that
    // Pause and Stop report.
    enum StopReason : int {
        PLAN = 0,          // the normal end of a program
        USER = 1,          // console, CRI clients, the master on request
        PLC = 2,           // PLC interface and PLC triggers
        MODBUS = 3,        // Modbus server
        PROGRAM = 4,       // program commands (Stop, Pause); stands for any unknown value
        REPLAY_STEP = 5,   // step mode: the pause after each command
        SHUTDOWN = 6,      // shutdown; the initial last stop reason
        REFERENCING = 7,   // referencing
        ERROR = 8,         // errors of the robot and of start-at
        PATHGEN_ERROR = 9, // an error of the path generator
        STEP_ERROR = 10,   // an exception while a command is stepped; reported as "PATHGEN_ERROR"
    };

    // Path generator of the robot configuration; every type gets the linear one.
    enum PathGenType : int {
        PATHGEN_01_JOINT = 0, // the former joint-space generator, no longer built
        PATHGEN_02_LINEAR = 1,
    };

    // What Start did.
    enum StartResult : int {
        STARTED = 0,         // started or resumed: the run flag is set
        LIST_BUSY = 1,       // refused: a load (or another changer) holds the program list
        STOPPING = 2,        // refused: a stop is in progress
        NO_PROGRAM = 3,      // refused: no program, or a main program without commands
        ALREADY_RUNNING = 4, // nothing to do: the program runs (or another start is starting it)
    };

    enum ReplayMode : int {
        SINGLE = 0, // run once
        REPEAT = 1, // run again from the start after the end
        STEP = 2,   // pause after each command
        FAST = 3,   // treated exactly as SINGLE
    };

    // Progress reports to the CRI clients: event, command index, program
    // index, program file name, text. Called on the thread that steps, starts,
    // pauses or stops the interpreter.
    using ResultCallback = void (*)(CRIEventType event, int command, int program, const std::string& programFile,
                                    const std::string& text);
    // Error reports to the owner: user data, this interpreter, whether it stopped.
    using ErrorCallback = void (*)(void* userData, IPO* ipo, bool stopped);
    // Run-state mirror (true while running); bound by SetMemory.
    using RunStateCallback = std::function<void(bool)>;
    // Program durations and the repeat pass are measured on the steady clock:
    // setting the system time changes neither.
    using Clock = std::chrono::steady_clock;
    // The clock of those measurements (tests step their own); null: Clock.
    using ClockFunction = Clock::time_point (*)();

    static constexpr const char* DEFAULT_PROGRAMS_DIRECTORY = "Data/Programs/";
    static constexpr int DEFAULT_MAX_PROGRAMS = 200;
    // How long Stop lets a concurrent step finish before it resets the position.
    static constexpr std::chrono::milliseconds STOP_SETTLE_TIME{50};
    // Most logic commands one step runs.
    static constexpr int MAX_LOGIC_COMMANDS_PER_CYCLE = 10;
    // Shortest program pass in REPEAT mode; a shorter one waits out the rest.
    static constexpr std::chrono::milliseconds MIN_REPEAT_PASS{500};

    // "PLAN", "USER", ... as the table of reasons has them; STEP_ERROR gives
    // "PATHGEN_ERROR", an unknown value "PROGRAM".
    static const char* StopReasonToString(StopReason reason);

    explicit IPO(IpoType type);
    // Waits until the start-at and loader threads of this interpreter have
    // ended (never call it on the cycle thread).
    ~IPO();
    IPO(const IPO&) = delete;
    IPO& operator=(const IPO&) = delete;

    // "IPO", "LogicIPO" or "MoveToIPO"; "IPO" for any other type.
    std::string GetName() const;

    // Reports to the result callback (nothing while none is installed) with
    // the name of program `program`, empty when that is no index of the list
    // or a changer holds the list. The name is the list's own, shared for the
    // call: nothing is copied or allocated here.
    void SendCRIServerCallback(CRIEventType event, int command, int program, const std::string& text);

    // Stores the memory (not owned) and binds the run-state callback: the
    // motion interpreter to "#programrunning", the logic interpreter to
    // "#logicprogramrunning", the move-to interpreter to nothing.
    void SetMemory(ProgramMemory* memory);
    // Sets the run flag and passes it to the run-state callback.
    void SetReplayRunning(bool running);
    // Passes the run flag to the run-state callback.
    void UpdateRunstate();

    // Starts the loaded program at its first command, or resumes a paused one.
    // Refused (log line) while a changer holds the list, while a stop is in
    // progress and without a program; a running program is left as it runs
    // (ALREADY_RUNNING, nothing said). announce, when given, is called just
    // before a start or resume, and only then (the owner's "Starting
    // Program"). Passes the set run flag to the run-state callback. Starts
    // run one at a time: off the control cycle a start waits for the one
    // under way (bounded work); on the cycle it answers ALREADY_RUNNING
    // while another start is under way. Waits for no load. offsetsAtTop,
    // when given, become the program offsets if (and only if) the start is
    // from the first command; a resume or a running program keeps those in
    // force.
    StartResult Start(const std::function<void()>& announce = {},
                      const ProgramOffsets::Values* offsetsAtTop = nullptr);
    // The refusal of a start without a program: display and server message
    // "No Program loaded" and its ERROR line. Start gives it, and so does an
    // owner that checks for a program before it announces a start.
    void ReportNoProgram();
    // Its message.
    static constexpr const char* NO_PROGRAM_TEXT = "No Program loaded";
    // True when the program list is empty; false also while a changer holds it.
    bool HasNoProgram();
    // Whether Start would now be refused or made to wait for a load waiting
    // or under way, another changer of the list or a stop in progress. Never
    // waits.
    bool IsStartHeldUp();
    // Waits until the loads asked for before this call have ended and then
    // until no changer and no stop holds the interpreter, at most until
    // deadline; true when Start would not be held up. The loads are waited
    // for on their own condition, the short holds of other changers and of a
    // stop are looked at again every millisecond. Takes nothing the control
    // cycle takes; never call it on the cycle.
    bool AwaitStartable(std::chrono::steady_clock::time_point deadline);
    // When a start was asked: the loads that had ended by then, or whose
    // outcome was settled (every place before loadsEnded), and the loads
    // asked for by then (places before loadsAsked).
    struct StartAsked {
        LoadOrder::Ticket loadsEnded = 0;
        LoadOrder::Ticket loadsAsked = 0;
    };
    // Now. Never blocks or allocates.
    StartAsked AskStart() const;
    enum StartWait : int {
        STARTABLE = 0,
        WAIT_TIMED_OUT = 1,     // the loads before it or a changer outlasted the deadline
        BEHIND_FAILED_LOAD = 2, // the last load before it was under way when the start was asked, and failed
    };
    // AwaitStartable for a start asked at asked: it waits for the loads
    // asked for before it; when the last of them had not ended when the
    // start was asked, the start is of that load's program and is not to run
    // when the load failed (BEHIND_FAILED_LOAD).
    StartWait AwaitStartable(std::chrono::steady_clock::time_point deadline, const StartAsked& asked);
    // Prepares a paused start of `file` at `command` (0-based): at once when
    // the file is loaded, else after loading it. Throws std::runtime_error
    // "program is running" while running and "could not load program" when
    // the load cannot begin.
    void StartAt(const std::string& file, int command);
    // The part of StartAt that sets the position; waits for the list.
    void StartAtInternal(int programIndex, int command);
    // Pauses where the program stands; nothing when stopped or stopping.
    void Pause(StopReason reason);
    // Stops; nothing when stopped or when another stop is in progress.
    // reported: the failure that stops it has reached the clients already
    // (its EXECERROR), so the stop sends no event of its own.
    void Stop(StopReason reason, const std::string& text, bool reported = false);
    // Stops (m_StopOnError) or pauses, then calls the error callback;
    // reported as for Stop.
    void ErrorState(StopReason reason, bool stopped, const std::string& text, bool reported = false);
    // The kinematic error code of a planning failure reported since the last
    // call (a target outside the joint limits or out of reach), once; 0 when
    // none was or the failure was not kinematic. The owner sets its kinematic
    // state from it after GetNextPosition. Never blocks or allocates.
    int TakePathKinematicError();
    // Removes every program. Tries the list: refused (ERROR line) while
    // another changer holds it; on the cycle thread also kept, silently, while
    // a reader is inside (the cycle tries again next time).
    void DeleteAll();
    // Makes a paused command plan its path anew on resume.
    void RestartCommand();
    // The 15 program offsets (nine joint, six cartesian) become 0; the motion
    // interpreter logs them. Any thread but the control cycle; a motion
    // command that already took its offsets keeps them (see ProgramOffsets).
    void OffsetReset();
    // Replaces the nine joint offsets (A1..A6, E1..E3) and the six cartesian
    // offsets (x, y, z mm; A, B, C degrees) as one set; the motion interpreter
    // logs them. Threads as OffsetReset.
    void OffsetSet(const std::array<float, 9>& jointOffsets, const std::array<float, 6>& cartOffsets);

    // ---- commands built by the controller (console, CRI "PROG") ----
    // Each appends one command numbered `number` to program 0, creating the
    // program "new.xml" when none is loaded, links it after the previous last
    // command (it ends the program) and logs it at INFO. They neither start
    // nor stop the interpreter and also append to a running program: the
    // command is built first, then the list is held exclusively only for the
    // append and the link (the cycle skips at most that one step). They wait
    // for a load in progress (never call them on the control cycle). A
    // non-finite numeric argument appends nothing and logs an ERROR.
    // Motion commands get the interpreter's joint velocities, acceleration
    // 40 % and smoothing 20 %, and the joint counts 6 and 3.

    // A time wait of milliseconds.
    void AddCommandWait(int number, long milliseconds);
    // Sets digital output channel (0-based, not checked) to state.
    void AddCommandDIO(int number, int channel, bool state);
    // The gripper's three values.
    void AddCommandGripper(int number, const std::array<float, 3>& values);
    // A joint motion to nine absolute values (A1..A6, E1..E3); velocity in
    // percent of the joint maxima, not capped. count is not used.
    void AddCommandJoint(int number, int count, const std::array<float, 9>& joints, float velocity);
    // A joint motion by nine offsets; velocity as AddCommandJoint.
    void AddCommandRelativeJoint(int number, int count, const std::array<float, 9>& offsets, float velocity);
    // A straight motion by (x, y, z) mm along the axes of the base or of the
    // named user frame; velocity in mm/s, capped at m_MaxCartVelocity.
    void AddCommandRelativeLinear(int number, float x, float y, float z, float velocity, const std::string& frame);
    // The same along the tool's axes.
    void AddCommandRelativeTool(int number, float x, float y, float z, float velocity);
    // A straight motion to the pose (x, y, z mm; a, b, c degrees; e1..e3) in
    // the named user frame; velocity in percent of 150 mm/s, capped at
    // m_MaxCartVelocity. No program offset applies to it.
    void AddCommandLinear(int number, float x, float y, float z, float a, float b, float c, float e1, float e2,
                          float e3, float velocity, const std::string& frame);

    // ---- move requests (CRI "Move", Modbus coils) on the move-to interpreter ----
    // Each removes every program (DeleteAll, never refused: it waits for a
    // load in progress) and, unless the velocity is at most 0.001, leaves one
    // program with an empty name and one command numbered -1 for the caller's
    // Start. The command has the joint counts of the path generator's
    // kinematic, the interpreter's joint velocities and memory, acceleration
    // and smoothing 30 %. A non-finite numeric argument leaves the interpreter
    // empty and logs an ERROR. Never on the control cycle.

    // To nine joint values; velocity in percent, capped at 100.
    void MoveJoint(const std::array<float, 9>& joints, float velocity);
    // By nine joint offsets; velocity as MoveJoint.
    void MoveRelativeJoint(const std::array<float, 9>& offsets, float velocity);
    // Straight to the pose (position mm, orientation A, B, C degrees, E1..E3)
    // in the named user frame; velocity in mm/s, capped at m_MaxCartVelocity.
    void MoveLinear(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                    const std::array<float, 3>& external, float velocity, const std::string& frame);
    // Straight by the translation along the axes of the base or the named
    // user frame, E1..E3 by the external offsets (the rotation is kept but not
    // applied); velocity as MoveLinear.
    void MoveRelativeBase(const DataTypes::Vector3& translation, const DataTypes::Vector3& rotation,
                          const std::array<float, 3>& external, float velocity, const std::string& frame);
    // The same along the tool's axes.
    void MoveRelativeTool(const DataTypes::Vector3& translation, const DataTypes::Vector3& rotation,
                          const std::array<float, 3>& external, float velocity);

    RunState GetRunState() const;
    // False also while a changer holds the list.
    bool IsProgramLoaded();
    Clock::duration GetLastProgramDuration() const;
    // Replaces the clock of the program durations; before the first Start.
    void SetClock(ClockFunction clock);
    // The four queries answer "" or 0 while a changer holds the list.
    std::string getMainProgramFile();
    std::string getActiveProgramFile();
    int getActiveProgramCommandCount();
    int getCurrentCommand() const;
    // The program list at one moment: its size and the command count of the
    // active program (0 when the active index is not below the size), the
    // active program and current command indices and, when asked for, the
    // loaded program's name and the sub-programs' file names in list order.
    struct ProgramListSummary {
        int programCount = 0;
        int activeCommandCount = 0;
        int activeProgram = 0;
        int currentCommand = -1;
        std::string mainProgramFile;
        std::vector<std::string> subProgramFiles;
    };
    // Fills summary under one shared try of the list; false (summary
    // untouched) while a changer holds the list or waits for it. Never waits;
    // allocates only with withNames.
    bool TryGetProgramListSummary(ProgramListSummary& summary, bool withNames = false);

    // ---- program files ----
    // Loads run one at a time, in the order they were asked for (m_LoadOrder):
    // a load takes its place in line on the requester's thread and waits on
    // its loader's thread, at most m_LoadWait from the request, until the
    // loads before it have ended and no other changer holds the list. A start
    // (AwaitStartable) waits for the loads asked for before it.

    // How long a load waits for the loads before it, and a start for the
    // loads before it; tests shorten m_LoadWait.
    static constexpr std::chrono::seconds LOAD_WAIT{15};
    std::atomic<std::chrono::milliseconds> m_LoadWait{LOAD_WAIT};

    // What a load came to.
    enum LoadOutcome : int {
        LOADED = 0,        // the program is loaded
        LOAD_FAILED = 1,   // the file could not be read or checked: no program is loaded
        LOAD_TIMED_OUT = 2, // the loads before it (or another changer) outlasted the wait: nothing changed
        LOAD_BAD_NAME = 3, // the name holds a blank: nothing changed
    };
    // A place in the line of loads, taken by TakeLoadPlace for a load that
    // runs later (LoadProgramInPlace) or is given up (GiveUpLoadPlace).
    struct LoadPlace {
        LoadOrder::Ticket ticket = 0;
        LoadOrder::Clock::time_point deadline;
    };
    // Takes the next place in line; its wait ends m_LoadWait from now.
    // Lock-free and allocation-free: the control cycle may call it.
    LoadPlace TakeLoadPlace();
    // Gives a place up that no load will use.
    void GiveUpLoadPlace(const LoadPlace& place);
    // Loads name at place, on the caller's thread, and returns once the
    // load has ended. replacing (a user's load): once its turn has come the
    // file is read and linked while the program that is loaded stays loaded
    // and running; only a program that loaded replaces it: the old one is
    // stopped (m_ReplaceStop), removed and the offsets reset. A replacing
    // load that fails changes nothing. Without replacing the list is held
    // from the turn on and a load that fails leaves no program. Every outcome but LOADED has been logged and shown as a display
    // and server message (LoadXMLFile's, "Cannot load while loading!",
    // "Cannot load, whitespace in filename not allowed!"). Never on the cycle.
    LoadOutcome LoadProgramInPlace(const LoadPlace& place, const std::string& name, bool quiet, bool replacing);
    // The same on a loader thread: takes its place now and returns at once;
    // the future tells the outcome once the load has ended. failure, when
    // given, holds the reason of any other outcome than LOADED by then.
    std::shared_future<LoadOutcome> RequestLoad(const std::string& name, bool quiet, bool replacing,
                                                std::shared_ptr<std::string> failure = nullptr);
    // Loads name (below the programs folder, '/' between folders) on a loader
    // thread and returns its first answer, which comes once the load's turn
    // has come and before any file work: 0 the load has begun, 1 the loads
    // before it (or another changer of the list) outlasted the wait, 2 the
    // name holds a blank. The outcome shows in the log, the display, the
    // result callback (EXECERROR) and the program list. On the control cycle
    // it waits for no turn: while a load waits or runs it answers 1 at once,
    // without a line.
    int LoadProgramAsync(const std::string& name, bool quiet);
    // The same on the caller's thread; returns after the whole load (0 also
    // when it failed).
    int LoadProgramSynchronous(const std::string& name, bool quiet);
    // The load itself at a fresh place in line: answers the promise once its
    // turn has come (or stores the exception raised before the answer in
    // it), then replaces the program list. Holds the list exclusively for
    // the whole load; anything thrown after the answer is logged.
    void LoadProgramInvoke(std::string name, bool quiet, std::promise<int> answer);
    // Reads one program file into the list at programIndex (its sub-programs
    // after it); parentIndex is the calling program, -1 for the main program.
    // 0 on success; -3 after a refusal, which is logged ("Could not parse
    // program <file>: <reason>"), shown and, once the file's record is in the
    // list, reported as EXECERROR. Records already appended stay. The first
    // form reads into m_Programs (the caller holds the list), the second into
    // a list of the caller's own, which needs no lock.
    int LoadXMLFile(int programIndex, const std::string& fileName, bool quiet, int parentIndex);
    int LoadXMLFile(std::vector<RobotProgram>& programs, int programIndex, const std::string& fileName, bool quiet,
                    int parentIndex);
    // Joint counts, ReadXML, links; appends the command when it is valid.
    bool SetupAndAddCommand(std::vector<RobotProgram>& programs, int programIndex,
                            const std::shared_ptr<Command>& command, tinyxml2::XMLElement* element,
                            bool quiet);
    // ---- program browser over the programs folder ----
    // The CRI readers, the console, the display and the Modbus server may
    // browse at the same time: every browser operation holds m_BrowserMutex
    // while it reads or writes the m_Browser... members.

    // Lists the current browser folder (folders first, then files, names
    // relative to the programs folder; "../" first inside a sub-folder;
    // names beginning with "." hidden), keeps the count, writes entry index
    // (or "n/a" outside the list) into *out and returns the count. A folder
    // that cannot be opened: "could not open dir: <reason>" on stderr, count
    // 0, *out untouched. Allocates; reads the folder on every call.
    int GetFilename(int index, std::string* out);
    // The selected entry; "storage01.xml" when the folder cannot be opened.
    std::string GetCurrentProgShowName();
    // The last path element of a browser entry; a folder keeps its closing
    // "/" ("prog/sub/" gives "sub/"); names of at most 2 characters unchanged.
    static std::string LastPathElement(const std::string& name);
    // The browser's entry count, selected index and current folder (relative
    // to the programs folder), copied together. Allocates.
    struct BrowserView {
        int entryCount = 0;
        int selection = 0;
        std::string directory;
    };
    BrowserView GetBrowserView();
    // Selects entry index of the current folder's list; false (nothing
    // changes) unless 0 <= index < the entry count.
    bool SetBrowserSelection(int index);
    // Logs the selected entry's last path element and hands it to the display.
    void SendCurrentProgShowName();
    // "../" or ".." leaves the current folder (the selection comes back from
    // the history); any other path, relative to the programs folder and
    // ending in "/", becomes the current folder (the selection is pushed). An
    // absolute path or one with a ".." component is refused with a WARN line
    // and changes nothing.
    void SetProgPath(const std::string& path);
    // A name ending in "/" is a folder for SetProgPath (then the display
    // shows the selection) and gives -1. A name with a blank is refused
    // (logged and shown) with 2. Any other name is a user's load
    // (RequestLoad, replacing: on its turn the interpreter stops, its
    // programs and offsets go) and gives 0 at once; outcome, when given,
    // receives the load's future, and failure the reason as RequestLoad's.
    int LoadDirectoryOrProgram(const std::string& name, std::shared_future<LoadOutcome>* outcome = nullptr,
                               std::shared_ptr<std::string> failure = nullptr);
    // Removes the regular file name below the programs folder and reports it
    // ("Deleted program <name>", INFO, display and server message); true only
    // when it was removed. Refused as "Could not delete program <name>"
    // (ERROR, display and server message) and false: an absolute name, a ".."
    // component, a folder that resolves (symbolic links) outside the programs
    // folder, anything but a regular file (links included), a missing file and
    // a failed removal. The loaded programs are not touched.
    bool DeleteProgramFile(const std::string& name);
    // The next or previous entry of the last listing (the folder is not read
    // again); nothing at the last entry or at the first.
    void ProgShowCntIncrease();
    void ProgShowCntDecrease();
    // LoadDirectoryOrProgram of the selected entry ("storage01.xml" while the
    // folder cannot be opened): -1 for a folder, else its answer.
    // The browser is not held while the program stops and loads.
    int LoadCurrentDirectoryOrProgram();
    // Back to the programs folder: selection 0, history emptied, the folder
    // listed once so that the entry count is current.
    void GotoBasedir();
    // Whether the selected entry is a regular file (or a link to one).
    bool IsSelectedEntryAFile();
    // The root directory joined with m_ProgramsDirectory, its trailing "/" kept.
    std::string GetProgramsDirectoryAbsolute() const;

    // Saving programs is not supported: logs and returns 0.
    int WriteXMLFile(int, const char*) const;
    // Compares a program header with the robot; throws std::runtime_error
    // (after the display text) when the program was made for another robot,
    // gripper, velocity setting or format version.
    void CheckHeaderConsistency(tinyxml2::XMLElement* header, bool quiet);
    // Joints of the path generator's kinematic; 6 and 3 while there is none.
    // Once its owner has told the counts (SetKinematicJointCounts) those are
    // answered, so that no thread reads the generator's kinematic while the
    // control cycle replaces it. Any thread.
    int GetNrRobotJoints() const;
    int GetNrExternalJoints() const;
    // The joint counts of the kinematic the owner has given the path
    // generator. Lock-free, allocation-free; the control cycle may call it.
    void SetKinematicJointCounts(int robotJoints, int externalJoints);

    // ---- the cycle step ----
    // One step of the control cycle (cycle time ms, override percent, the
    // cycle's working state). Timer thread; never waits: it only tries the
    // shared side of the program list and returns 0 with nothing changed
    // while a changer holds it; beside a changer that only appends commands a
    // path already being followed goes on (FollowPathBesideAppend), so
    // appends never make a moving robot's set-point stand still. First it writes the run states the memory
    // could not take earlier (ProgramMemory::CompletePendingRunStates). Logic commands run directly (at most
    // MAX_LOGIC_COMMANDS_PER_CYCLE), a motion command tests its abort
    // condition and takes its set-point from the path (written into the
    // state's target joints; none while the path is computed), and a motion
    // command without a path gets one planned. The logic interpreter answers
    // 1 when it stopped at a cartesian motion command, every other answer is
    // 0. A command's exception is reported (log, event 13, messages) and
    // stops the program with STEP_ERROR; a current position outside the
    // lists and the planning's exceptions pass to the caller.
    int GetNextPosition(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    // The current command's Interpolate (after passing the run flag to the
    // run-state callback); std::out_of_range "IPO-Error: Invalid command
    // index in Interpolate: ..." when there is none.
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    // The current motion command's abort test; -1 and ERROR "IPO: Unknown
    // command '%s' in InterpolateLogic!" for a class that is no motion
    // command; std::out_of_range "IPO-Error: Invalid command index in
    // InterpolateLogic: ..." when there is none.
    int InterpolateLogic(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    // Applies a command's result: r >= 0 next command, -2 end of the current
    // program (a sub-program returns, the main program ends or repeats),
    // r <= -11 enter sub-program -10 - r, anything else stays. A sub-program
    // that is no index of the list throws std::out_of_range "invalid
    // sub-program index" before anything is written. Cycle thread, list shared.
    void HandleResult(int result);
    // Queues the current command and the motion commands that blend with it
    // into the path generator and starts its planning thread; both path
    // times 0. Throws std::out_of_range for a command outside the program,
    // std::logic_error without a path generator, and the generator's errors.
    void PreparePath(DataTypes::RobotState* state);

    // ---- path generation set-up (owner's thread, before the cycle runs) ----
    // Creates the linear path generator (type 0, the former joint generator,
    // logs a WARN line and gets the linear one too) and installs its error
    // callback, which reports event 13 at once from the planning thread. The
    // owner hands the generator its kinematic afterwards.
    void InitPathGen(PathGenType type, float smoothDistCart, float smoothDistJoint, int lookAhead);
    // Keeps the joint velocities and accelerations (nine each) and the
    // cartesian velocity for the commands the interpreter builds, and passes
    // every limit to the path generator (quiet except for the motion
    // interpreter) under its `mutex`, so after a plan that runs. Without a
    // path generator only the values are kept. Any thread but the cycle's:
    // may wait for a plan, allocates to log; the limits may change while
    // programs run.
    void InitJointMaxValues(const float* jointVel, const float* jointAcc, const float* jointJerk, float cartVel,
                            float cartAcc, float cartJerk, double oriVel, double oriAcc, double oriJerk);
    // The joint maximum velocities and the cartesian velocity limit as last
    // set (under a short lock of their own); any thread.
    std::array<double, 9> JointMaxVelocities() const;
    double MaxCartVelocity() const;
    // Cartesian velocity limit of the path in mm/s (cycle thread).
    void SetVelocityLimit(double limit);
    // No limit (-1).
    void VelocityLimitDisable();
    // Logs "PrintCommands: " and "IPO: cmd <ToString>" per command of the
    // program; std::out_of_range for an index outside the list. Nothing but
    // an ERROR line while a changer holds the list.
    void PrintCommands(int programIndex);

    // How often Stop has slept its settle time (tests).
    int GetStopSleepCount() const { return m_StopSleeps.load(); }
    // Whether a loader or start-at thread of this interpreter still runs
    // (tests and fuzzing wait for their log lines).
    bool HasRunningHelpers() const { return m_RunningHelpers.load() > 0; }

    // ---- members ----
    std::string m_ProgramsDirectory = DEFAULT_PROGRAMS_DIRECTORY;
    const IpoType m_Type;
    IPO* m_MainIpo; // the interpreter program commands act on; this unless the owner says otherwise
    std::atomic<ResultCallback> m_ResultCallback{nullptr};
    ErrorCallback m_ErrorCallback = nullptr; // installed by the owner before the first cycle
    void* m_ErrorCallbackUserData = nullptr;
    // The stop of a replacing load once its program has loaded, on the
    // loader's thread with the list held: the owner's (the program and what
    // moves with it); none installed: Stop(USER). Installed before the first load.
    std::function<void()> m_ReplaceStop;
    RunStateCallback m_RunStateCallback;
    std::atomic<ReplayMode> m_ReplayMode{REPEAT};
    int m_MaxPrograms = DEFAULT_MAX_PROGRAMS;
    std::atomic<bool> m_Running{false};
    ProgramMemory* m_Memory = nullptr;
    double m_VelocityLimit = -1.0; // mm/s; below 0: off
    std::atomic<ClockFunction> m_Clock{nullptr};
    std::atomic<Clock::time_point> m_ProgramStartTime;
    std::atomic<int> m_RestartDelayMs{0};
    std::atomic<Clock::duration> m_LastProgramDuration{Clock::duration::zero()};
    ProgramListLock m_ProgramMutex;
    std::atomic<bool> m_StopOnError{true};
    std::atomic<StopReason> m_LastStopReason{SHUTDOWN};
    std::atomic<bool> flagIgnoreConsistencyCheck{false};
    std::vector<RobotProgram> m_Programs; // guarded by m_ProgramMutex
    std::atomic<int> m_ActiveProgram{0};
    std::recursive_mutex m_BrowserMutex; // guards the four browser members below
    std::string m_BrowserDirectory;
    int m_BrowserSelection = 0;
    int m_BrowserEntryCount = 0;
    std::deque<int> m_BrowserHistory;
    std::string m_MainProgramFile; // guarded by m_ProgramMutex
    // The main program the project names while none is loaded: the last one
    // that loaded, kept by a load that fails; empty after DeleteAll; none
    // (the project keeps what it names, so that a program that failed at
    // start-up is tried again at the next) until either happened. Guarded by
    // m_ProgramMutex.
    std::optional<std::string> m_ProjectProgramFile;
    std::atomic<int> m_CurrentCommand{-1};
    std::atomic<int> m_ReportedCommand{-1};
    std::atomic<int> m_ReportedProgram{-1};
    // The limits of InitJointMaxValues, guarded by m_LimitsMutex (tests set them before a run).
    mutable std::mutex m_LimitsMutex;
    double m_MaxCartVelocity = 100.0; // mm/s
    std::array<double, 9> m_JointMaxVelocities{10.0, 10.0, 10.0, 10.0, 10.0, 10.0, 10.0, 10.0, 10.0};
    std::array<double, 9> m_JointMaxAccelerations{};
    ProgramOffsets m_Offsets; // the commands the loader builds read them
    std::unique_ptr<PathGenerator> m_PathGenerator; // created by InitPathGen; null until then
    std::atomic<int> m_PathStartCommand{-1};
    std::int64_t m_PathTimeTargetUs = 0; // µs, path time to reach next; cycle thread
    std::int64_t m_PathTimeUs = 0;       // µs, path time reached; cycle thread
    std::atomic<int> m_VelocitySetting{-1};

private:
    // Told by SetKinematicJointCounts; -1 until then.
    std::atomic<int> m_KinematicRobotJoints{-1};
    std::atomic<int> m_KinematicExternalJoints{-1};
    // Cycle thread only: whether the last full step was in the middle of a
    // path, and what a step beside an append left for the next full step
    // (NO_DEFERRED_RESULT: nothing), valid while no stop and no changer other
    // than appends came since (m_DeferredStopGeneration, m_DeferredListChanges).
    static constexpr int NO_DEFERRED_RESULT = -1;
    bool m_FollowingPath = false;
    int m_DeferredPathResult = NO_DEFERRED_RESULT;
    bool m_DeferredStepPause = false;
    std::array<int, 16> m_DeferredAcks{}; // commands reached beside appends, in order
    std::size_t m_DeferredAckCount = 0;
    std::uint32_t m_DeferredStopGeneration = 0;
    std::uint32_t m_DeferredListChanges = 0;
    // Set by FollowPath when it reports a planning failure; TakePathKinematicError.
    std::atomic<int> m_PathKinematicError{0};
    // The time of the program-duration clock (SetClock).
    Clock::time_point Now() const;
    // The offsets' log line of the motion interpreter ("Offset defined" or
    // "Offset reset") with the set just written; nothing on the other
    // interpreters.
    void LogOffsets(const char* what, const ProgramOffsets::Values& offsets) const;
    // Calls the run-state callback when one is bound.
    void NotifyRunState(bool running);
    // The file name of program `program`; the caller shares or holds the list.
    std::string ProgramFileName(int program) const;
    // Marks the path generator's path unavailable (when there is one).
    void SetPathUnavailable();
    // Runs body on a detached helper thread that the destructor waits for;
    // whatever it throws is logged with what.
    template <typename Body>
    void StartHelper(const char* what, Body body);
    // The element steps of LoadXMLFile.
    void AddElement(std::vector<RobotProgram>& programs, int programIndex, tinyxml2::XMLElement* element, bool quiet,
                    ProgramLinker& linker);
    void AddSubProgram(std::vector<RobotProgram>& programs, int programIndex, tinyxml2::XMLElement* element,
                       bool quiet, ProgramLinker& linker);
    // Gives the command the kinematic's joint counts, then lets it read its element.
    void ReadCommand(Command& command, tinyxml2::XMLElement* element, bool quiet) const;

    // ---- commands built by the controller and move requests ----
    // Numbers, memory and, for motion commands, the joint velocities,
    // velocity, acceleration 40 % and smoothing 20 % of a built command.
    void PrepareBuiltCommand(Command& command, int number) const;
    void PrepareBuiltMotion(Command& command, int number) const;
    // Appends the prepared command to program 0 ("new.xml" when there is
    // none) and links it; holds the list exclusively only meanwhile.
    void AppendBuiltCommand(const std::shared_ptr<Command>& command);
    // A move request: removes every program and, when every argument is
    // finite (else an ERROR naming operation) and the velocity is above
    // 0.001, leaves the one-command program of the command make builds, with
    // the kinematic's joint counts, the joint velocities and the memory.
    void ReplaceByMove(const char* operation, bool finite, float velocity,
                       const std::function<std::shared_ptr<Command>()>& make);
    // The ERROR line of a request refused for a non-finite argument.
    void LogNotFinite(const char* operation) const;

    // ---- parts of the cycle step (cycle thread, list shared) ----
    // Which handler reports a command's exception.
    enum class StepErrorSource {
        MOTION_COMMAND,    // a motion command's abort test or path (motion and move-to interpreters)
        LOGIC_COMMAND,     // logic commands of the motion and move-to interpreters
        LOGIC_INTERPRETER, // any command of the logic interpreter
    };
    // Runs logic commands from the current one while they combine; the
    // logic interpreter's answer of GetNextPosition.
    int LogicLoop(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    // The path's set-point of this cycle (-1 while there is none) and the
    // reaction to a failed plan.
    int FollowPath(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    // Where a path step leaves the interpreter: the command reached and the
    // path time advanced, the next target one cycle at the override ahead.
    void TakePathStep(int commandIndex, std::int64_t advancedUs, int cycleMs, float overridePercent);
    // The step taken while a changer that only appends holds the list: the
    // path the last full step was following advances by one set-point, from
    // the generator alone. What needs the list (the end of the path, step
    // mode's pause, errors) is left to the next full step. Never blocks.
    void FollowPathBesideAppend(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    // At the start of a full step: what FollowPathBesideAppend left. True
    // when the path's end was handled this step (nothing else moves then).
    bool HandleDeferredPathStep();
    // Whether the current motion command needs a path planned now.
    bool NeedsPath() const;
    // -2: returns from sub-programs until a caller goes on (true) or the run
    // ends; false when it ended without a repeat.
    bool ReturnFromSubPrograms();
    // r <= -11: enters the program with that index.
    void EnterSubProgram(int program);
    // End of the main program: repeat (true) or stop (false).
    bool EndOfRun();
    // Event 10 when the position changed since the last one.
    void Acknowledge();
    // Event 10 for this command of the active program, when it is not the
    // position reported last.
    void AcknowledgeCommand(int command);
    // Drops the path: unavailable, no start command, both times 0.
    void ResetPath();
    // Log, event 13, messages and ErrorState(STEP_ERROR) of a command's exception.
    void ReportStepError(StepErrorSource source, const std::exception& error);
    bool IsProgramIndex(int program) const;
    // The command, or null when (program, command) is no position of the list.
    std::shared_ptr<Command> FindCommand(int program, int command) const;
    // The command; std::out_of_range when there is none.
    std::shared_ptr<Command> RequireCommand(int program, int command) const;
    // The current command; std::out_of_range "IPO-Error: Invalid command
    // index in <operation>: ..." (at most textCapacity - 1 characters) when
    // there is none.
    std::shared_ptr<Command> RequireCurrentCommand(const char* operation, std::size_t textCapacity) const;

    std::atomic<bool> m_Stopping{false};
    // Held for the whole of a Start: two starts never touch the program at once.
    std::mutex m_StartMutex;
    // Counts the stops that began; a Start that sees it change does not set the run flag.
    std::atomic<std::uint32_t> m_StopGeneration{0};
    std::atomic<int> m_StopSleeps{0};
    std::atomic<int> m_RunningHelpers{0};
    // The line of loads; see "program files" above.
    LoadOrder m_LoadOrder;
    // AwaitStartable for the loads that had places before mark.
    bool AwaitStartableFrom(LoadOrder::Ticket mark, std::chrono::steady_clock::time_point deadline);
    // A load at place: waits for its turn and the list, then loads; answers
    // begun (when given) as LoadProgramAsync does, and writes the reason of
    // a failure into failure (when given). See LoadProgramInPlace.
    LoadOutcome RunLoad(const LoadPlace& place, const std::string& name, bool quiet, bool replacing,
                        std::promise<int>* begun, std::string* failure = nullptr);
    // What a load tells its users while it has the turn (display and server
    // messages, the loader's EXECERROR) is held until its outcome is settled
    // for starts (LoadOrder::Settle): a start asked once a client has heard
    // of it is judged by it. The reason of the first refusal is kept for the
    // requester. Only the thread whose load has the turn touches these.
    std::vector<std::function<void()>> m_LoadNotices;
    bool m_HoldingLoadNotices = false;
    std::string m_LoadFailure;
    // Runs notice now, or holds it while a load holds the notices.
    void LoadNotice(std::function<void()> notice);
    // LoadNotice of a display and server message.
    void LoadMessage(const std::string& text);
    // The refusal of a name with a blank (logged and shown); false for any other.
    bool RefuseBlankName(const std::string& name) const;
};

} // namespace Velkor::Programs
