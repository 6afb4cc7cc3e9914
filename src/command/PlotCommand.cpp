// sbk plot: a one-page picture of a model over data. One feature: the
// samples, the prediction over the feature's range (regression: the mean
// over the shaded band of two predictive standard deviations; Poisson:
// the mean rate over the band of the rate, two standard deviations of the
// log rate either side;
// classification: the class probabilities over the most probable class
// shaded) and the relevance vectors. Two features and classification: the
// plane shaded by the most probable class, the probability contours, the
// samples by class and the relevance vectors. Written as PostScript, in
// colour or in grey, or rendered to PNG or PDF by Ghostscript; the
// destination is replaced only by a complete file. The band is that of the
// augmented predictive variance; the probabilities are the plain
// moderated ones (with the augmented variance the labels of the contours of
// some planes find no room clear of the samples).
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
#include <map>
#include <memory>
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
#include "sbk/command/PlotPage.h"
#include "sbk/estimator/Estimator.h"
#include "sbk/model/TaskTable.h"
#include "sbk/plot/Plot.h"

namespace sbk {

namespace {

// The page (points). The title stands at the top, the legend in rows under
// it, the frame of the data below the legend over the page's width.
const int pageWidth = 612;
const int pageHeight = 432;
const double frameX0 = 66.0, frameX1 = 596.0, frameY0 = 58.0;
const double titleY = 414.0, legendY = 397.0, legendRow = 13.0;
const double tickFont = 9.0, labelFont = 11.0, titleFont = 12.0, legendFont = 9.5;
const double contourFont = 9.0, regionFont = 12.0;
// Predictions along one feature, and per side of the grid of two; the
// shading of two features has a pixel for about every shadePitch points.
const std::size_t sweepPoints = 241;
const std::size_t gridPoints = 81;
const double shadePitch = 2.5;
const double contourLevels[] = {0.25, 0.5, 0.75};

// The paints of the curves and the shading.
const Paint meanPaint = {0.00, 0.45, 0.70, 0.0};
const Paint bandPaint = {0.80, 0.89, 0.95, 0.86};
const Paint bandEdgePaint = {0.45, 0.67, 0.82, 0.55};
const Paint samplePaint = {0.84, 0.37, 0.00, 0.45};
const Paint linePaint = {0.15, 0.15, 0.15, 0.0};
const Paint guidePaint = {0.55, 0.55, 0.55, 0.55};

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

// Tick values inside the range: 5 to 7 of them when a step of 1, 2, 2.5 or
// 5 times a power of ten (failing those 4, 3, 1.5, 6 or 8) gives so many,
// the plainer step first; else the count nearest to 6.
std::vector<double> ticks(const Range& range)
{
    const double length = range.hi - range.lo;
    const double power = std::pow(10.0, std::floor(std::log10(length / 6.0)));
    struct Step {
        double factor;
        int plainness;
    };
    const Step steps[] = {{1, 0}, {2, 0}, {5, 0}, {2.5, 1}, {4, 2}, {3, 2}, {1.5, 3}, {6, 3}, {8, 3}};
    double bestStep = power;
    double bestScore = HUGE_VAL;
    for (double decade : {0.1 * power, power, 10.0 * power})
        for (const Step& s : steps) {
            const double step = s.factor * decade;
            const double count = std::floor(range.hi / step + 1e-9) - std::ceil(range.lo / step - 1e-9) + 1.0;
            const double off = std::fabs(count - 6.0);
            const double score = off <= 1.0 ? s.plainness * 3.0 + off : 100.0 + off * 10.0 + s.plainness;
            if (score < bestScore) {
                bestScore = score;
                bestStep = step;
            }
        }
    std::vector<double> values;
    for (double k = std::ceil(range.lo / bestStep - 1e-9); k * bestStep <= range.hi + 1e-9 * bestStep; k += 1.0) {
        double value = k * bestStep;
        if (std::fabs(value) < 1e-9 * bestStep)
            value = 0.0;
        values.push_back(value);
    }
    return values;
}

// The frame, its tick marks and numbers, the axis labels and the title,
// drawn over the content.
void drawAxes(PlotPage& page, const Range& x, const Range& y, const std::string& xName,
              const std::string& yName, const std::string& title, double frameY1)
{
    page.SetPaint(black);
    page.setlinewidth(0.8);
    page.frame();
    page.setfont("Times-Roman", titleFont);
    page.Text(title, 0.5 * (frameX0 + frameX1), titleY, 0.5);
    page.setfont("Times-Roman", tickFont);
    page.setlinewidth(0.5);
    for (double value : ticks(x)) {
        const double X = page.mapx(value);
        page.pageline(X, frameY0, X, frameY0 + 4.0);
        page.pageline(X, frameY1, X, frameY1 - 4.0);
        page.Text(ShortNumber(value), X, frameY0 - 11.0, 0.5);
    }
    for (double value : ticks(y)) {
        const double Y = page.mapy(value);
        page.pageline(frameX0, Y, frameX0 + 4.0, Y);
        page.pageline(frameX1, Y, frameX1 - 4.0, Y);
        page.Text(ShortNumber(value), frameX0 - 4.0, Y - 3.0, 1.0);
    }
    page.setfont("Times-Roman", labelFont);
    page.xlabel(xName);
    page.ylabel(yName);
}

// The legend: entries of a symbol and a text, in rows centred over the
// frame under the title.
class Legend {
public:
    using Symbol = std::function<void(PlotPage& page, double X, double Y)>;
    void Add(Symbol symbol, const std::string& text) { entries.push_back({std::move(symbol), text}); }
    void Marker(uint32_t shape, const Paint& fill, const std::string& text)
    {
        Add([shape, fill](PlotPage& page, double X, double Y) { page.PageMarker(X, Y, shape, fill); },
            text);
    }
    void Line(double width, const Paint& paint, const std::string& text)
    {
        Add(
            [width, paint](PlotPage& page, double X, double Y) {
                page.SetPaint(paint);
                page.setlinewidth(width);
                page.pageline(X - 9.0, Y, X + 9.0, Y);
            },
            text);
    }
    void Ring(const std::string& text)
    {
        Add([](PlotPage& page, double X, double Y) { page.PageRing(X, Y); }, text);
    }
    // The frame's top: under the last row.
    double FrameTop() const { return legendY - legendRow * double(Rows().size() - 1) - 13.0; }
    void Draw(PlotPage& page) const
    {
        const std::vector<std::vector<std::size_t>> rows = Rows();
        page.setfont("Times-Roman", legendFont);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            double width = -gap;
            for (std::size_t e : rows[r])
                width += Width(e) + gap;
            double X = 0.5 * (frameX0 + frameX1 - width);
            const double Y = legendY - legendRow * double(r);
            for (std::size_t e : rows[r]) {
                entries[e].symbol(page, X + 9.0, Y + 3.2);
                page.SetPaint(black);
                page.Text(entries[e].text, X + 22.0, Y, 0.0);
                X += Width(e) + gap;
            }
        }
    }

private:
    struct Entry {
        Symbol symbol;
        std::string text;
    };
    static constexpr double gap = 16.0;
    double Width(std::size_t e) const { return 22.0 + TextWidth(entries[e].text, legendFont); }
    // The entries of each row, as many as fit across the frame.
    std::vector<std::vector<std::size_t>> Rows() const
    {
        std::vector<std::vector<std::size_t>> rows(1);
        double used = 0.0;
        for (std::size_t e = 0; e < entries.size(); ++e) {
            const double w = Width(e);
            if (!rows.back().empty() && used + gap + w > frameX1 - frameX0) {
                rows.emplace_back();
                used = 0.0;
            }
            used += (rows.back().empty() ? 0.0 : gap) + w;
            rows.back().push_back(e);
        }
        return rows;
    }
    std::vector<Entry> entries;
};

// A relevance vector's features in the units of the data (the models hold
// them divided by featureWidths[d] / width with feature widths, after the
// standardizing when the predictor standardizes).
std::vector<double> rawVector(const Predictor& p, const SBKmodel& m, uint32_t r)
{
    std::vector<double> x(m.vectors.begin() + std::ptrdiff_t(r) * m.dimension,
                          m.vectors.begin() + std::ptrdiff_t(r + 1) * m.dimension);
    if (!p.featureWidths.empty())
        for (uint32_t j = 0; j < m.dimension; ++j)
            x[j] = x[j] * (p.featureWidths[j] / p.width);
    if (!p.featureMean.empty())
        for (uint32_t j = 0; j < m.dimension; ++j)
            x[j] = x[j] * p.featureScale[j] + p.featureMean[j];
    return x;
}

// The models whose relevance vectors the plots ring: the predictor's, or
// for multinomial classes one model holding the vectors its classes share
// (the weights of the first class, which the rings do not use).
std::vector<SBKmodel> ringedModels(const Predictor& p)
{
    if (p.multiclass != Multiclass::Multinomial)
        return p.models;
    const MultinomialModel& mm = p.multinomial;
    SBKmodel m;
    m.task = Task::Classification;
    m.kernel = mm.kernel;
    m.dimension = mm.dimension;
    m.vectors = mm.vectors;
    m.indices = mm.indices;
    for (uint32_t r = 0; r < mm.Count(); ++r)
        m.weights.push_back(mm.weights[std::size_t(r) * mm.classes]);
    return {m};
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
    const KernelFunction& kernel =
        p.multiclass == Multiclass::Multinomial ? p.multinomial.kernel : p.models[0].kernel;
    std::string title = std::string(TaskName(p.task)) +
                        (p.multiclass == Multiclass::Multinomial ? " (multinomial)" : "") + ", kernel " +
                        kernel.GetName();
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
    for (const SBKmodel& m : ringedModels(p))
        for (uint32_t r = 0; r < m.Count(); ++r)
            range.Take(rawVector(p, m, r)[j]);
    range.Pad(0.04);
    return range;
}
// A piece of a level line, between the crossings of two grid edges (named
// by number: 2 (i n + j) for the edge from point (i, j) to (i, j + 1), one
// more for the edge from (i, j) to (i + 1, j)).
struct Segment {
    double x0, y0, x1, y1;
    std::size_t edge0, edge1;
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
            const std::size_t edges[4] = {2 * (i * n + j), 2 * (i * n + j + 1) + 1,
                                          2 * ((i + 1) * n + j), 2 * (i * n + j) + 1};
            auto add = [&](int e, int f) {
                Segment s;
                cross(e, s.x0, s.y0);
                cross(f, s.x1, s.y1);
                s.edge0 = edges[e];
                s.edge1 = edges[f];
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

// The connected pieces of a level line, as lists of its segments: segments
// that cross the same grid edge meet there.
std::vector<std::vector<std::size_t>> pieces(const std::vector<Segment>& segments)
{
    std::map<std::size_t, std::size_t> root;  // edge -> an edge of its piece
    std::function<std::size_t(std::size_t)> find = [&](std::size_t e) {
        auto it = root.find(e);
        if (it == root.end() || it->second == e)
            return e;
        const std::size_t r = find(it->second);
        root[e] = r;
        return r;
    };
    for (const Segment& s : segments) {
        const std::size_t a = find(s.edge0), b = find(s.edge1);
        root[a] = a;
        root[b] = a;
    }
    std::map<std::size_t, std::vector<std::size_t>> byRoot;
    for (std::size_t k = 0; k < segments.size(); ++k)
        byRoot[find(segments[k].edge0)].push_back(k);
    std::vector<std::vector<std::size_t>> result;
    for (auto& piece : byRoot)
        result.push_back(std::move(piece.second));
    return result;
}

// The page of the frame under the legend, its data box set.
std::unique_ptr<PlotPage> makePage(PlotFile& file, bool grey, const Legend& legend, const Range& x,
                                   const Range& y)
{
    auto page = std::make_unique<PlotPage>(file, frameX0, frameX1, frameY0, legend.FrameTop(), grey);
    page->setrange(x.lo, x.hi, y.lo, y.hi);
    return page;
}

PageBox frameBox(const Legend& legend) { return {frameX0, frameY0, frameX1, legend.FrameTop()}; }

// A sample's marker, and a relevance ring, as obstacles for the labels.
PageBox markerBox(double X, double Y)
{
    const double r = 1.3 * markerRadius + 0.5;
    return {X - r, Y - r, X + r, Y + r};
}
PageBox ringBox(double X, double Y)
{
    const double r = ringRadius + 0.5 * ringWidth;
    return {X - r, Y - r, X + r, Y + r};
}

// How sure the most probable of K classes is: 0 at 1/K, 1 at certainty.
double sureness(double top, uint32_t K) { return (top - 1.0 / K) / (1.0 - 1.0 / K); }

// The shading of a point where class k is the most probable, sure as said.
Paint shade(uint32_t k, double sure) { return ClassPaint(k).Tint(0.07 + 0.23 * sure); }

// The white box of a label and where its text stands in it. Digits have
// neither descenders nor anything above their height.
struct LabelSize {
    double w, h;       // the box
    double baseline;   // the text's baseline below the box's centre
};
LabelSize labelSize(const std::string& text, double size, bool digitsOnly)
{
    const double pad = 1.5;
    if (digitsOnly)
        return {TextWidth(text, size) + 2 * pad, 0.676 * size + 2 * pad, 0.338 * size};
    return {TextWidth(text, size) + 2 * pad + 2.0, 0.92 * size + 2 * pad + 1.0, 0.24 * size};
}

// The label centred on (X, Y) in its white box, the box outlined in the
// border's paint when there is one.
void drawLabel(PlotPage& page, const std::string& text, double X, double Y, const LabelSize& s,
               const Paint* border)
{
    const std::vector<double> Xs = {X - 0.5 * s.w, X + 0.5 * s.w, X + 0.5 * s.w, X - 0.5 * s.w};
    const std::vector<double> Ys = {Y - 0.5 * s.h, Y - 0.5 * s.h, Y + 0.5 * s.h, Y + 0.5 * s.h};
    page.SetPaint(white);
    page.FillPage(Xs, Ys);
    if (border != nullptr) {
        // In grey a class may be white: the border is black there.
        page.SetPaint(page.Grey() ? black : *border);
        page.setlinewidth(1.2);
        page.pagepolyline(Xs, Ys, 1, 0, 0);
    }
    page.SetPaint(black);
    page.Text(text, X, Y - s.baseline, 0.5);
}

// What the curve of a one-feature plot of a task without classes shows:
// the prediction and its band over n samples, and their names.
struct Curve {
    const char* line;   // the legend of the prediction
    const char* band;   // the legend of the band
    // mean[i] for n samples; with lower and upper not null, the band too.
    void (*predict)(const Predictor& p, const double* x, std::size_t n, double* mean, double* lower,
                    double* upper);
};

// Regression: the predictive mean, the band 2 standard deviations either side.
void regressionCurve(const Predictor& p, const double* x, std::size_t n, double* mean, double* lower, double* upper)
{
    if (lower == nullptr) {
        p.PredictRegression(x, n, mean);
        return;
    }
    std::vector<double> sd(n);
    p.PredictRegression(x, n, mean, sd.data());
    for (std::size_t i = 0; i < n; ++i) {
        upper[i] = mean[i] + 2.0 * sd[i];
        lower[i] = mean[i] - 2.0 * sd[i];
    }
}

// Poisson: the mean rate (per unit exposure) and the band of the rate
// exp(f -+ 2 sd) for the log rate f: about 95 % of the rate's posterior.
void poissonCurve(const Predictor& p, const double* x, std::size_t n, double* mean, double* lower, double* upper)
{
    p.PredictPoisson(x, n, mean);
    if (lower == nullptr)
        return;
    std::vector<double> f(n), v(n);
    p.PredictLogRate(x, n, f.data(), v.data());
    for (std::size_t i = 0; i < n; ++i) {
        upper[i] = std::exp(f[i] + 2.0 * std::sqrt(v[i]));
        lower[i] = std::exp(f[i] - 2.0 * std::sqrt(v[i]));
    }
}

Curve curveOf(const Predictor& p)
{
    if (taskEntry(p.task).target == TargetKind::Counts)
        return {"mean rate", "rate interval (log rate +/- 2 sd)", poissonCurve};
    return {"predictive mean", "mean +/- 2 sd", regressionCurve};
}

std::unique_ptr<PlotPage> drawRegression(PlotFile& file, bool grey, const Predictor& p,
                                         const DataTable& data)
{
    const Curve curve = curveOf(p);
    Legend legend;
    legend.Marker(0, samplePaint, "samples");
    legend.Line(1.5, meanPaint, curve.line);
    legend.Add(
        [](PlotPage& page, double X, double Y) {
            const std::vector<double> Xs = {X - 9.0, X + 9.0, X + 9.0, X - 9.0};
            const std::vector<double> Ys = {Y - 4.0, Y - 4.0, Y + 4.0, Y + 4.0};
            page.SetPaint(bandPaint);
            page.FillPage(Xs, Ys);
            page.SetPaint(bandEdgePaint);
            page.setlinewidth(0.5);
            page.pageline(X - 9.0, Y - 4.0, X + 9.0, Y - 4.0);
            page.pageline(X - 9.0, Y + 4.0, X + 9.0, Y + 4.0);
        },
        curve.band);
    legend.Ring("relevance vectors");

    const std::vector<double> target = NumericTargets(data);
    const Range x = featureRange(p, data, 0);
    const std::vector<double> xs = sweep(x);
    std::vector<double> mean(xs.size()), upper(xs.size()), lower(xs.size());
    curve.predict(p, xs.data(), xs.size(), mean.data(), lower.data(), upper.data());
    Range y;
    for (double t : target)
        y.Take(t);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        y.Take(upper[i]);
        y.Take(lower[i]);
    }
    y.Pad(0.05);
    std::unique_ptr<PlotPage> page = makePage(file, grey, legend, x, y);

    // The band: along the upper edge and back along the lower one.
    std::vector<double> BX, BY;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        BX.push_back(page->mapx(xs[i]));
        BY.push_back(page->mapy(upper[i]));
    }
    for (std::size_t i = xs.size(); i-- > 0;) {
        BX.push_back(page->mapx(xs[i]));
        BY.push_back(page->mapy(lower[i]));
    }
    page->SetPaint(bandPaint);
    page->FillPage(BX, BY);
    page->SetPaint(bandEdgePaint);
    page->setlinewidth(0.5);
    page->polyline(xs, upper, 0, 0, 0);
    page->polyline(xs, lower, 0, 0, 0);
    page->SetPaint(meanPaint);
    page->setlinewidth(1.5);
    page->polyline(xs, mean, 0, 0, 0);
    for (uint32_t i = 0; i < data.rows; ++i)
        page->PageMarker(page->mapx(data.features[std::size_t(i) * data.dimension]), page->mapy(target[i]),
                         0, samplePaint);
    const SBKmodel& m = p.models[0];
    for (uint32_t r = 0; r < m.Count(); ++r) {
        const std::vector<double> v = rawVector(p, m, r);
        const long row = sampleOf(data, m, r, v);
        double at = 0.0;
        if (row >= 0)
            at = target[std::size_t(row)];
        else
            curve.predict(p, v.data(), 1, &at, nullptr, nullptr);
        page->PageRing(page->mapx(v[0]), page->mapy(at));
    }
    drawAxes(*page, x, y, featureName(data, 0), data.targetName.empty() ? "target" : data.targetName,
             titleOf(p), legend.FrameTop());
    legend.Draw(*page);
    return page;
}

void addClassEntries(Legend& legend, const Predictor& p)
{
    for (uint32_t k = 0; k < p.ClassCount(); ++k)
        legend.Marker(ShapeOf(k), ClassPaint(k), "class " + p.classes[k]);
}

// One feature, classification: the probability of each class along it,
// over the most probable class shaded.
std::unique_ptr<PlotPage> drawClassification1(PlotFile& file, bool grey, const Predictor& p,
                                              const DataTable& data)
{
    const std::vector<uint32_t> truth = MatchClasses(data, p.classes, CommandSettingNames());
    const uint32_t K = p.ClassCount();
    // More classes: each class's curve in its colour (grey: in its dashes),
    // shown with its marker in the legend.
    auto curvePaint = [grey](uint32_t k) { return grey ? black : ClassPaint(k); };
    auto curveDash = [grey](uint32_t k) { return grey ? k : 0u; };
    Legend legend;
    if (K == 2) {
        addClassEntries(legend, p);
        legend.Line(1.4, linePaint, "P(class " + p.classes[1] + ")");
    } else {
        for (uint32_t k = 0; k < K; ++k)
            legend.Add(
                [k, curvePaint, curveDash](PlotPage& page, double X, double Y) {
                    page.SetPaint(curvePaint(k));
                    page.SetDash(curveDash(k));
                    page.setlinewidth(1.4);
                    page.pageline(X - 9.0, Y, X + 9.0, Y);
                    page.SetDash(0);
                    page.PageMarker(X, Y, ShapeOf(k), ClassPaint(k));
                },
                "class " + p.classes[k]);
    }
    legend.Ring("relevance vectors");

    const Range x = featureRange(p, data, 0);
    const std::vector<double> xs = sweep(x);
    std::vector<double> proba(xs.size() * K);
    p.PredictClassification(xs.data(), xs.size(), proba.data(), nullptr, VarianceForm::Plain);
    Range y;
    y.Take(0.0);
    y.Take(1.0);
    y.Pad(0.06);
    std::unique_ptr<PlotPage> page = makePage(file, grey, legend, x, y);
    const PageBox frame = frameBox(legend);

    // The shading: one row of pixels over the frame's height.
    {
        const std::size_t n = sweepPoints;
        std::vector<double> centres(n), q(n * K);
        std::vector<uint32_t> best(n);
        for (std::size_t i = 0; i < n; ++i)
            centres[i] = x.lo + (x.hi - x.lo) * (double(i) + 0.5) / double(n);
        p.PredictClassification(centres.data(), n, q.data(), best.data(), VarianceForm::Plain);
        std::vector<Paint> pixels(n);
        for (std::size_t i = 0; i < n; ++i)
            pixels[i] = shade(best[i], sureness(q[i * K + best[i]], K));
        page->Image(frame, uint32_t(n), 1, pixels);
    }

    auto curve = [&](uint32_t k) {
        std::vector<double> ys(xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i)
            ys[i] = proba[i * K + k];
        return ys;
    };
    auto probabilityAt = [&](const double* point, uint32_t k) {
        std::vector<double> q(K);
        p.PredictClassification(point, 1, q.data(), nullptr, VarianceForm::Plain);
        return q[k];
    };
    page->SetPaint(guidePaint);
    page->setlinewidth(0.5);
    page->line(x.lo, 0.5, x.hi, 0.5);
    page->setlinewidth(1.4);
    for (uint32_t k = K == 2 ? 1 : 0; k < K; ++k) {
        page->SetPaint(K == 2 ? linePaint : curvePaint(k));
        page->SetDash(K == 2 ? 0 : curveDash(k));
        page->polyline(xs, curve(k), 0, 0, 0);
    }
    page->SetDash(0);
    // Two classes: the samples at 0 and 1; more: on their own class's curve.
    LabelPlacer placer(frame);
    for (uint32_t i = 0; i < data.rows; ++i) {
        const double* point = &data.features[std::size_t(i) * data.dimension];
        const double at = K == 2 ? double(truth[i]) : probabilityAt(point, truth[i]);
        const double X = page->mapx(point[0]), Y = page->mapy(at);
        page->PageMarker(X, Y, ShapeOf(truth[i]), ClassPaint(truth[i]));
        placer.AddObstacle(markerBox(X, Y));
    }
    // The multinomial model's shared vectors: on the curve of their
    // sample's class, or of the most probable class at them.
    const bool shared = p.multiclass == Multiclass::Multinomial;
    const std::vector<SBKmodel> ringed = ringedModels(p);
    for (std::size_t model = 0; model < ringed.size(); ++model) {
        const SBKmodel& m = ringed[model];
        for (uint32_t r = 0; r < m.Count(); ++r) {
            const std::vector<double> v = rawVector(p, m, r);
            const long row = sampleOf(data, m, r, v);
            uint32_t k = K == 2 ? 1 : uint32_t(model);
            if (shared && K > 2) {
                if (row >= 0) {
                    k = truth[std::size_t(row)];
                } else {
                    std::vector<double> q(K);
                    p.PredictClassification(v.data(), 1, q.data(), nullptr, VarianceForm::Plain);
                    k = uint32_t(std::max_element(q.begin(), q.end()) - q.begin());
                }
            }
            double at = 0.0;
            if (K == 2 && row >= 0)
                at = double(truth[std::size_t(row)]);
            else
                at = probabilityAt(v.data(), k);
            const double X = page->mapx(v[0]), Y = page->mapy(at);
            page->PageRing(X, Y);
            placer.AddObstacle(ringBox(X, Y));
        }
    }
    // More classes: each curve's class name above it, near its peak.
    if (K > 2) {
        page->setfont("Times-Roman", regionFont);
        for (uint32_t k = 0; k < K; ++k) {
            const std::vector<double> ys = curve(k);
            const LabelSize s = labelSize(p.classes[k], regionFont, false);
            std::vector<double> Xs, Ys;
            for (std::size_t i = 0; i < xs.size(); i += 2) {
                Xs.push_back(page->mapx(xs[i]));
                Ys.push_back(page->mapy(ys[i]) + 0.5 * s.h + 2.0);
            }
            const std::size_t top = std::size_t(std::max_element(ys.begin(), ys.end()) - ys.begin());
            const Paint border = ClassPaint(k);
            const long at = placer.Place(Xs, Ys, s.w, s.h, page->mapx(xs[top]), page->mapy(ys[top]));
            if (at >= 0)
                drawLabel(*page, p.classes[k], Xs[std::size_t(at)], Ys[std::size_t(at)], s, &border);
        }
    }
    drawAxes(*page, x, y, featureName(data, 0),
             K == 2 ? "P(class " + p.classes[1] + ")" : "class probability", titleOf(p),
             legend.FrameTop());
    legend.Draw(*page);
    return page;
}


void drawSegments(PlotPage& page, const std::vector<Segment>& segments)
{
    for (const Segment& s : segments)
        page.line(s.x0, s.y0, s.x1, s.y1);
}

// The page boxes of a contour's segments, as obstacles for the labels.
std::vector<PageBox> segmentBoxes(const PlotPage& page, const std::vector<Segment>& segments)
{
    std::vector<PageBox> boxes;
    for (const Segment& s : segments) {
        const double X0 = page.mapx(s.x0), X1 = page.mapx(s.x1);
        const double Y0 = page.mapy(s.y0), Y1 = page.mapy(s.y1);
        boxes.push_back({std::min(X0, X1) - 0.5, std::min(Y0, Y1) - 0.5, std::max(X0, X1) + 0.5,
                         std::max(Y0, Y1) + 0.5});
    }
    return boxes;
}

// Two features, classification: the most probable class shaded, the
// probability contours, the samples by class, the relevance vectors.
std::unique_ptr<PlotPage> drawClassification2(PlotFile& file, bool grey, const Predictor& p,
                                              const DataTable& data)
{
    const std::vector<uint32_t> truth = MatchClasses(data, p.classes, CommandSettingNames());
    const uint32_t K = p.ClassCount();
    Legend legend;
    addClassEntries(legend, p);
    if (K == 2) {
        legend.Line(1.4, linePaint, "P(class " + p.classes[1] + ") = 0.5");
        legend.Line(0.6, linePaint, "0.25 and 0.75");
    } else {
        legend.Line(1.4, black, "class borders");
        legend.Line(0.6, linePaint, "P(top class) contours");
    }
    legend.Ring("relevance vectors");

    const Range x = featureRange(p, data, 0), y = featureRange(p, data, 1);
    std::unique_ptr<PlotPage> page = makePage(file, grey, legend, x, y);
    const PageBox frame = frameBox(legend);

    // The shading, a pixel for about every shadePitch points.
    {
        const uint32_t w = uint32_t(std::ceil((frame.x1 - frame.x0) / shadePitch));
        const uint32_t h = uint32_t(std::ceil((frame.y1 - frame.y0) / shadePitch));
        std::vector<double> centres(2 * std::size_t(w) * h), q(std::size_t(w) * h * K);
        std::vector<uint32_t> best(std::size_t(w) * h);
        for (uint32_t i = 0; i < h; ++i)
            for (uint32_t j = 0; j < w; ++j) {
                centres[2 * (std::size_t(i) * w + j)] = x.lo + (x.hi - x.lo) * (double(j) + 0.5) / double(w);
                centres[2 * (std::size_t(i) * w + j) + 1] = y.lo + (y.hi - y.lo) * (double(i) + 0.5) / double(h);
            }
        p.PredictClassification(centres.data(), std::size_t(w) * h, q.data(), best.data(), VarianceForm::Plain);
        std::vector<Paint> pixels(std::size_t(w) * h);
        for (std::size_t g = 0; g < pixels.size(); ++g)
            pixels[g] = shade(best[g], sureness(q[g * K + best[g]], K));
        page->Image(frame, w, h, pixels);
    }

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
    p.PredictClassification(points.data(), n * n, proba.data(), best.data(), VarianceForm::Plain);

    // Two classes: the probability of the second; more: the probability of
    // the most probable class, and the borders between the class regions.
    std::vector<double> level(n * n);
    for (std::size_t g = 0; g < n * n; ++g)
        level[g] = K == 2 ? proba[g * K + 1] : proba[g * K + best[g]];
    std::vector<std::vector<Segment>> contours;
    for (double l : contourLevels)
        contours.push_back(contour(level, xs, ys, l));
    std::vector<Segment> borders;
    if (K > 2) {
        std::vector<double> margin(n * n);
        for (uint32_t k = 0; k < K; ++k) {
            for (std::size_t g = 0; g < n * n; ++g) {
                double other = -HUGE_VAL;
                for (uint32_t j = 0; j < K; ++j)
                    if (j != k)
                        other = std::max(other, proba[g * K + j]);
                margin[g] = proba[g * K + k] - other;
            }
            const std::vector<Segment> border = contour(margin, xs, ys, 0.0);
            borders.insert(borders.end(), border.begin(), border.end());
        }
    }
    page->SetPaint(linePaint);
    for (std::size_t l = 0; l < contours.size(); ++l) {
        page->setlinewidth(K == 2 && l == 1 ? 1.4 : 0.6);
        drawSegments(*page, contours[l]);
    }
    page->SetPaint(black);
    page->setlinewidth(1.4);
    drawSegments(*page, borders);

    // The data, and what the labels must leave clear.
    std::vector<PageBox> taken;
    for (uint32_t i = 0; i < data.rows; ++i) {
        const double* point = &data.features[std::size_t(i) * data.dimension];
        const double X = page->mapx(point[0]), Y = page->mapy(point[1]);
        page->PageMarker(X, Y, ShapeOf(truth[i]), ClassPaint(truth[i]));
        taken.push_back(markerBox(X, Y));
    }
    for (const SBKmodel& m : ringedModels(p))
        for (uint32_t r = 0; r < m.Count(); ++r) {
            const std::vector<double> v = rawVector(p, m, r);
            const double X = page->mapx(v[0]), Y = page->mapy(v[1]);
            page->PageRing(X, Y);
            taken.push_back(ringBox(X, Y));
        }
    std::vector<PageBox> labels;
    // A placer with the data, the labels so far and the lines other than
    // the one being labelled (-1: all of them) in the way.
    auto placerFor = [&](long skip) {
        LabelPlacer placer(frame);
        for (const PageBox& b : taken)
            placer.AddObstacle(b);
        for (const PageBox& b : labels)
            placer.AddObstacle(b);
        for (std::size_t l = 0; l < contours.size(); ++l)
            if (long(l) != skip)
                for (const PageBox& b : segmentBoxes(*page, contours[l]))
                    placer.AddObstacle(b);
        for (const PageBox& b : segmentBoxes(*page, borders))
            placer.AddObstacle(b);
        return placer;
    };

    // More classes: each region's class in it, near the centre of its
    // grid points, clear of the lines and the data.
    if (K > 2) {
        page->setfont("Times-Roman", regionFont);
        for (uint32_t k = 0; k < K; ++k) {
            std::vector<double> Xs, Ys;
            double sx = 0.0, sy = 0.0;
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j)
                    if (best[i * n + j] == k) {
                        Xs.push_back(page->mapx(xs[j]));
                        Ys.push_back(page->mapy(ys[i]));
                        sx += Xs.back();
                        sy += Ys.back();
                    }
            if (Xs.empty())
                continue;
            const LabelSize s = labelSize(p.classes[k], regionFont, false);
            LabelPlacer placer = placerFor(-1);
            const long at = placer.Place(Xs, Ys, s.w, s.h, sx / double(Xs.size()), sy / double(Ys.size()));
            if (at < 0)
                continue;
            const Paint border = ClassPaint(k);
            drawLabel(*page, p.classes[k], Xs[std::size_t(at)], Ys[std::size_t(at)], s, &border);
            labels.push_back(placer.Obstacles().back());
        }
    }
    // Each level's number on each piece of its line long enough to carry
    // it, near the piece's middle.
    page->setfont("Times-Roman", contourFont);
    for (std::size_t l = 0; l < contours.size(); ++l) {
        const std::string text = ShortNumber(contourLevels[l]);
        const LabelSize s = labelSize(text, contourFont, true);
        for (const std::vector<std::size_t>& piece : pieces(contours[l])) {
            std::vector<double> Xs, Ys;
            double length = 0.0, sx = 0.0, sy = 0.0;
            for (std::size_t k : piece) {
                const Segment& seg = contours[l][k];
                const double X0 = page->mapx(seg.x0), Y0 = page->mapy(seg.y0);
                const double X1 = page->mapx(seg.x1), Y1 = page->mapy(seg.y1);
                Xs.push_back(0.5 * (X0 + X1));
                Ys.push_back(0.5 * (Y0 + Y1));
                sx += Xs.back();
                sy += Ys.back();
                length += std::hypot(X1 - X0, Y1 - Y0);
            }
            if (length < 4.0 * s.w)
                continue;
            LabelPlacer placer = placerFor(long(l));
            const long at = placer.Place(Xs, Ys, s.w, s.h, sx / double(Xs.size()), sy / double(Ys.size()));
            if (at < 0)
                continue;
            drawLabel(*page, text, Xs[std::size_t(at)], Ys[std::size_t(at)], s, nullptr);
            labels.push_back(placer.Obstacles().back());
        }
    }
    drawAxes(*page, x, y, featureName(data, 0), featureName(data, 1), titleOf(p), legend.FrameTop());
    legend.Draw(*page);
    return page;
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
    const bool classes = taskEntry(p.task).target == TargetKind::Classes;
    if (dimension > 2 || (dimension == 2 && !classes))
        throw SBKerror("sbk plot draws models of one feature, or classification models of two; " +
                       arguments.model + " is a " + TaskName(p.task) + " model of " +
                       std::to_string(dimension) + " features");
    const DataTable data = ReadDataFile(arguments.data, MakeDataOptions(arguments.read, p));
    if (!data.hasTargets)
        throw SBKerror(data.file + ": the plot shows the samples with their targets, and these "
                                   "samples have none");

    const std::string folder = DirectoryOf(arguments.out);
    ScratchFile page(folder, ".ps");
    try {
        PlotFile file(page.Path(), 0, 0, pageWidth, pageHeight);
        // The page stays open until the file is closed below.
        const std::unique_ptr<PlotPage> page =
            !classes        ? drawRegression(file, arguments.mono, p, data)
            : dimension == 1 ? drawClassification1(file, arguments.mono, p, data)
                             : drawClassification2(file, arguments.mono, p, data);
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
