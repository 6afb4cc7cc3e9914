// What the subcommands of the sbk program share: the error that means a bad
// command line, number formatting, and the checks made on output paths
// before any work starts.
#ifndef SBK_COMMAND_COMMANDSUPPORT_H
#define SBK_COMMAND_COMMANDSUPPORT_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sbk/readers/Numbers.h"

namespace sbk {

// A command line that asks for something impossible (a bad option value, a
// combination of options that does not go together). The program reports it
// with exit status 2; every other failure (files, data, numerics) is an
// SBKerror and gives status 1.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// The shortest text that reads back to the same double (std::to_chars).
std::string ExactNumber(double value);
// Six significant digits (%g), for reports meant for people.
std::string ShortNumber(double value);


// Throws SBKerror unless a file can be written at path by renaming a
// temporary file into its folder: the folder exists, is a folder and is
// writable, the file name fits the folder's limit and the path itself is
// not a folder. A path that is written
// directly (a device, a pipe, /dev/stdout) passes. kind names the file in
// the message ("model", "predictions", "plot").
void CheckOutputPath(const std::string& path, const std::string& kind);

// Throws SBKerror when the output would replace the input file itself
// (the same file by device and inode).
void CheckNotSameFile(const std::string& output, const std::string& outputKind,
                      const std::string& input, const std::string& inputKind);

// Throws SBKerror unless path names a readable regular file (or something
// that reads like one, such as a pipe); kind names it in the message.
void CheckInputPath(const std::string& path, const std::string& kind);

} // namespace sbk

#endif
