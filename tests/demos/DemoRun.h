// Runs a built demonstration in a scratch directory and reads its plot back.
//
// Layout of a demonstration's scratch directory (DemoDir): <root>/data/
// holds the fixture data, <root>/run/ is the working directory of the run
// (the demonstrations read ../data/), and <root>/viewer is a shell script
// given as SBK_VIEWER that appends one line per call to <root>/viewer.log:
// the number of its arguments, the first argument, and the last line of that
// file as the viewer finds it (so "1 curveshow_plot.ps showpage" says:
// called with the plot's name, after the page was finished).
#ifndef SBK_TESTS_DEMORUN_H
#define SBK_TESTS_DEMORUN_H

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/ScratchDir.h"

namespace demotest {

namespace fs = std::filesystem;
using namespace sbk::testsupport;

// The text split at line feeds; a final line feed ends the last line.
inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

class DemoDir : public ScratchDir {
public:
    DemoDir()
    {
        fs::create_directory(data());
        fs::create_directory(run());
        writeFile(viewer(), "#!/bin/sh\nprintf '%s %s %s\\n' \"$#\" \"$1\" \"$(tail -n 1 \"$1\")\" >> '" +
                                File("viewer.log") + "'\n");
        fs::permissions(viewer(), fs::perms::owner_all);
    }

    fs::path data() const { return Root() / "data"; }
    fs::path run() const { return Root() / "run"; }
    fs::path viewer() const { return Root() / "viewer"; }
    std::vector<std::string> viewerCalls() const { return splitLines(readFile(File("viewer.log"))); }

    // The program, to be run with run/ as working directory and the
    // recording viewer.
    Command command(const char* program) const
    {
        return {builtProgram(program), {}, "", run().string(), {{"SBK_VIEWER", viewer().string()}}};
    }

    // Runs the program as command sets it up; gives its exit status and
    // what it wrote.
    RunResult start(const char* program) const { return runCommand(command(program)); }

    // For death tests: becomes the program, set up as command does, with
    // its standard error left to the test framework and its standard output
    // dropped.
    [[noreturn]] void become(const char* program) const { becomeCommand(command(program)); }
};

// One "np X0 Y0 mt X1 Y1 lt st" record.
struct Segment {
    double x0, y0, x1, y1;
};

inline bool parseSegment(const std::string& line, Segment& s)
{
    int used = -1;
    return std::sscanf(line.c_str(), "np %lf %lf mt %lf %lf lt st%n", &s.x0, &s.y0, &s.x1, &s.y1,
                       &used) == 4 &&
           used == static_cast<int>(line.size());
}

// One "(\ooo) X Y size zp" record.
struct Glyph {
    unsigned code;
    double x, y, size;
};

inline bool parseGlyph(const std::string& line, Glyph& g)
{
    int used = -1;
    return std::sscanf(line.c_str(), "(\\%3o) %lf %lf %lf zp%n", &g.code, &g.x, &g.y, &g.size,
                       &used) == 4 &&
           used == static_cast<int>(line.size());
}

// Where a sample should appear on the page, and with which glyph.
struct PageSample {
    double X, Y;
    unsigned code;
};

inline bool near(double a, double b, double tolerance = 0.005)
{
    return std::fabs(a - b) <= tolerance;
}

// Checks the sample records that start at lines[at]: for each sample in
// order, optionally the four edges of an 8-point square centred on it
// (bottom, right, top, left), then its 7-point glyph, roughly centred on it.
// Moves at past them and counts the squares; gives "" or what was wrong.
inline std::string checkSampleRecords(const std::vector<std::string>& lines, size_t& at,
                                      const std::vector<PageSample>& samples, size_t& squares)
{
    squares = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const PageSample& s = samples[i];
        const std::string where = "sample " + std::to_string(i) + ", line " + std::to_string(at + 1);
        Segment edge;
        if (at < lines.size() && parseSegment(lines[at], edge)) {
            const double l = s.X - 4, r = s.X + 4, b = s.Y - 4, t = s.Y + 4;
            const Segment expected[4] = {{l, b, r, b}, {r, b, r, t}, {r, t, l, t}, {l, t, l, b}};
            for (const Segment& e : expected) {
                if (at >= lines.size() || !parseSegment(lines[at], edge))
                    return where + ": square cut short";
                if (!near(edge.x0, e.x0) || !near(edge.y0, e.y0) || !near(edge.x1, e.x1) ||
                    !near(edge.y1, e.y1))
                    return where + ": square edge off: " + lines[at];
                ++at;
            }
            ++squares;
        }
        Glyph glyph;
        if (at >= lines.size() || !parseGlyph(lines[at], glyph))
            return where + ": no glyph record";
        if (glyph.code != s.code || glyph.size != 7.0 || !near(glyph.x, s.X - 0.394 * 7) ||
            !near(glyph.y, s.Y - 0.343 * 7))
            return where + ": glyph off: " + lines[at] + " (sample at " + std::to_string(s.X) +
                   " " + std::to_string(s.Y) + ", code " + std::to_string(s.code) + ")";
        ++at;
    }
    return "";
}

// The lines every plot of the demonstrations starts with, for a page box of
// (100, 100)-(500, top) and the bounding box 40 65 500 top: header, frame
// border, x label, y label.
inline std::vector<std::string> plotPreamble(int top, const std::string& xlabel,
                                             const std::string& ylabel, const std::string& ymid)
{
    const std::string t = std::to_string(top);
    const std::string show = " dup stringwidth pop 2 div neg 0 rmoveto show grestore";
    return {
        "%%BoundingBox: 40 65 500 " + t,
        "%%HiResBoundingBox: 40 65 500 " + t,
        "%!",
        "/mt{moveto}def /lt{lineto}def /np{newpath}def",
        "/st{stroke}def /cp{closepath}def /fi{fill}def",
        "/zp {gsave /ZapfDingbats findfont exch scalefont setfont moveto show grestore} def",
        "/Times-Roman findfont 12 scalefont setfont",
        "0.5 setlinewidth",
        "np 100 100 mt",
        "500 100 lt",
        "500 " + t + " lt",
        "100 " + t + " lt",
        "cp st",
        "gsave 300 68 translate 0 rotate 0 0 mt (" + xlabel + ")" + show,
        "gsave 56 " + ymid + " translate 90 rotate 0 0 mt (" + ylabel + ")" + show,
    };
}

// Whether the first count lines are all training progress lines, "The k-th
// iteration is running: # of relevant vectors = M", and there is one.
inline bool allProgressLines(const std::vector<std::string>& lines, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        unsigned k = 0, m = 0;
        int used = -1;
        const std::string& line = lines[i];
        if (line.rfind("The ", 0) != 0 ||
            std::sscanf(line.c_str(), "The %u-th iteration is running: # of relevant vectors = %u%n",
                        &k, &m, &used) != 2 ||
            used != static_cast<int>(line.size()) || line.back() < '0' || line.back() > '9')
            return false;
    }
    return count > 0;
}

// Fixture data, small so that a run is quick.
//
// curveshow: a gentle S through 13 samples, listed out of order; x spans
// [-1.5, 1.5] and y [-0.07, 0.07]. After the y scale 10 and the margins the
// data box is [-1.6, 1.6] x [-0.8, 0.8]: twice as wide as high, so the plot
// is 400 x 200 points with the bounding box 40 65 500 300.
struct CurveSample {
    double x, y;
};
const std::vector<CurveSample> curveSamples = {
    {0.0, 0.001},   {-1.5, -0.07},  {0.25, 0.019}, {-1.25, -0.066}, {0.5, 0.034},
    {-1.0, -0.062}, {0.75, 0.051},  {-0.75, -0.048}, {1.0, 0.059},  {-0.5, -0.036},
    {1.25, 0.068},  {-0.25, -0.017}, {1.5, 0.07},
};
// The sample file of the curve fixture: target y, one feature x.
inline std::string curveData()
{
    std::ostringstream text;
    for (const CurveSample& s : curveSamples)
        text << s.y << " 1 " << s.x << "\n";
    return text.str();
}

// planeshow: class 0 on the left, class 1 on the right, one stray sample of
// each on the other side, and one sample with target 0.5 (drawn as class 1);
// the features span [-0.9, 0.9] x [-0.15, 0.15]. With the margins the data
// box is [-1, 1] x [-0.25, 0.25], four times as wide as high: a 400 x 100
// plot with the bounding box 40 65 500 200 and a grid of about 4001 x 1001
// points.
struct PlaneSample {
    double a, b, target;
};
const std::vector<PlaneSample> planeSamples = {
    {-0.9, 0.02, 0},  {0.9, -0.03, 1}, {-0.7, -0.15, 0}, {0.7, 0.12, 1}, {-0.5, 0.1, 0},
    {0.5, -0.12, 1},  {-0.3, -0.05, 0}, {0.3, 0.05, 1},  {-0.6, 0.15, 0}, {0.6, -0.06, 1},
    {-0.2, 0.08, 0},  {0.2, -0.09, 1}, {0.1, -0.1, 0},   {-0.1, 0.11, 1}, {0.05, 0.02, 0.5},
};
// The sample file of the plane fixture: target, two features.
inline std::string planeData()
{
    std::ostringstream text;
    for (const PlaneSample& s : planeSamples)
        text << s.target << " 2 " << s.a << " " << s.b << "\n";
    return text.str();
}

} // namespace demotest

#endif
