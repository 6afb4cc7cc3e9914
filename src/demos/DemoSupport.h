// Steps that both demonstrations take the same way: checking their data,
// sizing the plot, opening the plot file, drawing the samples, predicting
// at many synthetic samples.
#ifndef SBK_DEMOSUPPORT_H
#define SBK_DEMOSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sbk/data/Kernel.h"
#include "sbk/data/SampleSet.h"
#include "sbk/base/Fatal.h"
#include "sbk/base/Parallel.h"
#include "sbk/base/PendingFiles.h"
#include "sbk/plot/Plot.h"
#include "sbk/plot/PlotFile.h"

namespace sbk {

namespace demo {

// Added on each side of the data extent.
const double margin = 0.1;
// The longer side of the data box on the page, in points.
const double plotSize = 400.0;
// Lower left corner of the page box and of the bounding box, in points; the
// bounding box reaches further down and left to hold the labels.
const int32_t pageOrigin = 100;
const int32_t boundingLeft = 40;
const int32_t boundingBottom = 65;
// A relevant vector gets a square of this many points around its marker,
// and every sample a glyph of this size.
const double relevantBoxSize = 8.0;
const double sampleGlyphSize = 7.0;

// Reads the thread setting at the start of the run: a bad SBK_THREADS ends
// it with its fatal message.
inline void checkThreads()
{
    CheckThreadSetting();
}

// Whether every training sample has the dimension of the synthetic samples
// predicted at. A prediction stops only for samples of different lengths
// (or a kernel without a formula, which the first prediction finds), so
// after a first prediction on the calling thread the others cannot fail, and
// the threads may share them, each with synthetic samples of its own.
inline bool predictionsShareable(const SampleSet& samples, uint32_t dimension)
{
    const uint32_t n = samples.GetSize();
    for (uint32_t i = 0; i < n; ++i)
        if (samples.GetPoint(i)->GetDimension() != dimension)
            return false;
    return true;
}

// Runs work(probe, i) for i = 0 ... count - 1, probe being a synthetic
// sample of the dimension that work may move and predict at: i = 0 on the
// calling thread, the others shared among the threads when the predictions
// are shareable, else in order on the calling thread. work(probe, i) must
// write only results of its own i.
template <class Work>
void forEachPrediction(const SampleSet& samples, uint32_t dimension, size_t count, size_t grain,
                       const Work& work)
{
    if (count == 0)
        return;
    SBKpoint probe(dimension);
    work(probe, 0);
    if (!predictionsShareable(samples, dimension)) {
        for (size_t i = 1; i < count; ++i)
            work(probe, i);
        return;
    }
    ParallelFor(1, count, grain, [&](size_t lo, size_t hi) {
        SBKpoint own(dimension);
        for (size_t i = lo; i < hi; ++i)
            work(own, i);
    });
}

// Ends the run, naming the file, when the data file held no sample.
inline void requireSamples(const SampleSet& samples, const char* file)
{
    if (samples.GetSize() == 0)
        fatalError(std::string("data file '") + file + "' holds no sample");
}

// The size of the data box on the page: the longer side gets plotSize
// points and the aspect ratio of the data ranges xr and yr is kept (equal
// ranges give a square).
struct PageSize {
    double width;
    double height;
};

inline PageSize fitPage(double xr, double yr)
{
    if (yr < xr)
        return {plotSize, (yr * plotSize) / xr};
    return {(xr * plotSize) / yr, plotSize};
}

// The plot file whose bounding box runs from (boundingLeft, boundingBottom)
// to the truncated upper right corner of the page box. A file that cannot be
// created ends the run, after the machine and then the kernel are released.
template <class Machine>
PlotFile openPlotFile(const char* name, PageSize page, std::unique_ptr<Machine>& machine,
                      std::unique_ptr<Kernel>& kernel)
{
    try {
        return PlotFile(name, boundingLeft, boundingBottom,
                        static_cast<int32_t>(page.width) + pageOrigin,
                        static_cast<int32_t>(page.height) + pageOrigin);
    } catch (const char*) {
        machine.reset();
        kernel.reset();
        fatalError("failure opening output file for plot");
    }
}

// The frame on the page box of the exact size, mapped to the data box, with
// its border and axis labels.
inline void drawFrame(Plot& plot, double x0, double x1, double y0, double y1, const char* xlabel,
                      const char* ylabel)
{
    plot.setrange(x0, x1, y0, y1);
    plot.frame();
    plot.xlabel(xlabel);
    plot.ylabel(ylabel);
}

// One sample at (x, y): a square first when it is a relevant vector, then
// its glyph.
inline void drawSample(Plot& plot, const SBKpoint& sample, double x, double y, int32_t glyph)
{
    if (sample.IsRelevant())
        plot.box(x, y, relevantBoxSize, relevantBoxSize);
    plot.marker(x, y, glyph, sampleGlyphSize);
}

}  // namespace demo

} // namespace sbk

#endif
