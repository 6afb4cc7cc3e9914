// sbk plot: a one-page picture of a model over data. One feature: the
// samples, the prediction over the feature's range (regression: the mean
// and a band of two predictive standard deviations; classification: the
// class probabilities) and the relevance vectors. Two features and
// classification: the probability contours, the samples by class and the
// relevance vectors. Written as PostScript, or rendered to PNG or PDF by
// Ghostscript; the destination is replaced only by a complete file.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "sbk/base/AtomicFile.h"
#include "sbk/base/Fatal.h"
#include "sbk/base/PendingFiles.h"
#include "sbk/base/SBKerror.h"
#include "sbk/command/CommandSupport.h"
#include "sbk/command/Commands.h"
#include "sbk/command/Ghostscript.h"
#include "sbk/estimator/Estimator.h"
#include "sbk/plot/Plot.h"

namespace sbk {

namespace {

// The page, and the frame of the data on it (points); the legend stands to
// the right of the frame.
const int pageWidth = 612;
const int pageHeight = 432;
const double frameX0 = 80.0, frameX1 = 452.0, frameY0 = 64.0, frameY1 = 392.0;
const double legendX = 468.0;
const double tickFont = 9.0, labelFont = 11.0, titleFont = 12.0, legendFont = 10.0;
// Predictions along one feature, and per side of the grid of two.
const std::size_t sweepPoints = 241;
const std::size_t gridPoints = 81;
// ZapfDingbats codes of the class markers: disc, triangle, square,
// diamond, triangle down, star, then the circled digits 1 to 10.
const int32_t classGlyphs[] = {108, 115, 110, 117, 116, 72,  172, 173,
                               174, 175, 176, 177, 178, 179, 180, 181};
const std::size_t glyphCount = sizeof classGlyphs / sizeof classGlyphs[0];
const double markerSize = 6.0, boxSize = 10.0;
const double contourLevels[] = {0.25, 0.5, 0.75};

enum class Output { PostScript, Png, Pdf };

Output outputOf(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    std::string suffix = dot == std::string::npos || path.find('/', dot) != std::string::npos
                             ? std::string()
                             : path.substr(dot + 1);
    for (char& c : suffix)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (suffix == "ps")
        return Output::PostScript;
    if (suffix == "png")
        return Output::Png;
    if (suffix == "pdf")
        return Output::Pdf;
    throw UsageError("the plot file name must end in .ps, .png or .pdf, not " + path);
}

// An empty file under a fresh name in a folder, removed when the object
// goes (or by the stop that ends the run, through the pending-file record).
class ScratchFile {
public:
    ScratchFile(const std::string& folder, const std::string& suffix)
    {
        std::string pattern = folder + "/.sbk-plot-XXXXXX" + suffix;
        if (pattern[0] != '/' && pattern[0] != '.')
            pattern = "./" + pattern;
        const int fd = ::mkstemps(&pattern[0], static_cast<int>(suffix.size()));
        if (fd < 0)
            throw SBKerror("cannot create a temporary file in " + folder + ": " + std::strerror(errno));
        ::close(fd);
        path = pattern;
        pending = AddPendingFile(path);
    }
    ~ScratchFile()
    {
        ::unlink(path.c_str());
        DropPendingFile(pending);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& Path() const { return path; }

private:
    std::string path;
    int pending = -1;  // the slot in the pending-file record
};

// The system's reason that ends the message of a failed save ("No space
// left on device"), or the whole message when it has none.
std::string systemReason(const std::string& message)
{
    const std::size_t colon = message.rfind(": ");
    return colon == std::string::npos ? message : message.substr(colon + 2);
}

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof())
        throw SBKerror("cannot read back the plot " + path + ": " + std::strerror(errno));
    return bytes;
}

// A closed interval that grows to take in values.
struct Range {
    double lo = HUGE_VAL;
    double hi = -HUGE_VAL;
    void Take(double value)
    {
        lo = std::min(lo, value);
        hi = std::max(hi, value);
    }
    // Widens by a fraction of the length on each side (by 1 when empty).
    void Pad(double fraction)
    {
        const double margin = hi > lo ? fraction * (hi - lo) : std::max(1.0, std::fabs(lo) * 0.1);
        lo -= margin;
        hi += margin;
    }
};

// Tick values 1, 2 or 5 times a power of ten apart, about five inside the
// range.
std::vector<double> ticks(const Range& range)
{
    const double rough = (range.hi - range.lo) / 5.0;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double step = power;
    for (double factor : {1.0, 2.0, 5.0, 10.0})
        if (factor * power >= rough) {
            step = factor * power;
            break;
        }
    std::vector<double> values;
    for (double k = std::ceil(range.lo / step); k * step <= range.hi + 1e-9 * step; k += 1.0) {
        double value = k * step;
        if (std::fabs(value) < 1e-9 * step)
            value = 0.0;
        values.push_back(value);
    }
    return values;
}

// Rough width of a text in Times-Roman, for placing it beside something.
double textWidth(const std::string& text, double size) { return 0.45 * size * double(text.size()); }

// The frame, its tick marks and numbers, the axis labels and the title.
void drawAxes(Plot& plot, const Range& x, const Range& y, const std::string& xName,
              const std::string& yName, const std::string& title)
{
    plot.setrange(x.lo, x.hi, y.lo, y.hi);
    plot.setlinewidth(0.8);
    plot.frame();
    plot.setfont("Times-Roman", titleFont);
    plot.text(title, 0.5 * (frameX0 + frameX1), frameY1 + 14.0, 0.0);
    plot.setfont("Times-Roman", tickFont);
    plot.setlinewidth(0.5);
    for (double value : ticks(x)) {
        const double X = plot.mapx(value);
        plot.pageline(X, frameY0, X, frameY0 + 4.0);
        plot.pageline(X, frameY1, X, frameY1 - 4.0);
        plot.text(ShortNumber(value), X, frameY0 - 12.0, 0.0);
    }
    for (double value : ticks(y)) {
        const double Y = plot.mapy(value);
        plot.pageline(frameX0, Y, frameX0 + 4.0, Y);
        plot.pageline(frameX1, Y, frameX1 - 4.0, Y);
        const std::string label = ShortNumber(value);
        plot.text(label, frameX0 - 5.0 - 0.5 * textWidth(label, tickFont), Y - 3.0, 0.0);
    }
    plot.setfont("Times-Roman", labelFont);
    plot.xlabel(xName);
    plot.ylabel(yName);
}

// A dashed path through data points: dashes of 5 points, gaps of 3.
void dashed(Plot& plot, const std::vector<double>& xs, const std::vector<double>& ys)
{
    const double on = 5.0, off = 3.0;
    double phase = 0.0;  // distance into the current dash-gap period
    for (std::size_t i = 1; i < xs.size(); ++i) {
        const double X0 = plot.mapx(xs[i - 1]), Y0 = plot.mapy(ys[i - 1]);
        const double X1 = plot.mapx(xs[i]), Y1 = plot.mapy(ys[i]);
        const double length = std::hypot(X1 - X0, Y1 - Y0);
        double done = 0.0;
        while (done < length) {
            const bool inDash = phase < on;
            const double left = inDash ? on - phase : on + off - phase;
            const double step = std::min(left, length - done);
            if (inDash) {
                const double a = done / length, b = (done + step) / length;
                plot.pageline(X0 + a * (X1 - X0), Y0 + a * (Y1 - Y0), X0 + b * (X1 - X0),
                              Y0 + b * (Y1 - Y0));
            }
            done += step;
            phase = std::fmod(phase + step, on + off);
        }
    }
}

// Entries stacked down the right of the frame: a symbol, then its text.
class Legend {
public:
    explicit Legend(Plot& plot_) : plot(plot_) {}
    void Entry(const std::function<void(double X, double Y)>& symbol, const std::string& text)
    {
        plot.setlinewidth(0.6);
        symbol(legendX + 8.0, y);
        plot.setfont("Times-Roman", legendFont);
        plot.text(text, legendX + 20.0 + 0.5 * textWidth(text, legendFont), y - 3.5, 0.0);
        y -= 16.0;
    }
    void Marker(int32_t glyph, const std::string& text)
    {
        Entry([this, glyph](double X, double Y) { plot.pagemarker(X, Y, glyph, markerSize); }, text);
    }
    void Line(double width, bool isDashed, const std::string& text)
    {
        Entry(
            [this, width, isDashed](double X, double Y) {
                plot.setlinewidth(width);
                if (isDashed) {
                    plot.pageline(X - 8.0, Y, X - 3.0, Y);
                    plot.pageline(X, Y, X + 5.0, Y);
                } else {
                    plot.pageline(X - 8.0, Y, X + 6.0, Y);
                }
            },
            text);
    }
    void Box(const std::string& text)
    {
        Entry([this](double X, double Y) { plot.pagebox(X, Y, boxSize, boxSize); }, text);
    }

private:
    Plot& plot;
    double y = frameY1 - 8.0;
};

int32_t glyphOf(uint32_t k) { return classGlyphs[k % glyphCount]; }

// A relevance vector's features in the units of the data (the models hold
// them standardized when the predictor standardizes).
std::vector<double> rawVector(const Predictor& p, const SBKmodel& m, uint32_t r)
{
    std::vector<double> x(m.vectors.begin() + std::ptrdiff_t(r) * m.dimension,
                          m.vectors.begin() + std::ptrdiff_t(r + 1) * m.dimension);
    if (!p.featureMean.empty())
        for (uint32_t j = 0; j < m.dimension; ++j)
            x[j] = x[j] * p.featureScale[j] + p.featureMean[j];
    return x;
}

// The row of the data that is the relevance vector's training sample, or
// -1 when the data do not hold it (other data, or positions unknown).
long sampleOf(const DataTable& data, const SBKmodel& m, uint32_t r, const std::vector<double>& x)
{
    if (m.indices.size() != m.Count() || m.indices[r] >= data.rows)
        return -1;
    const uint32_t row = m.indices[r];
    for (uint32_t j = 0; j < data.dimension; ++j) {
        const double value = data.features[std::size_t(row) * data.dimension + j];
        if (std::fabs(value - x[j]) > 1e-9 * std::max(1.0, std::fabs(value)))
            return -1;
    }
    return long(row);
}

std::string featureName(const DataTable& data, uint32_t j)
{
    if (j < data.featureNames.size() && !data.featureNames[j].empty())
        return data.featureNames[j];
    return "feature " + std::to_string(j + 1);
}

std::string titleOf(const Predictor& p)
{
    const KernelFunction& kernel = p.models[0].kernel;
    std::string title = std::string(TaskName(p.task)) + ", kernel " + kernel.GetName();
    if (KernelFunction::TakesDegree(kernel.GetName()))
        title += " degree " + ShortNumber(kernel.GetDegree());
    title += ", width " + ShortNumber(p.width);
    if (!p.featureMean.empty())
        title += " (standardized features)";
    return title;
}

std::vector<double> sweep(const Range& x)
{
    std::vector<double> xs(sweepPoints);
    for (std::size_t i = 0; i < sweepPoints; ++i)
        xs[i] = x.lo + (x.hi - x.lo) * double(i) / double(sweepPoints - 1);
    return xs;
}

Range featureRange(const Predictor& p, const DataTable& data, uint32_t j)
{
    Range range;
    for (uint32_t i = 0; i < data.rows; ++i)
        range.Take(data.features[std::size_t(i) * data.dimension + j]);
    for (const SBKmodel& m : p.models)
        for (uint32_t r = 0; r < m.Count(); ++r)
            range.Take(rawVector(p, m, r)[j]);
    range.Pad(0.04);
    return range;
}

void drawRegression(Plot& plot, const Predictor& p, const DataTable& data)
{
    const std::vector<double> target = NumericTargets(data);
    const Range x = featureRange(p, data, 0);
    const std::vector<double> xs = sweep(x);
    std::vector<double> mean(xs.size()), sd(xs.size()), upper(xs.size()), lower(xs.size());
    p.PredictRegression(xs.data(), xs.size(), mean.data(), sd.data());
    Range y;
    for (double t : target)
        y.Take(t);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        upper[i] = mean[i] + 2.0 * sd[i];
        lower[i] = mean[i] - 2.0 * sd[i];
        y.Take(upper[i]);
        y.Take(lower[i]);
    }
    y.Pad(0.05);
    drawAxes(plot, x, y, featureName(data, 0), data.targetName.empty() ? "target" : data.targetName,
             titleOf(p));

    plot.setlinewidth(0.6);
    dashed(plot, xs, upper);
    dashed(plot, xs, lower);
    plot.setlinewidth(1.2);
    plot.polyline(xs, mean, 0, 0, 0);
    plot.setlinewidth(0.5);
    for (uint32_t i = 0; i < data.rows; ++i)
        plot.marker(data.features[std::size_t(i) * data.dimension], target[i], glyphOf(0), markerSize * 0.8);
    const SBKmodel& m = p.models[0];
    for (uint32_t r = 0; r < m.Count(); ++r) {
        const std::vector<double> v = rawVector(p, m, r);
        const long row = sampleOf(data, m, r, v);
        double at = 0.0;
        if (row >= 0)
            at = target[std::size_t(row)];
        else
            p.PredictRegression(v.data(), 1, &at);
        plot.box(v[0], at, boxSize, boxSize);
    }

    Legend legend(plot);
    legend.Marker(glyphOf(0), "samples");
    legend.Line(1.2, false, "predictive mean");
    legend.Line(0.6, true, "mean +/- 2 sd");
    legend.Box("relevance vectors");
}

// One feature, classification: the probability of each class along it.
void drawClassification1(Plot& plot, const Predictor& p, const DataTable& data)
{
    const std::vector<uint32_t> truth = MatchClasses(data, p.classes, CommandSettingNames());
    const uint32_t K = p.ClassCount();
    const Range x = featureRange(p, data, 0);
    const std::vector<double> xs = sweep(x);
    std::vector<double> proba(xs.size() * K);
    p.PredictClassification(xs.data(), xs.size(), proba.data());
    Range y;
    y.Take(0.0);
    y.Take(1.0);
    y.Pad(0.06);
    drawAxes(plot, x, y, featureName(data, 0),
             K == 2 ? "P(class " + p.classes[1] + ")" : "class probability", titleOf(p));

    auto curve = [&](uint32_t k) {
        std::vector<double> ys(xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i)
            ys[i] = proba[i * K + k];
        return ys;
    };
    auto probabilityAt = [&](const double* point, uint32_t k) {
        std::vector<double> q(K);
        p.PredictClassification(point, 1, q.data());
        return q[k];
    };
    plot.setlinewidth(0.5);
    dashed(plot, {x.lo, x.hi}, {0.5, 0.5});
    plot.setlinewidth(1.2);
    plot.setfont("Times-Roman", legendFont);
    for (uint32_t k = K == 2 ? 1 : 0; k < K; ++k) {
        const std::vector<double> ys = curve(k);
        plot.polyline(xs, ys, 0, 0, 0);
        if (K > 2) {
            const std::size_t top = std::size_t(std::max_element(ys.begin(), ys.end()) - ys.begin());
            plot.text(p.classes[k], plot.mapx(xs[top]), plot.mapy(ys[top]) + 5.0, 0.0);
        }
    }
    // Two classes: the samples at 0 and 1; more: on their own class's curve.
    plot.setlinewidth(0.5);
    for (uint32_t i = 0; i < data.rows; ++i) {
        const double* point = &data.features[std::size_t(i) * data.dimension];
        const double at = K == 2 ? double(truth[i]) : probabilityAt(point, truth[i]);
        plot.marker(point[0], at, glyphOf(truth[i]), markerSize);
    }
    for (std::size_t model = 0; model < p.models.size(); ++model) {
        const SBKmodel& m = p.models[model];
        const uint32_t k = K == 2 ? 1 : uint32_t(model);
        for (uint32_t r = 0; r < m.Count(); ++r) {
            const std::vector<double> v = rawVector(p, m, r);
            const long row = sampleOf(data, m, r, v);
            double at = 0.0;
            if (K == 2 && row >= 0)
                at = double(truth[std::size_t(row)]);
            else
                at = probabilityAt(v.data(), k);
            plot.box(v[0], at, boxSize, boxSize);
        }
    }

    Legend legend(plot);
    for (uint32_t k = 0; k < K; ++k)
        legend.Marker(glyphOf(k), "class " + p.classes[k]);
    legend.Line(1.2, false, K == 2 ? "P(class " + p.classes[1] + ")" : "P(class)");
    legend.Box("relevance vectors");
}

struct Segment {
    double x0, y0, x1, y1;
};

// The level line of values on a grid (value[i * n + j] at xs[j], ys[i]) by
// marching squares; a saddle cell is decided by the mean of its corners.
std::vector<Segment> contour(const std::vector<double>& value, const std::vector<double>& xs,
                             const std::vector<double>& ys, double level)
{
    const std::size_t n = xs.size();
    std::vector<Segment> segments;
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t j = 0; j + 1 < n; ++j) {
            // Corners counter-clockwise from the lower left.
            const double cx[4] = {xs[j], xs[j + 1], xs[j + 1], xs[j]};
            const double cy[4] = {ys[i], ys[i], ys[i + 1], ys[i + 1]};
            const double v[4] = {value[i * n + j], value[i * n + j + 1], value[(i + 1) * n + j + 1],
                                 value[(i + 1) * n + j]};
            int mask = 0;
            for (int c = 0; c < 4; ++c)
                mask |= (v[c] >= level ? 1 : 0) << c;
            if (mask == 0 || mask == 15)
                continue;
            // Where the level crosses edge e, from corner e to corner e + 1.
            auto cross = [&](int e, double& x, double& y) {
                const int a = e, b = (e + 1) % 4;
                const double t = (level - v[a]) / (v[b] - v[a]);
                x = cx[a] + t * (cx[b] - cx[a]);
                y = cy[a] + t * (cy[b] - cy[a]);
            };
            auto add = [&](int e, int f) {
                Segment s;
                cross(e, s.x0, s.y0);
                cross(f, s.x1, s.y1);
                segments.push_back(s);
            };
            // Edges: 0 bottom, 1 right, 2 top, 3 left.
            const bool centreHigh = 0.25 * (v[0] + v[1] + v[2] + v[3]) >= level;
            switch (mask) {
            case 1: case 14: add(3, 0); break;
            case 2: case 13: add(0, 1); break;
            case 3: case 12: add(3, 1); break;
            case 4: case 11: add(1, 2); break;
            case 6: case 9: add(0, 2); break;
            case 7: case 8: add(2, 3); break;
            case 5:  // corners 0 and 2 high
                if (centreHigh) { add(0, 1); add(2, 3); } else { add(3, 0); add(1, 2); }
                break;
            case 10:  // corners 1 and 3 high
                if (centreHigh) { add(3, 0); add(1, 2); } else { add(0, 1); add(2, 3); }
                break;
            }
        }
    return segments;
}

void drawSegments(Plot& plot, const std::vector<Segment>& segments)
{
    for (const Segment& s : segments)
        plot.line(s.x0, s.y0, s.x1, s.y1);
}

// The level's number beside the segment nearest to an anchor on the page.
void labelContour(Plot& plot, const std::vector<Segment>& segments, double anchorX, double anchorY,
                  const std::string& text)
{
    double best = HUGE_VAL, bestX = 0.0, bestY = 0.0;
    for (const Segment& s : segments) {
        const double X = plot.mapx(0.5 * (s.x0 + s.x1)), Y = plot.mapy(0.5 * (s.y0 + s.y1));
        const double d = std::hypot(X - anchorX, Y - anchorY);
        if (d < best) {
            best = d;
            bestX = X;
            bestY = Y;
        }
    }
    if (best < HUGE_VAL)
        plot.text(text, bestX, bestY + 3.0, 0.0);
}

// Two features, classification: probability contours, samples by class.
void drawClassification2(Plot& plot, const Predictor& p, const DataTable& data)
{
    const std::vector<uint32_t> truth = MatchClasses(data, p.classes, CommandSettingNames());
    const uint32_t K = p.ClassCount();
    const Range x = featureRange(p, data, 0), y = featureRange(p, data, 1);
    drawAxes(plot, x, y, featureName(data, 0), featureName(data, 1), titleOf(p));

    const std::size_t n = gridPoints;
    std::vector<double> xs(n), ys(n), points(2 * n * n);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = x.lo + (x.hi - x.lo) * double(i) / double(n - 1);
        ys[i] = y.lo + (y.hi - y.lo) * double(i) / double(n - 1);
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            points[2 * (i * n + j)] = xs[j];
            points[2 * (i * n + j) + 1] = ys[i];
        }
    std::vector<double> proba(n * n * K);
    std::vector<uint32_t> best(n * n);
    p.PredictClassification(points.data(), n * n, proba.data(), best.data());

    // Two classes: the probability of the second; more: the probability of
    // the most probable class, and the borders between the class regions.
    std::vector<double> level(n * n);
    for (std::size_t g = 0; g < n * n; ++g)
        level[g] = K == 2 ? proba[g * K + 1] : proba[g * K + best[g]];
    plot.setfont("Times-Roman", tickFont);
    for (std::size_t l = 0; l < 3; ++l) {
        const std::vector<Segment> segments = contour(level, xs, ys, contourLevels[l]);
        plot.setlinewidth(K == 2 && l == 1 ? 1.4 : 0.6);
        drawSegments(plot, segments);
        labelContour(plot, segments, frameX0 + (frameX1 - frameX0) * (0.25 + 0.25 * double(l)),
                     0.5 * (frameY0 + frameY1), ShortNumber(contourLevels[l]));
    }
    if (K > 2) {
        plot.setlinewidth(1.4);
        std::vector<double> margin(n * n);
        for (uint32_t k = 0; k < K; ++k) {
            for (std::size_t g = 0; g < n * n; ++g) {
                double other = -HUGE_VAL;
                for (uint32_t j = 0; j < K; ++j)
                    if (j != k)
                        other = std::max(other, proba[g * K + j]);
                margin[g] = proba[g * K + k] - other;
            }
            drawSegments(plot, contour(margin, xs, ys, 0.0));
        }
        // Each region's class at the centre of its grid points.
        plot.setfont("Times-Roman", legendFont);
        for (uint32_t k = 0; k < K; ++k) {
            double sx = 0.0, sy = 0.0;
            std::size_t count = 0;
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j)
                    if (best[i * n + j] == k) {
                        sx += xs[j];
                        sy += ys[i];
                        ++count;
                    }
            if (count > 0)
                plot.text(p.classes[k], plot.mapx(sx / double(count)), plot.mapy(sy / double(count)), 0.0);
        }
    }

    plot.setlinewidth(0.5);
    for (uint32_t i = 0; i < data.rows; ++i) {
        const double* point = &data.features[std::size_t(i) * data.dimension];
        plot.marker(point[0], point[1], glyphOf(truth[i]), markerSize);
    }
    for (const SBKmodel& m : p.models)
        for (uint32_t r = 0; r < m.Count(); ++r) {
            const std::vector<double> v = rawVector(p, m, r);
            plot.box(v[0], v[1], boxSize, boxSize);
        }

    Legend legend(plot);
    for (uint32_t k = 0; k < K; ++k)
        legend.Marker(glyphOf(k), "class " + p.classes[k]);
    if (K == 2) {
        legend.Line(1.4, false, "P(class " + p.classes[1] + ") = 0.5");
        legend.Line(0.6, false, "0.25 and 0.75");
    } else {
        legend.Line(1.4, false, "class borders");
        legend.Line(0.6, false, "P(top class) contours");
    }
    legend.Box("relevance vectors");
}

} // namespace

void RunPlot(const PlotArguments& arguments)
{
    const Output output = outputOf(arguments.out);
    CheckInputPath(arguments.model, "model");
    CheckInputPath(arguments.data, "data file");
    CheckOutputPath(arguments.out, "plot");
    CheckNotSameFile(arguments.out, "plot", arguments.data, "data file");
    CheckNotSameFile(arguments.out, "plot", arguments.model, "model");
    MakeDataOptions(arguments.read, 1);  // the format name, before the model is read
    std::string gs;
    if (output != Output::PostScript)
        gs = FindGhostscript(std::string("a .") + (output == Output::Png ? "png" : "pdf") + " plot");

    const Predictor p = Predictor::Load(arguments.model);
    const uint32_t dimension = p.Dimension();
    if (dimension > 2 || (dimension == 2 && p.task == Task::Regression))
        throw SBKerror("sbk plot draws models of one feature, or classification models of two; " +
                       arguments.model + " is a " + TaskName(p.task) + " model of " +
                       std::to_string(dimension) + " features");
    const DataTable data = ReadDataFile(arguments.data, MakeDataOptions(arguments.read, dimension));
    if (!data.hasTargets)
        throw SBKerror(data.file + ": the plot shows the samples with their targets, and these "
                                   "samples have none");

    const std::string folder = DirectoryOf(arguments.out);
    ScratchFile page(folder, ".ps");
    try {
        PlotFile file(page.Path(), 0, 0, pageWidth, pageHeight);
        Plot plot(file, frameX0, frameX1, frameY0, frameY1);
        if (p.task == Task::Regression)
            drawRegression(plot, p, data);
        else if (dimension == 1)
            drawClassification1(plot, p, data);
        else
            drawClassification2(plot, p, data);
        try {
            // The writer's failed write (a full disk, the file-size limit)
            // is thrown under the scope instead of ending the run, and
            // reported for the plot the user named, not the scratch page.
            FatalErrorsThrow throwing;
            file.close();
        } catch (const SBKerror& e) {
            throw SBKerror("cannot write the plot " + arguments.out + ": " + systemReason(e.what()));
        }
    } catch (const char* text) {
        // The plot writer's constructor throws its message as text.
        throw SBKerror("cannot write the plot " + arguments.out + ": " + text);
    }
    // A page cut short lacks its last line.
    std::string bytes = readBytes(page.Path());
    const std::string end = "showpage\n";
    if (bytes.size() < end.size() || bytes.compare(bytes.size() - end.size(), end.size(), end) != 0)
        throw SBKerror("cannot write the plot " + arguments.out + ": its page came out incomplete");
    if (output != Output::PostScript) {
        ScratchFile rendered(folder, output == Output::Png ? ".png" : ".pdf");
        RunGhostscript(gs, output == Output::Png ? "png16m" : "pdfwrite", page.Path(), rendered.Path(),
                       pageWidth, pageHeight);
        bytes = readBytes(rendered.Path());
    }
    AtomicFile file(arguments.out, "plot");
    file.Write(bytes);
    file.Commit();
}

} // namespace sbk
