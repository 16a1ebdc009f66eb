// Checks that the kinematic calls of the control cycle allocate nothing and
// log nothing on their success path, for every kind and variant of the
// configuration fixtures: SetJoints with the checks on, SetPosition (kinds
// with an inverse) on targets the kind itself reached from joint sets near its
// start, and GetPosition. TranslateCartBaseToJoints works on a copy and is not
// a cycle call, so it is left out.
//
// Replaces the global operator new to count, so it runs apart from the test
// executable. Exit code 0 when no call allocated or logged and every call
// succeeded; 1 when something allocated or logged; 2 when the check itself
// could not run as meant (a fixture failed, a call threw, a target was missed).

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

#include "../../support/RobotIniFixtures.h"
#include "foundation/CriLogWriter.h"
#include "foundation/Log.h"
#include "foundation/Matrix44.h"
#include "foundation/RobotState.h"
#include "foundation/StateSingleton.h"
#include "kinematics/CreateKinematic.h"
#include "kinematics/RobotKinematic.h"

namespace {

// The counter the allocations of this thread go to; none while not measuring.
thread_local long* t_Counter = nullptr;

void* Allocate(std::size_t size)
{
    if (t_Counter)
        ++*t_Counter;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment)
{
    if (t_Counter)
        ++*t_Counter;
    const auto align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size == 0 ? align : (size + align - 1) / align * align);
    if (void* p = std::aligned_alloc(align, rounded))
        return p;
    throw std::bad_alloc();
}

} // namespace

// Under AddressSanitizer these replace the runtime's own operators; the memory
// still comes from its intercepted malloc, so its checks stay in force.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using Velkor::Kinematic::JointArray;
using Velkor::Kinematic::RobotKinematic;

constexpr int kSets = 4;            // joint sets per kind, near its start
constexpr int kRounds = 500;        // measured passes over the sets
constexpr float kReachedMm = 0.05f; // SetPosition must reach the target this closely

// Step between the joint sets of a kind, per robot joint (degrees or mm).
constexpr float kStep[6] = {3, 2, 3, 6, 8, 5};

// Shifts from the start for kinds whose start lies where their inverse refuses
// targets: the five-axis arm's start is within its elbow margin (its short
// forearm makes that zone wide), and the planar arm reaches beyond its margin
// only with an elbow angle of about 50 degrees or more.
const std::map<std::string, std::array<float, 6>> kLead = {
    {"ArticulatedArm5Axis", {0, 0, 25, 0, 0, 0}},
    {"ArticulatedArm5AxisType2", {0, 0, 25, 0, 0, 0}},
    {"3AxisPlane", {0, 70, 0, 0, 0, 0}},
};

// Kinds whose SetPosition ignores cartesian targets.
const std::set<std::string> kNoInverse = {"DaxonKid", "SeparateJointsLinear", "SeparateJointsRotational"};

struct Result {
    std::string label;
    long setJoints = 0;    // allocations
    long setPosition = -1; // -1: the kind has no inverse
    long getPosition = 0;
    long logEntries = 0;   // entries logged while measuring
    std::string fault;     // why the check could not run as meant
};

// Entries the process logger has handed to its client buffer since the last call.
long DrainLog()
{
    const std::shared_ptr<Velkor::Logging::CriLogWriter> writer = Velkor::Log::instance()->GetCriLogWriter();
    long count = 0;
    std::chrono::steady_clock::time_point stamp;
    Velkor::Logging::LogLevel level{};
    std::string text;
    while (writer && writer->FetchEntry(stamp, level, text))
        ++count;
    return count;
}

float Distance(const DataTypes::Vector3& a, const DataTypes::Vector3& b)
{
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// Drives one fixture; a thrown exception ends it with a fault.
void Check(const VelkorTest::KinematicFixture& fixture, const std::filesystem::path& dir, Result& result)
{
    const std::filesystem::path path = dir / (fixture.label + ".xml");
    {
        std::ofstream out(path);
        out << VelkorTest::RobotIniText(fixture);
    }
    Velkor::StateSingleton::m_Instance.ResetForTest();
    std::unique_ptr<RobotKinematic> kin = Velkor::Kinematic::CreateKinematic(fixture.type);
    if (!kin) {
        result.fault = "no kind for " + fixture.type;
        return;
    }
    kin->Init("AllocCheck", fixture.type, path.string(), 0);
    kin->cycleTimeMs = 4.0;
    if (const std::string reason = Velkor::StateSingleton::m_Instance.GetSeriousFailReason(); !reason.empty()) {
        result.fault = "Init failed: " + reason;
        return;
    }
    const bool inverse = !kNoInverse.count(fixture.label);

    // Sets a few degrees or millimetres on from the start, stepping one way or
    // the other so that they stay within the joint limits; the kind's forward
    // pose of each set is its target.
    JointArray start{};
    kin->GetJoints(start);
    if (const auto lead = kLead.find(fixture.label); lead != kLead.end())
        for (int j = 0; j < 6; ++j)
            start[j] += lead->second[j];
    JointArray sets[kSets];
    DataTypes::Matrix44 targets[kSets];
    DataTypes::RobotState state;
    JointArray seed{};
    long counts[3] = {0, 0, 0};

    // One pass: per set SetJoints and GetPosition, then SetPosition to the
    // next set's target from there, so that the inverse really moves.
    auto pass = [&](bool measure) {
        for (int s = 0; s < kSets; ++s) {
            t_Counter = measure ? &counts[0] : nullptr;
            kin->SetJoints(sets[s], true);
            t_Counter = measure ? &counts[2] : nullptr;
            kin->GetPosition(state);
            t_Counter = nullptr;
            if (!inverse)
                continue;
            const int next = (s + 1) % kSets;
            seed = sets[s];
            t_Counter = measure ? &counts[1] : nullptr;
            kin->SetPosition(targets[next], seed);
            t_Counter = nullptr;
            if (Distance(kin->pose.GetTranslation(), targets[next].GetTranslation()) > kReachedMm)
                throw std::runtime_error("SetPosition missed the target of set " + std::to_string(next));
        }
    };

    // The first direction whose pass succeeds; that pass is also the warm-up,
    // so anything built once on first use is built before counting.
    std::string refused;
    for (const float direction : {1.0f, -1.0f}) {
        for (int s = 0; s < kSets; ++s) {
            sets[s] = start;
            for (unsigned int j = 0; j < kin->nrOfJoints && j < 6; ++j)
                sets[s][j] += direction * static_cast<float>(s + 1) * kStep[j];
        }
        try {
            for (int s = 0; s < kSets; ++s) {
                kin->SetJoints(sets[s], true);
                targets[s] = kin->pose;
            }
            pass(false);
            refused.clear();
            break;
        } catch (const std::exception& e) {
            t_Counter = nullptr;
            refused += std::string(refused.empty() ? "" : "; ") + e.what();
            kin->ResetLastJoints(start);
        }
    }
    if (!refused.empty()) {
        result.fault = "no joint sets near the start that the kind accepts: " + refused;
        return;
    }

    DrainLog();
    try {
        for (int round = 0; round < kRounds; ++round)
            pass(true);
    } catch (...) {
        t_Counter = nullptr;
        throw;
    }
    result.logEntries = DrainLog();
    result.setJoints = counts[0];
    result.setPosition = inverse ? counts[1] : -1;
    result.getPosition = counts[2];
}

} // namespace

int main(int argc, char** argv)
{
    // The table goes to the file named by the first argument (the logger
    // fills the console with the kinds' Init lines), else to stdout.
    std::FILE* report = argc > 1 ? std::fopen(argv[1], "w") : stdout;
    if (!report) {
        std::perror(argv[1]);
        return 2;
    }

    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "velkor-alloc-XXXXXX").string();
    if (error || !::mkdtemp(pattern.data())) {
        std::fputs("could not make a temp folder\n", report);
        return 2;
    }
    const std::filesystem::path dir = pattern;

    std::vector<Result> results;
    for (const VelkorTest::KinematicFixture& fixture : VelkorTest::KinematicFixtures()) {
        Result result;
        result.label = fixture.label;
        try {
            Check(fixture, dir, result);
        } catch (const std::exception& e) {
            result.fault = std::string("a call threw: ") + e.what();
        }
        results.push_back(result);
    }
    std::filesystem::remove_all(dir, error);

    int exitCode = 0;
    std::fputs("kind                      SetJoints SetPosition GetPosition log\n", report);
    for (const Result& r : results) {
        if (!r.fault.empty()) {
            std::fprintf(report, "%-25s FAULT: %s\n", r.label.c_str(), r.fault.c_str());
            exitCode = 2;
            continue;
        }
        const std::string inverse = r.setPosition < 0 ? "-" : std::to_string(r.setPosition);
        std::fprintf(report, "%-25s %9ld %11s %11ld %3ld\n", r.label.c_str(), r.setJoints, inverse.c_str(),
                     r.getPosition, r.logEntries);
        if ((r.setJoints != 0 || r.setPosition > 0 || r.getPosition != 0 || r.logEntries != 0) && exitCode == 0)
            exitCode = 1;
    }
    std::fprintf(report, "%d rounds over %d joint sets per kind\n", kRounds, kSets);
    if (report != stdout)
        std::fclose(report);
    return exitCode;
}
