#include "sbk/data/Kernel.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sbk/base/Fatal.h"
#include "sbk/data/KernelTable.h"

namespace sbk {

double sclSqrDis(const SBKpoint& x, const SBKpoint& y, double width)
{
    const uint32_t n = x.GetDimension();
    if (n != y.GetDimension()) {
        fatalError("The square distance function only support equal length vector in sclSqrDis");
    }
    const double* a = x.GetFeatures();
    const double* b = y.GetFeatures();
    double sum = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
        const double difference = a[i] - b[i];
        sum += difference * difference;
    }
    return sum * (1.0 / (width * width));
}

double sclDot(const SBKpoint& x, const SBKpoint& y, double width)
{
    // Only x's features count: extra features of y are ignored, and a y too
    // short for x is an index out of range, as reading its features one by
    // one would find.
    const uint32_t n = x.GetDimension();
    if (y.GetDimension() < n) {
        fatalError("Index Out of Range in SBKpoint::GetFeature");
    }
    const double* a = x.GetFeatures();
    const double* b = y.GetFeatures();
    double sum = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
        sum += a[i] * b[i];
    }
    return sum * (1.0 / (width * width));
}

namespace {

// A table kernel over two samples: its formula of the scaled distance or
// the scaled dot product, which sclSqrDis and sclDot compute with their
// checks. K is the kernel's position in the table, so the formula is a
// constant here and compiles inline.
template <std::size_t K> double tableFormula(const SBKpoint& x, const SBKpoint& y, double width)
{
    constexpr KernelEntry kernel = kernelTable[K];
    if constexpr (kernel.input == KernelInput::ScaledDot)
        return kernel.formula(sclDot(x, y, width));
    else
        return kernel.formula(sclSqrDis(x, y, width));
}

template <std::size_t... K>
constexpr std::array<KernelFormula, sizeof...(K)> makeFormulas(std::index_sequence<K...>)
{
    return {{&tableFormula<K>...}};
}

// The formula of each table kernel, at the kernel's position.
constexpr std::array<KernelFormula, kernelCount> formulas =
    makeFormulas(std::make_index_sequence<kernelCount>());

// The formula of a Kernel made without a name.
[[noreturn]] double noFormula(const SBKpoint&, const SBKpoint&, double)
{
    fatalError("Kernel without a formula in Kernel::Evaluate");
}

} // namespace

Kernel::Kernel() : name("NONE"), width(1.0), degree(1.0), formula(noFormula)
{
}

Kernel::Kernel(const char* kernelName, double width) : width(width), degree(1.0), formula(nullptr)
{
    // A kernel that takes a degree carries it after its name ("poly3",
    // "hpoly2.5"): the longest leading number there (0 when there is none,
    // so "polynomial" is "poly" of degree 0), and the name is cut before it.
    std::size_t length = std::strlen(kernelName);
    for (const KernelEntry& kernel : kernelTable) {
        const std::size_t nameLength = std::strlen(kernel.name);
        if (kernel.takesDegree && std::strncmp(kernelName, kernel.name, nameLength) == 0) {
            degree = std::strtod(kernelName + nameLength, nullptr);
            length = nameLength;
            break;
        }
    }
    if (length > maxNameLength) {
        fatalError("Unrecognized Kernel Function");
    }
    name.assign(kernelName, length);

    const KernelEntry* kernel = findKernel(name);
    if (kernel == nullptr) {
        fatalError("Unrecognized Kernel Function");
    }
    formula = formulas[static_cast<std::size_t>(kernel - kernelTable)];
}

bool takeBiasMarker(char* name)
{
    if (name[0] != '+')
        return false;
    std::memmove(name, name + 1, std::strlen(name));
    return true;
}

bool takeBiasMarker(std::string& name)
{
    if (name.empty() || name[0] != '+')
        return false;
    name.erase(0, 1);
    return true;
}

} // namespace sbk
