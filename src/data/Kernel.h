// Kernel functions between two samples, chosen by name.
#ifndef SBK_KERNEL_H
#define SBK_KERNEL_H

#include <cmath>
#include <cstddef>
#include <string>

#include "sbk/data/SBKpoint.h"

namespace sbk {

// One kernel formula: samples x and y and the width give k(x, y).
typedef double (*KernelFormula)(const SBKpoint& x, const SBKpoint& y, double width);

// The kernel chosen by name from the kernel table (KernelTable.h), its
// width and the degree taken from the name of a kernel that takes one
// ("poly3", "hpoly2"). The formula is picked once, at construction.
class Kernel {
public:
    // The longest name a Kernel holds; every kernel name is far shorter.
    static constexpr std::size_t maxNameLength = 255;

    // Name "NONE", width 1, degree 1, no formula: not meant to be evaluated
    // (Evaluate is fatal "Kernel without a formula in Kernel::Evaluate").
    Kernel();
    // Fatal "Unrecognized Kernel Function" when the name (after the degree
    // is cut off) is none of the table's names, or is longer than
    // maxNameLength.
    Kernel(const char* name, double width);

    // k(x, y), raised to the degree when the degree differs from 1. Inline:
    // it runs in the innermost loops of training and prediction.
    double Evaluate(const SBKpoint& x, const SBKpoint& y) const
    {
        double value = formula(x, y, width);
        if (degree != 1.0) {
            // A square is computed as a product: correctly rounded, and the
            // same bits with every library.
            value = degree == 2.0 ? value * value : std::pow(value, degree);
        }
        return value;
    }

    const char* GetName() const { return name.c_str(); }
    double GetWidth() const { return width; }
    double GetDegree() const { return degree; }

private:
    std::string name;
    double width;
    double degree;
    KernelFormula formula;
};

// A leading "+" on a kernel name asks for the bias basis function, which
// belongs to the machine, not the kernel: removes exactly one "+" from the
// zero-terminated name (the rest, terminator included, moves one place left)
// and tells whether it was there.
bool takeBiasMarker(char* name);
// The same for a name held in a string.
bool takeBiasMarker(std::string& name);

// Squared Euclidean distance divided by width * width; fatal when the
// dimensions differ.
double sclSqrDis(const SBKpoint& x, const SBKpoint& y, double width);
// Dot product over x's features divided by width * width; fatal through
// GetFeature when y has fewer features than x.
double sclDot(const SBKpoint& x, const SBKpoint& y, double width);

} // namespace sbk

#endif
