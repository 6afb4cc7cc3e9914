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

#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include "data/Kernel.h"
#include "data/SBKpoint.h"
#include "data/SampleSet.h"
#include "learn/RegressionMachine.h"
#include "matrix/Fatal.h"
#include "plot/Plot.h"
#include "plot/PlotFile.h"

namespace {

const char* const dataFile = "..//data//sin.txt";
const char* const plotFileName = "curveshow_plot.ps";
const uint32_t maxIterations = 1000;
// A leading "+" switches the bias basis function on.
const char* const kernelSetting = "+gauss";
const double kernelWidth = 3.0;
// Every y value drawn, targets and predictions, is multiplied by this.
const int yScale = 10;
// Added on each side of the data extent, after the y scale.
const double margin = 0.1;
// The longer side of the data box on the page, in points.
const double plotSize = 400.0;
// Lower left corner of the page box and of the bounding box, in points; the
// bounding box reaches further down and left to hold the labels.
const int32_t pageOrigin = 100;
const int32_t boundingLeft = 40;
const int32_t boundingBottom = 65;
// Markers: a filled circle for each sample, a square around a relevant one.
const int32_t sampleGlyph = 108;
const double sampleGlyphSize = 7.0;
const double relevantBoxSize = 8.0;

// The plot file with its header. A file that cannot be created ends the run,
// after the machine and then the kernel are released.
PlotFile openPlotFile(const char* name, int32_t llx, int32_t lly, int32_t urx, int32_t ury,
                      RegressionMachine* machine, Kernel* kernel)
{
    try {
        return PlotFile(name, llx, lly, urx, ury);
    } catch (const char*) {
        delete machine;
        delete kernel;
        fatalError("failure opening output file for plot");
    }
}

} // namespace

int main()
{
    std::cout << "curveshow: sparse Bayesian regression of a noisy sinc curve" << std::endl;

    // The training data; the reader ends the run when the file is missing.
    // The set lives until main returns: the machine points into it.
    SampleSet samples(dataFile);
    const uint32_t N = samples.GetSize();
    if (N == 0) {
        fatalError(std::string("data file '") + dataFile + "' holds no sample");
    }

    // Defaults from the data: a weak prior precision (1/N)^2 on every weight
    // and a noise precision that trusts the targets to a tenth of their
    // spread.
    const double inverseN = 1.0 / N;
    const double initAlpha = inverseN * inverseN;
    const double s = samples.TargetStdDev() / 10;
    const double initBeta = 1 / (s * s);

    char kernelName[256];
    std::strcpy(kernelName, kernelSetting);
    bool bias = false;
    if (kernelName[0] == '+') {
        std::memmove(kernelName, kernelName + 1, std::strlen(kernelName));
        bias = true;
    }

    Kernel* kernel = new Kernel(kernelName, kernelWidth);
    RegressionMachine* machine =
        new RegressionMachine(&samples, kernel, maxIterations, bias, initAlpha, initBeta);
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
    xmin = xmin - margin;
    xmax = xmax + margin;
    ymin = ymin - margin;
    ymax = ymax + margin;

    // The longer side gets plotSize points; the aspect ratio is kept.
    const double xr = xmax - xmin;
    const double yr = ymax - ymin;
    double W;
    double H;
    if (yr < xr) {
        W = plotSize;
        H = (yr * plotSize) / xr;
    } else {
        H = plotSize;
        W = (xr * plotSize) / yr;
    }

    // The bounding box takes the truncated size, the page box the exact one.
    PlotFile file = openPlotFile(plotFileName, boundingLeft, boundingBottom,
                                 static_cast<int32_t>(W) + pageOrigin,
                                 static_cast<int32_t>(H) + pageOrigin, machine, kernel);
    Plot plot(file, pageOrigin, W + pageOrigin, pageOrigin, H + pageOrigin);
    plot.setrange(xmin, xmax, ymin, ymax);
    plot.frame();
    plot.xlabel("x");
    plot.ylabel("y");

    // The fitted curve: one prediction per point of plot width, joined by
    // separate segments. x advances by repeated addition.
    SBKpoint* probe = new SBKpoint(1);
    const double step = (xmax - xmin) / W;
    bool firstPoint = true;
    double previousX = 0.0;
    double previousP = 0.0;
    for (double x = xmin; x <= xmax; x = x + step) {
        probe->GetFeature(0) = x;
        machine->predict(probe);
        const double p = yScale * probe->GetPrediction();
        if (firstPoint) {
            firstPoint = false;
        } else {
            plot.line(previousX, previousP, x, p);
        }
        previousX = x;
        previousP = p;
    }

    // The samples over the curve; relevant vectors get a square first.
    for (uint32_t i = 0; i < N; ++i) {
        const SBKpoint* p = samples.GetPoint(i);
        const double x = p->GetFeature(0);
        const double y = yScale * p->GetTarget();
        if (p->IsRelevant()) {
            plot.box(x, y, relevantBoxSize, relevantBoxSize);
        }
        plot.marker(x, y, sampleGlyph, sampleGlyphSize);
    }

    file.close();
    file.view();

    // The machine only points to the kernel and the samples, so it goes
    // first; the plot frame, the file and then the sample set follow as main
    // returns (both plot objects find the page already closed).
    delete probe;
    delete machine;
    delete kernel;
    return 0;
}
