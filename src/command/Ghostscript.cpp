/*
 * Finds the gs program and runs it as a child process to render one page. FindGhostscript searches
 * PATH and returns a full candidate path, which RunGhostscript takes as gs. The child's error
 * output comes back through a pipe, and its first non-blank line becomes the detail of any error
 * thrown. Success needs both a zero exit status and a non-empty output file.
 */
#include "sbk/command/Ghostscript.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sbk/base/SBKerror.h"

extern char** environ;

namespace sbk {

namespace {

// Ghostscript reads '%' in an output file name as a page-number format.
std::string escapePercent(const std::string& path)
{
    // Doubling makes each percent sign literal: "plot%d.png" becomes "plot%%d.png".
    std::string escaped;
    for (char c : path) {
        escaped += c;
        if (c == '%')
            escaped += '%';
    }
    return escaped;
}

// The first line of Ghostscript's messages that says something.
std::string firstMessage(const std::string& text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            return line;
        start = end + 1;
    }
    return "";
}

} // namespace

std::string FindGhostscript(const std::string& why)
{
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    std::size_t start = 0;
    // The bound is inclusive so that an empty last entry is still tried: in "/usr/bin:" start
    // reaches 9, the length, and the empty entry means the current folder. An unset PATH is
    // handled the same way.
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::string folder = folders.substr(start, end - start);
        if (folder.empty())
            folder = ".";
        const std::string candidate = folder + "/gs";
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    throw SBKerror(why + " needs Ghostscript (gs), which is not on PATH; install it (Debian "
                         "package ghostscript) or write a .ps file");
}

void RunGhostscript(const std::string& gs, const std::string& device, const std::string& ps,
                    const std::string& output, int width, int height)
{
    std::vector<std::string> words = {gs,
                                      "-q",
                                      "-dSAFER",
                                      "-dBATCH",
                                      "-dNOPAUSE",
                                      "-sDEVICE=" + device,
                                      "-dDEVICEWIDTHPOINTS=" + std::to_string(width),
                                      "-dDEVICEHEIGHTPOINTS=" + std::to_string(height),
                                      "-dFIXEDMEDIA"};
    // At 72 points to the inch, 144 dots per inch gives two pixels per point, so a page 600 points
    // wide becomes 1200 pixels.
    if (device == "png16m")
        words.push_back("-r144");
    words.push_back("-sOutputFile=" + escapePercent(output));
    // A file name that starts like an option is made a path.
    words.push_back(ps[0] == '-' ? "./" + ps : ps);
    // The pointers refer to the strings inside words, which must not change or grow until the
    // spawn is done.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    // The argument array has to end with a null pointer.
    argv.push_back(nullptr);

    int messages[2];
    if (::pipe(messages) != 0)
        throw SBKerror(std::string("cannot start Ghostscript: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child runs these actions in order: the pipe's write end must be duplicated onto
    // descriptor 2 before the originals are closed.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, messages[1], 2);
    posix_spawn_file_actions_addclose(&actions, messages[0]);
    posix_spawn_file_actions_addclose(&actions, messages[1]);
    pid_t child = 0;
    const int started = posix_spawn(&child, gs.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent must also close its write end, next, or the read loop would never see end of
    // file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(messages[1]);
    // posix_spawn returns the error number itself, so the message uses started rather than errno.
    if (started != 0) {
        ::close(messages[0]);
        throw SBKerror("cannot start Ghostscript " + gs + ": " + std::strerror(started));
    }
    // The pipe is drained before waiting: a child blocked on a full pipe would never exit, and
    // waitpid would hang. A read interrupted by a signal is retried.
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(messages[0], buffer, sizeof buffer);
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(messages[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string said = firstMessage(text);
    // The exit status is defined only for a normal exit, so WIFEXITED is tested first, here and in
    // the message.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw SBKerror("Ghostscript failed to render the plot" +
                       (WIFEXITED(status) ? " (status " + std::to_string(WEXITSTATUS(status)) + ")"
                                          : std::string(" (killed by a signal)")) +
                       (said.empty() ? std::string() : ": " + said));
    // A zero exit status alone does not prove that a page was written.
    struct stat st;
    if (::stat(output.c_str(), &st) != 0 || st.st_size == 0)
        throw SBKerror("Ghostscript wrote no output for the plot" +
                       (said.empty() ? std::string() : ": " + said));
}

} // namespace sbk
