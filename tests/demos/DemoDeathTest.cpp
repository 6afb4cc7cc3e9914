// How both demonstrations end when their data or their plot file fails
// them: one "Fatal Error: " line, status 1, no plot and no viewer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demos/DemoRun.h"
#include "support/Regex.h"

using namespace demotest;

namespace {

struct Demo {
    const char* program;
    const char* dataName;
    std::string (*data)();
    const char* plotName;
    // What standard error holds after training, before the plot is made.
    const char* afterTraining;
};

const Demo demos[] = {
    {"curveshow", "sin.txt", curveData, "curveshow_plot.ps", ""},
    {"planeshow", "VorpelSynthetic.txt", planeData, "planeshow_plot.ps", "Plotting Figure...\n"},
};

// The data path as the programs open it, in quotes, escaped for a regular
// expression.
std::string quotedDataPath(const Demo& demo)
{
    return quoteRegex(std::string("'..//data//") + demo.dataName + "'");
}

TEST(DemoDeathTest, MissingDataFileEndsWithTheReadersMessage)
{
    for (const Demo& demo : demos) {
        SCOPED_TRACE(demo.program);
        DemoDir dir;
        EXPECT_EXIT(dir.become(demo.program), testing::ExitedWithCode(1),
                    "^Fatal Error: [^\n]*" + quotedDataPath(demo) + "[^\n]*\n$");
        EXPECT_FALSE(fs::exists(dir.run() / demo.plotName));
        EXPECT_TRUE(dir.viewerCalls().empty());
    }
}

TEST(DemoDeathTest, DataFileWithoutSamplesIsNamed)
{
    for (const Demo& demo : demos) {
        for (const char* content : {"", " \n\n"}) {
            SCOPED_TRACE(std::string(demo.program) + " with data \"" + content + "\"");
            DemoDir dir;
            writeFile(dir.data() / demo.dataName, content);
            EXPECT_EXIT(dir.become(demo.program), testing::ExitedWithCode(1),
                        "^Fatal Error: data file " + quotedDataPath(demo) +
                            " holds no sample\n$");
            EXPECT_FALSE(fs::exists(dir.run() / demo.plotName));
            EXPECT_TRUE(dir.viewerCalls().empty());
        }
    }
}

TEST(DemoDeathTest, PlotFileThatCannotBeCreatedEndsTheRunAfterTraining)
{
    for (const Demo& demo : demos) {
        SCOPED_TRACE(demo.program);
        DemoDir dir;
        writeFile(dir.data() / demo.dataName, demo.data());
        // A directory in the way: no file of that name can be opened, not
        // even by root.
        fs::create_directory(dir.run() / demo.plotName);
        EXPECT_EXIT(dir.become(demo.program), testing::ExitedWithCode(1),
                    std::string("^(The [0-9]+-th iteration is running: # of relevant vectors = "
                                "[0-9]+\n)+") +
                        quoteRegex(demo.afterTraining) +
                        "Fatal Error: failure opening output file for plot\n$");
        EXPECT_TRUE(fs::is_directory(dir.run() / demo.plotName));
        EXPECT_TRUE(dir.viewerCalls().empty());
    }
}

} // namespace
