// Kernel functions between two samples, chosen by name.
#ifndef SBK_KERNEL_H
#define SBK_KERNEL_H

#include "data/SBKpoint.h"

// One kernel formula: samples x and y and the width give k(x, y).
typedef double (*KernelFormula)(const SBKpoint& x, const SBKpoint& y, double width);

// The kernel chosen by name, its width and the degree taken from a "poly"
// or "hpoly" name. The formula is picked once, at construction.
class Kernel {
public:
    // Name "NONE", degree 1, no formula: not meant to be evaluated.
    Kernel();
    // Fatal "Unrecognized Kernel Function" when the name (after the degree
    // is cut off) is none of gauss, laplace, poly, hpoly, cauchy, cubic, r,
    // tps, bubble.
    Kernel(const char* name, double width);

    // k(x, y), raised to the degree when the degree differs from 1.
    double Evaluate(const SBKpoint& x, const SBKpoint& y) const;

    const char* GetName() const { return name; }
    double GetWidth() const { return width; }
    double GetDegree() const { return degree; }

private:
    char name[256];
    double width;
    double degree;
    KernelFormula formula;
};

// Squared Euclidean distance divided by width * width; fatal when the
// dimensions differ.
double sclSqrDis(const SBKpoint& x, const SBKpoint& y, double width);
// Dot product over x's features divided by width * width; fatal through
// GetFeature when y has fewer features than x.
double sclDot(const SBKpoint& x, const SBKpoint& y, double width);

#endif
