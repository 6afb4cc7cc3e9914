// The one place where the library stops on an error it cannot recover from.
#ifndef SBK_FATAL_H
#define SBK_FATAL_H

#include <string>

#include "sbk/base/SBKerror.h"

namespace sbk {

// Writes "Fatal Error: " and the text to standard error, ends the line,
// flushes, and ends the process with the given status, after removing the
// temporary files of outputs still being written (PendingFiles.h). While a
// FatalErrorsThrow scope is alive on the calling thread it prints nothing and
// throws SBKerror with the text, of the given kind, instead.
[[noreturn]] void fatalError(const std::string& text, int status = 1, ErrorKind kind = ErrorKind::General);

// Turns the fatal stops of the matrix, sample, machine and plot layers into
// SBKerror exceptions for as long as the object lives, on the thread that
// made it (scopes nest). Programs never make one: for them a fatal error ends
// the process, as it always has. A caller that embeds the layers, and must
// survive bad input or a breakdown of the numerics, runs them under one:
//
//     sbk::FatalErrorsThrow guard;
//     machine.train();   // a failed Cholesky factorisation throws SBKerror
//
// The layers release what they own when such an exception passes; a machine
// whose training was interrupted holds no model (train it again).
class FatalErrorsThrow {
public:
    FatalErrorsThrow();
    ~FatalErrorsThrow();
    FatalErrorsThrow(const FatalErrorsThrow&) = delete;
    FatalErrorsThrow& operator=(const FatalErrorsThrow&) = delete;
};

// Whether a FatalErrorsThrow scope is alive on the calling thread.
bool fatalErrorsThrow();

} // namespace sbk

#endif
