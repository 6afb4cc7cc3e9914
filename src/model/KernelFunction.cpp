#include "sbk/model/KernelFunction.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "sbk/base/SBKerror.h"
#include "sbk/data/KernelTable.h"

namespace sbk {

static_assert(kernelCount == KernelFunction::Bubble + 1,
              "KernelFunction::Kind names every position of the kernel table");

namespace {

// Squared distance and dot product, summed from the first feature on and
// then scaled, as the sample layer's sclSqrDis and sclDot do.
inline double squaredDistance(const double* x, const double* y, uint32_t n, double scale)
{
    double sum = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
        const double difference = x[i] - y[i];
        sum += difference * difference;
    }
    return sum * scale;
}

inline double dot(const double* x, const double* y, uint32_t n, double scale)
{
    double sum = 0.0;
    for (uint32_t i = 0; i < n; ++i)
        sum += x[i] * y[i];
    return sum * scale;
}

// A table kernel over two arrays: its formula of the scaled quantity it
// reads. K is the kernel's position in the table, so the formula is a
// constant here and compiles inline.
template <std::size_t K>
double tableFormula(const double* x, const double* y, uint32_t n, double scale)
{
    constexpr KernelEntry kernel = kernelTable[K];
    if constexpr (kernel.input == KernelInput::ScaledDot)
        return kernel.formula(dot(x, y, n, scale));
    else
        return kernel.formula(squaredDistance(x, y, n, scale));
}

typedef double (*ArrayFormula)(const double*, const double*, uint32_t, double);

template <std::size_t... K>
constexpr std::array<ArrayFormula, sizeof...(K)> makeFormulas(std::index_sequence<K...>)
{
    return {{&tableFormula<K>...}};
}

// The formula of each table kernel, at the kernel's position.
constexpr std::array<ArrayFormula, kernelCount> formulas =
    makeFormulas(std::make_index_sequence<kernelCount>());

// "a, b, c" for the table's names, and "a and b" (", " before all but the
// last) for those that take a degree.
std::string listNames(bool degreeOnly, const char* lastSeparator)
{
    std::vector<const char*> names;
    for (const KernelEntry& kernel : kernelTable) {
        if (!degreeOnly || kernel.takesDegree)
            names.push_back(kernel.name);
    }
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            list += i + 1 == names.size() ? lastSeparator : ", ";
        list += names[i];
    }
    return list;
}

} // namespace

KernelFunction::KernelFunction()
    : name("gauss"), kind(Gauss), formula(formulas[Gauss]), width(1.0), degree(1.0), scale(1.0)
{
}

KernelFunction::KernelFunction(const std::string& name_, double width_, double degree_)
    : name(name_), kind(Gauss), formula(nullptr), width(width_), degree(degree_), scale(0.0)
{
    const KernelEntry* kernel = findKernel(name);
    if (kernel == nullptr)
        throwBadSetting("kernel", "unknown kernel \"" + name + "\" (valid kernels: " + listNames(false, ", ") + ")");
    const std::size_t position = static_cast<std::size_t>(kernel - kernelTable);
    kind = static_cast<Kind>(position);
    formula = formulas[position];
    if (!(width > 0.0) || !std::isfinite(width))
        throwBadSetting("width", "kernel width must be positive and finite, not " + std::to_string(width));
    if (!std::isfinite(degree))
        throwBadSetting("degree", "kernel degree must be finite");
    if (degree != 1.0 && !kernel->takesDegree)
        throwBadSetting("degree", "kernel \"" + name + "\" takes no degree (only " +
                       listNames(true, " and ") + " do)");
    scale = 1.0 / (width * width);
}

std::string KernelFunction::NameList(const char* lastSeparator)
{
    return listNames(false, lastSeparator);
}

const std::vector<std::string>& KernelFunction::Names()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const KernelEntry& kernel : kernelTable)
            list.push_back(kernel.name);
        return list;
    }();
    return names;
}

bool KernelFunction::TakesDegree(const std::string& n)
{
    const KernelEntry* kernel = findKernel(n);
    return kernel != nullptr && kernel->takesDegree;
}

double KernelFunction::operator()(const double* x, const double* y, uint32_t n) const
{
    double value = formula(x, y, n, scale);
    if (degree != 1.0)
        value = degree == 2.0 ? value * value : std::pow(value, degree);
    return value;
}

} // namespace sbk
