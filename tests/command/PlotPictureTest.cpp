// Looks at the pictures sbk plot draws as a reader would: the PNG that sbk
// renders through Ghostscript is decoded and its pixels checked (the class
// colours and their shading are there, the band of the predictive
// distribution is filled, grey-scale output has no colour), and the page's
// labels, markers and rings are measured by Ghostscript itself (the ink
// boxes of the glyphs) to show that no label covers another or the data
// and that the rings leave the markers inside them clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#if SBK_HAVE_LIBPNG
#include <png.h>
#endif

#include "support/Ghostscript.h"
#include "support/Process.h"
#include "support/ScratchDir.h"

using namespace sbk::testsupport;

namespace {

std::string exact(double value)
{
    char text[64];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    return std::string(text, end.ptr);
}

double uniform(std::mt19937& random) { return double(random()) / 4294967296.0; }

// The four kinds of picture: data and the training options of each.
struct Kind {
    std::string name;     // also the stem of its files
    std::string data;     // the data file's text
    std::vector<std::string> train;
    std::vector<std::string> classes;  // empty for regression
};

std::vector<Kind> kinds()
{
    std::mt19937 random(5);
    std::vector<Kind> result;
    std::string sinc;
    for (int i = 0; i < 100; ++i) {
        const double x = -10.0 + 20.0 * i / 99.0;
        const double y = (x == 0.0 ? 1.0 : std::sin(x) / x) + 0.34 * (uniform(random) - 0.5);
        sinc += exact(y) + " 1 " + exact(x) + "\n";
    }
    result.push_back({"curve", sinc, {"--width", "2"}, {}});
    // One width per feature: the models see the features divided by it.
    result.push_back({"curve-ard", sinc, {"--width", "ard", "--standardize"}, {}});
    std::string line = "x,class\n";
    for (int i = 0; i < 80; ++i) {
        const bool yes = i % 2 == 0;
        line += exact((yes ? 1.2 : -1.0) + 2.4 * (uniform(random) - 0.5)) + (yes ? ",yes\n" : ",no\n");
    }
    result.push_back({"line", line, {"--task", "classification"}, {"no", "yes"}});
    auto clusters = [&](const std::vector<std::pair<double, double>>& centres,
                        const std::vector<std::string>& labels) {
        std::string text = "u,v,class\n";
        for (int i = 0; i < 25; ++i)
            for (std::size_t k = 0; k < labels.size(); ++k)
                text += exact(centres[k].first + 2.4 * (uniform(random) - 0.5)) + "," +
                        exact(centres[k].second + 2.4 * (uniform(random) - 0.5)) + "," + labels[k] + "\n";
        return text;
    };
    result.push_back({"pair", clusters({{-1.2, -1.0}, {1.2, 1.0}}, {"a", "b"}),
                      {"--task", "classification", "--width", "1.5"}, {"a", "b"}});
    result.push_back({"three", clusters({{-2, -2}, {2, -1}, {0, 2}}, {"a", "b", "c"}),
                      {"--task", "classification", "--width", "1.5"}, {"a", "b", "c"}});
    result.push_back({"three-multinomial", clusters({{-2, -2}, {2, -1}, {0, 2}}, {"a", "b", "c"}),
                      {"--task", "classification", "--width", "1.5", "--multiclass", "multinomial"},
                      {"a", "b", "c"}});
    // The demonstration's two classes, whose contours pass through the
    // thick of the samples.
    result.push_back({"vorpel", readFile(std::string(SBK_SOURCE_DIR) + "/data/VorpelSynthetic.txt"),
                      {"--task", "classification", "--width", "0.5", "--format", "sample"}, {"0", "1"}});
    return result;
}

// The scratch directory with the data and models of every kind, made once.
class PlotPictureTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        scratch = new ScratchDir();
        for (const Kind& k : kinds()) {
            writeFile(scratch->Root() / (k.name + ".txt"), k.data);
            std::vector<std::string> args = {"train", path(k.name + ".txt"), path(k.name + ".model"), "--quiet"};
            args.insert(args.end(), k.train.begin(), k.train.end());
            const RunResult r = runCommand({builtProgram("sbk"), args});
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    static void TearDownTestSuite()
    {
        delete scratch;
        scratch = nullptr;
    }
    static std::string path(const std::string& name) { return scratch->File(name); }

    // Runs sbk; "@name" arguments stand for that file in the scratch
    // directory.
    static RunResult sbk(const std::vector<std::string>& args)
    {
        Command command{builtProgram("sbk"), {}};
        for (const std::string& arg : args)
            command.args.push_back(!arg.empty() && arg[0] == '@' ? path(arg.substr(1)) : arg);
        return runCommand(command);
    }

    static ScratchDir* scratch;
};

ScratchDir* PlotPictureTest::scratch = nullptr;

struct Box {
    double x0, y0, x1, y1;
    bool Meets(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
    bool Inside(const Box& o) const { return x0 >= o.x0 && x1 <= o.x1 && y0 >= o.y0 && y1 <= o.y1; }
};

std::ostream& operator<<(std::ostream& out, const Box& b)
{
    return out << "[" << b.x0 << " " << b.y0 << " " << b.x1 << " " << b.y1 << "]";
}

// What the page holds, read from its PostScript and measured by
// Ghostscript: every text with the ink box of its glyphs, every marker
// with the ink box of its shape, every ring's centre, the frame and the
// tick marks.
struct Page {
    struct Text {
        std::string text;
        Box ink;
    };
    std::vector<Text> texts;
    std::vector<Box> markers;
    std::vector<std::pair<double, double>> rings;
    double ringOuter = 0.0, ringInner = 0.0;  // radii of the ring's ink
    Box frame = {0, 0, 0, 0};
    std::vector<double> xTicks, yTicks;        // page positions
    std::vector<double> xValues, yValues;      // the numbers written at them

    // Page coordinates of data values, from the ticks (least squares).
    static double Fit(const std::vector<double>& values, const std::vector<double>& at, double v)
    {
        const double n = double(values.size());
        double sv = 0, sa = 0, svv = 0, sva = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            sv += values[i];
            sa += at[i];
            svv += values[i] * values[i];
            sva += values[i] * at[i];
        }
        const double slope = (n * sva - sv * sa) / (n * svv - sv * sv);
        return (sa - slope * sv) / n + slope * v;
    }
    double MapX(double v) const { return Fit(xValues, xTicks, v); }
    double MapY(double v) const { return Fit(yValues, yTicks, v); }
};

bool isNumber(const std::string& text)
{
    double value;
    const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

Page readPage(const std::string& ps, const std::string& scratchFile)
{
    Page page;
    // The ring's radius and line width from its procedure.
    std::smatch m;
    const std::regex ring(R"(/rv \{gsave np ([0-9.]+) 0 360 arc cp 0 setgray ([0-9.]+) setlinewidth st grestore\} def)");
    EXPECT_TRUE(std::regex_search(ps, m, ring)) << "no ring procedure";
    if (!m.empty()) {
        page.ringOuter = std::stod(m[1]) + 0.5 * std::stod(m[2]);
        page.ringInner = std::stod(m[1]) - 0.5 * std::stod(m[2]);
    }
    // The frame: the largest closed rectangle stroked.
    const std::regex rectangle(R"(np (\S+) (\S+) mt\n(\S+) \2 lt\n\3 (\S+) lt\n\1 \4 lt\ncp st\n)");
    double area = 0.0;
    for (std::sregex_iterator it(ps.begin(), ps.end(), rectangle), end; it != end; ++it) {
        const Box b = {std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])};
        if ((b.x1 - b.x0) * (b.y1 - b.y0) > area) {
            area = (b.x1 - b.x0) * (b.y1 - b.y0);
            page.frame = b;
        }
    }
    // Tick marks: 4-point strokes inward from the bottom and left edges.
    const std::regex tick(R"(np (\S+) (\S+) mt (\S+) (\S+) lt st\n)");
    for (std::sregex_iterator it(ps.begin(), ps.end(), tick), end; it != end; ++it) {
        const double X0 = std::stod((*it)[1]), Y0 = std::stod((*it)[2]);
        const double X1 = std::stod((*it)[3]), Y1 = std::stod((*it)[4]);
        if (X0 == X1 && Y0 == page.frame.y0 && Y1 == Y0 + 4.0)
            page.xTicks.push_back(X0);
        if (Y0 == Y1 && X0 == page.frame.x0 && X1 == X0 + 4.0)
            page.yTicks.push_back(Y0);
    }

    // Ghostscript runs the page with the drawing of texts, markers and rings
    // turned into reports of where their ink goes.
    const std::string hooks =
        "/pbox {gsave matrix defaultmatrix setmatrix flattenpath pathbbox grestore 4 array astore} def\n"
        "/pm {(M ) print pbox == newpath} def\n"
        "/rv {(R ) print 2 array astore ==} def\n"
        "/show {(T ) print dup print (\\n) print false charpath pbox == newpath} def\n";
    const std::size_t after = ps.find('\n', ps.find("/rv {"));
    writeFile(scratchFile, ps.substr(0, after + 1) + hooks + ps.substr(after + 1));
    const RunResult r = runCommand({configuredGhostscript(), {"-q", "-dNODISPLAY", "-dSAFER", "-dBATCH", scratchFile}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream out(r.out);
    std::string line, text;
    auto numbers = [](const std::string& s) {
        std::vector<double> v;
        std::istringstream in(s.substr(s.find('[') + 1));
        for (double d; in >> d;)
            v.push_back(d);
        return v;
    };
    while (std::getline(out, line)) {
        if (line.rfind("T ", 0) == 0) {
            text = line.substr(2);
            std::getline(out, line);
            const std::vector<double> v = numbers(line);
            page.texts.push_back({text, {v[0], v[1], v[2], v[3]}});
        } else if (line.rfind("M ", 0) == 0) {
            const std::vector<double> v = numbers(line);
            page.markers.push_back({v[0], v[1], v[2], v[3]});
        } else if (line.rfind("R ", 0) == 0) {
            const std::vector<double> v = numbers(line);
            page.rings.push_back({v[0], v[1]});
        }
    }
    // Tick numbers: the numbers under the frame and left of it.
    for (const Page::Text& t : page.texts) {
        if (!isNumber(t.text))
            continue;
        if (t.ink.y1 < page.frame.y0 && t.ink.x0 > page.frame.x0 - 20)
            page.xValues.push_back(std::stod(t.text));
        else if (t.ink.x1 < page.frame.x0 && t.ink.y0 > page.frame.y0 - 10)
            page.yValues.push_back(std::stod(t.text));
    }
    std::sort(page.xTicks.begin(), page.xTicks.end());
    std::sort(page.yTicks.begin(), page.yTicks.end());
    std::sort(page.xValues.begin(), page.xValues.end());
    std::sort(page.yValues.begin(), page.yValues.end());
    return page;
}

// An RGB picture, row 0 at the top.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* At(uint32_t x, uint32_t y) const { return &rgb[3 * (std::size_t(y) * width + x)]; }
};

#if SBK_HAVE_LIBPNG
Picture readPng(const std::string& file)
{
    Picture picture;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) {
        ADD_FAILURE() << file << ": " << image.message;
        return picture;
    }
    image.format = PNG_FORMAT_RGB;
    picture.width = image.width;
    picture.height = image.height;
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr))
        ADD_FAILURE() << file << ": " << image.message;
    return picture;
}
#endif

// The class colours the picture should show, and the shading made from
// them: the colour mixed with white, a between lo and hi.
const double classColours[3][3] = {{0.00, 0.45, 0.70}, {0.84, 0.37, 0.00}, {0.00, 0.62, 0.45}};

bool near(const uint8_t* p, const double c[3], double tolerance)
{
    for (int i = 0; i < 3; ++i)
        if (std::fabs(p[i] - 255.0 * c[i]) > tolerance)
            return false;
    return true;
}

// Whether the pixel is the colour mixed with white by an amount in [lo, hi].
bool tintOf(const uint8_t* p, const double c[3], double lo, double hi)
{
    // The channel furthest from white tells the amount; all must agree.
    int far = 0;
    for (int i = 1; i < 3; ++i)
        if (c[i] < c[far])
            far = i;
    const double a = (255.0 - p[far]) / (255.0 * (1.0 - c[far]));
    if (a < lo || a > hi)
        return false;
    for (int i = 0; i < 3; ++i)
        if (std::fabs(p[i] - 255.0 * (1.0 - a * (1.0 - c[i]))) > 4.0)
            return false;
    return true;
}

TEST_F(PlotPictureTest, CommandLines)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the whole of standard error
    };
    writeFile(scratch->Root() / "wide.csv", "a,b,c,t\n1,2,3,4\n2,3,4,5\n3,4,5,7\n");
    ASSERT_EQ(sbk({"train", "@wide.csv", "@wide.model", "--quiet"}).status, 0);
    const std::string usage = "sbk: usage error: ";
    const std::vector<Case> cases = {
        {{"plot", "--mono", "@curve.model", "@curve.txt", "@mono.ps"}, 0, ""},
        {{"plot", "@three.model", "@three.txt", "@mono.pdf", "--mono"}, 0, ""},
        {{"plot", "--mono", "@curve.model", "@curve.txt"}, 2, usage + "OUT is required (see sbk plot --help)\n"},
        {{"plot", "--grey", "@curve.model", "@curve.txt", "@g.ps"}, 2,
         usage + "unknown option \"--grey\" (see sbk plot --help)\n"},
        {{"plot", "--mono", "@curve.model", "@curve.txt", "@g.svg"}, 2,
         usage + "the plot file name must end in .ps, .png or .pdf, not " + path("g.svg") +
             " (see sbk plot --help)\n"},
        {{"plot", "--mono", "@wide.model", "@wide.csv", "@g.ps"}, 1,
         "sbk: error: sbk plot draws models of one feature, or classification models of two; " +
             path("wide.model") + " is a regression model of 3 features\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args)
            line += " " + arg;
        SCOPED_TRACE("sbk" + line);
        const RunResult r = sbk(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_NE(sbk({"plot", "--help"}).out.find("--mono"), std::string::npos);
}

// Each kind of picture, in colour and in grey: the axes carry 5 to 7
// ticks, the frame takes the page's width, the labels in the frame stand
// clear of each other and of every marker and ring, and each ring leaves
// the marker inside it clear.
TEST_F(PlotPictureTest, LabelsAndRingsStandClear)
{
    SBK_REQUIRE_GHOSTSCRIPT();
    for (const Kind& k : kinds())
        for (bool mono : {false, true}) {
            SCOPED_TRACE(k.name + (mono ? " in grey" : " in colour"));
            std::vector<std::string> args = {"plot", "@" + k.name + ".model", "@" + k.name + ".txt", "@page.ps"};
            if (mono)
                args.push_back("--mono");
            const RunResult r = sbk(args);
            ASSERT_EQ(r.status, 0) << r.err;
            const Page page = readPage(readFile(path("page.ps")), path("measure.ps"));
            EXPECT_GE(page.frame.x1 - page.frame.x0, 0.85 * 612);
            EXPECT_GE(page.xTicks.size(), 5u);
            EXPECT_LE(page.xTicks.size(), 7u);
            EXPECT_GE(page.yTicks.size(), 5u);
            EXPECT_LE(page.yTicks.size(), 7u);
            EXPECT_EQ(page.xValues.size(), page.xTicks.size());
            EXPECT_EQ(page.yValues.size(), page.yTicks.size());

            std::vector<Box> labels;
            for (const Page::Text& t : page.texts)
                if (t.ink.Inside(page.frame))
                    labels.push_back(t.ink);
            // Two features: the three contour levels of two classes; the
            // names of three classes and their contour levels.
            if (k.name == "pair" || k.name.rfind("three", 0) == 0 || k.name == "vorpel") {
                EXPECT_GE(labels.size(), k.name.rfind("three", 0) == 0 ? 5u : 3u);
            }
            for (std::size_t i = 0; i < labels.size(); ++i) {
                for (std::size_t j = i + 1; j < labels.size(); ++j)
                    EXPECT_FALSE(labels[i].Meets(labels[j])) << labels[i] << " and " << labels[j];
                for (const Box& m : page.markers)
                    EXPECT_FALSE(labels[i].Meets(m)) << "label " << labels[i] << ", marker " << m;
                for (const auto& c : page.rings) {
                    const Box ring = {c.first - page.ringOuter, c.second - page.ringOuter,
                                      c.first + page.ringOuter, c.second + page.ringOuter};
                    EXPECT_FALSE(labels[i].Meets(ring)) << "label " << labels[i] << ", ring " << ring;
                }
            }
            ASSERT_FALSE(page.rings.empty());
            for (const auto& c : page.rings) {
                // The marker of the sample under the ring (the one centred
                // nearest, within a point and a half: a triangle's box
                // stands a little above its centre) lies inside the ring's
                // inner edge.
                const Box* under = nullptr;
                double nearest = 1.5;
                for (const Box& m : page.markers) {
                    const double d = std::hypot(0.5 * (m.x0 + m.x1) - c.first, 0.5 * (m.y0 + m.y1) - c.second);
                    if (d < nearest) {
                        nearest = d;
                        under = &m;
                    }
                }
                // A ring on a curve, away from any sample (or the legend's);
                // every relevance vector of a curve is a sample of the data.
                const bool framed = c.first > page.frame.x0 && c.first < page.frame.x1 && c.second > page.frame.y0 &&
                                    c.second < page.frame.y1;
                EXPECT_TRUE(under != nullptr || !k.classes.empty() || !framed)
                    << "no sample under the ring at " << c.first << " " << c.second;
                if (under == nullptr)
                    continue;
                for (double X : {under->x0, under->x1})
                    for (double Y : {under->y0, under->y1})
                        EXPECT_LT(std::hypot(X - c.first, Y - c.second), page.ringInner)
                            << "marker " << *under << " reaches the ring around " << c.first << " " << c.second;
            }
        }
}

#if SBK_HAVE_LIBPNG
// The PNG sbk renders: the class colours and their light shading are there
// in colour and gone in grey; regression fills the band of two predictive
// standard deviations around the mean and nothing beyond it.
TEST_F(PlotPictureTest, PicturesShowTheirColours)
{
    SBK_REQUIRE_GHOSTSCRIPT();
    for (const Kind& k : kinds())
        for (bool mono : {false, true}) {
            SCOPED_TRACE(k.name + (mono ? " in grey" : " in colour"));
            std::vector<std::string> args = {"plot", "@" + k.name + ".model", "@" + k.name + ".txt", "@page.png"};
            if (mono)
                args.push_back("--mono");
            ASSERT_EQ(sbk(args).status, 0);
            const Picture picture = readPng(path("page.png"));
            ASSERT_EQ(picture.width, 1224u);  // 612 points at 144 pixels an inch
            ASSERT_EQ(picture.height, 864u);
            std::size_t coloured = 0;
            for (uint32_t y = 0; y < picture.height; ++y)
                for (uint32_t x = 0; x < picture.width; ++x) {
                    const uint8_t* p = picture.At(x, y);
                    if (std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 6)
                        ++coloured;
                }
            if (mono) {
                EXPECT_EQ(coloured, 0u);
                continue;
            }
            EXPECT_GT(coloured, 10000u);
            for (std::size_t c = 0; c < k.classes.size(); ++c) {
                std::size_t solid = 0, tinted = 0;
                for (uint32_t y = 0; y < picture.height; ++y)
                    for (uint32_t x = 0; x < picture.width; ++x) {
                        solid += near(picture.At(x, y), classColours[c], 8.0) ? 1 : 0;
                        tinted += tintOf(picture.At(x, y), classColours[c], 0.05, 0.32) ? 1 : 0;
                    }
                // Markers; the shading over at least a tenth of the page.
                EXPECT_GT(solid, 200u) << "class " << k.classes[c];
                EXPECT_GT(tinted, picture.width * picture.height / 10) << "class " << k.classes[c];
            }
        }

    // The band: inside it at one and a half standard deviations from the
    // mean the page shows the band's colour, outside it at two and a half
    // it does not, wherever no sample covers the point.
    ASSERT_EQ(sbk({"plot", "@curve.model", "@curve.txt", "@curve.ps"}).status, 0);
    ASSERT_EQ(sbk({"plot", "@curve.model", "@curve.txt", "@curve.png"}).status, 0);
    const Page curve = readPage(readFile(path("curve.ps")), path("measure.ps"));
    const Picture picture = readPng(path("curve.png"));
    std::string grid;
    for (int i = 0; i < 60; ++i)
        grid += exact(-9.8 + 19.6 * i / 59.0) + "\n";
    writeFile(scratch->Root() / "grid.txt", grid);
    const RunResult predicted = sbk({"predict", "@curve.model", "@grid.txt", "--std"});
    ASSERT_EQ(predicted.status, 0) << predicted.err;
    std::istringstream lines(predicted.out);
    const double band[3] = {0.80, 0.89, 0.95};
    int inside = 0, outside = 0, checked = 0;
    for (int i = 0; i < 60; ++i) {
        double x = -9.8 + 19.6 * i / 59.0, mean = 0, sd = 0;
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream(line) >> mean >> sd;
        auto pixel = [&](double y) {
            const double X = curve.MapX(x), Y = curve.MapY(y);
            return picture.At(uint32_t(std::lround(2.0 * X)), uint32_t(std::lround(2.0 * (432.0 - Y))));
        };
        auto covered = [&](double y) {
            const double X = curve.MapX(x), Y = curve.MapY(y);
            for (const Box& m : curve.markers)
                if (X > m.x0 - 1 && X < m.x1 + 1 && Y > m.y0 - 1 && Y < m.y1 + 1)
                    return true;
            for (const auto& c : curve.rings)
                if (std::hypot(X - c.first, Y - c.second) < curve.ringOuter + 1)
                    return true;
            return false;
        };
        for (double side : {-1.0, 1.0}) {
            const double in = mean + side * 1.5 * sd, out = mean + side * 2.5 * sd;
            if (covered(in) || covered(out))
                continue;
            ++checked;
            inside += near(pixel(in), band, 6.0) ? 1 : 0;
            outside += near(pixel(out), band, 6.0) ? 0 : 1;
        }
    }
    EXPECT_GT(checked, 40);
    EXPECT_EQ(inside, checked);
    EXPECT_EQ(outside, checked);
}
#else
TEST_F(PlotPictureTest, PicturesShowTheirColours)
{
    GTEST_SKIP() << "libpng was not found when the build was configured";
}
#endif

} // namespace
