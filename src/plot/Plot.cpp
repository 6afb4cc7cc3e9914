/*
 * Draws lines, boxes, markers, paths and labels as PostScript text on a stream shared with a
 * PlotFile. Routines taking data coordinates convert them with mapx and mapy and hand over to
 * their page counterparts, which do the writing. setrange replaces the data box while the page box
 * stays as constructed, so it affects only what is drawn afterwards. When out() gives no stream,
 * the drawing calls write nothing.
 */
#include "sbk/plot/Plot.h"

#include <algorithm>

#include "sbk/base/Fatal.h"

namespace sbk {

namespace {

// True when the text can stand between parentheses as a PostScript string
// as it is: no backslash, and every parenthesis matched in order.
bool isStringBody(const std::string& s)
{
    // Order matters as well as number: "(a)" passes, while ")(" fails at its first character,
    // where the depth would drop to -1.
    long depth = 0;
    for (char c : s) {
        if (c == '\\')
            return false;
        if (c == '(')
            ++depth;
        else if (c == ')' && --depth < 0)
            return false;
    }
    return depth == 0;
}

// The text with a backslash put before every backslash and parenthesis.
std::string escaped(const std::string& s)
{
    std::string result;
    result.reserve(s.size() + 8);
    for (char c : s) {
        if (c == '\\' || c == '(' || c == ')')
            result += '\\';
        result += c;
    }
    return result;
}

} // namespace

Plot::Plot(PlotFile& file, double x0, double x1, double y0, double y1)
    : PlotFile(file, ShareTag()), pageX0(x0), pageY0(y0), pageX1(x1), pageY1(y1)
{
    setrange(x0, x1, y0, y1);
}

void Plot::setrange(double x0, double x1, double y0, double y1)
{
    // Tested before anything is stored, because mapx and mapy divide by these differences. A
    // reversed range is allowed and flips the axis.
    if (x0 == x1 || y0 == y1)
        fatalError("Empty data range in Plot::setrange");
    dataX0 = x0;
    dataY0 = y0;
    dataX1 = x1;
    dataY1 = y1;
    cornerX = {x0, x1, x1, x0};
    cornerY = {y0, y0, y1, y1};
}

double Plot::mapx(double x) const
{
    // With the page from 100 to 300 and data from 0 to 10, x = 5 gives 100 + 200 * 5 / 10 = 200.
    // Values outside the range extrapolate: x = 12 gives 340.
    return pageX0 + (pageX1 - pageX0) * (x - dataX0) / (dataX1 - dataX0);
}

double Plot::mapy(double y) const
{
    return pageY0 + (pageY1 - pageY0) * (y - dataY0) / (dataY1 - dataY0);
}

void Plot::frame()
{
    // The corners are data coordinates that map back onto the page box, so the border stays in
    // place whatever the range.
    polyline(cornerX, cornerY, 1, 0, 0);
}

void Plot::line(double x0, double y0, double x1, double y1)
{
    pageline(mapx(x0), mapy(y0), mapx(x1), mapy(y1));
}

void Plot::pageline(double X0, double Y0, double X1, double Y1)
{
    if (std::FILE* f = out())
        std::fprintf(f, "np %g %g mt %g %g lt st\n", X0, Y0, X1, Y1);
}

void Plot::box(double x, double y, double w, double h)
{
    // Only the centre is mapped; w and h are already in points, so the box keeps its size when the
    // data range changes.
    pagebox(mapx(x), mapy(y), w, h);
}

void Plot::pagebox(double X, double Y, double w, double h)
{
    const double left = X - w / 2;
    const double right = X + w / 2;
    const double bottom = Y - h / 2;
    const double top = Y + h / 2;
    pageline(left, bottom, right, bottom);
    pageline(right, bottom, right, top);
    pageline(right, top, left, top);
    pageline(left, top, left, bottom);
}

void Plot::marker(double x, double y, int32_t code, double size)
{
    pagemarker(mapx(x), mapy(y), code, size);
}

void Plot::pagemarker(double X, double Y, int32_t code, double size)
{
    // The code is written as a three-digit octal escape, 110 as \156. zp takes size for the font,
    // then the position for moveto, then the string for show, so the order of the operands
    // matters. The offsets move the glyph's origin down and left of the point: size 10 at (100,
    // 100) starts at (96.06, 96.57).
    if (std::FILE* f = out())
        std::fprintf(f, "(\\%03o) %g %g %g zp\n", static_cast<unsigned>(code),
                     X - 0.394 * size, Y - 0.343 * size, size);
}

void Plot::polyline(const std::vector<double>& xs, const std::vector<double>& ys,
                    int32_t closed, int32_t filled, int32_t clip)
{
    std::vector<double> Xs(xs.size());
    std::vector<double> Ys(ys.size());
    std::transform(xs.begin(), xs.end(), Xs.begin(), [this](double x) { return mapx(x); });
    std::transform(ys.begin(), ys.end(), Ys.begin(), [this](double y) { return mapy(y); });
    pagepolyline(Xs, Ys, closed, filled, clip);
}

void Plot::pagepolyline(const std::vector<double>& Xs, const std::vector<double>& Ys,
                        int32_t closed, int32_t filled, int32_t clip)
{
    std::FILE* f = out();
    const size_t n = std::min(Xs.size(), Ys.size());
    // The empty case must leave here, since the first point is read unconditionally below.
    if (f == nullptr || n == 0)
        return;
    std::fprintf(f, "np %g %g mt\n", Xs[0], Ys[0]);
    for (size_t i = 1; i < n; ++i)
        std::fprintf(f, "%g %g lt\n", Xs[i], Ys[i]);
    if (closed || filled || clip)
        std::fputs("cp ", f);
    // A clip is set without gsave, so it goes on limiting what is drawn later on the page.
    std::fputs(filled ? "fi\n" : clip ? "clip\n" : "st\n", f);
}

void Plot::text(const std::string& s, double X, double Y, double angle)
{
    std::FILE* f = out();
    if (f == nullptr)
        return;
    const std::string body = isStringBody(s) ? s : escaped(s);
    // The origin is moved to the point and the axes turned, so the text can start at 0 0; gsave
    // and grestore keep this from later records.
    std::fprintf(f, "gsave %g %g translate %g rotate 0 0 mt (%s) ", X, Y, angle, body.c_str());
    // Half the string's width is stepped back before showing it: a width of 40 starts the text at
    // -20. The pop drops the vertical part that stringwidth also returns.
    std::fputs("dup stringwidth pop 2 div neg 0 rmoveto show grestore\n", f);
}

void Plot::xlabel(const std::string& s)
{
    // With the page box bottom at 100 and a 12 point font, the baseline is at 100 - 24 - 8 = 68.
    text(s, (pageX0 + pageX1) * 0.5, pageY0 - 2 * GetFontSize() - 8, 0);
}

void Plot::ylabel(const std::string& s)
{
    // At 90 degrees the label reads upwards; with the left edge at 100 and a 12 point font, its
    // baseline is at 100 - 36 - 8 = 56.
    text(s, pageX0 - 3 * GetFontSize() - 8, (pageY0 + pageY1) * 0.5, 90);
}

} // namespace sbk
