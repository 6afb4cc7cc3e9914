// The plots of both demonstrations are valid PostScript: Ghostscript renders
// them without an error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "demos/DemoRun.h"

using namespace demotest;

namespace {

TEST(DemoRenderTest, GhostscriptRendersBothPlots)
{
    const std::string gs = SBK_GHOSTSCRIPT;
    if (gs.empty())
        GTEST_SKIP() << "Ghostscript (gs) was not found when the build was configured";

    ScratchDir dir;
    writeFile(dir.data() / "sin.txt", curveData());
    writeFile(dir.data() / "VorpelSynthetic.txt", planeData());
    for (const char* program : {"curveshow", "planeshow"}) {
        SCOPED_TRACE(program);
        const RunResult run = dir.start(program);
        ASSERT_EQ(run.status, 0) << run.err;

        const fs::path ps = dir.run() / (std::string(program) + "_plot.ps");
        const fs::path png = dir.root / (std::string(program) + ".png");
        const fs::path log = dir.root / (std::string(program) + ".gs.log");
        const std::string command = "'" + gs +
                                    "' -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m "
                                    "-sOutputFile='" +
                                    png.string() + "' '" + ps.string() + "' > '" + log.string() +
                                    "' 2>&1";
        const int raw = std::system(command.c_str());
        const std::string messages = readFile(log);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << messages;
        EXPECT_EQ(messages.find("Error"), std::string::npos) << messages;
        EXPECT_EQ(readFile(png).substr(0, 4), "\x89PNG");
    }
}

} // namespace
