#include "sbk/tools/ToolRun.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "sbk/data/Kernel.h"
#include "sbk/data/KernelTable.h"
#include "sbk/data/SampleSet.h"
#include "sbk/learn/ClassificationMachine.h"
#include "sbk/learn/RegressionMachine.h"
#include "sbk/base/Fatal.h"
#include "sbk/base/Parallel.h"
#include "sbk/base/PendingFiles.h"

namespace sbk {

namespace {

// Every line of the usage text after the first is padded to this width.
const std::size_t usageWidth = 54;

// Argument positions after the program name, the same for both tools up to
// the initial alpha.
const int trainingArg = 1;
const int testingArg = 2;
const int resultArg = 3;
const int kernelArg = 4;
const int widthArg = 5;
const int alphaArg = 6;

// sbkfit reads the initial noise precision at position 7 and the limit at 8;
// sbklabel has no noise precision and reads the limit at 7.
int betaArg(ToolKind kind) { return kind == ToolKind::Fit ? 7 : 0; }
int maxItsArg(ToolKind kind) { return kind == ToolKind::Fit ? 8 : 7; }

const char* banner(ToolKind kind)
{
    return kind == ToolKind::Fit ? "sbkfit: sparse Bayesian kernel regression"
                                 : "sbklabel: sparse Bayesian kernel classification";
}

const char* synopsis(ToolKind kind)
{
    return kind == ToolKind::Fit
               ? " Training.file Testing.file Out.file [Kernel=+gauss Width=.5 "
                 "InitAlpha=(1/N)^2 InitBeta=STD/10 MaxIts=500]"
               : " Training.file Testing.file Out.file [Kernel=+gauss Width=.5 "
                 "InitAlpha=(1/N)^2 MaxIts=500]";
}

// One usage line, padded with blanks to the usage width.
void writePadded(std::ostream& out, const std::string& text)
{
    out << text;
    if (text.size() < usageWidth)
        out << std::string(usageWidth - text.size(), ' ');
    out << std::endl;
}

// Leading-number conversions: text that is not a number gives 0. The limit
// is read as a wide signed integer and then taken modulo 2^32, so that -1
// becomes 4294967295.
double toDouble(const char* text) { return std::strtod(text, nullptr); }
uint32_t toCount(const char* text)
{
    return static_cast<uint32_t>(std::strtoll(text, nullptr, 10));
}

// Trains the machine, predicts the testing set, reports and writes the
// result file.
template <class Machine>
void trainPredictSave(Machine& machine, ToolKind kind, SampleSet* testingSet,
                      const char* resultFile)
{
    machine.train();
    machine.predict(testingSet);
    if (kind == ToolKind::Label)
        std::cout << "Testing Error = " << testingSet->ErrorRate() << std::endl;
    testingSet->Save(resultFile);
}

} // namespace

void writeUsage(std::ostream& out, ToolKind kind, const char* program)
{
    out << "Usage: " << program << synopsis(kind) << std::endl;
    writePadded(out, "");
    writePadded(out, "Kernel Choices:");
    for (const KernelEntry& kernel : kernelTable)
        writePadded(out, kernelUsageLine(kernel));
    writePadded(out, "");
    writePadded(out, "");
}

ToolSettings defaultSettings(ToolKind kind, const SampleSet& trainingSet)
{
    ToolSettings settings;
    settings.maxIts = 500;
    double reciprocal = 1.0 / static_cast<double>(trainingSet.GetSize());
    settings.initAlpha = reciprocal * reciprocal;
    settings.initBeta = 0.0;
    if (kind == ToolKind::Fit) {
        double noise = trainingSet.TargetStdDev() / 10;
        settings.initBeta = 1 / (noise * noise);
    }
    settings.kernelName = "+gauss";
    settings.width = 0.5;
    settings.bias = false;
    return settings;
}

void applyArguments(ToolSettings& settings, ToolKind kind, int argc, char* argv[])
{
    if (argc > kernelArg) {
        const char* name = argv[kernelArg];
        // No kernel name is this long, so refuse it as the Kernel would.
        if (std::strlen(name) > Kernel::maxNameLength)
            fatalError("Unrecognized Kernel Function");
        settings.kernelName = name;
    }
    // Exactly one leading "+" asks for the bias basis function.
    if (takeBiasMarker(settings.kernelName))
        settings.bias = true;
    if (argc > widthArg)
        settings.width = toDouble(argv[widthArg]);
    if (argc > alphaArg)
        settings.initAlpha = toDouble(argv[alphaArg]);
    if (betaArg(kind) != 0 && argc > betaArg(kind))
        settings.initBeta = toDouble(argv[betaArg(kind)]);
    if (argc > maxItsArg(kind))
        settings.maxIts = toCount(argv[maxItsArg(kind)]);
}

int runTool(ToolKind kind, int argc, char* argv[])
{
    // A stop by a signal or a failed write leaves no temporary file.
    RemovePendingFilesOnSignals();
    std::cout << banner(kind) << std::endl;
    // A bad SBK_THREADS ends the run before anything is read.
    CheckThreadSetting();
    if (argc <= resultArg) {
        writeUsage(std::cerr, kind, argc > 0 && argv[0] != nullptr ? argv[0] : "");
        return 1;
    }

    // Both files are read, training first, before anything is computed. The
    // sets live in this frame until the run ends, the machine pointing into
    // the training set; being objects of the frame, they stay reachable when
    // a fatal error ends the process midway, so leak checkers stay quiet.
    SampleSet trainingSet(argv[trainingArg]);
    SampleSet testingSet(argv[testingArg]);
    if (trainingSet.GetSize() == 0)
        fatalError("training file '" + std::string(argv[trainingArg]) + "' holds no sample");

    ToolSettings settings = defaultSettings(kind, trainingSet);
    applyArguments(settings, kind, argc, argv);
    // With every target equal (or a single sample) the default noise
    // precision 1/(STD/10)^2 is infinite, and training would end in a failed
    // Cholesky factorisation that says nothing of the cause. A value given
    // on the command line is used as it is.
    if (kind == ToolKind::Fit && argc <= betaArg(kind) && std::isinf(settings.initBeta))
        fatalError("the targets in training file '" + std::string(argv[trainingArg]) +
                   "' do not vary, so the default InitBeta=STD/10 is infinite; give InitBeta "
                   "(the noise precision, argument 7) explicitly");

    // The machine points to the kernel and into the training set: it goes
    // at the end of its block, the kernel and then the sets as the run
    // returns.
    Kernel kernel(settings.kernelName.c_str(), settings.width);
    if (kind == ToolKind::Fit) {
        RegressionMachine machine(&trainingSet, &kernel, settings.maxIts, settings.bias,
                                  settings.initAlpha, settings.initBeta);
        trainPredictSave(machine, kind, &testingSet, argv[resultArg]);
    } else {
        ClassificationMachine machine(&trainingSet, &kernel, settings.maxIts, settings.bias,
                                      settings.initAlpha);
        trainPredictSave(machine, kind, &testingSet, argv[resultArg]);
    }
    return 0;
}

} // namespace sbk
