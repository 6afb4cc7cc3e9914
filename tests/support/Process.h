// Runs a program for a test as a user would start it, without a command
// interpreter: the arguments reach it exactly as given.
#ifndef SBK_TESTS_SUPPORT_PROCESS_H
#define SBK_TESTS_SUPPORT_PROCESS_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sbk::testsupport {

// The path of a program built by this project.
inline std::string builtProgram(const std::string& name)
{
    return std::string(SBK_BINARY_DIR) + "/" + name;
}

struct Command {
    std::string program;             // path of the executable
    std::vector<std::string> args;   // the arguments after argv[0]
    std::string argv0 = "";          // argv[0]; empty: the program's path
    std::string workingDirectory = "";  // empty: the test's own
    std::vector<std::pair<std::string, std::string>> environment = {};  // set for the program
};

struct RunResult {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out;  // what it wrote to standard output
    std::string err;  // and to standard error
};

// Replaces the calling process with the command's program, after moving to
// its working directory, setting its environment and sending standard
// output to outFd and standard error to errFd (-1: left as they are). Ends
// the process with status 126 when that set-up fails and 127 when the
// program cannot be started. Meant for a child process.
[[noreturn]] inline void execCommand(const Command& command, int outFd, int errFd)
{
    if ((outFd >= 0 && dup2(outFd, 1) < 0) || (errFd >= 0 && dup2(errFd, 2) < 0))
        _exit(126);
    if (!command.workingDirectory.empty() && chdir(command.workingDirectory.c_str()) != 0)
        _exit(126);
    for (const auto& variable : command.environment)
        if (setenv(variable.first.c_str(), variable.second.c_str(), 1) != 0)
            _exit(126);
    std::vector<std::string> words{command.argv0.empty() ? command.program : command.argv0};
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    execv(command.program.c_str(), argv.data());
    _exit(127);
}

// For death tests, which run in a child already: becomes the command's
// program with standard output dropped and standard error left to the test
// framework.
[[noreturn]] inline void becomeCommand(const Command& command)
{
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0)
        _exit(126);
    execCommand(command, null, -1);
}

// Runs the command to its end and gives its exit status and everything it
// wrote to each stream.
inline RunResult runCommand(const Command& command)
{
    RunResult result;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (out != nullptr && err != nullptr) {
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0)
            execCommand(command, fileno(out), fileno(err));
        int status = 0;
        if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        for (auto [file, text] : {std::make_pair(out, &result.out), std::make_pair(err, &result.err)}) {
            std::rewind(file);
            char buffer[4096];
            size_t got;
            while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
                text->append(buffer, got);
        }
    }
    if (out != nullptr)
        std::fclose(out);
    if (err != nullptr)
        std::fclose(err);
    return result;
}

// Runs the command to its end with standard output on outFd, shared with
// the caller (the program writes at the descriptor's position), and
// standard error dropped. Gives the exit status; -1 when the program did
// not exit normally.
inline int runWithOutputTo(const Command& command, int outFd)
{
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0)
        return -1;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0)
        execCommand(command, outFd, null);
    close(null);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
        return WEXITSTATUS(status);
    return -1;
}

} // namespace sbk::testsupport

#endif
