#include "sbk/data/Kernel.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sbk/base/Fatal.h"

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

// The nine formulas, with d the scaled squared distance and s the scaled
// dot product.

double gaussFormula(const SBKpoint& x, const SBKpoint& y, double width)
{
    return std::exp(-sclSqrDis(x, y, width));
}

double laplaceFormula(const SBKpoint& x, const SBKpoint& y, double width)
{
    return std::exp(-std::sqrt(sclSqrDis(x, y, width)));
}

double polyFormula(const SBKpoint& x, const SBKpoint& y, double width)
{
    return sclDot(x, y, width) + 1.0;
}

double hpolyFormula(const SBKpoint& x, const SBKpoint& y, double width)
{
    return sclDot(x, y, width);
}

double cauchyFormula(const SBKpoint& x, const SBKpoint& y, double width)
{
    return 1.0 / (1.0 + sclSqrDis(x, y, width));
}

double cubicFormula(const SBKpoint& x, const SBKpoint& y, double width)
{
    const double d = sclSqrDis(x, y, width);
    return std::sqrt(d) * d;
}

double rFormula(const SBKpoint& x, const SBKpoint& y, double width)
{
    return std::sqrt(sclSqrDis(x, y, width));
}

double tpsFormula(const SBKpoint& x, const SBKpoint& y, double width)
{
    // r^2 ln r, written as (d / 2) ln d; the 1 added at d == 0 gives ln 1 = 0
    // there instead of 0 times minus infinity.
    const double d = sclSqrDis(x, y, width);
    const double e = d == 0.0 ? 1.0 : 0.0;
    return (0.5 * d) * std::log(d + e);
}

double bubbleFormula(const SBKpoint& x, const SBKpoint& y, double width)
{
    return sclSqrDis(x, y, width) < 1.0 ? 1.0 : 0.0;
}

// The formula of a Kernel made without a name.
[[noreturn]] double noFormula(const SBKpoint&, const SBKpoint&, double)
{
    fatalError("Kernel without a formula in Kernel::Evaluate");
}

struct NamedFormula {
    const char* name;
    KernelFormula formula;
};

// Matched in this order, whole name, case-sensitive.
const NamedFormula formulas[] = {
    {"gauss", gaussFormula},   {"laplace", laplaceFormula}, {"poly", polyFormula},
    {"hpoly", hpolyFormula},   {"cauchy", cauchyFormula},   {"cubic", cubicFormula},
    {"r", rFormula},           {"tps", tpsFormula},         {"bubble", bubbleFormula},
};

} // namespace

Kernel::Kernel() : width(1.0), degree(1.0), formula(noFormula)
{
    std::strcpy(name, "NONE");
}

Kernel::Kernel(const char* kernelName, double width) : width(width), degree(1.0), formula(nullptr)
{
    // "poly<degree>" and "hpoly<degree>" carry their degree after the name;
    // the longest leading number is taken (0 when there is none) and the
    // name is cut to "poly" or "hpol" plus one more character.
    std::size_t length = std::strlen(kernelName);
    if (std::strncmp(kernelName, "poly", 4) == 0) {
        degree = std::strtod(kernelName + 4, nullptr);
        length = 4;
    } else if (std::strncmp(kernelName, "hpol", 4) == 0) {
        const std::size_t cut = length < 5 ? length : 5;
        degree = std::strtod(kernelName + cut, nullptr);
        length = cut;
    }
    // No kernel name is that long; refusing it here keeps the copy in bounds.
    if (length >= sizeof name) {
        fatalError("Unrecognized Kernel Function");
    }
    std::memcpy(name, kernelName, length);
    name[length] = '\0';

    for (const NamedFormula& candidate : formulas) {
        if (std::strcmp(name, candidate.name) == 0) {
            formula = candidate.formula;
            break;
        }
    }
    if (formula == nullptr) {
        fatalError("Unrecognized Kernel Function");
    }
}

bool takeBiasMarker(char* name)
{
    if (name[0] != '+')
        return false;
    std::memmove(name, name + 1, std::strlen(name));
    return true;
}

} // namespace sbk
