// Sampling planned elements on the control cycle allocates nothing. The check
// runs in a helper program of its own, because it replaces operator new.

#include <gtest/gtest.h>

#include <string>

#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

TEST(PathAllocationTest, SamplingEveryElementKindAndPlannedPathsAllocatesNothing)
{
    const VelkorTest::TempDir dir;
    const VelkorTest::ProgramResult run = VelkorTest::RunProgram("path_alloc_check", {}, dir.Path());
    // Exit 1: something allocated; 2: an element could not be planned.
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const char* kind : {"Line:", "Circular:", "Joint:", "Spline:", "Spline four points:", "Spline6:",
                             "Generator cartesian, no limit:", "Generator cartesian, limited:",
                             "Generator joints, no limit:", "Generator joints, limited:"})
        EXPECT_NE(("\n" + run.out).find(std::string("\n") + kind), std::string::npos) << kind << " missing:\n" << run.out;
}

} // namespace
