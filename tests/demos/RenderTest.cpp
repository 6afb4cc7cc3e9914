// The plots of both demonstrations are valid PostScript: Ghostscript renders
// them without an error.
#include <gtest/gtest.h>

#include <string>

#include "demos/DemoRun.h"
#include "support/Ghostscript.h"

using namespace demotest;

namespace {

TEST(DemoRenderTest, GhostscriptRendersBothPlots)
{
    SBK_REQUIRE_GHOSTSCRIPT();

    DemoDir dir;
    // Both runs share one scratch directory: each program reads its own data file and writes its
    // own plot name.
    writeFile(dir.data() / "sin.txt", curveData());
    writeFile(dir.data() / "VorpelSynthetic.txt", planeData());
    for (const char* program : {"curveshow", "planeshow"}) {
        SCOPED_TRACE(program);
        const RunResult run = dir.start(program);
        // A failed run ends the whole test, so planeshow is not tried after curveshow fails.
        ASSERT_EQ(run.status, 0) << run.err;

        const std::string ps = (dir.run() / (std::string(program) + "_plot.ps")).string();
        const std::string png = dir.File(std::string(program) + ".png");
        const RunResult gs = renderPng(ps, png);
        const std::string messages = gs.out + gs.err;
        EXPECT_EQ(gs.status, 0) << messages;
        // Error text fails the test even when the exit status is 0.
        EXPECT_EQ(messages.find("Error"), std::string::npos) << messages;
        // P is no hex digit, so the escape ends at 89 and the literal is the four bytes that open
        // a PNG signature.
        EXPECT_EQ(readFile(png).substr(0, 4), "\x89PNG");
    }
}

} // namespace
