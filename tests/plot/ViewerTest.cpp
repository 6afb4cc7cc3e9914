/*
 * Checks which viewer program is started for a finished plot, what it is given and what happens
 * when it cannot start. SBK_VIEWER names the program; when it is unset, xdg-open is looked up on
 * PATH and runs only if a display is named. The fixture replaces real viewers with scripts that
 * append what they received to a log, and the tests compare that log after view() returns.
 * Environment and working directory belong to the whole process, so they are saved before a test
 * and restored after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "sbk/plot/Plot.h"
#include "sbk/plot/PlotFile.h"
#include "plot/PlotTestUtil.h"
#include "support/ScratchDir.h"

using namespace sbk;
using namespace sbk::testsupport;

namespace {

// Keeps unset apart from empty, so that restoreEnv can remove a variable instead of leaving it set
// to nothing. The value is copied because a later setenv may invalidate the pointer from getenv.
std::optional<std::string> getEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void restoreEnv(const char* name, const std::optional<std::string>& value)
{
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

// Each test gets a scratch directory as working directory, a bin/ directory
// in front of PATH holding a recording xdg-open, SBK_VIEWER unset and no
// display named; the environment and working directory are put back
// afterwards.
class ViewerTest : public testing::Test {
protected:
    void SetUp() override
    {
        savedViewer = getEnv("SBK_VIEWER");
        savedPath = getEnv("PATH");
        savedDisplay = getEnv("DISPLAY");
        savedWayland = getEnv("WAYLAND_DISPLAY");
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        savedCwd = std::filesystem::current_path();
        // bin must exist before the recorder can write its script there.
        std::filesystem::create_directory(dir.File("bin"));
        recorder("bin/xdg-open", "xdg-open.log");
        // The old PATH stays behind the new directory because the recorder script itself needs
        // tail.
        setenv("PATH", (dir.File("bin") + ":" + savedPath.value_or("/usr/bin:/bin")).c_str(), 1);
        unsetenv("SBK_VIEWER");
        std::filesystem::current_path(dir.Root());
    }
    void TearDown() override
    {
        // Leaves the scratch directory before the fixture's dir member is destroyed, which happens
        // after TearDown.
        std::filesystem::current_path(savedCwd);
        restoreEnv("SBK_VIEWER", savedViewer);
        restoreEnv("PATH", savedPath);
        restoreEnv("DISPLAY", savedDisplay);
        restoreEnv("WAYLAND_DISPLAY", savedWayland);
    }

    // Writes an executable script that appends, per run, its argument count,
    // each argument in brackets and the last line of the file named by its
    // first argument to the log, says something on both of its output
    // streams, then fails (the result must be ignored).
    std::string recorder(const std::string& name, const std::string& log)
    {
        const std::string script = dir.File(name);
        std::ofstream out(script);
        // The last line of the plot goes into the log to show what state the file was in when the
        // viewer started: showpage there means that the page was already finished. The -- keeps a
        // file name that begins with a dash from being read as an option of tail.
        out << "#!/bin/sh\n"
               "log='" << dir.File(log) << "'\n"
               "echo \"argc=$#\" >> \"$log\"\n"
               "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$log\"; done\n"
               "tail -n 1 -- \"$1\" >> \"$log\" 2>&1\n"
               "echo viewer-says-out; echo viewer-says-err >&2\n"
               "exit 3\n";
        // Closing puts the whole script on disk before it is made executable and handed out.
        out.close();
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return script;
    }

    // Writes a small plot and views it through the file object.
    static void writeAndView(const std::string& name)
    {
        PlotFile file(name, 40, 65, 500, 337);
        Plot plot(file, 100, 500, 100, 337);
        plot.frame();
        file.close();
        // The tests read the log or the captured output straight after this call, so they depend
        // on view() waiting until the viewer has ended.
        file.view();
    }

    std::string log(const std::string& name) const
    {
        const std::string path = dir.File(name);
        // A marker instead of an empty string, so a viewer that was never started differs from one
        // that logged nothing.
        return std::filesystem::exists(path) ? readFile(path) : "(not run)";
    }

    // Lists the top level only: the xdg-open script inside bin does not appear, but a stray file
    // created in the working directory does.
    std::set<std::string> entries() const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Root()))
            names.insert(entry.path().filename().string());
        return names;
    }

    ScratchDir dir;
    std::optional<std::string> savedViewer, savedPath, savedDisplay, savedWayland;
    std::filesystem::path savedCwd;
};

} // namespace

TEST_F(ViewerTest, ConfiguredViewerRunsOnceOnTheFinishedFile)
{
    setenv("SBK_VIEWER", recorder("viewer", "viewer.log").c_str(), 1);
    const std::string name = dir.File("view.ps");
    writeAndView(name);
    EXPECT_EQ(log("viewer.log"), "argc=1\n[" + name + "]\nshowpage\n");
    EXPECT_EQ(log("xdg-open.log"), "(not run)");
    const std::string text = readFile(name);
    EXPECT_EQ(countOf(text, "showpage"), 1u);
    // "showpage\n" is 9 characters long. Together with the count of 1 this shows that view() on a
    // closed file adds no second ending.
    EXPECT_EQ(text.substr(text.size() - 9), "showpage\n");
}

TEST_F(ViewerTest, ViewClosesAnOpenPageFirst)
{
    setenv("SBK_VIEWER", recorder("viewer", "viewer.log").c_str(), 1);
    {
        PlotFile file("open.ps", 40, 65, 500, 337);
        Plot plot(file, 100, 500, 100, 337);
        plot.frame();
        // The page is still open here, and the call goes through the frame, not the file. The
        // relative name must reach the viewer as it was given, without being expanded to a full
        // path.
        plot.view();
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(log("viewer.log"), "argc=1\n[open.ps]\nshowpage\n");
    EXPECT_EQ(countOf(readFile("open.ps"), "showpage"), 1u);
}

TEST_F(ViewerTest, DestructionStartsNoViewer)
{
    setenv("SBK_VIEWER", recorder("viewer", "viewer.log").c_str(), 1);
    {
        PlotFile file("quiet.ps", 40, 65, 500, 337);
        file.close();
    }
    EXPECT_EQ(log("viewer.log"), "(not run)");
}

// The default viewer starts only where it has a display to show the page
// on, and what it says does not reach the terminal.
TEST_F(ViewerTest, DefaultViewerIsXdgOpenFromPathWhenADisplayIsThere)
{
    const struct {
        const char* display;
        const char* wayland;
        // Either variable is enough to start the viewer, and one that is set but empty counts as
        // no display.
        bool runs;
    } cases[] = {{nullptr, nullptr, false}, {"", "", false}, {":0", nullptr, true},
                 {nullptr, "wayland-0", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("DISPLAY=") + (c.display ? c.display : "(unset)") +
                     " WAYLAND_DISPLAY=" + (c.wayland ? c.wayland : "(unset)"));
        restoreEnv("DISPLAY", c.display ? std::optional<std::string>(c.display) : std::nullopt);
        restoreEnv("WAYLAND_DISPLAY",
                   c.wayland ? std::optional<std::string>(c.wayland) : std::nullopt);
        // The recorder appends, so a log left from the case before would be taken for a run of
        // this one.
        std::filesystem::remove(dir.File("xdg-open.log"));
        // The capture redirects the process's output descriptors, so it also catches what a child
        // process writes. The recorder writes to both streams, so the empty result below means
        // that its output was discarded.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        writeAndView("default.ps");
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log("xdg-open.log"), c.runs ? "argc=1\n[default.ps]\nshowpage\n" : "(not run)");
        EXPECT_EQ(out + err, "");
    }
}

TEST_F(ViewerTest, NamedViewerKeepsItsOutputWithoutADisplay)
{
    setenv("SBK_VIEWER", recorder("viewer", "viewer.log").c_str(), 1);
    testing::internal::CaptureStderr();
    // SetUp has removed both display variables, so this also shows that a viewer named in
    // SBK_VIEWER starts without one.
    writeAndView("named.ps");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "viewer-says-err\n");
    EXPECT_EQ(log("viewer.log"), "argc=1\n[named.ps]\nshowpage\n");
}

TEST_F(ViewerTest, SetButEmptyStartsNothing)
{
    setenv("SBK_VIEWER", "", 1);
    writeAndView("none.ps");
    EXPECT_EQ(log("xdg-open.log"), "(not run)");
    EXPECT_EQ(readFile("none.ps"), std::string(plotHeader) +
                                       "np 100 100 mt\n500 100 lt\n500 337 lt\n100 337 lt\ncp st\n"
                                       "showpage\n");
}

// No command interpreter sees the name: blanks, separators, quotes and
// substitutions reach the viewer as one argument and run nothing.
TEST_F(ViewerTest, FileNameReachesViewerAsOneArgumentAndRunsNothingElse)
{
    setenv("SBK_VIEWER", recorder("viewer", "viewer.log").c_str(), 1);
    const std::string names[] = {
        "a b;touch pwned.ps",
        "x|touch pwned.ps&& touch pwned.ps",
        "it's \"q\" $(touch pwned.ps) `touch pwned.ps`.ps",
        "line\ntouch pwned.ps",
    };
    std::string expected;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        writeAndView(name);
        // One log serves all the names, so the expected text grows in the order of the runs. The
        // last name contains a newline and spans two log lines, but argc=1 still shows a single
        // argument.
        expected += "argc=1\n[" + name + "]\nshowpage\n";
        EXPECT_FALSE(std::filesystem::exists("pwned.ps"));
    }
    EXPECT_EQ(log("viewer.log"), expected);
    // The complete listing also catches a file created under some other name, such as a piece of a
    // split name.
    std::set<std::string> want = {"bin", "viewer", "viewer.log"};
    want.insert(std::begin(names), std::end(names));
    EXPECT_EQ(entries(), want);
}

TEST_F(ViewerTest, ViewerThatCannotStartPrintsNothingAndKeepsTheFile)
{
    // The temporary stream is closed at the end of this statement, and a file created this way has
    // no execute permission. The touch line would leave pwned.ps behind if the script were run
    // through a shell instead.
    std::ofstream(dir.File("not-executable")) << "#!/bin/sh\ntouch pwned.ps\n";
    // Four ways to fail: a path that does not exist, a bare name that PATH does not hold, a file
    // without execute permission, and a directory.
    const std::string viewers[] = {dir.File("missing-viewer"), "sbk-no-such-viewer",
                                   dir.File("not-executable"), dir.File("bin")};
    for (const std::string& viewer : viewers) {
        SCOPED_TRACE(viewer);
        setenv("SBK_VIEWER", viewer.c_str(), 1);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        writeAndView("kept.ps");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(readFile("kept.ps"),
                  std::string(plotHeader) +
                      "np 100 100 mt\n500 100 lt\n500 337 lt\n100 337 lt\ncp st\nshowpage\n");
        EXPECT_FALSE(std::filesystem::exists("pwned.ps"));
    }
}
