#include "sbk/base/Fatal.h"

#include <cstdlib>
#include <iostream>

#include "sbk/base/PendingFiles.h"
#include "sbk/base/SBKerror.h"

namespace sbk {

namespace {

// Nesting depth of the FatalErrorsThrow scopes of this thread.
thread_local unsigned throwDepth = 0;

} // namespace

void fatalError(const std::string& text, int status, ErrorKind kind)
{
    if (throwDepth > 0)
        throw SBKerror(text, kind);
    // exit runs no destructors: the temporary files of the outputs being
    // written go here.
    RemovePendingFiles();
    std::cerr << "Fatal Error: " << text << std::endl;
    std::exit(status);
}

FatalErrorsThrow::FatalErrorsThrow()
{
    ++throwDepth;
}

FatalErrorsThrow::~FatalErrorsThrow()
{
    --throwDepth;
}

bool fatalErrorsThrow()
{
    return throwDepth > 0;
}

} // namespace sbk
