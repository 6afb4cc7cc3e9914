#include "sbk/base/Fatal.h"

#include <cstdlib>
#include <iostream>

namespace sbk {

void fatalError(const std::string& text, int status)
{
    std::cerr << "Fatal Error: " << text << std::endl;
    std::exit(status);
}

} // namespace sbk
