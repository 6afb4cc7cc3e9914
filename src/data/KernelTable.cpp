#include "sbk/data/KernelTable.h"

#include <algorithm>

namespace sbk {

namespace {

// The usage text indents the names by four blanks and starts the
// descriptions in the fifteenth column.
const std::size_t nameIndent = 4;
const std::size_t descriptionColumn = 14;

} // namespace

const KernelEntry* findKernel(std::string_view name)
{
    for (const KernelEntry& kernel : kernelTable) {
        if (name == kernel.name)
            return &kernel;
    }
    return nullptr;
}

std::string kernelUsageLine(const KernelEntry& kernel)
{
    std::string line = std::string(nameIndent, ' ') + kernel.name;
    // A name too long for its column still keeps one blank before the
    // description.
    line.resize(std::max(line.size() + 1, descriptionColumn), ' ');
    return line + kernel.description;
}

} // namespace sbk
