// The kernel names and formulas, in one table that the sample layer's
// Kernel, the model's KernelFunction and the usage text of the tools are
// made from.
#ifndef SBK_KERNELTABLE_H
#define SBK_KERNELTABLE_H

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

namespace sbk {

// The one quantity of a pair of samples x, y at width w that a formula
// reads: the squared distance |x - y|^2 / w^2 or the dot product x.y / w^2,
// each summed from the first feature on and then multiplied by 1 / (w * w).
enum class KernelInput { ScaledDistance, ScaledDot };

// One kernel: its name, whether the name may carry a degree (the value is
// then raised to it; such a name must begin no other name, since what
// follows it is read as the degree), the quantity it reads, its formula of
// that quantity, and the description the usage text gives it.
struct KernelEntry {
    const char* name;
    bool takesDegree;
    KernelInput input;
    double (*formula)(double quantity);
    const char* description;
};

// The formulas, with d the scaled squared distance and s the scaled dot
// product. Inline, so that the evaluation of a kernel chosen from the table
// compiles to the formula itself.
namespace kernelFormula {

inline double gauss(double d) { return std::exp(-d); }
inline double laplace(double d) { return std::exp(-std::sqrt(d)); }
inline double poly(double s) { return s + 1.0; }
inline double hpoly(double s) { return s; }
inline double cauchy(double d) { return 1.0 / (1.0 + d); }
inline double cubic(double d) { return std::sqrt(d) * d; }
inline double r(double d) { return std::sqrt(d); }
// r^2 ln r, written as (d / 2) ln d; the 1 added at d == 0 gives ln 1 = 0
// there instead of 0 times minus infinity.
inline double tps(double d)
{
    const double e = d == 0.0 ? 1.0 : 0.0;
    return (0.5 * d) * std::log(d + e);
}
// 0 at exactly d == 1.
inline double bubble(double d) { return d < 1.0 ? 1.0 : 0.0; }

} // namespace kernelFormula

// Names are matched in this order, whole and case-sensitive.
inline constexpr KernelEntry kernelTable[] = {
    {"gauss", false, KernelInput::ScaledDistance, kernelFormula::gauss, "Gaussian"},
    {"laplace", false, KernelInput::ScaledDistance, kernelFormula::laplace, "Laplacian"},
    {"poly", true, KernelInput::ScaledDot, kernelFormula::poly, "Polynomial"},
    {"hpoly", true, KernelInput::ScaledDot, kernelFormula::hpoly, "Homogeneous Polynomial"},
    {"cauchy", false, KernelInput::ScaledDistance, kernelFormula::cauchy,
     "Cauchy (heavy tailed) in distance"},
    {"cubic", false, KernelInput::ScaledDistance, kernelFormula::cubic, "Cube of distance"},
    {"r", false, KernelInput::ScaledDistance, kernelFormula::r, "Distance"},
    {"tps", false, KernelInput::ScaledDistance, kernelFormula::tps, "'Thin-plate' spline"},
    {"bubble", false, KernelInput::ScaledDistance, kernelFormula::bubble,
     "Neighbourhood indicator"},
};

inline constexpr std::size_t kernelCount = sizeof kernelTable / sizeof kernelTable[0];

// The kernel of that name, or null when there is none.
const KernelEntry* findKernel(std::string_view name);

// The kernel's line in the tools' usage text, without trailing blanks: four
// blanks, the name, blanks up to the fifteenth column, the description.
std::string kernelUsageLine(const KernelEntry& kernel);

} // namespace sbk

#endif
