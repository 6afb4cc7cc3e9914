// The stops that run no destructors (the fatal stop, a signal) still remove
// the temporary file of an output being written; a write beyond the
// file-size limit fails and is reported instead of killing the process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "sbk/base/AtomicFile.h"
#include "sbk/base/Fatal.h"
#include "sbk/base/PendingFiles.h"
#include "sbk/base/SBKerror.h"
#include "support/ScratchDir.h"

using namespace sbk;
using namespace sbk::testsupport;

namespace {

std::set<std::string> namesIn(const std::filesystem::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Starts an output over the old file, writes part of it to the disk, and
// stops the process the way given without committing: the temporary file
// exists when the stop comes.
[[noreturn]] void stopWhileWriting(const std::string& path, int signal)
{
    RemovePendingFilesOnSignals();
    AtomicFile file(path, "output");
    file.Write(std::string(100000, 'x'));  // beyond the buffer: on the disk
    if (signal == 0)
        fatalError("stopped while writing");
    ::raise(signal);
    std::_Exit(3);  // not reached
}

TEST(PendingFilesDeathTest, StopsWhileWritingLeaveNoTemporaryFile)
{
    struct Case {
        const char* name;
        int signal;  // 0: the fatal stop
    };
    const Case cases[] = {{"fatal stop", 0},     {"SIGINT", SIGINT},   {"SIGTERM", SIGTERM},
                          {"SIGHUP", SIGHUP},    {"SIGPIPE", SIGPIPE}, {"SIGABRT", SIGABRT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir.File("out.txt");
        writeFile(path, "old\n");
        if (c.signal == 0)
            EXPECT_EXIT(stopWhileWriting(path, 0), testing::ExitedWithCode(1),
                        "^Fatal Error: stopped while writing\n$");
        else
            EXPECT_EXIT(stopWhileWriting(path, c.signal), testing::KilledBySignal(c.signal), "");
        EXPECT_EQ(namesIn(dir.Root()), std::set<std::string>{"out.txt"});
        EXPECT_EQ(readFile(path), "old\n");
    }
}

// A child made by fork that stops (a death test, a worker process) leaves
// its parent's temporary file alone: the parent still commits it.
TEST(PendingFilesDeathTest, ForkedChildLeavesTheParentsFiles)
{
    ScratchDir dir;
    const std::string path = dir.File("out.txt");
    AtomicFile file(path, "output");
    file.Write("parent's bytes\n");
    EXPECT_EXIT(fatalError("child stops"), testing::ExitedWithCode(1), "^Fatal Error: child stops\n$");
    file.Commit();
    EXPECT_EQ(readFile(path), "parent's bytes\n");
}

// A signal that was ignored when the program started stays ignored (a run
// under nohup keeps running), and the file is committed.
TEST(PendingFilesDeathTest, IgnoredSignalsStayIgnored)
{
    ScratchDir dir;
    const std::string path = dir.File("out.txt");
    EXPECT_EXIT(
        {
            std::signal(SIGHUP, SIG_IGN);
            RemovePendingFilesOnSignals();
            AtomicFile file(path, "output");
            file.Write("new\n");
            ::raise(SIGHUP);
            file.Commit();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(path), "new\n");
}

// Writes more than a file-size limit of 1024 bytes allows, with SIGXFSZ at
// its default action (which ends the process) before the program's set-up.
[[noreturn]] void writeBeyondTheLimit(const std::string& path)
{
    const rlimit small{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &small);
    std::signal(SIGXFSZ, SIG_DFL);
    RemovePendingFilesOnSignals();
    try {
        AtomicFile file(path, "output");
        file.Write(std::string(100000, 'x'));
        file.Commit();
    } catch (const SBKerror& e) {
        fatalError(e.what());
    }
    std::exit(0);
}

// Under a file-size limit the write fails with EFBIG and is reported as a
// failed save; the old file and nothing else stays.
TEST(PendingFilesDeathTest, WritingBeyondTheFileSizeLimitIsReported)
{
    ScratchDir dir;
    const std::string path = dir.File("out.txt");
    writeFile(path, "old\n");
    EXPECT_EXIT(writeBeyondTheLimit(path), testing::ExitedWithCode(1),
        "^Fatal Error: cannot save output .*out\\.txt: cannot write .*\\.out\\.txt\\.tmp-.*: File too "
        "large\n$");
    EXPECT_EQ(namesIn(dir.Root()), std::set<std::string>{"out.txt"});
    EXPECT_EQ(readFile(path), "old\n");
}

// Slots are given back: more files than the record holds, one after
// another, are all recorded, and a dropped file is no longer removed.
TEST(PendingFilesTest, SlotsAreReused)
{
    ScratchDir dir;
    for (int i = 0; i < 200; ++i) {
        const int slot = AddPendingFile(dir.File("f" + std::to_string(i)));
        ASSERT_GE(slot, 0) << i;
        DropPendingFile(slot);
    }
    const std::string kept = dir.File("kept");
    writeFile(kept, "x");
    DropPendingFile(AddPendingFile(kept));
    RemovePendingFiles();
    EXPECT_TRUE(fileExists(kept));
    EXPECT_EQ(AddPendingFile(""), -1);
    DropPendingFile(-1);
}

} // namespace
