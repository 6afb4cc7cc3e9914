// Steps that both demonstrations take the same way: checking their data,
// sizing the plot, opening the plot file, drawing the samples.
#ifndef SBK_DEMOSUPPORT_H
#define SBK_DEMOSUPPORT_H

#include <cstdint>
#include <memory>
#include <string>

#include "sbk/data/Kernel.h"
#include "sbk/data/SampleSet.h"
#include "sbk/base/Fatal.h"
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
