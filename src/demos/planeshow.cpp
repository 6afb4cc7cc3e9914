// planeshow: sparse Bayesian classification of two classes in the plane,
// drawn as a one-page PostScript plot.
//
// The scenario: ../data/VorpelSynthetic.txt holds samples of two
// overlapping classes (targets 0 and 1) with two features each. A
// classification machine with Gaussian basis functions of width 0.5 and a
// bias term learns the probability of class 1; pruning keeps only a few
// samples as relevant vectors. To show what it learned, the model is
// evaluated on a grid of ten points per point of plot width and height, and
// wherever the probability lies close to 0.25, 0.5 or 0.75 a tiny dot is
// drawn: chained together, the dots trace the three contours, the 0.5 one
// being the decision boundary. Over them go the samples, circles for class
// 0 and triangles for class 1, with a square around each relevant vector.
// The finished file planeshow_plot.ps is opened in the viewer.
//
// Every setting is a constant below; the program reads no arguments.

#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sbk/data/Kernel.h"
#include "sbk/data/SBKpoint.h"
#include "sbk/data/SampleSet.h"
#include "sbk/learn/ClassificationMachine.h"
#include "sbk/plot/Plot.h"
#include "sbk/plot/PlotFile.h"

#include "sbk/demos/DemoSupport.h"

using namespace sbk;

namespace {

const char* const dataFile = "..//data//VorpelSynthetic.txt";
const char* const plotFileName = "planeshow_plot.ps";
const uint32_t maxIterations = 500;
// A leading "+" switches the bias basis function on.
const char* const kernelSetting = "+gauss";
const double kernelWidth = 0.5;
// Grid points per point of plot width and of plot height.
const double gridDensity = 10.0;
// The contours, in the order they are tested, and how close a grid point's
// probability must come (strictly) to be drawn as a dot of dotSize points.
const double contours[] = {0.75, 0.25, 0.5};
const double contourTolerance = 0.0015;
const double dotSize = 1.0;
// Markers: a filled circle for class 0, a filled triangle for class 1, a
// square around a relevant vector.
const int32_t dotGlyph = 108;
const int32_t class0Glyph = 108;
const int32_t class1Glyph = 115;

} // namespace

int main()
{
    // A stop by a signal or a failed write leaves no temporary file.
    sbk::RemovePendingFilesOnSignals();
    std::cout << "planeshow: sparse Bayesian classification of two classes in the plane"
              << std::endl;
    demo::checkThreads();

    // The training data; the reader ends the run when the file is missing.
    // The set lives until main returns: the machine points into it.
    SampleSet samples(dataFile);
    const uint32_t N = samples.GetSize();
    demo::requireSamples(samples, dataFile);

    // A weak prior precision (1/N)^2 on every weight.
    const double inverseN = 1.0 / N;
    const double initAlpha = inverseN * inverseN;

    std::string kernelName = kernelSetting;
    const bool bias = takeBiasMarker(kernelName);

    auto kernel = std::make_unique<Kernel>(kernelName.c_str(), kernelWidth);
    auto machine = std::make_unique<ClassificationMachine>(&samples, kernel.get(), maxIterations,
                                                           bias, initAlpha);
    machine->train();

    std::cerr << "Plotting Figure..." << std::endl;

    // The extent of the samples in both features, with a margin all round.
    SBKpoint* first = samples.GetPoint(0);
    double amin = first->GetFeature(0);
    double amax = amin;
    double bmin = first->GetFeature(1);
    double bmax = bmin;
    for (uint32_t i = 1; i < N; ++i) {
        const SBKpoint* p = samples.GetPoint(i);
        const double a = p->GetFeature(0);
        const double b = p->GetFeature(1);
        if (a < amin)
            amin = a;
        if (a > amax)
            amax = a;
        if (b < bmin)
            bmin = b;
        if (b > bmax)
            bmax = b;
    }
    amin = amin - demo::margin;
    amax = amax + demo::margin;
    bmin = bmin - demo::margin;
    bmax = bmax + demo::margin;

    // The longer side gets 400 points; the bounding box takes the truncated
    // size, the page box the exact one.
    const demo::PageSize page = demo::fitPage(amax - amin, bmax - bmin);
    const double W = page.width;
    const double H = page.height;
    PlotFile file = demo::openPlotFile(plotFileName, page, machine, kernel);
    Plot plot(file, demo::pageOrigin, W + demo::pageOrigin, demo::pageOrigin,
              H + demo::pageOrigin);
    demo::drawFrame(plot, amin, amax, bmin, bmax, "x(0)", "x(1)");

    // The contours: a probe sample is moved over the grid (a outer, b inner,
    // both advanced by repeated addition) and each grid point gets at most
    // one dot, for the first contour it lies close to. The some ten million
    // predictions are independent: the threads share the grid columns, each
    // noting where its dots go, and the dots are drawn in grid order after.
    const double aStep = (amax - amin) / (W * gridDensity);
    const double bStep = (bmax - bmin) / (H * gridDensity);
    std::vector<double> as;
    std::vector<double> bs;
    for (double a = amin; a <= amax; a = a + aStep)
        as.push_back(a);
    for (double b = bmin; b <= bmax; b = b + bStep)
        bs.push_back(b);
    std::vector<std::vector<uint32_t>> dots(as.size());  // per column, the rows with a dot
    demo::forEachPrediction(samples, 2, as.size(), 1, [&](SBKpoint& probe, size_t i) {
        probe.GetFeature(0) = as[i];
        for (size_t j = 0; j < bs.size(); ++j) {
            probe.GetFeature(1) = bs[j];
            machine->predict(&probe);
            const double p = probe.GetPrediction();
            for (const double level : contours) {
                if (std::fabs(p - level) < contourTolerance) {
                    dots[i].push_back(static_cast<uint32_t>(j));
                    break;
                }
            }
        }
    });
    for (size_t i = 0; i < as.size(); ++i)
        for (const uint32_t j : dots[i])
            plot.marker(as[i], bs[j], dotGlyph, dotSize);

    // The samples over the contours; relevant vectors get a square first.
    for (uint32_t i = 0; i < N; ++i) {
        const SBKpoint* p = samples.GetPoint(i);
        const int32_t glyph = p->GetTarget() < 0.5 ? class0Glyph : class1Glyph;
        demo::drawSample(plot, *p, p->GetFeature(0), p->GetFeature(1), glyph);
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
