// The single way the system stops on an error it cannot recover from.
#ifndef SBK_FATAL_H
#define SBK_FATAL_H

#include <string>

namespace sbk {

// Writes "Fatal Error: " and the text to standard error, ends the line,
// flushes, and ends the process with the given status.
[[noreturn]] void fatalError(const std::string& text, int status = 1);

} // namespace sbk

#endif
