// A plot frame: a data rectangle mapped onto a rectangle of a PostScript page.
#ifndef SBK_PLOT_H
#define SBK_PLOT_H

#include <cstdint>
#include <string>
#include <vector>

#include "sbk/plot/PlotFile.h"

namespace sbk {

// A frame drawn into a PlotFile. It shares the file's stream (whichever of
// the two closes first finishes the page) and keeps its own copy of the
// file's font. The data box is mapped linearly onto the page box, without
// clipping. The page... routines take page coordinates in points; the others
// take data coordinates and map them first. Every record is one line.
class Plot : public PlotFile {
public:
    // A frame on the file with the page box (x0, y0)-(x1, y1); note the
    // order, both x values first. The data box starts equal to the page box,
    // so the mapping is the identity. Writes nothing; fatal as setrange is.
    Plot(PlotFile& file, double x0, double x1, double y0, double y1);

    // Sets the data box (x0, y0)-(x1, y1), same argument order as the
    // constructor; writes nothing.
    // Fatal "Empty data range in Plot::setrange" when x0 == x1 or y0 == y1.
    void setrange(double x0, double x1, double y0, double y1);

    // Page coordinates of a data x or y.
    double mapx(double x) const;
    double mapy(double y) const;

    // Strokes the closed border of the data box.
    void frame();
    // A stroked segment between two points.
    void line(double x0, double y0, double x1, double y1);
    void pageline(double X0, double Y0, double X1, double Y1);
    // A square outline of w x h points centred on the point: four stroked
    // edges, bottom, right, top, left.
    void box(double x, double y, double w, double h);
    void pagebox(double X, double Y, double w, double h);
    // The ZapfDingbats glyph with the given character code (0 to 255), size
    // points, roughly centred on the point.
    void marker(double x, double y, int32_t code, double size);
    void pagemarker(double X, double Y, int32_t code, double size);
    // A path through the first n points, n the length of the shorter list;
    // closed when any switch is non-zero, then filled if filled is on, else
    // made the clipping path if clip is on, else stroked. Empty lists draw
    // nothing. polyline maps copies; the caller's lists are not changed.
    void polyline(const std::vector<double>& xs, const std::vector<double>& ys,
                  int32_t closed, int32_t filled, int32_t clip);
    void pagepolyline(const std::vector<double>& Xs, const std::vector<double>& Ys,
                      int32_t closed, int32_t filled, int32_t clip);
    // The text in the current font, centred on (X, Y) along its baseline,
    // the baseline turned by angle degrees. A label that is already a valid
    // PostScript string body (no backslash, parentheses balanced) is written
    // as it is; in any other one every backslash and parenthesis is escaped.
    void text(const std::string& s, double X, double Y, double angle);
    // The label centred below the page box, baseline 2 font sizes + 8 points
    // under it.
    void xlabel(const std::string& s);
    // The label turned upright, centred left of the page box, baseline
    // 3 font sizes + 8 points from it.
    void ylabel(const std::string& s);

private:
    double pageX0, pageY0, pageX1, pageY1;
    double dataX0 = 0.0, dataY0 = 0.0, dataX1 = 0.0, dataY1 = 0.0;
    // The data box corners (x0, y0), (x1, y0), (x1, y1), (x0, y1).
    std::vector<double> cornerX;
    std::vector<double> cornerY;
};

} // namespace sbk

#endif
