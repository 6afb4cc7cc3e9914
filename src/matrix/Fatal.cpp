/*
 * Reports an error, then ends the process.
 */
#include "matrix/Fatal.h"

#include <cstdlib>
#include <iostream>

void fatalError(const std::string& text, int status)
{
    std::cerr << "Fatal Error: " << text << std::endl;
    // Static destructors run; those of live locals don't.
    std::exit(status);
}
