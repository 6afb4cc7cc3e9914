// What a run that cannot finish its output leaves behind: the previous file,
// byte for byte, a failure status and a message, and no temporary file.
// The failures are real ones: a file-size limit (with SIGXFSZ ignored, so
// the write fails, or left to kill the process in the middle of writing),
// /dev/full, the training file as the result path, and symbolic links.
#include <gtest/gtest.h>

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

enum class Limit { None, FileSizeFails, FileSizeKills };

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
            std::signal(SIGXFSZ, limit == Limit::FileSizeFails ? SIG_IGN : SIG_DFL);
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
    const char* message;  // a part of the fatal line; "" when killed
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

const Case kCases[] = {
    {"SizeLimitFails", Limit::FileSizeFails, "old", "cannot write result file"},
    {"KilledWhileWriting", Limit::FileSizeKills, "old", ""},
    {"ThroughLinkSizeLimit", Limit::FileSizeFails, "link", "cannot write result file"},
    {"DevFull", Limit::None, "full", "cannot write result file"},
    {"TrainingFileAsResult", Limit::FileSizeFails, "training", "cannot write result file"},
    {"TrainingFileKilled", Limit::FileSizeKills, "training", ""},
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

    if (c.limit == Limit::FileSizeKills) {
        EXPECT_EQ(outcome.signal, SIGXFSZ) << outcome.err;
    } else {
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_NE(outcome.err.find(std::string("Fatal Error: ") + c.message), std::string::npos)
            << outcome.err;
    }
    if (!kept.empty()) {
        EXPECT_EQ(readFile(kept), kept == training ? text : old);
    }
    if (destination == "link" || destination == "full") {
        EXPECT_TRUE(fs::is_symlink(result));
    }
    // A killed run may leave its hidden temporary file; any other failure
    // removes it.
    if (c.limit != Limit::FileSizeKills) {
        EXPECT_EQ(namesIn(dir.Root()), before);
    }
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

    if (c.limit == Limit::FileSizeKills) {
        EXPECT_EQ(outcome.signal, SIGXFSZ) << outcome.err;
    } else {
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_NE(outcome.err.find("Fatal Error: cannot save plot file curveshow_plot.ps"),
                  std::string::npos)
            << outcome.err;
        EXPECT_EQ(namesIn(dir.run()), before);
    }
    if (c.deviceFull) {
        EXPECT_TRUE(fs::is_symlink(plot));
    } else {
        EXPECT_EQ(readFile(plot), old);
    }
    EXPECT_TRUE(dir.viewerCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PlotFailureTest,
                         testing::Values(PlotCase{"SizeLimitFails", Limit::FileSizeFails, false},
                                         PlotCase{"KilledWhileWriting", Limit::FileSizeKills, false},
                                         PlotCase{"DevFull", Limit::None, true}),
                         [](const testing::TestParamInfo<PlotCase>& info) { return info.param.name; });
