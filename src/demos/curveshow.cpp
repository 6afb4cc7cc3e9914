// curveshow: sparse Bayesian regression on a noisy sinc curve, drawn as a
// one-page PostScript plot.
//
// The scenario: about a hundred noisy samples of y = sin(x)/x lie in
// ../data/sin.txt (one feature, the x value; the target is y). A regression
// machine with Gaussian basis functions of width 3 and a bias term learns
// them, and pruning leaves only a handful of the samples as relevant
// vectors. The plot shows the samples as dots, the fitted curve swept across
// the whole x range, and a square around every relevant vector. y is drawn
// ten times enlarged so that the curve's shape is visible next to the long
// x axis. The finished file curveshow_plot.ps is opened in the viewer.
//
// Every setting is a constant below; the program reads no arguments.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sbk/data/Kernel.h"
#include "sbk/data/SBKpoint.h"
#include "sbk/data/SampleSet.h"
#include "sbk/learn/RegressionMachine.h"
#include "sbk/plot/Plot.h"
#include "sbk/plot/PlotFile.h"

#include "sbk/demos/DemoSupport.h"

using namespace sbk;

namespace {

const char* const dataFile = "..//data//sin.txt";
const char* const plotFileName = "curveshow_plot.ps";
const uint32_t maxIterations = 1000;
// A leading "+" switches the bias basis function on.
const char* const kernelSetting = "+gauss";
const double kernelWidth = 3.0;
// Every y value drawn, targets and predictions, is multiplied by this.
const int yScale = 10;
// Markers: a filled circle for each sample, a square around a relevant one.
const int32_t sampleGlyph = 108;
// Curve points that one thread predicts at least.
const size_t sweepGrain = 128;

} // namespace

int main()
{
    // A stop by a signal or a failed write leaves no temporary file.
    sbk::RemovePendingFilesOnSignals();
    std::cout << "curveshow: sparse Bayesian regression of a noisy sinc curve" << std::endl;
    demo::checkThreads();

    // The training data; the reader ends the run when the file is missing.
    // The set lives until main returns: the machine points into it.
    SampleSet samples(dataFile);
    const uint32_t N = samples.GetSize();
    demo::requireSamples(samples, dataFile);

    // Defaults from the data: a weak prior precision (1/N)^2 on every weight
    // and a noise precision that trusts the targets to a tenth of their
    // spread.
    const double inverseN = 1.0 / N;
    const double initAlpha = inverseN * inverseN;
    const double s = samples.TargetStdDev() / 10;
    const double initBeta = 1 / (s * s);

    std::string kernelName = kernelSetting;
    const bool bias = takeBiasMarker(kernelName);

    auto kernel = std::make_unique<Kernel>(kernelName.c_str(), kernelWidth);
    auto machine = std::make_unique<RegressionMachine>(&samples, kernel.get(), maxIterations, bias,
                                                       initAlpha, initBeta);
    machine->train();

    // The extent of the samples, y already scaled, with a margin all round.
    SBKpoint* first = samples.GetPoint(0);
    double xmin = first->GetFeature(0);
    double xmax = xmin;
    double ymin = first->GetTarget();
    double ymax = ymin;
    for (uint32_t i = 1; i < N; ++i) {
        const SBKpoint* p = samples.GetPoint(i);
        const double x = p->GetFeature(0);
        const double y = p->GetTarget();
        if (x < xmin)
            xmin = x;
        if (x > xmax)
            xmax = x;
        if (y < ymin)
            ymin = y;
        if (y > ymax)
            ymax = y;
    }
    ymin = yScale * ymin;
    ymax = yScale * ymax;
    xmin = xmin - demo::margin;
    xmax = xmax + demo::margin;
    ymin = ymin - demo::margin;
    ymax = ymax + demo::margin;

    // The longer side gets 400 points; the bounding box takes the truncated
    // size, the page box the exact one.
    const demo::PageSize page = demo::fitPage(xmax - xmin, ymax - ymin);
    const double W = page.width;
    PlotFile file = demo::openPlotFile(plotFileName, page, machine, kernel);
    Plot plot(file, demo::pageOrigin, W + demo::pageOrigin, demo::pageOrigin,
              page.height + demo::pageOrigin);
    demo::drawFrame(plot, xmin, xmax, ymin, ymax, "x", "y");

    // The fitted curve: one prediction per point of plot width, joined by
    // separate segments. x advances by repeated addition; the predictions
    // are independent, so the threads share them (when there are enough).
    const double step = (xmax - xmin) / W;
    std::vector<double> xs;
    for (double x = xmin; x <= xmax; x = x + step)
        xs.push_back(x);
    std::vector<double> ps(xs.size());
    demo::forEachPrediction(samples, 1, xs.size(), sweepGrain, [&](SBKpoint& probe, size_t i) {
        probe.GetFeature(0) = xs[i];
        machine->predict(&probe);
        ps[i] = yScale * probe.GetPrediction();
    });
    for (size_t i = 1; i < xs.size(); ++i)
        plot.line(xs[i - 1], ps[i - 1], xs[i], ps[i]);

    // The samples over the curve; relevant vectors get a square first.
    for (uint32_t i = 0; i < N; ++i) {
        const SBKpoint* p = samples.GetPoint(i);
        const double x = p->GetFeature(0);
        demo::drawSample(plot, *p, x, yScale * p->GetTarget(), sampleGlyph);
    }

    file.close();
    file.view();

    // The machine goes first, then the kernel it points to; the plot frame,
    // the file and then the sample set follow as main returns (both plot
    // objects find the page already closed).
    machine.reset();
    kernel.reset();
    return 0;
}
