// Runs the built sbk program as a user would, on small data files written
// into a scratch directory: command lines good and bad, each input format,
// malformed files, train-predict round trips, the width search, the plots
// and the guarantee that a failed run leaves its output file alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sbk/Version.h"
#include "sbk/model/KernelFunction.h"
#include "support/Ghostscript.h"
#include "support/Process.h"
#include "support/ScratchDir.h"

#include <fcntl.h>
#include <unistd.h>

using namespace sbk::testsupport;

namespace {

namespace fs = std::filesystem;

// Shortest decimal form that reads back to the same double, since to_chars is given no format or
// precision. The data writers below use it, so a value reaches the program without rounding, and
// shortestNumber uses it to judge the program's own output.
std::string exact(double value)
{
    // The longest shortest form of a double takes 24 characters, so 64 leave room and the error
    // code is not looked at.
    char text[64];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminating zero, so the length must come from end.ptr.
    return std::string(text, end.ptr);
}

// Lines without their line ends. A final line end starts no further line and empty text gives
// none, so "a\nb\n" has size 2; a blank line in the middle is kept as an empty string. The tests
// count samples and messages by this size.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Fields between tabs, with empty ones kept: "a\t\tb" gives three and an empty line gives one
// empty field. A wrong number of columns in the program's output therefore shows in the size.
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        // On the last field tab is npos, and the huge count that results is cut by substr to the
        // rest of the line.
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// A number written in the shortest form that reads back to the same bits.
double shortestNumber(const std::string& text)
{
    // from_chars leaves its argument as it was on a failure, so a text that is not a number is
    // reported below and then returned as 0 rather than as an unset value.
    double value = 0.0;
    // from_chars takes no leading blank or plus sign and ignores the locale. The end pointer is
    // compared as well, so trailing characters fail: "0.5x" stops one short of the end.
    const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == text.data() + text.size()) << text;
    // Writing the value again catches digits that are correct but not the shortest: "0.10" parses,
    // yet comes back as "0.1" and fails.
    EXPECT_EQ(exact(value), text) << "not the shortest round-trip form";
    return value;
}

// The number after "key " in a report line, e.g. "RMSE 0.1, ..." gives 0.1.
double numberAfter(const std::string& text, const std::string& key)
{
    // The first occurrence counts, and the blank after the key is part of the search. A key may
    // carry its own punctuation: "width:" finds the 2 in "width: 2 (given)".
    const std::size_t at = text.find(key + " ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no \"" << key << "\" in: " << text;
        // NaN makes the caller's comparison fail too, since no bound or tolerance holds for it, so
        // a missing key cannot pass as a plausible number.
        return NAN;
    }
    // strtod stops at the first character that does not belong to the number, so a comma or
    // bracket behind it needs no trimming.
    return std::strtod(text.c_str() + at + key.size() + 1, nullptr);
}

// The value at 0 is the limit of sin(x)/x; without the special case it would be 0/0, a NaN.
double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(x) / x; }

// Uniform noise in [-a, a] from a generator whose sequence the standard
// fixes (unlike its distributions).
double noise(std::mt19937& random, double a) { return a * (2.0 * (double(random()) / 4294967296.0) - 1.0); }

// The target is kept as text because it may be a word label, and because each writer must put the
// same characters into its file. Code that needs the number converts it back with stod, which is
// possible for numeric targets alone.
struct Sample {
    std::vector<double> x;
    std::string target;
};

// One hundred samples of sin(x)/x on [-10, 10] with noise of standard
// deviation about 0.1.
std::vector<Sample> noisySinc()
{
    // The seed is fixed and the generator is local, so two calls return equal samples. Tests rely
    // on this when they write the data in one place and compare with it in another.
    std::mt19937 random(7);
    std::vector<Sample> samples;
    for (int i = 0; i < 100; ++i) {
        // The 100 points include both ends: i = 0 gives -10 and i = 99 gives -10 + 20 = 10, with a
        // spacing of 20/99, about 0.2.
        const double x = -10.0 + 20.0 * i / 99.0;
        // Uniform noise of half-width a has standard deviation a / sqrt(3), here 0.17 / 1.732,
        // about 0.098. The bounds that the regression test puts on the predicted spread enclose
        // this figure.
        samples.push_back({{x}, exact(sinc(x) + noise(random, 0.17))});
    }
    return samples;
}

// Clusters in the plane, one per label, centred on the given points.
std::vector<Sample> clusters(const std::vector<std::string>& labels,
                             const std::vector<std::pair<double, double>>& centres, int perClass)
{
    // The points come out interleaved, one of each label per round, so every run of labels.size()
    // samples holds all classes. There must be at least as many centres as labels; further centres
    // are left unused. The braces in push_back fix the order of the two noise draws, first
    // coordinate first, which keeps the data the same from one compiler to another.
    std::mt19937 random(11);
    std::vector<Sample> samples;
    for (int i = 0; i < perClass; ++i)
        for (std::size_t k = 0; k < labels.size(); ++k)
            samples.push_back({{centres[k].first + noise(random, 0.8), centres[k].second + noise(random, 0.8)},
                               labels[k]});
    return samples;
}

// The sample format has one line per sample: the target, the number of features, then that many
// values. A target of 0.5 with the single feature 2 is written "0.5 1 2".
std::string sampleFormat(const std::vector<Sample>& samples)
{
    std::string text;
    for (const Sample& s : samples) {
        text += s.target + " " + std::to_string(s.x.size());
        for (double v : s.x)
            text += " " + exact(v);
        text += "\n";
    }
    return text;
}

// Features then the target, separated by sep; with a header line when
// names are given.
std::string delimited(const std::vector<Sample>& samples, char sep, const std::string& header,
                      bool withTarget = true)
{
    // The header is given without its line end and must already use the separator of the rows; an
    // empty header means that the first line is data.
    std::string text = header.empty() ? "" : header + "\n";
    for (const Sample& s : samples) {
        // The separator goes before each value but the first, so a file without targets has no
        // empty last field, which a reader would count as one more column.
        for (std::size_t j = 0; j < s.x.size(); ++j)
            text += (j == 0 ? "" : std::string(1, sep)) + exact(s.x[j]);
        if (withTarget)
            text += sep + s.target;
        text += "\n";
    }
    return text;
}

// The samples as a NumPy .npy file of float64 (little-endian): one row per
// sample, the features then the target (or the target first), in C or
// Fortran order.
std::string npyFile(const std::vector<Sample>& samples, bool withTarget, bool targetFirst, bool fortran)
{
    // The feature count is taken from the first sample, so the list must not be empty and all
    // samples must have the same number of features.
    const std::size_t rows = samples.size(), d = samples[0].x.size(), columns = d + (withTarget ? 1 : 0);
    std::vector<double> table;
    for (const Sample& s : samples) {
        // The table is built in row order whatever the layout asked for; the order of the values
        // changes only when the bytes are written below. Targets pass through stod, so word labels
        // cannot be written this way.
        std::vector<double> row = s.x;
        if (withTarget)
            row.insert(targetFirst ? row.begin() : row.end(), std::stod(s.target));
        table.insert(table.end(), row.begin(), row.end());
    }
    std::string header = "{'descr': '<f8', 'fortran_order': " + std::string(fortran ? "True" : "False") +
                         ", 'shape': (" + std::to_string(rows) + ", " + std::to_string(columns) + "), }";
    // Blanks pad the header so that the 10 bytes before it, the header and its line end together
    // fill a multiple of 64. A header of 60 characters gives (10 + 60 + 1 + 63) / 64 = 2 blocks,
    // is widened to 128 - 11 = 117, and with the line end takes 118: 10 + 118 = 128.
    header.resize(((10 + header.size() + 1 + 63) / 64) * 64 - 11, ' ');
    header += '\n';
    // The length is given because the last byte of the version number is a zero, where a plain C
    // string would end.
    std::string bytes = std::string("\x93NUMPY\x01\x00", 8);
    // Format version 1.0 stores the header length in two bytes, low byte first: 118 is written as
    // 118, then 0.
    bytes += char(header.size() & 0xff);
    bytes += char(header.size() >> 8);
    bytes += header;
    for (std::size_t k = 0; k < rows * columns; ++k) {
        // In Fortran order k runs down the columns, so k % rows is the row and k / rows the
        // column. With 30 rows and 3 columns, k = 31 is row 1 of column 1, which lies at 1 * 3 + 1
        // = 4 in the row-ordered table.
        const std::size_t index = fortran ? (k % rows) * columns + k / rows : k;
        unsigned char raw[8];
        std::memcpy(raw, &table[index], 8);  // the host is little-endian (checked below)
        bytes.append(reinterpret_cast<const char*>(raw), 8);
    }
    return bytes;
}

// Each test gets a fixture object of its own and so a scratch directory of its own, and file names
// can be reused between tests. In arguments and expected messages a leading "@" marks a scratch
// file, which keeps the tables below free of the directory's path.
class CommandTest : public testing::Test {
protected:
    std::string path(const std::string& name) const { return scratch.File(name); }
    void write(const std::string& name, const std::string& text) { writeFile(dir / name, text); }
    std::string read(const std::string& name) const { return readFile(dir / name); }

    // Runs sbk; "@name" arguments stand for that file in the scratch
    // directory.
    RunResult sbk(const std::vector<std::string>& args,
                  std::vector<std::pair<std::string, std::string>> environment = {}) const
    {
        // The arguments go over as a list, one entry for each, so blanks or separators such as ";"
        // inside an argument need no quoting.
        Command command{builtProgram("sbk"), {}};
        for (const std::string& arg : args)
            command.args.push_back(!arg.empty() && arg[0] == '@' ? path(arg.substr(1)) : arg);
        // Name and value pairs set for this run, such as SBK_THREADS or LD_PRELOAD. The list was
        // passed by value, so it can be moved on.
        command.environment = std::move(environment);
        return runCommand(command);
    }

    // Runs sbk and expects success.
    RunResult ok(const std::vector<std::string>& args) const
    {
        // The status is checked with EXPECT because the ASSERT macros can stand only in functions
        // that return void. A failed run is reported with its standard error, and the caller still
        // gets the result to look at.
        RunResult r = sbk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }

    // "@name" inside a message stands for that file's path.
    std::string expand(const std::string& text) const
    {
        // Text between names is copied as it is, and each "@name" is replaced by the path that
        // sbk() passed for the same argument, so a message can be compared whole.
        std::string result;
        std::size_t pos = 0;
        for (std::size_t at; (at = text.find('@', pos)) != std::string::npos;) {
            std::size_t end = at + 1;
            // A name ends at a colon or a blank, which suits "@file:2:5: ..." and "@file is a
            // ...". An expected message must not put any other punctuation straight after a name,
            // or it would be taken into the path. An "@" followed at once by a colon gives the
            // path of the empty name, the directory itself.
            while (end < text.size() && text[end] != ':' && text[end] != ' ')
                ++end;
            result += text.substr(pos, at - pos) + path(text.substr(at + 1, end - at - 1));
            pos = end;
        }
        return result + text.substr(pos);
    }

    // Names in the scratch directory, for spotting leftovers.
    std::set<std::string> entries() const
    {
        // Names of the top level of the directory, as a set, so that two snapshots compare equal
        // whatever order the file system lists them in. A leftover temporary file shows as one
        // name too many.
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Must be declared before dir, which is initialised from it: members are constructed in the
    // order of their declaration.
    ScratchDir scratch;
    const fs::path dir = scratch.Root();
};

// Command lines that must be refused before any file is read or written,
// and the ones that print help or the version.
TEST_F(CommandTest, CommandLines)
{
    // The data file and the model are needed by the cases that get past the option checks, such as
    // predict with an option that does not suit a regression model.
    write("sinc.txt", sampleFormat(noisySinc()));
    ok({"train", "@sinc.txt", "@sinc.model", "--quiet"});
    // Standard error is compared whole, so an extra line fails a case; of standard output a part
    // is enough, and the empty string is found in any output.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the whole of standard error; "" with status 0
        std::string out;  // a part of standard output
    };
    const std::string usage = "sbk: usage error: ";
    const std::string seeTrain = " (see sbk train --help)\n";
    // Two kinds of refusal are told apart by the exit status: 2 with "usage error" for a command
    // line that cannot be meant, which points to the help of the subcommand, and 1 with "error"
    // for files that cannot be used. The refused training runs mostly name "@m" as their model,
    // and the loop checks that this file does not appear.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "", "Usage: sbk [OPTIONS] SUBCOMMAND"},
        {{"train", "--help"}, 0, "", "Usage: sbk train [OPTIONS] DATA MODEL"},
        {{"train", "--help"}, 0, "", "\n  --threads N "},
        {{"plot", "--help"}, 0, "", "\n  --threads N "},
        {{"predict", "--help"}, 0, "", "--metrics"},
        {{"plot", "--help"}, 0, "", "Usage: sbk plot [OPTIONS] MODEL DATA OUT"},
        {{"--version"}, 0, "", "sbk " SBK_VERSION "\n"},
        {{}, 2, usage + "A subcommand is required (see sbk --help)\n", ""},
        {{"fit"}, 2, usage + "unknown subcommand \"fit\"; the subcommands are train, predict, info, plot (see sbk --help)\n", ""},
        {{"train", "@sinc.txt"}, 2, usage + "MODEL is required" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--bogus"}, 2, usage + "unknown option \"--bogus\"" + seeTrain, ""},
        // The first thing not taken, in the order given, with the nearest
        // option name of the subcommand or of sbk itself.
        {{"train", "@sinc.txt", "@m", "--widht", "2"}, 2,
         usage + "unknown option \"--widht\"; did you mean --width?" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--standardise", "--tsk", "x"}, 2,
         usage + "unknown option \"--standardise\"; did you mean --standardize?" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--stand"}, 2,
         usage + "unknown option \"--stand\"; did you mean --standardize?" + seeTrain, ""},
        {{"--thread=2", "train", "@sinc.txt", "@m"}, 2,
         usage + "unknown option \"--thread\"; did you mean --threads?" + seeTrain, ""},
        {{"predict", "@sinc.model", "@sinc.txt", "--prob"}, 2,
         usage + "unknown option \"--prob\"; did you mean --proba? (see sbk predict --help)\n", ""},
        {{"train", "@sinc.txt", "@m", "2", "3"}, 2, usage + "unexpected argument \"2\"" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--width"}, 2, usage + "--width needs a value" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--cv", "many"}, 2, usage + "--cv needs a number, not \"many\"" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--threads", "0"}, 2,
         usage + "--threads must be a whole number from 1 to 1024, not 0" + seeTrain, ""},
        {{"info", "@sinc.model", "--threads", "-2"}, 2,
         usage + "--threads must be a whole number from 1 to 1024, not -2 (see sbk info --help)\n", ""},
        {{"train", "@sinc.txt", "@m", "--kernel", "gaussian"}, 2,
         usage + "unknown kernel \"gaussian\"; the kernels are " + sbk::KernelFunction::NameList() + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--width", "0"}, 2,
         usage + "--width must be a positive number, auto or ard, not \"0\"" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--width", "inf"}, 2,
         usage + "--width must be a positive number, auto or ard, not \"inf\"" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--kernel", "poly"}, 2,
         usage + "the poly kernel needs a degree: give --degree D" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--degree", "2"}, 2,
         usage + "--degree applies to the poly and hpoly kernels only, not gauss" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--kernel", "hpoly", "--degree", "-1"}, 2,
         usage + "--degree must be a positive whole number, not -1" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--kernel", "poly", "--degree", "2.5"}, 2,
         usage + "--degree must be a positive whole number, not 2.5" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--cv", "1"}, 2, usage + "--cv needs 2 or more folds, not 1" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--cv", "3", "--width", "2"}, 2,
         usage + "--cv chooses the width by cross-validation; it does not go with --width 2" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--multiclass", "softmax"}, 2,
         usage + "--multiclass must be ovr or multinomial, not \"softmax\"" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--multiclass", "multinomial"}, 2,
         usage + "--multiclass says how classes are modelled; regression has no classes" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--task", "classification", "--multiclass", "multinomial", "--method", "em"}, 2,
         usage + "--multiclass multinomial needs --method fast (em has no multinomial machine)" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--task", "classification", "--multiclass", "multinomial", "--width", "ard"}, 2,
         usage + "--width ard learns one width per feature for one-vs-rest models, not for --multiclass multinomial" +
             seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--linear", "--method", "em"}, 2,
         usage + "--linear: linear terms need the fast method (the em machines centre kernels only)" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--dispersion", "2"}, 2,
         usage + "--dispersion must be 1 or estimate, not \"2\"" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--dispersion", "estimate"}, 2,
         usage + "--dispersion is that of counts (--task poisson), not of regression" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--prior-mean", "half"}, 2,
         usage + "--prior-mean must be zero or mean, not \"half\"" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--prior-mean", "mean"}, 2,
         usage + "--prior-mean mean is for classification and poisson; a regression's bias and --standardize "
                 "centre its prior" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--seed", "4"}, 2,
         usage + "--seed shuffles the cross-validation folds and chooses the candidate samples; it needs --cv K or --candidates K" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--candidates", "0"}, 2,
         usage + "--candidates must be a whole number of samples, 1 or more, or all, not \"0\"" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--candidates", "2.5"}, 2,
         usage + "--candidates must be a whole number of samples, 1 or more, or all, not \"2.5\"" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--memory", "100K"}, 2,
         usage + "--memory must be a size of 1M or more, such as 2G or 500M, not \"100K\"" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--memory", "lots"}, 2,
         usage + "--memory must be a size of 1M or more, such as 2G or 500M, not \"lots\"" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--method", "em", "--tolerance", "1e-3"}, 2,
         usage + "--tolerance applies to --method fast only" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--method", "newton"}, 2,
         usage + "unknown method \"newton\"; the methods are fast, em" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--task", "ranking"}, 2,
         usage + "unknown task \"ranking\"; the tasks are regression, classification, poisson" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--exposure", "e"}, 2,
         usage + "--exposure gives the exposure of counts (--task poisson), not of regression" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--task", "poisson", "--method", "em"}, 2,
         usage + "--method em has no machine for poisson; use --method fast" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--task", "poisson", "--width", "ard"}, 2,
         usage + "--width ard learns one width per feature for regression and classification, not poisson" +
             seeTrain, ""},
        {{"predict", "@sinc.model", "@sinc.txt", "--exposure", "e"}, 2,
         usage + "--exposure gives the exposure of counts; @sinc.model is a regression model "
                 "(see sbk predict --help)\n", ""},
        {{"train", "@sinc.txt", "@m", "--max-iterations", "0"}, 2,
         usage + "--max-iterations must be 1 or more" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--quiet", "--verbose"}, 2, usage + "--quiet excludes --verbose" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--format", "json"}, 2,
         usage + "unknown data format \"json\"; the formats are auto, sample, sparse, csv, tsv, npy, npz" + seeTrain, ""},
        {{"train", "@sinc.txt", "@m", "--target", "y"}, 2,
         usage + "--target applies to CSV, TSV and NumPy files; @sinc.txt is read as the sample format" + seeTrain, ""},
        {{"train", "@sinc.txt", "@missing/m"}, 1,
         "sbk: error: cannot write model @missing/m: folder @missing: No such file or directory\n", ""},
        {{"train", "@sinc.txt", "@"}, 1, "sbk: error: cannot write model @: it is a folder\n", ""},
        {{"train", "@sinc.txt", "@" + std::string(256, 'm')}, 1,
         "sbk: error: cannot write model @" + std::string(256, 'm') +
             ": the file name has 256 bytes, more than the 255 its folder takes\n", ""},
        {{"train", "@absent.txt", "@m"}, 1,
         "sbk: error: cannot read data file @absent.txt: No such file or directory\n", ""},
        {{"train", "@sinc.txt", "@sinc.txt"}, 1,
         "sbk: error: the model @sinc.txt would replace the data file @sinc.txt\n", ""},
        {{"predict", "@sinc.model", "@sinc.txt", "@sinc.model"}, 1,
         "sbk: error: the predictions @sinc.model would replace the model @sinc.model\n", ""},
        {{"predict", "@sinc.model", "@sinc.txt", "--proba"}, 2,
         usage + "--proba gives class probabilities; @sinc.model is a regression model (try --std) "
                 "(see sbk predict --help)\n", ""},
        {{"predict", "@sinc.txt", "@sinc.txt"}, 1,
         "sbk: error: @sinc.txt:1: expected \"sbk-predictor 1\" (the first line of a predictor file)\n", ""},
        {{"plot", "@sinc.model", "@sinc.txt", "@m.jpg"}, 2,
         usage + "the plot file name must end in .ps, .png or .pdf, not @m.jpg (see sbk plot --help)\n", ""},
    };
    // The checks are EXPECTs, so one wrong message does not hide the cases behind it. The trace
    // shows the arguments with their "@" names, as they stand in the table.
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args)
            line += " " + arg;
        SCOPED_TRACE("sbk" + line);
        const RunResult r = sbk(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, expand(c.err));
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        // Nothing in this test may create "m" before or between the cases, since the check would
        // then blame the wrong run; the model made at the start has another name for this reason.
        EXPECT_FALSE(fileExists(dir / "m")) << "a refused run wrote its model";
    }
}

// Any thread count, from --threads or SBK_THREADS, gives the same model
// file and the same predictions, byte for byte; a bad setting is refused.
TEST_F(CommandTest, ThreadCountsGiveTheSameBytes)
{
    write("sinc.txt", sampleFormat(noisySinc()));
    // Empty strings mean that there is no reference yet; the run with one thread fills them, and
    // the runs with 2 and 7 are compared with it.
    std::string model, predictions;
    // One thread is the serial reference. With 7 the hundred samples do not divide evenly, so
    // shares of unequal size are covered too.
    for (const auto& threads : {"1", "2", "7"}) {
        SCOPED_TRACE(threads);
        // Training takes the count from the option and prediction takes it from the environment,
        // so one pass covers both ways of setting it.
        const RunResult trained = sbk({"train", "@sinc.txt", "@m", "--threads", threads, "--quiet"});
        ASSERT_EQ(trained.status, 0) << trained.err;
        const RunResult predicted =
            sbk({"predict", "@m", "@sinc.txt", "--std"}, {{"SBK_THREADS", threads}});
        ASSERT_EQ(predicted.status, 0) << predicted.err;
        // On the first pass the comparisons below hold trivially; they mean something from the
        // second pass on, when "m" has been written anew.
        if (model.empty()) {
            model = readFile(dir / "m");
            predictions = predicted.out;
        }
        EXPECT_EQ(readFile(dir / "m"), model);
        EXPECT_EQ(predicted.out, predictions);
    }
    // The option is refused as a usage error with status 2, while a bad SBK_THREADS below gives
    // status 1, as it is no part of the command line.
    const RunResult zero = sbk({"train", "@sinc.txt", "@m2", "--threads", "0"});
    EXPECT_EQ(zero.status, 2);
    EXPECT_NE(zero.err.find("--threads"), std::string::npos) << zero.err;
    for (const char* bad : {"0", "-3", "many"}) {
        // Even info, run on a valid model, is refused, so the variable is checked whatever the
        // subcommand has to do.
        const RunResult r = sbk({"info", "@m"}, {{"SBK_THREADS", bad}});
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 can match at the very start only, so this tests a prefix without
        // searching the whole text.
        EXPECT_EQ(r.err.rfind("sbk: error: SBK_THREADS", 0), 0u) << r.err;
    }
    EXPECT_FALSE(fileExists(dir / "m2"));
}

// The same samples in every input format train the same model: the
// predictions agree bit for bit.
TEST_F(CommandTest, InputFormatsReadTheSameSamples)
{
    // Two features, some exactly 0 so that the sparse file leaves them out.
    std::vector<Sample> samples;
    for (int i = 0; i < 30; ++i) {
        // The first feature is 0 for every fifth sample and the second for every seventh. Sample 0
        // has both at 0, so its line in the sparse file holds the target alone, and samples 5 and
        // 7 leave out one feature each.
        const double a = i % 5 == 0 ? 0.0 : -1.5 + 0.1 * i, b = i % 7 == 0 ? 0.0 : std::cos(0.4 * i);
        // The target is turned into text once, here, and all the files copy that text. Differences
        // between the models can then come from reading the formats alone.
        samples.push_back({{a, b}, exact(std::sin(a) + 0.5 * b)});
    }
    // In the sparse format the target is followed by index:value pairs with indices from 1.
    // Writing feature 2 before feature 1 checks that the order on the line does not matter.
    std::string sparse;
    for (const Sample& s : samples) {
        sparse += s.target;
        // Indices in falling order, zeros left out.
        for (int j = 1; j >= 0; --j)
            if (s.x[j] != 0.0)
                sparse += " " + std::to_string(j + 1) + ":" + exact(s.x[j]);
        sparse += "\n";
    }
    // This header has a quoted name, blanks around a name and CRLF line ends, and the rows have a
    // blank after the first separator. "--target y" must still find the first column.
    std::string targetFirst = "\"y\", a ,b\r\n";
    for (const Sample& s : samples)
        targetFirst += s.target + ", " + exact(s.x[0]) + "," + exact(s.x[1]) + "\r\n";
    write("data.txt", sampleFormat(samples));
    write("data.svm", sparse);
    write("header.csv", delimited(samples, ',', "a,b,y"));
    write("plain.csv", delimited(samples, ',', ""));
    write("data.tsv", delimited(samples, '\t', "a\tb\ty"));
    write("first.csv", targetFirst);
    write("features.csv", delimited(samples, ',', "", false));
    const uint16_t one = 1;
    // npyFile copies the doubles in the byte order of the host, while its header declares
    // little-endian. On another host the files would be wrong, so the test stops here rather than
    // blame the reader.
    ASSERT_EQ(*reinterpret_cast<const unsigned char*>(&one), 1) << "the .npy files are written little-endian";
    // The first array has rows in C order with the target last, the second is in Fortran order
    // with the target first. A reader that ignored the order flag would mix up rows and columns in
    // the second.
    write("data.npy", npyFile(samples, true, false, false));
    write("first.npy", npyFile(samples, true, true, true));
    write("features.npy", npyFile(samples, false, false, false));

    // The first argument is the file, the others are options. The trace below reads two options
    // when there are any, so a case has either one argument or at least three.
    struct Case {
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {{"@data.txt"}},
        {{"@data.svm"}},
        {{"@data.svm", "--format", "sparse"}},
        {{"@header.csv"}},
        {{"@plain.csv", "--format", "csv"}},
        {{"@data.tsv"}},
        {{"@first.csv", "--target", "y"}},
        {{"@first.csv", "--target", "1"}},
        {{"@data.npy"}},
        {{"@first.npy", "--target", "1"}},
    };
    std::string reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] + " " + c.args[2] : ""));
        // The width is fixed, so the test compares how the files are read and does not depend on a
        // default.
        std::vector<std::string> train = {"train", c.args[0], "@m", "--width", "1", "--quiet"};
        train.insert(train.end(), c.args.begin() + 1, c.args.end());
        ok(train);
        // Prediction reads data.txt for all cases, so the training file is the one thing that
        // varies. The spreads from --std are compared along with the means, which makes a
        // difference in the model harder to miss.
        const std::string predictions = ok({"predict", "@m", "@data.txt", "--std"}).out;
        // Checked before the reference is taken: an empty output from a failed first run would
        // otherwise leave the reference empty, to be filled by a later case.
        ASSERT_EQ(splitLines(predictions).size(), samples.size());
        if (reference.empty())
            reference = predictions;
        EXPECT_EQ(predictions, reference);
    }
    // Data to predict need no target column.
    EXPECT_EQ(ok({"predict", "@m", "@features.csv", "--std"}).out, reference);
    // The model used here is the one from the last case; it was just shown to predict like the
    // others, so the reference holds for it as well.
    EXPECT_EQ(ok({"predict", "@m", "@features.npy", "--std"}).out, reference);
}

// A file of one number per line holds features to predict, one sample a
// line, whatever blank lines it has and whatever its line ends: three
// numbers are three samples (read as the sample format, "0.5 1 2" would
// be one sample of target 0.5).
TEST_F(CommandTest, OneColumnWithBlankLinesIsOneSampleALine)
{
    write("sinc.txt", sampleFormat(noisySinc()));
    ok({"train", "@sinc.txt", "@m", "--width", "2", "--quiet"});
    write("plain.txt", "0.5\n1\n2\n");
    // The file without blank lines sets the reference, and the size check makes sure that it was
    // read as three samples and not as one, on which all the variants might agree.
    const std::string reference = ok({"predict", "@m", "@plain.txt"}).out;
    ASSERT_EQ(splitLines(reference).size(), 3u) << reference;
    struct Case {
        const char* what;
        std::string text;
    };
    // Each text holds the numbers 0.5, 1 and 2 in this order and differs in blank lines and line
    // ends alone, so one reference serves all of them.
    const std::vector<Case> cases = {
        {"blank first", "\n0.5\n1\n2\n"},
        {"blank in the middle", "0.5\n\n1\n2\n"},
        {"blank last", "0.5\n1\n2\n\n"},
        {"blanks everywhere", "\n\n0.5\n\n\n1\n\n2\n\n"},
        {"spaces on the blank line", "0.5\n \t \n1\n2\n"},
        {"CRLF", "0.5\r\n1\r\n2\r\n"},
        {"CRLF with a blank line", "0.5\r\n\r\n1\r\n2\r\n"},
        {"CRLF, blank first and last", "\r\n0.5\r\n1\r\n2\r\n\r\n"},
        {"no final line end", "0.5\n\n1\n2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("column.txt", c.text);
        EXPECT_EQ(ok({"predict", "@m", "@column.txt"}).out, reference);
    }
}

// Malformed files are refused with the file, line and column and what was
// expected; no model is written.
TEST_F(CommandTest, BadFilesNameTheirLineAndColumn)
{
    // The options are added after the data file and the model. Message holds what follows the
    // common prefix, and the loop adds the final line end.
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> options;
        std::string message;  // after "sbk: error: "
    };
    const std::vector<std::string> classify = {"--task", "classification"};
    const std::vector<std::string> counts = {"--task", "poisson"};
    const std::vector<std::string> exposed = {"--task", "poisson", "--exposure", "e"};
    // Lines and columns count from 1, and the column is that of the first character of the
    // offending field: in "2 1 abc" the word starts at character 5, hence 2:5, and in "4,,6" the
    // empty field lies at the second comma, hence 2:3. Faults of the file as a whole, such as a
    // missing column name, carry no position.
    const std::vector<Case> cases = {
        {"word.txt", "1 1 0.5\n2 1 abc\n", {}, "@word.txt:2:5: expected feature 1 of sample 2 (a number), found \"abc\""},
        {"count.txt", "1 one 0.5\n", {}, "@count.txt:1:3: expected the number of features of sample 1 (a whole number), found \"one\""},
        {"ragged.txt", "1 2 0.5 0.3\n2 1 0.4\n", {}, "@ragged.txt:2:3: sample 2 has 1 feature, the samples before it 2"},
        {"short.txt", "1 2 0.5 0.3\n2 2 0.5\n", {}, "@short.txt:2:8: the file ends inside sample 2: expected 2 features, found 1"},
        {"huge.txt", "1 1 1e999\n", {}, "@huge.txt:1:5: expected feature 1 of sample 1 (a number), found \"1e999\" (out of range)"},
        {"empty.txt", "", {}, "@empty.txt: no samples: the file is empty"},
        {"blank.csv", "\n  \n", {"--format", "csv"}, "@blank.csv: no samples: the file is empty"},
        {"nan.csv", "x,y\n1,2\n3,nan\n", {}, "@nan.csv:3:3: expected a target (a number), found \"nan\" (not finite)"},
        {"inf.csv", "x,y\n1,2\n-inf,2\n", {}, "@inf.csv:3:1: expected a number in column 1 (\"x\"), found \"-inf\" (not finite)"},
        {"hole.csv", "1,2,3\n4,,6\n", {}, "@hole.csv:2:3: expected a number in column 2, found an empty field"},
        {"ragged.csv", "1,2,3\n4,5\n", {}, "@ragged.csv:2:4: expected 3 fields as on line 1, found 2"},
        {"long.tsv", "1\t2\n3\t4\t5\n", {}, "@long.tsv:2:5: expected 2 fields as on line 1, found 3"},
        {"quote.csv", "\"x,y\n1,2\n", {}, "@quote.csv:1:1: a quoted field is not closed on its line"},
        {"header.csv", "x,y\n", {}, "@header.csv: no samples: the file holds a header line only"},
        {"numbered.csv", "x,2010,y\n1,2,3\n", {},
         "@numbered.csv:1:1: expected a number in column 1, found \"x\" (if the line is a header, say --header)"},
        {"named.csv", "x,y\n1,2\n", {"--target", "z"}, "@named.csv: no column is named \"z\" (the columns: x, y)"},
        {"dup.svm", "1 1:0.5 3:2\n0 2:1 2:3\n", {}, "@dup.svm:2:7: feature index 2 appears twice on this line"},
        {"zero.svm", "1 0:0.5\n", {}, "@zero.svm:1:3: expected a feature index (a whole number from 1) before ':', found \"0\""},
        {"value.svm", "1 1:x\n", {}, "@value.svm:1:5: expected a feature value after ':', found \"x\""},
        {"nolabel.svm", "1:0.5 2:1\n", {}, "@nolabel.svm:1:1: expected a label first (training samples need a target), found \"1:0.5\""},
        {"fraction.txt", "0 1 1\n0.5 1 2\n", classify,
         "@fraction.txt:2:1: expected a class label (an integer or a word), found the number \"0.5\" (regression data? use --task regression)"},
        {"one.txt", "3 1 0\n3 1 1\n", classify, "@one.txt: every sample is of class 3; classification needs two classes or more"},
        {"words.csv", "1,cat\n2,dog\n", {},
         "@words.csv:1:3: expected a target (a number), found \"cat\" (targets look like class labels; use --task "
         "classification)"},
        {"nan.tsv", "1\tnan\n2\tdog\n", {},
         "@nan.tsv:1:3: expected a target (a number), found \"nan\" (not finite) (targets look like class labels; use "
         "--task classification)"},
        // Counts: whole numbers 0 or more, each refused where it stands.
        {"negative.txt", "1 1 0\n-1 1 1\n", counts, "@negative.txt:2:1: expected a count (a whole number 0 or more), found \"-1\""},
        {"half.txt", "1 1 0\n2.5 1 1\n", counts, "@half.txt:2:1: expected a count (a whole number 0 or more), found \"2.5\""},
        {"countnan.csv", "x,y\n1,2\n3,nan\n", counts, "@countnan.csv:3:3: expected a count (a whole number 0 or more), found \"nan\""},
        {"countinf.csv", "x,y\n1,inf\n", counts, "@countinf.csv:2:3: expected a count (a whole number 0 or more), found \"inf\""},
        {"countword.csv", "x,y\n1,2\n3,many\n", counts, "@countword.csv:3:3: expected a count (a whole number 0 or more), found \"many\""},
        {"countbig.csv", "x,y\n1,1e400\n", counts, "@countbig.csv:2:3: expected a count (a whole number 0 or more), found \"1e400\""},
        {"nohead.csv", "1,2,3\n2,3,4\n", exposed,
         "@nohead.csv: --exposure e names a column of the header line, and the file has no header (give --header if its first line is one)"},
        {"noexposure.csv", "x,t,y\n1,2,3\n", exposed, "@noexposure.csv: --exposure: no feature column is named \"e\""},
        {"target.csv", "x,t,e\n1,2,3\n", exposed, "@target.csv: --exposure: no feature column is named \"e\" (it is the target)"},
        {"zero.csv", "x,e,y\n1,2,3\n2,0,1\n", exposed, "@zero.csv: sample 2: the exposure (column e) is 0, not a positive number"},
        {"alone.csv", "e,y\n1,3\n2,1\n", exposed,
         "@alone.csv: the exposure column e is the only feature: there is nothing to learn the rate from"},
        // A whole number that is a column's name and the number of another.
        {"both.csv", "a,b,2\n1,2,3\n", {"--header", "--target", "2"},
         "@both.csv: the target \"2\" could be column 2 (named \"b\") or column 3, which is named \"2\"; give the "
         "column's name \"b\" or the number 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.name, c.text);
        std::vector<std::string> args = {"train", "@" + std::string(c.name), "@m"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = sbk(args);
        EXPECT_EQ(r.status, 1);
        // The whole of standard error is compared, so a second message after the first refusal
        // would fail the case.
        EXPECT_EQ(r.err, "sbk: error: " + expand(c.message) + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fileExists(dir / "m"));
    }

    // Data to predict must fit the model.
    write("train.txt", "0 1 0\n1 1 1\n0.5 1 2\n");
    // The model for the misfits is trained after the loop because the loop requires that "m" does
    // not exist. It takes one feature.
    ok({"train", "@train.txt", "@m", "--quiet"});
    write("wide.csv", "1,2,3\n");
    write("wide.svm", "1 1:2 4:1\n");
    write("wide.txt", "1 2 0.5 0.5\n");
    // The three formats report the misfit in different places: a CSV by its column count, where 1
    // or 2 would do, a sparse file at the index that is too large, and the sample format at the
    // feature count of its first sample.
    const std::vector<std::pair<std::string, std::string>> misfits = {
        {"@wide.csv", "@wide.csv: the file has 3 columns, and the model takes 1 feature: expected 1 feature column, or 2 with the target last"},
        {"@wide.svm", "@wide.svm:1:7: feature index 4 is beyond the model's 1 feature"},
        {"@wide.txt", "@wide.txt:1:3: the samples have 2 features, the model takes 1"},
    };
    for (const auto& [file, message] : misfits) {
        const RunResult r = sbk({"predict", "@m", file});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "sbk: error: " + expand(message) + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// Inputs that would make the table (and the model) far larger than the
// values they give, or that never end, are refused before they are read
// into memory: a device, a NUL byte (binary data), a sparse file whose few
// values name a huge index, a table past the cell limit on its first line.
TEST_F(CommandTest, UnboundedInputsAreRefusedEarly)
{
    // The length is spelled out because the text holds zero bytes: two lines of 8 characters and
    // three zeros make 19. The first zero is byte 17, counted from 1, which is what the message
    // says.
    write("nul.txt", std::string("1 1 0.5\n2 1 0.7\n\0\0\0", 19));
    // Two samples with 3000000 features would need a table of 6000000 numbers, while the file
    // gives four: two labels and two values. That is 1500000 per value given, against the 64 named
    // in the message.
    write("wide.svm", "1 3000000:1\n2 1:1\n");
    write("vast.svm", "1 200000000:1\n2 1:1\n");
    write("spread.svm", "1 1:0.5 5000:1\n0 2:1\n");  // 10000 numbers: within the first MiB
    struct Case {
        std::string file;
        std::string message;  // after "sbk: error: "; "" when it trains
    };
    const std::vector<Case> cases = {
        {"/dev/zero", "cannot read data file /dev/zero: it is a device, not a file of samples (give a file, or a "
                      "pipe that ends)"},
        {"@nul.txt", "cannot read data file @nul.txt: byte 17 is a NUL byte: it is not a text file of samples"},
        {"@wide.svm", "@wide.svm: feature index 3000000 makes a table of 2 x 3000000 numbers for the 4 values in the "
                      "file; this program holds sparse data as a full table (at most 64 numbers per value given)"},
        {"@vast.svm", "@vast.svm: 1 samples of 200000000 features are more than this program holds in memory"},
        {"@spread.svm", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Three iterations are enough, since the test asks whether the input is accepted and not
        // how good the model is.
        const RunResult r = sbk({"train", c.file, "@m", "--quiet", "--max-iterations", "3"});
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(fileExists(dir / "m"));
            // The model of an accepted input is removed so that a refused case after it would
            // still find no "m".
            fs::remove(dir / "m");
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "sbk: error: " + expand(c.message) + "\n");
        EXPECT_FALSE(fileExists(dir / "m"));
    }
}

// Regression: the predictions and their spread come back in shortest
// round-trip form, close to the function behind the noise; the summary
// is the only line on a standard error that is not a terminal.
TEST_F(CommandTest, RegressionRoundTrip)
{
    const std::vector<Sample> samples = noisySinc();
    write("sinc.csv", delimited(samples, ',', "x,y"));
    const RunResult trained = ok({"train", "@sinc.csv", "@sinc.model", "--width", "2"});
    const std::vector<std::string> summary = splitLines(trained.err);
    // Standard error goes to the test and not to a terminal, so the progress display must be
    // absent and the summary alone is left.
    ASSERT_EQ(summary.size(), 1u) << trained.err;
    EXPECT_EQ(summary[0].rfind("sbk train: fast, ", 0), 0u) << summary[0];
    EXPECT_NE(summary[0].find(" iterations, converged; "), std::string::npos) << summary[0];
    EXPECT_NE(summary[0].find("; training RMSE "), std::string::npos) << summary[0];
    // Counts of one are singular.
    const std::string wide = ok({"train", "@sinc.csv", "@wide.model", "--width", "1000"}).err;
    // The inputs are at most 20 apart, so a Gaussian of width 1000 is almost constant over them
    // and has nothing to add to the bias. This is an easy way to a model with no relevance vectors
    // and a single iteration, where "iteration" must be singular and "vectors" plural.
    EXPECT_NE(wide.find(", 1 iteration, converged; 0 relevance vectors + bias; "), std::string::npos) << wide;
    EXPECT_EQ(ok({"train", "@sinc.csv", "@quiet.model", "--width", "2", "--quiet"}).err, "");
    // --verbose says first what was read; standard output stays empty, and
    // off a terminal no line is redrawn.
    const RunResult verbose = ok({"train", "@sinc.csv", "@verbose.model", "--width", "2", "--verbose"});
    EXPECT_EQ(verbose.out, "");
    // The line names the file by its real path, so the text is built with path() rather than with
    // an "@" name.
    const std::string readLine = "sbk train: read " + path("sinc.csv") + ": " + std::to_string(samples.size()) +
                             " samples of 1 feature (csv, ";
    EXPECT_EQ(verbose.err.rfind(readLine, 0), 0u) << verbose.err;
    EXPECT_EQ(verbose.err.find('\r'), std::string::npos) << verbose.err;
    // A model that keeps nearly every sample is saved, with a warning.
    const std::vector<std::string> warned =
        splitLines(ok({"train", "@sinc.csv", "@narrow.model", "--width", "0.001"}).err);
    // The inputs lie about 0.2 apart, so at width 0.001 a kernel reaches no sample but its own and
    // nearly all have to be kept. The first of the two lines is the usual summary.
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[1].rfind("sbk train: warning: the model keeps ", 0), 0u) << warned[1];
    // Whole-number targets of a few values are most likely class labels.
    std::string counts;
    // Forty rows without a header whose targets repeat 0, 1, 2: valid numbers for a regression,
    // but with few distinct values.
    for (int i = 0; i < 40; ++i)
        counts += std::to_string(0.1 * i) + "," + std::to_string(i % 3) + "\n";
    write("counts.csv", counts);
    const std::vector<std::string> hinted = splitLines(ok({"train", "@counts.csv", "@counts.model", "--quiet"}).err);
    // The warning comes through although --quiet is given; that option drops the summary but not
    // this line.
    ASSERT_EQ(hinted.size(), 1u);
    EXPECT_EQ(hinted[0], "sbk train: warning: every target is one of a few whole numbers: targets look like class "
                         "labels; use --task classification");
    // Once the task is named as classification, the same file gives no warning.
    EXPECT_EQ(ok({"train", "@counts.csv", "@counts.model", "--task", "classification", "--quiet"}).err, "");

    const RunResult predicted = ok({"predict", "@sinc.model", "@sinc.csv", "@out.txt", "--std", "--metrics"});
    // With an output file named, the predictions go there and the metrics go to standard error, so
    // standard output has to stay empty.
    EXPECT_EQ(predicted.out, "");
    const std::vector<std::string> lines = splitLines(read("out.txt"));
    ASSERT_EQ(lines.size(), samples.size());
    // Two errors are summed: one against the function without noise, which the test knows, and one
    // against the noisy targets in the file, which is the one the program can report.
    double truthError = 0.0, targetError = 0.0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> fields = splitTabs(lines[i]);
        ASSERT_EQ(fields.size(), 2u) << lines[i];
        const double mean = shortestNumber(fields[0]), sd = shortestNumber(fields[1]);
        // The noise has a standard deviation of about 0.098, so the spread must lie within about a
        // factor of two of it, on both sides.
        EXPECT_GT(sd, 0.05);
        EXPECT_LT(sd, 0.2);
        truthError += std::pow(mean - sinc(samples[i].x[0]), 2);
        targetError += std::pow(mean - std::stod(samples[i].target), 2);
    }
    // The noise alone would give an error of about 0.1 against the function. Staying below half of
    // that shows that the model averages over neighbouring samples instead of following the
    // targets.
    EXPECT_LT(std::sqrt(truthError / lines.size()), 0.05);
    // The metrics line reports the error against the targets of the file.
    EXPECT_EQ(predicted.err.rfind("sbk predict: 100 samples: RMSE ", 0), 0u) << predicted.err;
    // The program's figure is compared with one computed here from the predictions in the file,
    // which ties the report to the output of the same run.
    EXPECT_NEAR(numberAfter(predicted.err, "RMSE"), std::sqrt(targetError / lines.size()), 1e-5);
    EXPECT_GT(numberAfter(predicted.err, "R^2"), 0.7);
    // Standard output carries the same text.
    EXPECT_EQ(ok({"predict", "@sinc.model", "@sinc.csv", "--std"}).out, read("out.txt"));

    const std::string info = ok({"info", "@sinc.model"}).out;
    // Entries that end in a line break are compared with their value to the end of the line; the
    // others check that the label is there, as their values depend on the training.
    for (const char* line : {"task: regression\n", "kernel: gauss\n", "width: 2 (given)\n", "features: 1\n",
                             "relevance vectors: ", "noise level: ", "log marginal likelihood: ",
                             "method: fast\n", "iterations: ", "converged: yes\n"})
        EXPECT_NE(info.find(line), std::string::npos) << line << " not in\n" << info;
}

// Columns chosen and left out, ';' tables, and the names a model keeps:
// prediction matches a file's columns by name when it has a header, by
// position otherwise; each refusal with its whole message.
TEST_F(CommandTest, ColumnsAreChosenAndMatchedByName)
{
    // The same 30 flowers go into five tables, which differ in separator, column order and the
    // columns present. The values are formatted once per row, so equal columns hold equal text.
    std::string comma = "id,sepal,petal,species\n", semicolon = "id;sepal;petal;species\n";
    std::string shuffled = "petal,note,species,sepal\n", headless, missing = "id,petal,species\n";
    for (int i = 0; i < 30; ++i) {
        // The petal column separates the species by itself: it runs from 1 to 1.42 for the first
        // fifteen rows and from 4.75 to 5.45 for the others. The sepal column rises evenly over
        // all of them.
        const std::string sepal = exact(4.5 + 0.1 * i), petal = exact(i < 15 ? 1.0 + 0.03 * i : 4.0 + 0.05 * i);
        const std::string species = i < 15 ? "setosa" : "virginica";
        const std::string id = "s" + std::to_string(i);
        comma += id + "," + sepal + "," + petal + "," + species + "\n";
        semicolon += id + ";" + sepal + ";" + petal + ";" + species + "\n";
        // The "note" column holds text. Prediction must skip it by its name, since reading it as a
        // number would end the run.
        shuffled += petal + ",text " + id + "," + species + "," + sepal + "\n";
        headless += sepal + "," + petal + "\n";
        missing += id + "," + petal + "," + species + "\n";
    }
    write("iris.csv", comma);
    // The name has no extension and no option states the format, so the separator has to be found
    // from the content.
    write("iris-semicolon", semicolon);
    write("shuffled.csv", shuffled);
    write("headless.csv", headless);
    write("missing.csv", missing);
    // Ambiguous on purpose: "1 1 3" can be a target, a count of one feature and its value, or
    // simply three columns.
    write("tabs", "1\t1\t3\n2\t1\t4\n");
    write("sinc.txt", sampleFormat(noisySinc()));
    const std::vector<std::string> train = {"train", "@iris.csv", "@iris.model", "--task", "classification",
                                            "--width", "1", "--quiet"};
    // Copies the common command and appends to it, so the cases differ in their extra options
    // alone. All of them write the same model file.
    auto with = [&train](std::vector<std::string> more) {
        std::vector<std::string> args = train;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // The id column must go: it holds text, and the first case of the table below shows that it is
    // refused as a feature.
    ok(with({"--drop", "id"}));
    // The same columns chosen any way, and a ';' table, give the same model.
    const std::string model = read("iris.model");
    // Names of the target and of the features are stored in the order of the training columns;
    // this is what the matching by name further down depends on.
    EXPECT_NE(model.find("\nclasses 2 setosa virginica\ntarget_name species\nfeature_names 2 sepal petal\n"),
              std::string::npos)
        << model;
    EXPECT_EQ(model.rfind("sbk-predictor 2\n", 0), 0u);
    for (const std::vector<std::string>& choice :
         {std::vector<std::string>{"--columns", "sepal,petal"}, {"--columns", "2-3", "--target", "species"},
          {"--drop", "1"}}) {
        // Each choice overwrites iris.model, which is then compared byte for byte with the text
        // kept from the first run. The columns are given by name, by a range of numbers counted
        // from 1, and by what is left out.
        ok(with(choice));
        EXPECT_EQ(read("iris.model"), model) << choice[1];
    }
    ok({"train", "@iris-semicolon", "@iris.model", "--task", "classification", "--width", "1", "--quiet", "--drop",
        "id"});
    EXPECT_EQ(read("iris.model"), model);
    const std::string info = ok({"info", "@iris.model"}).out;
    EXPECT_NE(info.find("\nfeatures: 2\nfeature names: sepal, petal\ntarget name: species\n"), std::string::npos)
        << info;

    // Prediction by name (any order, extra columns ignored) and by position.
    const RunResult same = ok({"predict", "@iris.model", "@iris.csv", "--proba", "--metrics"});
    EXPECT_EQ(same.err.rfind("sbk predict: 30 samples: accuracy 1, ", 0), 0u) << same.err;
    EXPECT_EQ(ok({"predict", "@iris.model", "@shuffled.csv", "--proba"}).out, same.out);
    EXPECT_EQ(ok({"predict", "@iris.model", "@headless.csv", "--proba"}).out, same.out);
    EXPECT_EQ(ok({"predict", "@iris.model", "@iris.csv", "--proba", "--drop", "id"}).out, same.out);
    ok({"plot", "@iris.model", "@iris.csv", "@iris.ps"});
    // The plot must match the columns by name just as prediction does. With equal bytes in both
    // pages the shuffled table was drawn with the same axes and points.
    ok({"plot", "@iris.model", "@shuffled.csv", "@shuffled.ps"});
    EXPECT_EQ(read("shuffled.ps"), read("iris.ps"));

    const std::string usage = "sbk: usage error: ";
    const std::string seeTrain = " (see sbk train --help)\n";
    const std::string columns = " (the columns: id, sepal, petal, species)\n";
    // The expected messages quote the columns as the file numbers and names them, so each one
    // tells the user what to type instead. Status 1 means that the file had to be read to find the
    // conflict; status 2 that the options alone, or the format of the file, rule it out.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {train, 1,
         "sbk: error: @iris.csv:2:1: expected a number in column 1 (\"id\"), found \"s0\" (a text column? leave it "
         "out with --drop id)\n"},
        {with({"--drop", "ID"}), 1, "sbk: error: @iris.csv: --drop: no column is named \"ID\"" + columns},
        {with({"--columns", "2,5"}), 1, "sbk: error: @iris.csv: --columns: there is no column 5" + columns},
        {with({"--columns", "sepal", "--drop", "sepal"}), 1,
         "sbk: error: @iris.csv: column 2 (\"sepal\") is both chosen (--columns) and dropped (--drop)\n"},
        {with({"--target", "species", "--drop", "id,species"}), 1,
         "sbk: error: @iris.csv: the target column 4 (\"species\") is dropped (--drop)\n"},
        {with({"--delimiter", "ab"}), 2,
         usage + "--delimiter must be one character (such as ',' or ';') or tab, not \"ab\"" + seeTrain},
        {with({"--format", "sample", "--columns", "1"}), 2,
         usage + "--columns applies to CSV, TSV and NumPy files, not the sample format" + seeTrain},
        {{"train", "@sinc.txt", "@m", "--drop", "2"}, 2,
         usage + "--drop applies to CSV, TSV and NumPy files; @sinc.txt is read as the sample format" + seeTrain},
        {{"train", "@sinc.txt", "@m", "--delimiter", ";", "--format", "sparse"}, 2,
         usage + "--delimiter applies to CSV and TSV files, not the sparse format" + seeTrain},
        {{"train", "@tabs", "@m"}, 1,
         "sbk: error: @tabs: the content reads as the sample format (1 feature) or as TSV (3 columns); give "
         "--format sample or --format tsv\n"},
        {{"predict", "@iris.model", "@missing.csv"}, 1,
         "sbk: error: @missing.csv: no column is named \"sepal\", feature 1 of the model (the columns: id, petal, "
         "species)\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& arg : c.args)
            line += " " + arg;
        SCOPED_TRACE("sbk" + line);
        const RunResult r = sbk(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, expand(c.err));
        // The refused runs that name "@m" must not have written it. The file is made only after
        // the loop, by the runs that state the format.
        EXPECT_FALSE(fileExists(dir / "m")) << "a refused run wrote its model";
    }
    // The tab-separated content trains as the format given or named.
    ok({"train", "@tabs", "@m", "--format", "tsv", "--quiet", "--width", "1"});
    // Read as TSV, the last of the three columns is the target, so two features remain.
    EXPECT_NE(ok({"info", "@m"}).out.find("\nfeatures: 2\n"), std::string::npos);
}

// Classification with word labels (two classes) and with integer labels
// (three classes, one-vs-rest or multinomial), kept in numeric order.
TEST_F(CommandTest, ClassificationRoundTrips)
{
    struct Case {
        std::vector<std::string> labels;  // as written in the data
        std::string classes;              // as sbk info lists them
        std::vector<std::string> options; // of sbk train
    };
    // The labels are listed out of order, so the sorted list must come from the program. For "10",
    // "2" and "-1" the numeric order is -1 2 10, while a comparison as text would put "10" before
    // "2".
    const std::vector<Case> cases = {
        {{"dog", "cat"}, "classes: 2: cat dog\n", {}},
        {{"10", "2", "-1"}, "classes: 3: -1 2 10 (one-vs-rest)\n", {}},
        {{"10", "2", "-1"}, "classes: 3: -1 2 10 (multinomial)\n", {"--multiclass", "multinomial"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.classes);
        // Three centres are passed for two labels as well, and the third is then unused. The noise
        // reaches 0.8 to each side, so the clusters span -2.8 to -1.2, 1.2 to 2.8 and -0.8 to 0.8
        // in the first coordinate and cannot overlap. Thirty points per class make the 90 training
        // samples named in the reports.
        const std::vector<Sample> samples = clusters(c.labels, {{-2, -2}, {2, -1}, {0, 2}}, 30);
        write("train.tsv", delimited(samples, '\t', ""));
        write("points.tsv", delimited(samples, '\t', "", false));
        std::vector<std::string> train = {"train", "@train.tsv", "@m", "--task", "classification", "--width", "1.5",
                                          "--verbose"};
        train.insert(train.end(), c.options.begin(), c.options.end());
        const std::string trained = ok(train).err;
        const std::string info = ok({"info", "@m"}).out;
        EXPECT_NE(info.find(c.classes), std::string::npos) << info;
        // The multinomial case is the one with extra options; a new case with options of another
        // kind would need a different test here.
        const bool multinomial = !c.options.empty();
        if (multinomial) {
            // One summary of the shared vectors, as sbk info gives them.
            const std::regex summary("\nsbk train: multinomial over 3 classes, fast, [0-9]+ iterations, converged; "
                                     "([0-9]+) relevance vectors?( \\+ bias)? shared by the classes; log marginal "
                                     "likelihood -?[0-9.e+-]+; training error rate [0-9.e-]+; width 1.5; [0-9.]+ s\n");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(trained, m, summary)) << trained;
            EXPECT_NE(info.find("\nrelevance vectors: " + m[1].str() + " of 90 training samples, shared by the 3 "
                                "classes\n"),
                      std::string::npos)
                << info;
            // The class regions, titled as the multinomial model.
            ok({"plot", "@m", "@train.tsv", "@m.ps"});
            EXPECT_NE(read("m.ps").find("multinomial"), std::string::npos);
        }
        // One-vs-rest: the summary gives totals; --verbose adds a line per
        // class, whose counts add up to them.
        if (c.labels.size() > 2 && !multinomial) {
            // Group 1 is the total over the classes, which is compared below. The part "to N" is
            // optional, since the range shrinks to one number when all classes keep equally many
            // vectors.
            const std::regex total("\nsbk train: one-vs-rest over 3 classes, fast, up to [0-9]+ iterations per "
                                   "class, converged; ([0-9]+) relevance vectors \\+ bias in all \\(([0-9]+)( to "
                                   "([0-9]+))? per class\\); log marginal likelihood (-?[0-9.e+-]+) in all; "
                                   "training error rate [0-9.e-]+; width 1.5; [0-9.]+ s\n");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(trained, m, total)) << trained;
            std::size_t vectors = 0;
            // The labels are spelled out here to find the line of each class. Their counts are
            // added and must give the total of the summary.
            for (const std::string label : {"-1", "2", "10"}) {
                const std::regex line("\nsbk train: class " + label +
                                      ": [0-9]+ iterations, converged; ([0-9]+) relevance vectors? \\+ bias; log "
                                      "marginal likelihood -?[0-9.e+-]+\n");
                std::smatch one;
                ASSERT_TRUE(std::regex_search(trained, one, line)) << label << "\n" << trained;
                vectors += std::stoul(one[1]);
            }
            EXPECT_EQ(std::to_string(vectors), m[1].str());
        }

        // The expected order of the probability columns is worked out here, apart from the
        // program, from the labels as they stand in the case.
        std::vector<std::string> order = c.labels;
        std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
            // The last character decides whether labels compare as numbers, because the first one
            // of "-1" is a sign and not a digit.
            const bool numeric = std::isdigit(static_cast<unsigned char>(a.back()));
            return numeric ? std::stoi(a) < std::stoi(b) : a < b;
        });
        const RunResult r = ok({"predict", "@m", "@train.tsv", "--proba", "--metrics"});
        const std::vector<std::string> lines = splitLines(r.out);
        ASSERT_EQ(lines.size(), samples.size());
        std::size_t right = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::vector<std::string> fields = splitTabs(lines[i]);
            ASSERT_EQ(fields.size(), 1 + order.size()) << lines[i];
            // Starting below 0 lets the first class win its comparison whatever its probability.
            // Later classes must be strictly larger, so on a tie the earlier one in the sorted
            // order stands.
            double sum = 0.0, best = -1.0;
            std::string argmax;
            for (std::size_t k = 0; k < order.size(); ++k) {
                const double p = shortestNumber(fields[1 + k]);
                sum += p;
                if (p > best) {
                    best = p;
                    argmax = order[k];
                }
            }
            // The probabilities are read at full precision, so the sum can be held to 1e-12; a
            // coarser print would not allow that.
            EXPECT_NEAR(sum, 1.0, 1e-12);
            EXPECT_EQ(fields[0], argmax) << "the label is the most probable class";
            right += fields[0] == samples[i].target ? 1 : 0;
        }
        EXPECT_GT(double(right) / samples.size(), 0.9);
        // The accuracy in the report has to agree with the share counted here from the labels in
        // the output.
        EXPECT_NEAR(numberAfter(r.err, "accuracy"), double(right) / samples.size(), 1e-6);
        EXPECT_GT(numberAfter(r.err, "ROC area"), 0.9);
        // Without a target column the same labels come out.
        std::string labels;
        for (const std::string& line : lines)
            labels += splitTabs(line)[0] + "\n";
        // Without --proba a line holds the label alone, which must equal the first field of the
        // earlier output.
        EXPECT_EQ(ok({"predict", "@m", "@points.tsv"}).out, labels);
    }
}

// The ROC area of --metrics on a hand-made classifier whose probability of
// class 1 falls with |x| (one Gaussian relevance vector at 0, positive
// weight): the score order is that of |x|, and x and -x tie exactly. The
// area is the share of (positive, negative) pairs in which the positive
// scores higher, a tie counting one half.
TEST_F(CommandTest, RocAreaCountsTiesAsHalf)
{
    // A model written by hand makes the scores known in advance. With the bias at 0 and a single
    // vector at 0, a point's score depends on its distance from 0 alone.
    write("m.model",
          "sbk-model 1\ntask classification\nkernel gauss\nwidth 1\ndegree 1\ndimension 1\nbias 0\n"
          "bias_weight 0\nnoise_precision 0\nlog_marginal_likelihood -1\nmethod fast\niterations 1\n"
          "converged 1\ntraining_size 4\nrelevance_vectors 1\n0 1 4 0\ncovariance 1\n0.5\nend\n");
    // The area is compared as text, so the number format of the metrics line is checked as well,
    // and so is the wording used when there is no pair to count.
    struct Case {
        const char* what;
        std::vector<std::pair<int, double>> samples;  // class, x
        std::string area;                             // as the metrics line gives it
    };
    const std::vector<Case> cases = {
        {"separated", {{1, 0}, {1, 1}, {0, 2}, {0, 3}}, "1"},
        {"reversed", {{0, 0}, {0, 1}, {1, 2}, {1, 3}}, "0"},
        // Pairs (0,-1) (0,3) (1,3) won, (1,-1) tied: 3.5 of 4.
        {"one tie", {{1, 0}, {1, 1}, {0, -1}, {0, 3}}, "0.875"},
        // One positive against four negatives: won against 3, tied with
        // -2, lost against 0 and 1: 1.5 of 4.
        {"one positive", {{0, 0}, {0, 1}, {1, 2}, {0, -2}, {0, 3}}, "0.375"},
        // Every score shared by a positive and a negative: four ties.
        {"all tied", {{1, 1}, {0, -1}, {1, -1}, {0, 1}}, "0.5"},
        // Positives 0, 2 against negatives -2, 1: (0,-2) (0,1) won,
        // (2,-2) tied, (2,1) lost: 2.5 of 4.
        {"tie and loss", {{1, 0}, {1, 2}, {0, -2}, {0, 1}}, "0.625"},
        {"one class", {{1, 0}, {1, 2}}, "undefined (the samples are all of one class)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string data;
        for (const auto& [label, x] : c.samples)
            data += std::to_string(label) + " 1 " + exact(x) + "\n";
        write("d.txt", data);
        const RunResult r = ok({"predict", "@m.model", "@d.txt", "--metrics"});
        // The area is the last item of the line: the text after the 9 characters of "ROC area "
        // must be the expected one up to the line end, with nothing behind it.
        const std::size_t at = r.err.find("ROC area ");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(at + 9), c.area + "\n");
    }
}

// The width search on noisy sinc lands on the scale of the function (its
// wiggles are about 3 apart), by the evidence and by cross-validation: of
// the grid 0.38, 0.54, 0.76, ..., 24 (the median distance 6.1 times
// 2^(k/2)), neither the narrowest two nor the widest five.
TEST_F(CommandTest, WidthSearchFindsTheScale)
{
    write("sinc.txt", sampleFormat(noisySinc()));
    struct Case {
        std::vector<std::string> options;
        std::string how;
    };
    // The first case fixes no number of widths in its text; the second names it, together with the
    // folds. The seed fixes how the samples are shuffled into folds.
    const std::vector<Case> cases = {
        {{"--width", "auto"}, "chosen by evidence from "},
        {{"--cv", "3", "--seed", "5"}, "chosen by 3-fold cross-validation from 15 widths"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::vector<std::string> args = {"train", "@sinc.txt", "@m"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = ok(args);
        EXPECT_NE(r.err.find(c.how), std::string::npos) << r.err;
        const double width = numberAfter(ok({"info", "@m"}).out, "width:");
        // The bounds fall between points of the grid, so rounding cannot decide the test: 0.7 lies
        // between 0.54 and 0.76, and 5.0 between 4.3 and 6.1.
        EXPECT_GE(width, 0.7);
        EXPECT_LE(width, 5.0);
    }
    // Classification through the folds of the shipped two-class file: a
    // fold's training once let go of a candidate it had just added, and
    // the take-back of a bad addition then named no model member.
    const std::string vorpel = std::string(SBK_SOURCE_DIR) + "/data/VorpelSynthetic.txt";
    const RunResult r = ok({"train", vorpel, "@two.model", "--task", "classification", "--cv", "3"});
    EXPECT_NE(r.err.find("chosen by 3-fold cross-validation from 15 widths"), std::string::npos) << r.err;
}

// Counts with an exposure column: the model learns the rate per unit
// exposure; predictions of a file with the column are counts for it,
// without it rates; --std adds the spread of the predictive count,
// --metrics the deviance; info and plot show the task.
TEST_F(CommandTest, PoissonRoundTrip)
{
    // The distributions used with this generator are not fixed by the standard, so the counts may
    // differ between libraries. The checks below therefore test relations and wide ranges and not
    // particular values.
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::string table = "x,e,y\n", rates = "x\n", exposed = "x,e\n";
    std::vector<double> exposure;
    for (int i = 0; i < 160; ++i) {
        const double x = -3.0 + 6.0 * uniform(random);
        const double e = 0.5 + 3.0 * uniform(random);
        // The rate per unit exposure is exp(1 + sin x), between 1 and about 7.4, and the mean
        // count is that times the exposure, which runs from 0.5 to 3.5.
        std::poisson_distribution<int> count(e * std::exp(1.0 + std::sin(x)));
        // Three files share the rows: x with exposure and count for training, x alone for rates,
        // and x with exposure for counts. The exposures are kept to compare the two kinds of
        // prediction.
        table += exact(x) + "," + exact(e) + "," + std::to_string(count(random)) + "\n";
        rates += exact(x) + "\n";
        exposed += exact(x) + "," + exact(e) + "\n";
        exposure.push_back(e);
    }
    write("counts.csv", table);
    write("x.csv", rates);
    write("xe.csv", exposed);
    const RunResult trained = sbk({"train", "@counts.csv", "@c.sbk", "--task", "poisson", "--exposure", "e",
                                   "--width", "auto", "--standardize"});
    ASSERT_EQ(trained.status, 0) << trained.err;
    EXPECT_NE(trained.err.find("; training mean Poisson deviance "), std::string::npos) << trained.err;
    // Poisson counts have no separate noise level, and the dispersion is mentioned only when it
    // was estimated, so neither word may appear.
    EXPECT_EQ(trained.err.find("noise level"), std::string::npos) << trained.err;
    EXPECT_EQ(trained.err.find("dispersion"), std::string::npos) << trained.err;
    const std::string info = ok({"info", "@c.sbk"}).out;
    EXPECT_NE(info.find("task: poisson\n"), std::string::npos);
    EXPECT_EQ(info.find("dispersion"), std::string::npos) << info;

    const RunResult counted = ok({"predict", "@c.sbk", "@counts.csv", "--exposure", "e", "--std", "--metrics"});
    // The pattern asks for a D^2 that starts with "0.", so a model worse than the constant one,
    // with a negative value, fails.
    EXPECT_TRUE(std::regex_match(counted.err, std::regex("sbk predict: 160 samples: mean Poisson deviance "
                                                         "[0-9.e+-]+, D\\^2 0\\.[0-9]+, MAE [0-9.e+-]+\n")))
        << counted.err;
    const std::vector<std::string> withExposure = splitLines(ok({"predict", "@c.sbk", "@xe.csv", "--exposure", "e"}).out);
    const std::vector<std::string> perUnit = splitLines(ok({"predict", "@c.sbk", "@x.csv"}).out);
    const std::vector<std::string> spread = splitLines(counted.out);
    // The sizes are asserted first because the loop indexes all three lists by the same sample
    // number.
    ASSERT_EQ(withExposure.size(), 160u);
    ASSERT_EQ(perUnit.size(), 160u);
    ASSERT_EQ(spread.size(), 160u);
    for (std::size_t i = 0; i < 160; ++i) {
        const double count = shortestNumber(withExposure[i]);
        const double rate = shortestNumber(perUnit[i]);
        // A count is the exposure times the rate: a rate of 3 with an exposure of 2 predicts 6.
        // The tolerance is relative to the count and leaves room for a few rounding errors only.
        EXPECT_NEAR(count, exposure[i] * rate, 1e-13 * count);
        const std::vector<std::string> fields = splitTabs(spread[i]);
        ASSERT_EQ(fields.size(), 2u);
        EXPECT_EQ(fields[0], withExposure[i]);
        // Poisson counts have a variance equal to their mean, so the square root of the mean is
        // the least spread; the uncertainty of the rate itself must come on top, which makes the
        // inequality strict.
        EXPECT_GT(shortestNumber(fields[1]), std::sqrt(count));
    }

    const std::string usage = "sbk: usage error: ";
    const RunResult proba = sbk({"predict", "@c.sbk", "@x.csv", "--proba"});
    EXPECT_EQ(proba.status, 2);
    EXPECT_EQ(proba.err, expand(usage + "--proba gives class probabilities; @c.sbk is a poisson model (try --std) "
                                        "(see sbk predict --help)\n"));
    write("bad.csv", "x,y\n0.5,2\n1.5,-3\n");
    const RunResult bad = sbk({"predict", "@c.sbk", "@bad.csv", "--metrics"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, expand("sbk: error: @bad.csv:3:5: expected a count (a whole number 0 or more), found \"-3\"\n"));
    EXPECT_EQ(bad.out, "");
    // Giving --exposure makes the column necessary. The same file was accepted above without the
    // option and gave rates.
    const RunResult missing = sbk({"predict", "@c.sbk", "@x.csv", "--exposure", "e"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              expand("sbk: error: @x.csv: no column is named \"e\", feature 2 of the model (the columns: x)\n"));
    EXPECT_EQ(missing.out, "");

    // One feature: the plot of the rate and its band.
    write("rates.csv", "x,y\n" + [&] {
        std::string rows;
        // Forty points from -3 to 2.85 whose counts repeat 0 to 4, enough for a model that can be
        // drawn. The lambda is called on the spot to build the text within the argument.
        for (int i = 0; i < 40; ++i)
            rows += exact(-3.0 + 0.15 * i) + "," + std::to_string(i % 5) + "\n";
        return rows;
    }());
    ok({"train", "@rates.csv", "@r.sbk", "--task", "poisson", "--width", "1", "--quiet"});
    ok({"plot", "@r.sbk", "@rates.csv", "@r.ps"});
    const std::string page = read("r.ps");
    EXPECT_NE(page.find("(mean rate)"), std::string::npos);
    EXPECT_NE(page.find("poisson"), std::string::npos);
}

// Counts spread three times as widely as Poisson's (a gamma multiplier of
// mean 1 on each rate) trained with --dispersion estimate: the summary and
// info say the estimate, the file keeps it, and --std widens the count's
// variance by (phi - 1) times the mean against the same model read as
// Poisson counts (its dispersion line taken out), the means unchanged.
TEST_F(CommandTest, AnEstimatedDispersionIsKeptAndWidensTheCounts)
{
    // A fixed seed, but again with distributions that differ between libraries, so the estimate is
    // given a range and not a value.
    std::mt19937_64 random(23);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // Shape 0.5 and scale 2 give a mean of 0.5 * 2 = 1, so the multiplier leaves the expected
    // counts as they were, and a variance of 0.5 * 4 = 2, which spreads them more than Poisson
    // counts.
    std::gamma_distribution<double> spread(0.5, 2.0);
    std::string table = "x,y\n";
    for (int i = 0; i < 200; ++i) {
        const double x = -3.0 + 6.0 * uniform(random);
        std::poisson_distribution<int> count(spread(random) * std::exp(1.5 + std::sin(x)));
        table += exact(x) + "," + std::to_string(count(random)) + "\n";
    }
    write("spread.csv", table);
    const RunResult trained =
        sbk({"train", "@spread.csv", "@d.sbk", "--task", "poisson", "--width", "1", "--dispersion", "estimate"});
    ASSERT_EQ(trained.status, 0) << trained.err;
    std::smatch said;
    ASSERT_TRUE(std::regex_search(trained.err, said,
                                  std::regex("\nsbk train: estimated dispersion ([0-9.]+): the counts' variance is "
                                             "that times their mean\n")))
        << trained.err;
    const double shown = std::stod(said[1].str());
    // Poisson counts would give about 1, so the lower bound shows that the extra spread was
    // noticed, and the upper one that the estimate has not run away.
    EXPECT_GT(shown, 2.0);
    EXPECT_LT(shown, 20.0);
    EXPECT_NE(ok({"info", "@d.sbk"}).out.find("\ndispersion: " + said[1].str() + " (estimated: "), std::string::npos);

    // The match results below point into this string, so it has to stay alive and unchanged while
    // kept is in use.
    const std::string file = read("d.sbk");
    std::smatch kept;
    ASSERT_TRUE(std::regex_search(file, kept, std::regex("\ndispersion ([^\n]+)\n")));
    const double phi = shortestNumber(kept[1].str());
    // The file holds the estimate in full and the summary shows a rounded one, hence the relative
    // tolerance of 1e-5.
    EXPECT_NEAR(phi, shown, 1e-5 * shown);
    // The match took the line breaks on both sides of the dispersion line, so one is put back
    // between the parts; otherwise the lines before and after it would run together or a blank
    // line would remain.
    write("plain.sbk", kept.prefix().str() + "\n" + kept.suffix().str());
    const std::vector<std::string> dispersed = splitLines(ok({"predict", "@d.sbk", "@spread.csv", "--std"}).out);
    const std::vector<std::string> poisson = splitLines(ok({"predict", "@plain.sbk", "@spread.csv", "--std"}).out);
    ASSERT_EQ(dispersed.size(), 200u);
    ASSERT_EQ(poisson.size(), 200u);
    for (std::size_t i = 0; i < 200; ++i) {
        const std::vector<std::string> a = splitTabs(dispersed[i]), b = splitTabs(poisson[i]);
        ASSERT_EQ(a.size(), 2u);
        ASSERT_EQ(b.size(), 2u);
        // The means are compared as text: taking out the dispersion must not change a single digit
        // of them.
        EXPECT_EQ(a[0], b[0]);
        const double mean = shortestNumber(a[0]), sd = shortestNumber(a[1]), sd1 = shortestNumber(b[1]);
        // The two variances must differ by (phi - 1) times the mean: with phi = 3 and a mean of 4
        // the variance grows by 8. The tolerance is relative to the larger variance, from which
        // the rounding error of the difference comes.
        EXPECT_NEAR(sd * sd - sd1 * sd1, (phi - 1.0) * mean, 1e-12 * sd * sd);
    }
}

// The line on the kernels: shown for a subset of centres (and with
// verbose), with the counts and sizes; silent for every sample kept.
TEST_F(CommandTest, CandidatesAndMemoryAreSaid)
{
    write("sinc.txt", sampleFormat(noisySinc()));
    // Two clusters of 50 give 100 samples, as many as the sinc data has, so the block has the same
    // size of 100 x 30 in both tasks.
    write("plane.csv", delimited(clusters({"a", "b"}, {{-2, -2}, {2, -1}}, 50), ',', "u,v,class"));
    struct Case {
        std::vector<std::string> options;
        std::string line;  // empty: no line on the kernels
    };
    // The size in the messages can be checked by hand: 100 x 30 doubles of 8 bytes are 24000
    // bytes, and divided by 1024 that is 23.4 KB.
    const std::vector<Case> cases = {
        {{}, ""},
        {{"--candidates", "all"}, ""},
        {{"--verbose"}, "basis functions centred on every sample (100); the kernel matrix kept in memory"},
        {{"--candidates", "30", "--seed", "3"},
         "basis functions centred on 30 of the 100 samples (chosen by k-means++ seeding; the likelihood spans "
         "them all); the sums over the samples for them (their Gram matrix, formed in one pass over the "
         "samples) kept in memory ("},
        // A budget too small for the sums: the regression reads the kernel
        // block instead.
        {{"--candidates", "30", "--seed", "3", "--memory", "1M"},
         "the 100 x 30 kernel block kept in memory (23.4 KB of a 1 MB budget)"},
        // Classification keeps the kernel block when it fits.
        {{"--candidates", "30", "--seed", "3", "--task", "classification"},
         "the 100 x 30 kernel block kept in memory (23.4 KB of a "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The data file follows from the options: a case that asks for classification gets the
        // labelled points, the others the sinc regression.
        const bool classes = std::find(c.options.begin(), c.options.end(), "classification") != c.options.end();
        std::vector<std::string> args = {"train", classes ? "@plane.csv" : "@sinc.txt", "@m", "--width", "2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = ok(args);
        if (c.line.empty())
            EXPECT_EQ(r.err.find("basis functions centred on"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    }
}

// With --linear the summary counts the linear terms kept and sbk info
// lists them by the feature's name, with the slope in the feature's units
// when the features are standardized; without it neither says a word of
// them.
TEST_F(CommandTest, LinearTermsAreSaid)
{
    // The noisy sinc gets a trend of slope 0.5, which a linear term can take up, while the kernels
    // still have the wiggles to describe.
    std::vector<Sample> samples = noisySinc();
    for (Sample& s : samples)
        s.target = exact(std::stod(s.target) + 0.5 * s.x[0]);
    write("trend.csv", delimited(samples, ',', "x,y"));
    // The run without --linear uses the same data, so the trend alone must not bring up the word
    // in either output.
    const RunResult plain = ok({"train", "@trend.csv", "@plain.model", "--width", "2"});
    EXPECT_EQ(plain.err.find("linear"), std::string::npos) << plain.err;
    EXPECT_EQ(ok({"info", "@plain.model"}).out.find("linear"), std::string::npos);
    const RunResult r = ok({"train", "@trend.csv", "@m", "--width", "2", "--linear"});
    EXPECT_NE(r.err.find(" relevance vectors + 1 linear term"), std::string::npos) << r.err;
    const std::string info = ok({"info", "@m"}).out;
    // The fitted weight must start with 0.4 or 0.5, close to the trend of 0.5 that was added.
    EXPECT_TRUE(std::regex_search(info, std::regex("\nlinear terms: 1 of 1: x 0\\.[45][0-9]*\n"))) << info;
    ok({"train", "@trend.csv", "@s", "--width", "2", "--linear", "--standardize"});
    const std::string scaled = ok({"info", "@s"}).out;
    // With standardized features the weight belongs to the scaled feature and may have another
    // size; the slope in brackets is converted back and has to lie near 0.5 again.
    EXPECT_TRUE(std::regex_search(scaled, std::regex("\nlinear terms: 1 of 1: x [0-9.]+ \\(slope 0\\.[45][0-9]*\\)\n")))
        << scaled;
}

// Plots of a curve and of a plane are valid pages: Ghostscript renders the
// PostScript, and sbk's own PNG and PDF come out whole, with no temporary
// file left behind.
TEST_F(CommandTest, PlotsRender)
{
    SBK_REQUIRE_GHOSTSCRIPT();
    write("sinc.txt", sampleFormat(noisySinc()));
    write("plane.csv", delimited(clusters({"a", "b", "c"}, {{-2, -2}, {2, -1}, {0, 2}}, 20), ',', "u,v,class"));
    ok({"train", "@sinc.txt", "@sinc.model", "--width", "2", "--quiet"});
    ok({"train", "@plane.csv", "@plane.model", "--task", "classification", "--width", "1.5", "--quiet"});
    // Taken after the data and the models are written, so that what the plots add can be told
    // exactly.
    const std::set<std::string> before = entries();
    struct Case {
        std::string model, data;
    };
    for (const Case& c : std::vector<Case>{{"sinc.model", "sinc.txt"}, {"plane.model", "plane.csv"}}) {
        SCOPED_TRACE(c.model);
        const RunResult r = sbk({"plot", "@" + c.model, "@" + c.data, "@plot.ps"});
        ASSERT_EQ(r.status, 0) << r.err;
        // A plot that succeeds says nothing on either stream; joining them checks both at once.
        EXPECT_EQ(r.out + r.err, "");
        const std::string page = read("plot.ps");
        EXPECT_EQ(page.rfind("%%BoundingBox: 0 0 612 432\n", 0), 0u);
        EXPECT_NE(page.find("relevance vectors"), std::string::npos);
        // An outside interpreter has to accept the page without a word on standard error, which
        // finds faults that a search for some text in the file would miss.
        const RunResult gs = renderPng(path("plot.ps"), path("check.png"));
        EXPECT_EQ(gs.status, 0) << gs.err;
        EXPECT_EQ(gs.err, "");

        ok({"plot", "@" + c.model, "@" + c.data, "@plot.png"});
        // The eight signature bytes of a PNG hold both CR LF and a lone LF, so a file written with
        // translated line ends would fail here as well.
        EXPECT_EQ(read("plot.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
        ok({"plot", "@" + c.model, "@" + c.data, "@plot.pdf"});
        EXPECT_EQ(read("plot.pdf").substr(0, 5), "%PDF-");
    }
    std::set<std::string> expected = before;
    // Three files come from sbk, one per format, and check.png from the rendering above. Both
    // passes write the same names, so the set does not grow with the number of models.
    expected.insert({"plot.ps", "plot.png", "plot.pdf", "check.png"});
    EXPECT_EQ(entries(), expected);
}

// A run that fails leaves an existing output file as it was, and nothing
// beside it.
TEST_F(CommandTest, FailedRunsKeepExistingOutputs)
{
    write("sinc.txt", sampleFormat(noisySinc()));
    write("bad.txt", "1 1 0.5\n2 1 x\n");
    write("wide.txt", "1 2 0.5 0.5\n");
    ok({"train", "@sinc.txt", "@sinc.model", "--quiet"});
    const std::string old = "what was there before\n";
    // All four outputs hold the same old text. "model" is also read as a model by the last failing
    // run, which has to refuse it because this text is no model.
    for (const char* name : {"model", "out.txt", "plot.ps", "plot.png"})
        write(name, old);
    const std::set<std::string> before = entries();
    // The runs fail at different stages: on a malformed data file, on targets that are no class
    // labels, on a wrong number of features, and on a file that is not a model. The output must
    // survive in all of them.
    const std::vector<std::vector<std::string>> failing = {
        {"train", "@bad.txt", "@model"},
        {"train", "@sinc.txt", "@model", "--task", "classification"},
        {"predict", "@sinc.model", "@wide.txt", "@out.txt"},
        {"predict", "@sinc.model", "@bad.txt", "@out.txt"},
        {"plot", "@sinc.model", "@bad.txt", "@plot.ps"},
        {"plot", "@model", "@sinc.txt", "@plot.png"},
    };
    for (const std::vector<std::string>& args : failing) {
        std::string line;
        for (const std::string& arg : args)
            line += " " + arg;
        SCOPED_TRACE("sbk" + line);
        const RunResult r = sbk(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("sbk: error: ", 0), 0u) << r.err;
        // One line break means one message, and the check on the prefix shows that it is an error
        // and not a warning.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Contents and names are compared after all runs, so damage done by any of them is found,
    // though the loop's trace no longer tells which run it was.
    for (const char* name : {"model", "out.txt", "plot.ps", "plot.png"})
        EXPECT_EQ(read(name), old) << name;
    EXPECT_EQ(entries(), before);
}

// A file whose bytes cannot be flushed to the disk is not renamed over the
// old one: with an fsync that fails (a preloaded stand-in, while
// SBK_TEST_FAIL_FSYNC is set), the save fails naming the temporary file and
// the error, the old output stays as it was and no temporary file is left.
// The stand-in passes fsync on when the variable is not set.
TEST_F(CommandTest, UnflushedSavesKeepTheOldOutput)
{
    const std::string shim = SBK_FAILING_FSYNC;
    if (shim.empty())
        GTEST_SKIP() << "no fsync stand-in is built on this system";
    write("sinc.txt", sampleFormat(noisySinc()));
    ok({"train", "@sinc.txt", "@sinc.model", "--quiet"});
    // The second setting matters for a build with the address sanitizer, which would otherwise
    // refuse to start when another library is loaded before its runtime.
    const std::vector<std::pair<std::string, std::string>> preload = {
        {"LD_PRELOAD", shim}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    // The same environment plus the one variable, so the failing and the passing run differ in
    // nothing else.
    std::vector<std::pair<std::string, std::string>> failing = preload;
    failing.push_back({"SBK_TEST_FAIL_FSYNC", "1"});
    struct Case {
        std::vector<std::string> args;
        std::string output;  // the file the run would replace
        std::string kind;    // as the message names it
    };
    const std::vector<Case> cases = {
        {{"train", "@sinc.txt", "@out", "--quiet"}, "out", "predictor file"},
        {{"predict", "@sinc.model", "@sinc.txt", "@out"}, "out", "predictions"},
    };
    const std::string old = "what was there before\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Written anew for each case, because the successful run at the end of the one before has
        // replaced it.
        write(c.output, old);
        const std::set<std::string> before = entries();
        const RunResult r = sbk(c.args, failing);
        EXPECT_EQ(r.status, 1);
        const std::string start = "sbk: error: cannot save " + c.kind + " " + path(c.output) + ": cannot flush ";
        EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
        // This is the system's text for EIO, so the reason of the failed flush must reach the user
        // and not just the fact.
        EXPECT_NE(r.err.find(" to the disk: Input/output error\n"), std::string::npos) << r.err;
        EXPECT_EQ(read(c.output), old);
        EXPECT_EQ(entries(), before);

        // The stand-in alone changes nothing.
        const RunResult fine = sbk(c.args, preload);
        EXPECT_EQ(fine.status, 0) << fine.err;
        // The save must go through now. It shows that the earlier failure came from the failing
        // flush and not from the preloaded library or from the command line.
        EXPECT_NE(read(c.output), old);
    }
}

// An output named /dev/stdout or /dev/fd/1 is written where standard
// output points, never replaced: "sbk ... /dev/stdout >> log" keeps the
// log's earlier lines, "{ echo header; sbk ... /dev/stdout; echo footer; }
// > out" keeps header and footer, and a pipe gets the bytes.
TEST_F(CommandTest, OutputsNamedByDescriptorLandWhereTheyPoint)
{
    write("sinc.txt", sampleFormat(noisySinc()));
    ok({"train", "@sinc.txt", "@sinc.model", "--quiet"});
    // The same predictions saved to a regular file, to compare with what arrives through the
    // descriptors.
    ok({"predict", "@sinc.model", "@sinc.txt", "@ref.txt"});
    const std::string predictions = read("ref.txt");
    const std::string model = read("sinc.model");
    const std::set<std::string> before = entries();

    struct Case {
        std::vector<std::string> args;
        // A reference to one of the two strings above, which must outlive the cases; a temporary
        // must not be given here.
        const std::string& expected;
    };
    const std::vector<Case> cases = {
        {{"predict", "@sinc.model", "@sinc.txt", "/dev/stdout"}, predictions},
        {{"predict", "@sinc.model", "@sinc.txt", "/dev/fd/1"}, predictions},
        {{"train", "@sinc.txt", "/dev/stdout", "--quiet"}, model},
    };
    for (const Case& c : cases) {
        // The command is put together here and not by sbk() because its standard output has to go
        // to a descriptor of the test's choice. The "@" names are resolved in the same way.
        Command command{builtProgram("sbk"), {}};
        std::string line = "sbk";
        for (const std::string& arg : c.args) {
            command.args.push_back(!arg.empty() && arg[0] == '@' ? path(arg.substr(1)) : arg);
            line += " " + arg;
        }
        SCOPED_TRACE(line);

        const std::string log = path("log.txt");
        writeFile(log, "earlier line\n");
        // Append mode, as a shell opens a file for ">>": writes go to the end, so the earlier line
        // must still be there afterwards.
        int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(runWithOutputTo(command, fd), 0);
        ::close(fd);
        EXPECT_EQ(readFile(log), "earlier line\n" + c.expected) << "appended";

        // Opened without append mode, so the position decides where bytes land. It is shared
        // between this process and the program it starts: the header moves it to 7, the program's
        // output moves it further, and the footer follows.
        fd = ::open(log.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "header\n", 7), 7);
        EXPECT_EQ(runWithOutputTo(command, fd), 0);
        ASSERT_EQ(::write(fd, "footer\n", 7), 7);
        ::close(fd);
        EXPECT_EQ(readFile(log), "header\n" + c.expected + "footer\n") << "grouped";
        ::unlink(log.c_str());

        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::string piped;
        // The pipe is read while the program runs. A pipe holds a limited number of bytes, so a
        // program with more output would block, and this test would wait for it without end.
        std::thread reader([&] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
                piped.append(buffer, static_cast<std::size_t>(n));
        });
        EXPECT_EQ(runWithOutputTo(command, fds[1]), 0);
        ::close(fds[1]);
        // The reader ends when read gives 0, and that needs all write ends closed, which is why
        // the test closes its own copy before it joins the thread. The text may be looked at only
        // after the join.
        reader.join();
        ::close(fds[0]);
        EXPECT_EQ(piped, c.expected) << "piped";
        // The log was removed above, so a name that is left over now would be a temporary file of
        // the program.
        EXPECT_EQ(entries(), before);
    }
}

} // namespace
