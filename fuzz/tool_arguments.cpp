// The command-line settings of sbkfit and sbklabel, parsed in-process. The
// input is the optional arguments (positions 4 and up), separated by zero
// bytes, after a fixed program name and three file names. Checked:
// - both tools read positions 4 to 6 alike, and each reads its own noise
//   precision and limit positions; only a kernel argument longer than 255
//   characters is refused;
// - exactly one leading "+" of the kernel argument becomes the bias switch,
//   as the Kernel layer's own marker function removes it;
// - a number argument that is a complete decimal number gives its exact
//   value, one that cannot begin a number gives 0, a limit that is a plain
//   integer is taken modulo 2^32;
// - a name that the sample layer's Kernel accepts is accepted by the model
//   layer's KernelFunction with the same name and degree (unless the degree
//   is not finite, which only the model layer refuses), and both give the
//   same bits; and the other way round, a name and degree that
//   KernelFunction accepts, written as the tools take them ("poly" and the
//   degree), are accepted by Kernel with the same degree.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "FuzzCheck.h"
#include "sbk/base/Fatal.h"
#include "sbk/base/SBKerror.h"
#include "sbk/data/Kernel.h"
#include "sbk/data/SampleSet.h"
#include "sbk/model/KernelFunction.h"
#include "sbk/tools/ToolRun.h"

using namespace sbk;
using fuzz::require;

namespace {

// Positions of the optional arguments after the program name.
const std::size_t kKernelArg = 4, kWidthArg = 5, kAlphaArg = 6, kFitBetaArg = 7, kFitLimitArg = 8,
                  kLabelLimitArg = 7;
// At most this many argv entries: one more than sbkfit knows, to see the
// extra one ignored.
const std::size_t kMaxArgs = 10;

ToolSettings defaults(ToolKind kind)
{
    SampleSet training;
    std::istringstream in("1 1 0\n3 1 1\n");
    in >> training;
    return defaultSettings(kind, training);
}

// Applies the arguments; false when they are refused.
bool apply(ToolSettings& settings, ToolKind kind, std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    try {
        applyArguments(settings, kind, static_cast<int>(args.size()), argv.data());
    } catch (const SBKerror& e) {
        require(std::string(e.what()) == "Unrecognized Kernel Function",
                std::string("the arguments are refused with: ") + e.what());
        return false;
    }
    return true;
}

bool sameNumber(double a, double b)
{
    return fuzz::sameBits(a, b) || (std::isnan(a) && std::isnan(b));
}

// A number argument as the tools read it, against the exact conversion.
void checkNumber(const std::string& text, double value, const char* what)
{
    double exact = 0.0;
    const char* last = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), last, exact);
    if (r.ec == std::errc() && r.ptr == last)
        require(sameNumber(value, exact), std::string(what) + " \"" + text + "\" is read as " + fuzz::shortest(value) +
                                              ", not " + fuzz::shortest(exact));
    const bool mayBeNumber = !text.empty() && std::strchr(" \t\n\v\f\r+-.0123456789iInN", text[0]) != nullptr;
    if (!mayBeNumber)
        require(fuzz::sameBits(value, 0.0), std::string(what) + " \"" + text + "\" is no number but reads as " +
                                                 fuzz::shortest(value));
}

void checkLimit(const std::string& text, uint32_t limit)
{
    int64_t exact = 0;
    const char* last = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), last, exact, 10);
    if (r.ec == std::errc() && r.ptr == last)
        require(limit == static_cast<uint32_t>(static_cast<uint64_t>(exact)),
                "limit \"" + text + "\" is read as " + std::to_string(limit));
    if (text.empty() || std::strchr(" \t\n\v\f\r+-0123456789", text[0]) == nullptr)
        require(limit == 0, "limit \"" + text + "\" is no number but reads as " + std::to_string(limit));
}

// Kernel accepts the name: KernelFunction accepts its parts and computes
// the same values.
void checkKernelAgainstModel(const std::string& argument, double width)
{
    double degree = 0.0;
    std::string name;
    double value = 0.0;
    {
        SBKpoint x(2), y(2);
        x.GetFeature(0) = 0.75;
        x.GetFeature(1) = -1.5;
        y.GetFeature(0) = 0.25;
        y.GetFeature(1) = 2.0;
        try {
            const Kernel kernel(argument.c_str(), width);
            degree = kernel.GetDegree();
            name = kernel.GetName();
            value = kernel.Evaluate(x, y);
        } catch (const SBKerror& e) {
            require(std::string(e.what()) == "Unrecognized Kernel Function",
                    std::string("Kernel refuses a name with: ") + e.what());
            return;
        }
    }
    try {
        const KernelFunction function(name, width, degree);
        require(std::isfinite(degree), "KernelFunction accepts a degree that is not finite");
        require(function.GetName() == name, "KernelFunction names \"" + name + "\" \"" + function.GetName() + "\"");
        require(fuzz::sameBits(function.GetDegree(), degree), "KernelFunction changes the degree");
        const double xs[] = {0.75, -1.5}, ys[] = {0.25, 2.0};
        require(sameNumber(function(xs, ys, 2), value),
                "Kernel and KernelFunction " + name + " differ: " + fuzz::shortest(value) + " against " +
                    fuzz::shortest(function(xs, ys, 2)));
    } catch (const SBKerror& e) {
        require(!std::isfinite(degree), "KernelFunction refuses \"" + name + "\" of degree " + fuzz::shortest(degree) +
                                            ", which Kernel accepts as \"" + argument + "\": " + e.what());
    }
}

// KernelFunction accepts the name and degree: Kernel accepts them written
// as one argument.
void checkModelAgainstKernel(const std::string& name, double degree)
{
    try {
        const KernelFunction function(name, 1.0, degree);
    } catch (const SBKerror&) {
        return;
    }
    const std::string argument = KernelFunction::TakesDegree(name) ? name + fuzz::shortest(degree) : name;
    try {
        const Kernel kernel(argument.c_str(), 1.0);
        require(kernel.GetName() == name, "Kernel reads \"" + argument + "\" as \"" + kernel.GetName() + "\"");
        require(fuzz::sameBits(kernel.GetDegree(), degree),
                "Kernel reads the degree of \"" + argument + "\" as " + fuzz::shortest(kernel.GetDegree()));
    } catch (const SBKerror& e) {
        require(false, "Kernel refuses \"" + argument + "\", which KernelFunction accepts: " + e.what());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static const ToolSettings fitDefaults = defaults(ToolKind::Fit);
    static const ToolSettings labelDefaults = defaults(ToolKind::Label);

    std::vector<std::string> args = {"sbkfit", "training.txt", "testing.txt", "result.txt"};
    if (size > 0) {
        const char* text = reinterpret_cast<const char*>(data);
        std::string arg;
        for (std::size_t i = 0; i < size && args.size() < kMaxArgs; ++i) {
            if (text[i] == '\0') {
                args.push_back(arg);
                arg.clear();
            } else {
                arg += text[i];
            }
        }
        if (args.size() < kMaxArgs)
            args.push_back(arg);
    }
    const auto given = [&](std::size_t position) { return args.size() > position; };

    FatalErrorsThrow fatalThrows;
    ToolSettings fit = fitDefaults, label = labelDefaults;
    std::vector<std::string> fitArgs = args, labelArgs = args;
    const bool fitAccepts = apply(fit, ToolKind::Fit, fitArgs);
    const bool labelAccepts = apply(label, ToolKind::Label, labelArgs);
    require(fitAccepts == labelAccepts, "one tool refuses what the other accepts");
    require(fitAccepts == !(given(kKernelArg) && args[kKernelArg].size() > Kernel::maxNameLength),
            "a kernel argument of " + std::to_string(given(kKernelArg) ? args[kKernelArg].size() : 0) +
                " characters is " + (fitAccepts ? "accepted" : "refused"));
    if (!fitAccepts)
        return 0;

    require(fit.kernelName == label.kernelName && fit.bias == label.bias && fuzz::sameBits(fit.width, label.width) &&
                fuzz::sameBits(fit.initAlpha, label.initAlpha),
            "the tools read positions 4 to 6 differently");

    // The bias marker.
    const std::string kernelArgument = given(kKernelArg) ? args[kKernelArg] : fitDefaults.kernelName;
    const bool marked = !kernelArgument.empty() && kernelArgument[0] == '+';
    require(fit.bias == marked && fit.kernelName == (marked ? kernelArgument.substr(1) : kernelArgument),
            "kernel argument \"" + kernelArgument + "\" gives \"" + fit.kernelName + "\" with bias " +
                (fit.bias ? "on" : "off"));
    std::vector<char> buffer(kernelArgument.begin(), kernelArgument.end());
    buffer.push_back('\0');
    require(takeBiasMarker(buffer.data()) == marked && fit.kernelName == buffer.data(),
            "the two bias marker functions disagree on \"" + kernelArgument + "\"");

    // The numbers; what is not given keeps its default.
    if (given(kWidthArg))
        checkNumber(args[kWidthArg], fit.width, "width");
    else
        require(fuzz::sameBits(fit.width, fitDefaults.width), "the width changed without an argument");
    if (given(kAlphaArg))
        checkNumber(args[kAlphaArg], fit.initAlpha, "initial alpha");
    else
        require(fuzz::sameBits(fit.initAlpha, fitDefaults.initAlpha), "the initial alpha changed without an argument");
    if (given(kFitBetaArg))
        checkNumber(args[kFitBetaArg], fit.initBeta, "initial beta");
    else
        require(fuzz::sameBits(fit.initBeta, fitDefaults.initBeta), "the initial beta changed without an argument");
    require(fuzz::sameBits(label.initBeta, labelDefaults.initBeta), "sbklabel read an initial beta");
    if (given(kFitLimitArg))
        checkLimit(args[kFitLimitArg], fit.maxIts);
    else
        require(fit.maxIts == fitDefaults.maxIts, "sbkfit's limit changed without an argument");
    if (given(kLabelLimitArg))
        checkLimit(args[kLabelLimitArg], label.maxIts);
    else
        require(label.maxIts == labelDefaults.maxIts, "sbklabel's limit changed without an argument");

    // The kernel in both layers.
    const bool usableWidth = fit.width > 0.0 && std::isfinite(fit.width);
    checkKernelAgainstModel(fit.kernelName, usableWidth ? fit.width : 1.0);
    checkModelAgainstKernel(fit.kernelName, fit.initAlpha);
    return 0;
}
