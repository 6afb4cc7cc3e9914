// What a run that cannot finish its output leaves behind: the previous file,
// byte for byte, a failure status and a message, and no temporary file.
// The failures are real ones: a file-size limit (with SIGXFSZ ignored, so
// the write fails, or at its default action, which the programs set aside
// so that the write fails all the same), /dev/full, the training file as
// the result path, symbolic links, and a fatal stop while the plot is being
// drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "demos/DemoRun.h"
#include "support/Process.h"
#include "support/ScratchDir.h"

using namespace sbk::testsupport;
using namespace demotest;
namespace fs = std::filesystem;

namespace {

// The file-size limit, and SIGXFSZ ignored or at its default action when
// the program starts.
enum class Limit { None, FileSizeIgnored, FileSizeSignal };

struct Outcome {
    int status = -1;  // exit status, -1 when ended by a signal
    int signal = 0;   // the signal that ended it, 0 when it exited
    std::string err;
};

// Runs the command with its file size limited to 1024 bytes as asked. Its
// standard error comes through a pipe, which the limit does not cut.
Outcome runLimited(const Command& command, Limit limit)
{
    Outcome outcome;
    int pipeFds[2];
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || pipe(pipeFds) != 0)
        return outcome;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        if (limit != Limit::None) {
            const rlimit small{1024, 1024};
            setrlimit(RLIMIT_FSIZE, &small);
            std::signal(SIGXFSZ, limit == Limit::FileSizeIgnored ? SIG_IGN : SIG_DFL);
        }
        execCommand(command, null, pipeFds[1]);
    }
    close(pipeFds[1]);
    close(null);
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        outcome.err.append(buffer, static_cast<size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child) {
        if (WIFEXITED(status))
            outcome.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

std::set<std::string> namesIn(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// The lines of sin(x)/x samples: long enough that their result passes 1024
// bytes.
std::string trainingText()
{
    std::string text;
    for (int i = 0; i < 60; i++) {
        const double x = -9.95 + i * (19.9 / 59);
        char line[96];
        std::snprintf(line, sizeof line, "%.6f 1 %.6f\n", std::sin(x) / x + 0.01 * (i % 7), x);
        text += line;
    }
    return text;
}

struct Case {
    const char* name;
    Limit limit;
    // How the result path is set up in the scratch directory: "old" a
    // regular file with old bytes, "link" a link to such a file, "full" a
    // link to /dev/full, "training" the training file itself.
    const char* destination;
    const char* message;  // a part of the fatal line
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

const Case kCases[] = {
    {"SizeLimitFails", Limit::FileSizeIgnored, "old", "cannot write result file"},
    {"SizeLimitSignal", Limit::FileSizeSignal, "old", "cannot write result file"},
    {"ThroughLinkSizeLimit", Limit::FileSizeIgnored, "link", "cannot write result file"},
    {"DevFull", Limit::None, "full", "cannot write result file"},
    {"TrainingFileAsResult", Limit::FileSizeIgnored, "training", "cannot write result file"},
    {"TrainingFileSizeLimitSignal", Limit::FileSizeSignal, "training", "cannot write result file"},
};

} // namespace

class ResultFailureTest : public testing::TestWithParam<Case> {};

TEST_P(ResultFailureTest, LeavesThePreviousFileAsItWas)
{
    const Case& c = GetParam();
    ScratchDir dir;
    const std::string training = dir.File("train.txt");
    const std::string text = trainingText();
    writeFile(training, text);
    const std::string old = "previous result, kept\n";
    std::string result = dir.File("result.txt");
    std::string kept = result;  // the file whose bytes must survive
    const std::string destination = c.destination;
    if (destination == "old") {
        writeFile(result, old);
    } else if (destination == "link") {
        kept = dir.File("target.txt");
        writeFile(kept, old);
        fs::create_symlink(kept, result);
    } else if (destination == "full") {
        fs::create_symlink("/dev/full", result);
        kept.clear();
    } else {
        result = training;
        kept = training;
    }
    const std::set<std::string> before = namesIn(dir.Root());

    const Outcome outcome = runLimited(
        {builtProgram("sbkfit"), {training, training, result, "+gauss", "2"}}, c.limit);

    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find(std::string("Fatal Error: ") + c.message), std::string::npos)
        << outcome.err;
    if (!kept.empty()) {
        EXPECT_EQ(readFile(kept), kept == training ? text : old);
    }
    if (destination == "link" || destination == "full") {
        EXPECT_TRUE(fs::is_symlink(result));
    }
    // No hidden temporary file is left.
    EXPECT_EQ(namesIn(dir.Root()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResultFailureTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

struct PlotCase {
    const char* name;
    Limit limit;
    bool deviceFull;
};

void PrintTo(const PlotCase& c, std::ostream* out)
{
    *out << c.name;
}

class PlotFailureTest : public testing::TestWithParam<PlotCase> {};

TEST_P(PlotFailureTest, LeavesThePreviousPlotAndStartsNoViewer)
{
    const PlotCase& c = GetParam();
    DemoDir dir;
    writeFile(dir.data() / "sin.txt", curveData());
    const fs::path plot = dir.run() / "curveshow_plot.ps";
    const std::string old = "%!PS previous plot\n";
    if (c.deviceFull)
        fs::create_symlink("/dev/full", plot);
    else
        writeFile(plot, old);
    const std::set<std::string> before = namesIn(dir.run());

    const Outcome outcome = runLimited(dir.command("curveshow"), c.limit);

    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("Fatal Error: cannot save plot file curveshow_plot.ps"), std::string::npos)
        << outcome.err;
    EXPECT_EQ(namesIn(dir.run()), before);
    if (c.deviceFull) {
        EXPECT_TRUE(fs::is_symlink(plot));
    } else {
        EXPECT_EQ(readFile(plot), old);
    }
    EXPECT_TRUE(dir.viewerCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PlotFailureTest,
                         testing::Values(PlotCase{"SizeLimitFails", Limit::FileSizeIgnored, false},
                                         PlotCase{"SizeLimitSignal", Limit::FileSizeSignal, false},
                                         PlotCase{"DevFull", Limit::None, true}),
                         [](const testing::TestParamInfo<PlotCase>& info) { return info.param.name; });

// A fatal stop while the plot is being drawn (training samples of two
// features against the sweep of one stop the first prediction) ends the run
// with its message, and leaves the previous plot and no temporary file.
TEST(PlotStopTest, FatalStopWhileDrawingLeavesNoTemporaryFile)
{
    DemoDir dir;
    std::string twoFeatures;
    for (int i = 0; i < 20; ++i) {
        const double x = -9.5 + i;
        twoFeatures += std::to_string(std::sin(x) / x) + " 2 " + std::to_string(x) + " " + std::to_string(x) + "\n";
    }
    writeFile(dir.data() / "sin.txt", twoFeatures);
    const fs::path plot = dir.run() / "curveshow_plot.ps";
    writeFile(plot, "%!PS previous plot\n");
    const std::set<std::string> before = namesIn(dir.run());

    const Outcome outcome = runLimited(dir.command("curveshow"), Limit::None);

    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("Fatal Error: The square distance function only support equal length "
                               "vector in sclSqrDis\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(namesIn(dir.run()), before);
    EXPECT_EQ(readFile(plot), "%!PS previous plot\n");
    EXPECT_TRUE(dir.viewerCalls().empty());
}

// The sbk command under the file-size limit, SIGXFSZ at its default
// action: every output (model, predictions, plot page) reports the failed
// write in the command's own style, keeps the previous file and leaves no
// temporary file, scratch page included.
TEST(CommandOutputFailureTest, SizeLimitIsReportedAndLeavesNothing)
{
    ScratchDir dir;
    const std::string training = dir.File("train.txt");
    writeFile(training, trainingText());
    const std::string model = dir.File("m.model");
    ASSERT_EQ(runLimited({builtProgram("sbk"), {"train", "-q", training, model, "--width", "2"}}, Limit::None)
                  .status,
              0);
    // Enough samples that the predictions and the plot page pass 1024 bytes.
    const std::string old = "previous output, kept\n";
    for (const char* name : {"out.txt", "plot.ps", "big.model"})
        writeFile(dir.File(name), old);
    const std::set<std::string> before = namesIn(dir.Root());

    struct Run {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Run> runs = {
        {{"train", "-q", training, dir.File("big.model"), "--width", "0.2"},
         "sbk: error: cannot save predictor file " + dir.File("big.model") + ": cannot write "},
        {{"predict", model, training, dir.File("out.txt"), "--std"},
         "sbk: error: cannot save predictions " + dir.File("out.txt") + ": cannot write "},
        {{"plot", model, training, dir.File("plot.ps")},
         "sbk: error: cannot write the plot " + dir.File("plot.ps") + ": File too large\n"},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.args[0]);
        const Outcome outcome = runLimited({builtProgram("sbk"), run.args}, Limit::FileSizeSignal);
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_EQ(outcome.err.rfind(run.message, 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find("File too large\n"), std::string::npos) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    }
    for (const char* name : {"out.txt", "plot.ps", "big.model"})
        EXPECT_EQ(readFile(dir.File(name)), old) << name;
    EXPECT_EQ(namesIn(dir.Root()), before);
}
