// Where AtomicFile puts its bytes: regular files are replaced by a rename,
// everything else (an open descriptor named as /dev/stdout or /dev/fd/N, a
// pipe, a device) is written in place, after what is already there.
#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sbk/base/AtomicFile.h"
#include "sbk/base/SBKerror.h"
#include "support/ScratchDir.h"

using namespace sbk;
using namespace sbk::testsupport;

namespace {

// Writes the text through an AtomicFile on the path and commits it.
void save(const std::string& path, const std::string& text)
{
    AtomicFile file(path, "test output");
    file.Write(text);
    file.Commit();
}

void writeAll(int fd, const std::string& text)
{
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The ways of naming descriptor n; "link" is a symbolic link in the scratch
// directory to /dev/fd/n.
struct NamedDescriptor {
    const char* name;
    std::string (*path)(const ScratchDir& dir, int n);
};

const NamedDescriptor kNames[] = {
    {"/dev/fd/N", [](const ScratchDir&, int n) { return "/dev/fd/" + std::to_string(n); }},
    {"/proc/self/fd/N", [](const ScratchDir&, int n) { return "/proc/self/fd/" + std::to_string(n); }},
    {"link to /dev/fd/N",
     [](const ScratchDir& dir, int n) {
         const std::string link = dir.File("out-link");
         ::unlink(link.c_str());
         EXPECT_EQ(::symlink(("/dev/fd/" + std::to_string(n)).c_str(), link.c_str()), 0);
         return link;
     }},
};

// A shell's "cmd /dev/stdout >> log": the earlier lines of the log stay,
// the new bytes follow them, and the log is the same file (not replaced by
// a rename, which would also drop what the shell writes after).
TEST(AtomicFileTest, DescriptorOfAnAppendedFileKeepsItsContent)
{
    for (const NamedDescriptor& named : kNames) {
        SCOPED_TRACE(named.name);
        ScratchDir dir;
        const std::string log = dir.File("log.txt");
        writeFile(log, "earlier line\n");
        struct stat before;
        ASSERT_EQ(::stat(log.c_str(), &before), 0);
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);

        save(named.path(dir, fd), "new line\n");
        writeAll(fd, "later line\n");
        ::close(fd);

        EXPECT_EQ(readFile(log), "earlier line\nnew line\nlater line\n");
        struct stat after;
        ASSERT_EQ(::stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        ::unlink(dir.File("out-link").c_str());
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Root()),
                                std::filesystem::directory_iterator()),
                  1)
            << "no temporary file beside the log";
    }
}

// "{ echo header; cmd /dev/stdout; echo footer; } > out": the descriptor
// was truncated once by the shell and is shared by every writer, so the
// bytes land between the header and the footer.
TEST(AtomicFileTest, DescriptorOfAGroupRedirectionWritesAtItsPosition)
{
    for (const NamedDescriptor& named : kNames) {
        SCOPED_TRACE(named.name);
        ScratchDir dir;
        const std::string out = dir.File("out.txt");
        writeFile(out, "a longer old content that the shell truncated\n");
        const int fd = ::open(out.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        writeAll(fd, "header\n");
        save(named.path(dir, fd), "body\n");
        writeAll(fd, "footer\n");
        ::close(fd);
        EXPECT_EQ(readFile(out), "header\nbody\nfooter\n");
    }
}

// A pipe, named through its descriptor or as a named pipe in a folder: the
// reader gets every byte, and no temporary file is tried beside it.
TEST(AtomicFileTest, PipesGetTheBytes)
{
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += std::to_string(i) + "\n";  // more than a pipe buffer holds

    for (const NamedDescriptor& named : kNames) {
        SCOPED_TRACE(named.name);
        ScratchDir dir;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::string got;
        std::thread reader([&] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
                got.append(buffer, static_cast<std::size_t>(n));
        });
        try {
            save(named.path(dir, fds[1]), text);
        } catch (const SBKerror& e) {
            ADD_FAILURE() << e.what();
        }
        ::close(fds[1]);
        reader.join();
        ::close(fds[0]);
        EXPECT_EQ(got, text);
    }

    ScratchDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = readFile(fifo); });
    save(fifo, text);
    reader.join();
    EXPECT_EQ(got, text);
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// What cannot take the bytes is refused before anything is written: a
// descriptor that is closed or open for reading only, a directory.
TEST(AtomicFileTest, RefusesWhatCannotBeWritten)
{
    ScratchDir dir;
    const std::string input = dir.File("input.txt");
    writeFile(input, "read only\n");
    const int reading = ::open(input.c_str(), O_RDONLY);
    ASSERT_GE(reading, 0);
    const int closed = ::dup(reading);
    ASSERT_GE(closed, 0);
    ::close(closed);

    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"/dev/fd/" + std::to_string(reading),
         "cannot save test output /dev/fd/" + std::to_string(reading) + ": cannot write /dev/fd/" +
             std::to_string(reading) + ": it is open for reading only"},
        {"/dev/fd/" + std::to_string(closed), "cannot save test output /dev/fd/" + std::to_string(closed) +
                                                  ": cannot use /dev/fd/" + std::to_string(closed) +
                                                  ": Bad file descriptor"},
        {dir.File(""), "cannot save test output " + dir.File("") + ": " + dir.File("") +
                           " exists and is not a regular file; it is left as it is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            save(c.path, "bytes\n");
            ADD_FAILURE() << "saved";
        } catch (const SBKerror& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    ::close(reading);
    EXPECT_EQ(readFile(input), "read only\n");
}

// A regular file, also behind a link, is still replaced whole by a rename,
// and WritesDirectly tells the two kinds of destination apart.
TEST(AtomicFileTest, RegularFilesAreReplacedByARename)
{
    ScratchDir dir;
    const std::string file = dir.File("file.txt");
    writeFile(file, "old bytes that are longer\n");
    const std::string link = dir.File("link");
    ASSERT_EQ(::symlink("file.txt", link.c_str()), 0);
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    save(link, "new\n");
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(file), "new\n");

    EXPECT_FALSE(WritesDirectly(file));
    EXPECT_FALSE(WritesDirectly(link));
    EXPECT_FALSE(WritesDirectly(dir.File("missing.txt")));
    EXPECT_TRUE(WritesDirectly("/dev/null"));
    EXPECT_TRUE(WritesDirectly("/dev/stdout"));
    EXPECT_TRUE(WritesDirectly("/dev/fd/2"));
}

// A destination whose name is as long as its folder allows is saved (its
// temporary name is shortened to fit, also within a character of UTF-8);
// one byte longer is refused.
TEST(AtomicFileTest, NamesUpToTheFolderLimitAreSaved)
{
    ScratchDir dir;
    const std::size_t limit = NameLimit(dir.File(""));
    ASSERT_GT(limit, 40u);
    const std::string ascii(limit, 'a');
    const std::string utf8 = std::string(limit - 2, 'b') + "\xc3\xa9";  // ends with an e-acute
    for (const std::string& name : {ascii, utf8}) {
        save(dir.File(name), "bytes\n");
        EXPECT_EQ(readFile(dir.File(name)), "bytes\n");
    }
    const std::string tooLong(limit + 1, 'c');
    try {
        save(dir.File(tooLong), "bytes\n");
        ADD_FAILURE() << "saved";
    } catch (const SBKerror& e) {
        EXPECT_NE(std::string(e.what()).find(": File name too long"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(::access(dir.File(tooLong).c_str(), F_OK), -1);
}

} // namespace
