/*
 * Draws on a plot page by writing PostScript text into the plot's file, and works out where labels
 * fit. The constructor first writes one procedure for each marker shape and one for the ring;
 * later drawing calls put coordinates on the PostScript stack and name those procedures. Text
 * built here reaches the file through Raw, while polygons and strings go through the base class.
 * Paint and dash pattern are state of the page, so a setting holds for what is drawn after it.
 * Label placing works on rectangles alone and writes nothing.
 */
#include "sbk/command/PlotPage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sbk {

namespace {

// Advance widths of Times-Roman, characters 32 to 126, in thousandths of
// the font size (the font's published metrics).
const short timesWidths[95] = {
    250, 333, 408, 500, 500, 833, 778, 333, 333, 333, 500, 564, 250, 333, 250, 278,  // ' ' to '/'
    500, 500, 500, 500, 500, 500, 500, 500, 500, 500,                               // digits
    278, 278, 564, 564, 564, 444, 921,                                              // ':' to '@'
    722, 667, 667, 722, 611, 556, 722, 722, 333, 389, 722, 611, 889,                // A to M
    722, 722, 556, 722, 667, 556, 611, 722, 722, 944, 722, 722, 611,                // N to Z
    333, 278, 333, 469, 500, 333,                                                   // '[' to '`'
    444, 500, 444, 500, 444, 333, 500, 500, 278, 278, 500, 278, 778,                // a to m
    500, 500, 500, 500, 333, 389, 278, 500, 500, 722, 500, 500, 444,                // n to z
    480, 200, 480, 541};                                                            // '{' to '~'

// Gives six significant digits: 2.88 stays 2.88, and 1234567 becomes 1.23457e+06, which PostScript
// reads as a real.
std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The outline of marker shape s around (0, 0), radius 1: a disc (no
// points), triangle, square, diamond, triangle down, star, plus.
std::vector<std::pair<double, double>> outline(uint32_t s)
{
    std::vector<std::pair<double, double>> points;
    const double pi = 3.14159265358979323846;
    switch (s) {
    case 1:
        return {{0.0, 1.25}, {-1.1, -0.68}, {1.1, -0.68}};
    case 2:
        return {{-0.9, -0.9}, {0.9, -0.9}, {0.9, 0.9}, {-0.9, 0.9}};
    case 3:
        return {{0.0, 1.2}, {1.05, 0.0}, {0.0, -1.2}, {-1.05, 0.0}};
    case 4:
        return {{0.0, -1.25}, {1.1, 0.68}, {-1.1, 0.68}};
    case 5:
        // Ten corners, 36 degrees apart from the top round: even ones are the tips at 1.3, odd
        // ones the notches at 0.55.
        for (int i = 0; i < 10; ++i) {
            const double a = pi / 2.0 + pi * double(i) / 5.0;
            const double r = i % 2 == 0 ? 1.3 : 0.55;
            points.push_back({r * std::cos(a), r * std::sin(a)});
        }
        return points;
    case 6: {
        const double a = 1.1, b = 0.38;
        // The twelve corners run counterclockwise from the foot of the lower arm; a is the reach
        // of an arm, b half its width.
        return {{-b, -a}, {b, -a}, {b, -b}, {a, -b}, {a, b},   {b, b},
                {b, a},   {-b, a}, {-b, b}, {-a, b}, {-a, -b}, {-b, -b}};
    }
    // Shape 0 ends here with an empty list, which the constructor takes as the sign to draw an
    // arc.
    default:
        return points;
    }
}

} // namespace

Paint Paint::Tint(double amount) const
{
    // Scales the distance from white: c = 0.2 with amount 0.25 gives 1 - 0.25 * 0.8 = 0.8. The
    // grey level is tinted the same way, so both kinds of output fade together.
    auto mix = [amount](double c) { return 1.0 - amount * (1.0 - c); };
    return {mix(r), mix(g), mix(b), mix(grey)};
}

Paint ClassPaint(uint32_t k)
{
    // Blue, vermillion, bluish green, reddish purple, sky blue, orange,
    // dark grey; in grey: black, white, mid grey by turns, never a white
    // disc (which would read as a ring).
    static const double colours[7][3] = {{0.00, 0.45, 0.70}, {0.84, 0.37, 0.00}, {0.00, 0.62, 0.45},
                                         {0.80, 0.47, 0.65}, {0.34, 0.71, 0.91}, {0.90, 0.60, 0.00},
                                         {0.35, 0.35, 0.35}};
    static const double greys[3] = {0.0, 1.0, 0.55};
    const double* c = colours[k % 7];
    // Class 13 shows the exception: 13 % 3 = 1 picks white, and its shape is (13 + 1) % 7 = 0, the
    // disc, so its grey becomes 0.3.
    const double g = greys[k % 3] == 1.0 && ShapeOf(k) == 0 ? 0.3 : greys[k % 3];
    return {c[0], c[1], c[2], g};
}

double PageBox::Gap(const PageBox& other) const
{
    // On each axis at most one difference is positive, the one on the side where the other box
    // lies; overlap on that axis leaves 0. Boxes 3 points apart across and 4 up are 5 apart.
    const double dx = std::max({0.0, other.x0 - x1, x0 - other.x1});
    const double dy = std::max({0.0, other.y0 - y1, y0 - other.y1});
    return std::hypot(dx, dy);
}

double TextWidth(const std::string& text, double size)
{
    double units = 0.0;
    for (char c : text) {
        const int code = static_cast<unsigned char>(c);
        // Bytes outside the table count 500 each, so a UTF-8 letter of two bytes counts 1000. "Hi"
        // at size 10 is (722 + 278) * 10 / 1000 = 10 points wide.
        units += code >= 32 && code <= 126 ? timesWidths[code - 32] : 500;
    }
    return units * size / 1000.0;
}

PlotPage::PlotPage(PlotFile& file, double x0, double x1, double y0, double y1, bool grey_)
    : Plot(file, x0, x1, y0, y1), grey(grey_)
{
    // m0 .. m6: the marker path around X Y; pm fills it with the current
    // paint and outlines it in black; rv strokes a ring around X Y.
    std::string procedures;
    for (uint32_t s = 0; s < shapeCount; ++s) {
        const std::vector<std::pair<double, double>> points = outline(s);
        std::string body;
        if (points.empty()) {
            // The X Y already on the stack serve as the centre, the first two operands of arc.
            body = number(markerRadius) + " 0 360 arc";
        } else {
            // Offsets are relative to X Y, so one procedure serves at any point of the page. The
            // square starts with "-2.88 -2.88 rmoveto", and its first side is "5.76 0 rlineto".
            body = "mt " + number(markerRadius * points[0].first) + " " +
                   number(markerRadius * points[0].second) + " rmoveto";
            for (std::size_t i = 1; i < points.size(); ++i)
                body += " " + number(markerRadius * (points[i].first - points[i - 1].first)) + " " +
                        number(markerRadius * (points[i].second - points[i - 1].second)) + " rlineto";
        }
        procedures += "/m" + std::to_string(s) + " {np " + body + " cp} def\n";
    }
    // Filling uses up the path; the first gsave and grestore bring it back for the outline. The
    // second pair keeps the black and the line width from leaking into later drawing.
    procedures += "/pm {gsave fi grestore gsave 0 setgray 0.4 setlinewidth st grestore} def\n";
    procedures += "/rv {gsave np " + number(ringRadius) + " 0 360 arc cp 0 setgray " +
                  number(ringWidth) + " setlinewidth st grestore} def\n";
    Raw(procedures);
}

void PlotPage::Raw(const std::string& text)
{
    // Without an open file the text is dropped silently.
    if (std::FILE* f = out())
        std::fputs(text.c_str(), f);
}

void PlotPage::SetPaint(const Paint& paint)
{
    if (grey)
        Raw(number(paint.grey) + " setgray\n");
    else
        Raw(number(paint.r) + " " + number(paint.g) + " " + number(paint.b) + " setrgbcolor\n");
}

void PlotPage::SetDash(uint32_t k)
{
    // Lengths of dashes and gaps in turn; the empty array means a solid line. k = 5 gives the same
    // pattern as k = 1.
    static const char* const patterns[4] = {"[]", "[6 3]", "[1.5 2]", "[6 2 1.5 2]"};
    Raw(std::string(patterns[k % 4]) + " 0 setdash\n");
}

void PlotPage::FillPage(const std::vector<double>& Xs, const std::vector<double>& Ys)
{
    pagepolyline(Xs, Ys, 1, 1, 0);
}

void PlotPage::PageMarker(double X, double Y, uint32_t shape, const Paint& fill)
{
    // The paint must be set before pm runs, because pm fills with the current one. It stays
    // current after the marker, so later text or lines need their own SetPaint.
    SetPaint(fill);
    // The modulo keeps the name within m0 to m6, the procedures that the constructor defined.
    Raw(number(X) + " " + number(Y) + " m" + std::to_string(shape % shapeCount) + " pm\n");
}

void PlotPage::PageRing(double X, double Y) { Raw(number(X) + " " + number(Y) + " rv\n"); }

void PlotPage::Text(const std::string& s, double X, double Y, double align)
{
    // Passes on the middle of the string: with a width of 40 and X = 100, align 0 gives 120, 0.5
    // gives 100 and 1 gives 80. The ends fall right only when the current font is Times-Roman,
    // whose widths TextWidth uses.
    text(s, X + (0.5 - align) * TextWidth(s, GetFontSize()), Y, 0.0);
}

void PlotPage::Image(const PageBox& where, uint32_t w, uint32_t h, const std::vector<Paint>& pixels)
{
    // The image is drawn in the unit square, which translate and scale stretch over the rectangle;
    // gsave confines this to the image.
    std::string text = "gsave " + number(where.x0) + " " + number(where.y0) + " translate " +
                       number(where.x1 - where.x0) + " " + number(where.y1 - where.y0) + " scale\n";
    text += grey ? "/DeviceGray setcolorspace\n" : "/DeviceRGB setcolorspace\n";
    // Decode needs one pair of limits per colour component. The data source is the file itself, so
    // the hex digits must follow the image operator directly, and pixels must hold w * h paints.
    text += "<< /ImageType 1 /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
            " /BitsPerComponent 8 /Decode [" + (grey ? "0 1" : "0 1 0 1 0 1") + "] /ImageMatrix [" +
            std::to_string(w) + " 0 0 " + std::to_string(h) +
            " 0 0] /Interpolate true /DataSource currentfile /ASCIIHexDecode filter >> image\n";
    static const char digits[] = "0123456789abcdef";
    std::size_t column = 0;
    auto put = [&](double value) {
        // Clamped before rounding, so that two hex digits are enough: 0.5 becomes 128, written as
        // 80.
        const int byte = int(std::lround(std::min(1.0, std::max(0.0, value)) * 255.0));
        text += digits[byte >> 4];
        text += digits[byte & 15];
        // Breaks the line after 40 bytes, 80 digits; the hex filter skips white space, so a pixel
        // may run across the break.
        if (++column == 40) {
            text += '\n';
            column = 0;
        }
    };
    for (const Paint& p : pixels) {
        if (grey) {
            put(p.grey);
        } else {
            put(p.r);
            put(p.g);
            put(p.b);
        }
    }
    // The > marks the end of the hex data; after it the interpreter goes back to reading commands.
    text += ">\ngrestore\n";
    Raw(text);
}

long LabelPlacer::Place(const std::vector<double>& Xs, const std::vector<double>& Ys, double w,
                        double h, double wantX, double wantY)
{
    const double margin = 6.0;
    const double span = std::hypot(frame.x1 - frame.x0, frame.y1 - frame.y0);
    long best = -1;
    double bestScore = -HUGE_VAL;
    // The shorter list sets the number of candidates.
    for (std::size_t i = 0; i < Xs.size() && i < Ys.size(); ++i) {
        const PageBox box = {Xs[i] - 0.5 * w, Ys[i] - 0.5 * h, Xs[i] + 0.5 * w, Ys[i] + 0.5 * h};
        if (box.x0 < frame.x0 + margin || box.x1 > frame.x1 - margin || box.y0 < frame.y0 + margin ||
            box.y1 > frame.y1 - margin)
            continue;
        // Room beyond 12 points earns nothing more, so among roomy places nearness decides. One
        // met obstacle costs 1000, far more than clearance can win back.
        double clearance = 12.0;
        long meets = 0;
        for (const PageBox& o : obstacles) {
            if (box.Meets(o))
                ++meets;
            else
                clearance = std::min(clearance, box.Gap(o));
        }
        // A clear box first, then room around it, then nearness to the
        // wanted point.
        const double score = -1000.0 * double(meets) + clearance -
                             6.0 * std::hypot(Xs[i] - wantX, Ys[i] - wantY) / span;
        // Strictly greater, so the earlier of two equal candidates wins and the caller's order
        // breaks ties.
        if (score > bestScore) {
            bestScore = score;
            best = long(i);
        }
    }
    // Later calls steer round this box, which makes the result depend on the order in which labels
    // are placed.
    if (best >= 0)
        obstacles.push_back({Xs[best] - 0.5 * w, Ys[best] - 0.5 * h, Xs[best] + 0.5 * w,
                             Ys[best] + 0.5 * h});
    return best;
}

} // namespace sbk
