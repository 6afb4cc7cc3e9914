// The drawing layer of sbk plot on top of the PostScript plot frame:
// colours (or grey levels for print), filled class markers, relevance
// rings, shaded images, text measured in Times-Roman, and the placing of
// labels where they cover neither each other nor the data.
#ifndef SBK_COMMAND_PLOTPAGE_H
#define SBK_COMMAND_PLOTPAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "sbk/plot/Plot.h"

namespace sbk {

// A colour, with the grey level that stands for it in grey-scale output.
struct Paint {
    double r, g, b;
    double grey;
    // The colour mixed with white: 0 gives white, 1 the colour itself.
    Paint Tint(double amount) const;
};

// The colour of class k (a palette that stays apart for the colour-blind),
// and the grey filling of its marker in grey-scale output.
Paint ClassPaint(uint32_t k);
const Paint black = {0.0, 0.0, 0.0, 0.0};
const Paint white = {1.0, 1.0, 1.0, 1.0};

// Number of distinct marker shapes and colours. Class k has colour k and
// shape k modulo 7 in its first seven, then the shapes move on by one with
// each seven, so no two of 49 classes look the same.
const uint32_t shapeCount = 7;
inline uint32_t ShapeOf(uint32_t k) { return (k + k / shapeCount) % shapeCount; }
// Radius of the markers and of the relevance rings, in points. A ring
// leaves a gap around the largest marker shape.
const double markerRadius = 3.2;
const double ringRadius = 6.5;
const double ringWidth = 1.0;

// A rectangle on the page, in points.
struct PageBox {
    double x0, y0, x1, y1;
    bool Meets(const PageBox& other) const
    {
        return x0 < other.x1 && other.x0 < x1 && y0 < other.y1 && other.y0 < y1;
    }
    // Distance between the two rectangles (0 when they meet).
    double Gap(const PageBox& other) const;
};

// Width of a text in Times-Roman of the given size, from the font's metrics.
double TextWidth(const std::string& text, double size);

class PlotPage : public Plot {
public:
    // A frame on the file as Plot makes it; writes the marker procedures.
    // Grey: every paint is written as its grey level.
    PlotPage(PlotFile& file, double x0, double x1, double y0, double y1, bool grey);

    bool Grey() const { return grey; }
    // PostScript written as it is, for what the frame has no record for.
    void Raw(const std::string& text);
    void SetPaint(const Paint& paint);
    // Dash pattern k (0 solid, then dashes, dots, dash-dots by turns) for
    // the lines that follow.
    void SetDash(uint32_t k);
    // A filled polygon in page coordinates, in the current paint.
    void FillPage(const std::vector<double>& Xs, const std::vector<double>& Ys);
    // Marker shape s (0 to shapeCount - 1) centred on a page point: filled
    // with the paint, outlined in black.
    void PageMarker(double X, double Y, uint32_t shape, const Paint& fill);
    // An open black ring around a page point.
    void PageRing(double X, double Y);
    // The text left-aligned (align 0), centred (0.5) or right-aligned (1)
    // at a baseline point, in the current font and paint.
    void Text(const std::string& s, double X, double Y, double align);
    // An image of w x h pixels filling the page rectangle, the first row
    // at the bottom; pixels hold paints, row by row.
    void Image(const PageBox& where, uint32_t w, uint32_t h, const std::vector<Paint>& pixels);

private:
    bool grey;
};

// Places labels one by one on the frame, each where its box meets no
// obstacle (the markers, the rings, the labels placed before), keeping
// clear of them as far as it can and near the wanted point.
class LabelPlacer {
public:
    explicit LabelPlacer(const PageBox& frame) : frame(frame) {}
    void AddObstacle(const PageBox& box) { obstacles.push_back(box); }
    // Of the candidate centres, the one whose box of w x h points is best
    // placed, as an index into the candidates; the box becomes an obstacle.
    // Boxes that leave the frame are not taken; -1 when no candidate is
    // left. A box that meets an obstacle is taken only when every candidate
    // does (the one that meets fewest).
    long Place(const std::vector<double>& Xs, const std::vector<double>& Ys, double w, double h,
               double wantX, double wantY);
    const std::vector<PageBox>& Obstacles() const { return obstacles; }

private:
    PageBox frame;
    std::vector<PageBox> obstacles;
};

} // namespace sbk

#endif
