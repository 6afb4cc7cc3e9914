// The kernels of the kernel table over raw feature arrays, for the model and
// the sequential trainer.
#ifndef SBK_MODEL_KERNELFUNCTION_H
#define SBK_MODEL_KERNELFUNCTION_H

#include <cstdint>
#include <string>
#include <vector>

namespace sbk {

// A kernel chosen by name from the sample layer's kernel table, with its
// width and degree. Evaluates the same formula of the same scaled quantity,
// summed in the same order, as the Kernel of the sample layer, so a model
// exported from a trained machine predicts the same bits.
class KernelFunction {
public:
    // The kernel's position in the kernel table.
    enum Kind { Gauss, Laplace, Poly, Hpoly, Cauchy, Cubic, R, Tps, Bubble };

    // gauss of width 1.
    KernelFunction();
    // Throws SBKerror for an unknown name (the message lists the valid
    // ones), a width that is not positive and finite, a degree that is not
    // finite, or a degree other than 1 on a kernel that takes none.
    KernelFunction(const std::string& name, double width, double degree = 1.0);

    // The table's names, in the order the sample layer matches them.
    static const std::vector<std::string>& Names();
    // The same names as a list for messages and help texts: "gauss,
    // laplace, ..., bubble", the last two joined by lastSeparator.
    static std::string NameList(const char* lastSeparator = ", ");
    // True for the kernels whose value is raised to a degree (poly, hpoly).
    static bool TakesDegree(const std::string& name);

    // k(x, y) for two arrays of the given length; x is the sample being
    // predicted (or the row), y the centre.
    double operator()(const double* x, const double* y, uint32_t dimension) const;

    const std::string& GetName() const { return name; }
    Kind GetKind() const { return kind; }
    double GetWidth() const { return width; }
    double GetDegree() const { return degree; }

private:
    // The formula of the kernel over two arrays of the given length, with
    // the scale 1 / (width * width).
    typedef double (*ArrayFormula)(const double* x, const double* y, uint32_t dimension,
                                   double scale);

    std::string name;
    Kind kind;
    ArrayFormula formula;
    double width;
    double degree;
    double scale; // 1 / (width * width)
};

} // namespace sbk

#endif
