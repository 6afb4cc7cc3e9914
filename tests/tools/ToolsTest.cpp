// Runs the built sbkfit and sbklabel programs as a user would, on small
// sample files written into a temporary directory, and checks standard
// output, standard error, the exit status and the bytes of the result file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/ScratchDir.h"

using namespace sbk::testsupport;

namespace {

namespace fs = std::filesystem;

const std::string fitBanner = "sbkfit: sparse Bayesian kernel regression\n";
const std::string labelBanner = "sbklabel: sparse Bayesian kernel classification\n";

// Six one-feature samples whose targets have mean 2 and population standard
// deviation exactly 1, and three testing samples.
const char* const fitTraining = "1 1 -1\n1 1 -0.6\n3 1 -0.2\n3 1 0.2\n3 1 0.6\n1 1 1";
const char* const fitTesting = "0 1 -0.8\n2 1 0\n4 1 0.8";
// Six one-feature samples of two classes, and three testing samples.
const char* const labelTraining = "0 1 -1\n0 1 -0.6\n0 1 -0.2\n1 1 0.2\n1 1 0.6\n1 1 1";
const char* const labelTesting = "0 1 -0.8\n1 1 0.1\n1 1 0.8";
// Testing samples with two features against one-feature training samples.
const char* const wideTesting = "0 2 -0.8 0.5\n1 2 0.1 0.2";
// What an untouched result file still holds after a failed run.
const char* const oldResult = "old result\n";

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

std::string lastLine(const std::string& text)
{
    if (text.size() < 2)
        return text;
    std::size_t start = text.rfind('\n', text.size() - 2);
    return start == std::string::npos ? text : text.substr(start + 1);
}

std::size_t lineCount(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// "" when the texts are equal, else where they first differ: the line
// number and that line of each (long outputs stay readable on failure).
std::string firstDifference(const std::string& left, const std::string& right)
{
    if (left == right)
        return "";
    std::istringstream a(left), b(right);
    std::string lineA, lineB;
    for (std::size_t n = 1;; ++n) {
        const bool moreA = static_cast<bool>(std::getline(a, lineA));
        const bool moreB = static_cast<bool>(std::getline(b, lineB));
        if (!moreA || !moreB || lineA != lineB)
            return "line " + std::to_string(n) + ": \"" + (moreA ? lineA : "<end>") + "\" vs \"" +
                   (moreB ? lineB : "<end>") + "\"";
    }
}

std::string exact(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

class ToolsTest : public testing::Test {
protected:
    void SetUp() override
    {
        writeFile(dir / "fit_train.txt", fitTraining);
        writeFile(dir / "fit_test.txt", fitTesting);
        writeFile(dir / "label_train.txt", labelTraining);
        writeFile(dir / "label_test.txt", labelTesting);
        writeFile(dir / "wide_test.txt", wideTesting);
        writeFile(dir / "empty.txt", "");
        writeFile(dir / "flat_train.txt", "2 1 -1\n2 1 0\n2 1 1\n");
        writeFile(dir / "one_train.txt", "2 1 0.5\n");
    }

    std::string path(const std::string& name) const { return scratch.File(name); }

    // Runs the program with the arguments; "@name" arguments stand for the
    // file of that name in the temporary directory. argv0 defaults to the
    // program's path.
    RunResult run(const std::string& program, const std::vector<std::string>& args,
                  const std::string& argv0 = "")
    {
        Command command{builtProgram(program), {}, argv0};
        for (const std::string& arg : args)
            command.args.push_back(!arg.empty() && arg[0] == '@' ? path(arg.substr(1)) : arg);
        return runCommand(command);
    }

    ScratchDir scratch;
    const fs::path dir = scratch.Root();
};

// How the standard error of a case is checked.
enum class ErrCheck {
    Whole,     // the whole text
    FirstLine, // the first line only (training progress follows)
    LastLine,  // the last line only (training progress precedes it)
};

// Expected state of the result file "out.txt" after a run; it holds
// oldResult beforehand when the case says so.
enum class Result {
    Absent,    // never created
    Untouched, // still oldResult
    Bytes,     // exactly the given bytes
    Lines,     // one line per testing sample, as many as given
};

struct ToolCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::string out; // empty: the banner alone, or for a complete sbklabel
                     // run the banner and one "Testing Error = " line
    ErrCheck errCheck;
    std::string err; // "@name" at the start stands for that file's path
    int status;
    Result result;
    std::string resultBytes; // Bytes: the contents; Lines: any text of that many lines
};

const std::string kernelRefused = "Fatal Error: Unrecognized Kernel Function\n";
const std::string wideTestingRefused =
    "Fatal Error: The square distance function only support equal length vector in sclSqrDis\n";

std::string flatTargets(const std::string& file)
{
    return "Fatal Error: the targets in training file '" + file +
           "' do not vary, so the default InitBeta=STD/10 is infinite; give InitBeta (the noise "
           "precision, argument 7) explicitly\n";
}

// A kernel argument of 255 characters (fits the name buffer) and one of 256.
const std::string longestPoly2 = "+poly" + std::string(249, '0') + "2";
const std::string tooLongPoly2 = "+poly" + std::string(250, '0') + "2";

std::vector<ToolCase> toolCases()
{
    return {
        {"FitThreeArgumentsDefaultGaussWithBias", "sbkfit", {"@fit_train.txt", "@fit_test.txt", "@out.txt"},
         fitBanner, ErrCheck::FirstLine, "The 1-th iteration is running: # of relevant vectors = 7\n", 0,
         Result::Lines, "\n\n\n"},
        {"LabelThreeArgumentsDefaultGaussWithBias", "sbklabel",
         {"@label_train.txt", "@label_test.txt", "@out.txt"}, "", ErrCheck::FirstLine,
         "The 1-th iteration is running: # of relevant vectors = 7\n", 0, Result::Lines, "\n\n\n"},
        {"FitGaussWithoutPlusHasNoBias", "sbkfit", {"@fit_train.txt", "@fit_test.txt", "@out.txt", "gauss"},
         fitBanner, ErrCheck::FirstLine, "The 1-th iteration is running: # of relevant vectors = 6\n", 0,
         Result::Lines, "\n\n\n"},
        {"LabelGaussWithoutPlusHasNoBias", "sbklabel",
         {"@label_train.txt", "@label_test.txt", "@out.txt", "gauss"}, "", ErrCheck::FirstLine,
         "The 1-th iteration is running: # of relevant vectors = 6\n", 0, Result::Lines, "\n\n\n"},
        {"FitPlusPoly2", "sbkfit", {"@fit_train.txt", "@fit_test.txt", "@out.txt", "+poly2"}, fitBanner,
         ErrCheck::FirstLine, "The 1-th iteration is running: # of relevant vectors = 7\n", 0,
         Result::Lines, "\n\n\n"},
        {"FitKernelOf255CharactersAccepted", "sbkfit",
         {"@fit_train.txt", "@fit_test.txt", "@out.txt", longestPoly2}, fitBanner, ErrCheck::FirstLine,
         "The 1-th iteration is running: # of relevant vectors = 7\n", 0, Result::Lines, "\n\n\n"},
        {"FitDoublePlusRefused", "sbkfit", {"@fit_train.txt", "@fit_test.txt", "@out.txt", "++gauss"},
         fitBanner, ErrCheck::Whole, kernelRefused, 1, Result::Untouched, ""},
        {"LabelDoublePlusRefused", "sbklabel",
         {"@label_train.txt", "@label_test.txt", "@out.txt", "++gauss"}, labelBanner, ErrCheck::Whole,
         kernelRefused, 1, Result::Untouched, ""},
        {"FitDoublePlusWithoutResultFileCreatesNone", "sbkfit",
         {"@fit_train.txt", "@fit_test.txt", "@new.txt", "++gauss"}, fitBanner, ErrCheck::Whole,
         kernelRefused, 1, Result::Absent, ""},
        {"FitKernelOf256CharactersRefused", "sbkfit",
         {"@fit_train.txt", "@fit_test.txt", "@out.txt", tooLongPoly2}, fitBanner, ErrCheck::Whole,
         kernelRefused, 1, Result::Untouched, ""},
        {"FitMissingTestingFileBeforeKernel", "sbkfit",
         {"@fit_train.txt", "@missing.txt", "@out.txt", "++gauss"}, fitBanner, ErrCheck::Whole,
         "Fatal Error: cannot open sample file '@missing.txt'\n", 1, Result::Untouched, ""},
        {"LabelLimitZeroPredictsOneHalf", "sbklabel",
         {"@label_train.txt", "@label_test.txt", "@out.txt", "+gauss", "0.5", "0.1", "0"},
         labelBanner + "Testing Error = 1\n", ErrCheck::Whole, "", 0, Result::Bytes,
         "0.5\t1\t-0.8\t\n0.5\t1\t0.1\t\n0.5\t1\t0.8\t\n"},
        {"LabelIgnoresArgumentsAfterLimit", "sbklabel",
         {"@label_train.txt", "@label_test.txt", "@out.txt", "+gauss", "0.5", "0.1", "0", "7", "x"},
         labelBanner + "Testing Error = 1\n", ErrCheck::Whole, "", 0, Result::Bytes,
         "0.5\t1\t-0.8\t\n0.5\t1\t0.1\t\n0.5\t1\t0.8\t\n"},
        {"FitLimitZeroAtPositionEightPredictsZero", "sbkfit",
         {"@fit_train.txt", "@fit_test.txt", "@out.txt", "+gauss", "0.5", "0.1", "7", "0", "9", "x"},
         fitBanner, ErrCheck::Whole, "", 0, Result::Bytes, "0\t1\t-0.8\t\n0\t1\t0\t\n0\t1\t0.8\t\n"},
        {"FitNonNumericLimitIsZero", "sbkfit",
         {"@fit_train.txt", "@fit_test.txt", "@out.txt", "+gauss", "0.5", "0.1", "7", "many"},
         fitBanner, ErrCheck::Whole, "", 0, Result::Bytes, "0\t1\t-0.8\t\n0\t1\t0\t\n0\t1\t0.8\t\n"},
        {"FitMismatchedFeatureCounts", "sbkfit",
         {"@fit_train.txt", "@wide_test.txt", "@out.txt", "+gauss", "0.5", "0.1", "7", "0"}, fitBanner,
         ErrCheck::Whole, wideTestingRefused, 1, Result::Untouched, ""},
        {"LabelMismatchedFeatureCountsAfterTraining", "sbklabel",
         {"@label_train.txt", "@wide_test.txt", "@out.txt"}, labelBanner, ErrCheck::LastLine,
         wideTestingRefused, 1, Result::Untouched, ""},
        {"FitMissingTrainingFile", "sbkfit", {"@missing.txt", "@fit_test.txt", "@out.txt"}, fitBanner,
         ErrCheck::Whole, "Fatal Error: cannot open sample file '@missing.txt'\n", 1, Result::Untouched,
         ""},
        {"LabelMissingTrainingFileReadFirst", "sbklabel", {"@missing.txt", "@gone.txt", "@out.txt"},
         labelBanner, ErrCheck::Whole, "Fatal Error: cannot open sample file '@missing.txt'\n", 1,
         Result::Untouched, ""},
        {"FitEmptyTrainingFile", "sbkfit", {"@empty.txt", "@fit_test.txt", "@out.txt"}, fitBanner,
         ErrCheck::Whole, "Fatal Error: training file '@empty.txt' holds no sample\n", 1,
         Result::Untouched, ""},
        {"LabelEmptyTrainingFile", "sbklabel", {"@empty.txt", "@label_test.txt", "@new.txt"}, labelBanner,
         ErrCheck::Whole, "Fatal Error: training file '@empty.txt' holds no sample\n", 1,
         Result::Absent, ""},
        {"FitEmptyTrainingFileAfterTestingFileRead", "sbkfit", {"@empty.txt", "@missing.txt", "@out.txt"},
         fitBanner, ErrCheck::Whole, "Fatal Error: cannot open sample file '@missing.txt'\n", 1,
         Result::Untouched, ""},
        // Targets without spread: the default noise precision would be
        // infinite; a value given is used as it is.
        {"FitTargetsWithoutSpreadAskForInitBeta", "sbkfit", {"@flat_train.txt", "@fit_test.txt", "@out.txt"},
         fitBanner, ErrCheck::Whole, flatTargets("@flat_train.txt"), 1, Result::Untouched, ""},
        {"FitSingleSampleAsksForInitBeta", "sbkfit", {"@one_train.txt", "@fit_test.txt", "@out.txt", "+gauss"},
         fitBanner, ErrCheck::Whole, flatTargets("@one_train.txt"), 1, Result::Untouched, ""},
        {"FitTargetsWithoutSpreadAndInitBetaGiven", "sbkfit",
         {"@flat_train.txt", "@fit_test.txt", "@out.txt", "+gauss", "1", "0.1", "100", "2"}, fitBanner,
         ErrCheck::FirstLine, "The 1-th iteration is running: # of relevant vectors = 4\n", 0, Result::Lines,
         "\n\n\n"},
        {"FitUnwritableResultPath", "sbkfit",
         {"@fit_train.txt", "@fit_test.txt", "@no_dir/out.txt", "+gauss", "0.5", "0.1", "7", "0"},
         fitBanner, ErrCheck::Whole, "Fatal Error: cannot create result file '@no_dir/out.txt'\n", 1,
         Result::Absent, ""},
        {"LabelUnwritableResultPathAfterErrorRate", "sbklabel",
         {"@label_train.txt", "@label_test.txt", "@no_dir/out.txt", "+gauss", "0.5", "0.1", "0"},
         labelBanner + "Testing Error = 1\n", ErrCheck::Whole,
         "Fatal Error: cannot create result file '@no_dir/out.txt'\n", 1, Result::Absent, ""},
    };
}

TEST_F(ToolsTest, CommandLineCases)
{
    for (const ToolCase& c : toolCases()) {
        SCOPED_TRACE(c.name);
        const fs::path result = dir / "out.txt";
        if (c.result == Result::Untouched)
            writeFile(result, oldResult);
        else
            fs::remove(result);
        fs::remove(dir / "new.txt");

        RunResult r = run(c.program, c.args);

        std::string expectedOut = c.out;
        if (expectedOut.empty())
            expectedOut = std::string(c.program) == "sbkfit" ? fitBanner : labelBanner;
        std::string expectedErr = c.err;
        std::size_t at = expectedErr.find('@');
        if (at != std::string::npos) {
            std::size_t end = expectedErr.find('\'', at);
            expectedErr.replace(at, end - at, path(expectedErr.substr(at + 1, end - at - 1)));
        }

        EXPECT_EQ(r.status, c.status);
        if (c.result == Result::Lines) {
            // A complete sbklabel run prints its error rate after the banner.
            if (std::string(c.program) == "sbklabel") {
                EXPECT_EQ(firstLine(r.out), labelBanner);
                EXPECT_EQ(r.out.rfind("Testing Error = ", std::string::npos), labelBanner.size());
                EXPECT_EQ(lineCount(r.out), 2u);
            } else {
                EXPECT_EQ(r.out, expectedOut);
            }
        } else {
            EXPECT_EQ(r.out, expectedOut);
        }
        switch (c.errCheck) {
        case ErrCheck::Whole: EXPECT_EQ(r.err, expectedErr); break;
        case ErrCheck::FirstLine: EXPECT_EQ(firstLine(r.err), expectedErr); break;
        case ErrCheck::LastLine: EXPECT_EQ(lastLine(r.err), expectedErr); break;
        }
        switch (c.result) {
        case Result::Absent:
            EXPECT_FALSE(fs::exists(dir / "new.txt"));
            EXPECT_FALSE(fs::exists(result));
            break;
        case Result::Untouched: EXPECT_EQ(readFile(result), oldResult); break;
        case Result::Bytes: EXPECT_EQ(readFile(result), c.resultBytes); break;
        case Result::Lines: {
            // One line per testing sample, in file order: prediction, count 1
            // and the testing sample's feature, each followed by a tab.
            std::istringstream lines(readFile(result));
            std::istringstream testing(std::string(c.program) == "sbkfit" ? fitTesting : labelTesting);
            std::string line;
            std::size_t n = 0;
            double target, feature;
            unsigned count;
            while (std::getline(lines, line) && testing >> target >> count >> feature) {
                ++n;
                std::size_t tab = line.find('\t');
                ASSERT_NE(tab, std::string::npos) << line;
                std::ostringstream rest;
                rest << "\t1\t" << feature << "\t";
                EXPECT_EQ(line.substr(tab), rest.str());
                char* end = nullptr;
                double prediction = std::strtod(line.c_str(), &end);
                EXPECT_EQ(end, line.c_str() + tab) << line;
                if (std::string(c.program) == "sbklabel") {
                    EXPECT_GE(prediction, 0.0);
                    EXPECT_LE(prediction, 1.0);
                }
            }
            EXPECT_EQ(n, lineCount(c.resultBytes));
            EXPECT_EQ(lineCount(readFile(result)), lineCount(c.resultBytes));
            break;
        }
        }
    }
}

// Pairs of command lines that must behave identically, byte for byte: the
// defaults against their explicit values, and the leading-number conversions.
struct SameRunCase {
    const char* name;
    const char* program;
    std::vector<std::string> left;
    std::vector<std::string> right;
    int status; // width 0 and alpha 0 end in the Cholesky failure
    // A sample file that serves as both training and testing file instead
    // of the small fixtures, the number of samples in it, the iteration the
    // runs must go past, and their standard output (empty: not checked).
    std::string data = "";
    std::size_t samples = 3;
    std::size_t pastIteration = 0;
    std::string out = "";
};

// The two-class demonstration data: 250 samples.
const std::string demoData = std::string(SBK_SOURCE_DIR) + "/data/VorpelSynthetic.txt";

std::vector<SameRunCase> sameRunCases()
{
    // Defaults of the fixtures: N = 6 and a target deviation of exactly 1.
    const std::string alpha = exact((1.0 / 6) * (1.0 / 6));
    const std::string beta = exact(1 / ((1.0 / 10) * (1.0 / 10)));
    return {
        {"FitDefaults", "sbkfit", {}, {"+gauss", "0.5", alpha, beta, "500"}, 0},
        {"LabelDefaults", "sbklabel", {}, {"+gauss", "0.5", alpha, "500"}, 0},
        {"FitTrailingTextAfterWidth", "sbkfit", {"+gauss", "0.5abc"}, {"+gauss", "0.5"}, 0},
        {"FitNonNumericWidthIsZero", "sbkfit", {"+gauss", "wide"}, {"+gauss", "0"}, 1},
        {"LabelNonNumericAlphaIsZero", "sbklabel", {"+gauss", "0.5", "a"}, {"+gauss", "0.5", "0"}, 1},
        {"FitExtraArgumentsIgnored", "sbkfit", {"+gauss", "0.5", alpha, beta, "9", "1", "2"},
         {"+gauss", "0.5", alpha, beta, "9"}, 0},
        {"LabelExtraArgumentsIgnored", "sbklabel", {"+gauss", "0.5", alpha, "9", "1"},
         {"+gauss", "0.5", alpha, "9"}, 0},
        {"LabelLimitMinusOneIsLargestCount", "sbklabel", {"+gauss", "0.5", alpha, "-1"},
         {"+gauss", "0.5", alpha, "4294967295"}, 0},
        {"FitLimitMinusOneIsLargestCount", "sbkfit", {"+gauss", "0.5", alpha, beta, "-1"},
         {"+gauss", "0.5", alpha, beta, "4294967295"}, 0},
        {"FitKernelOf255Characters", "sbkfit", {longestPoly2}, {"+poly2"}, 0},
        // The fixtures converge long before half the default limit, where
        // the second re-estimation rule takes over; this run goes past it.
        // Its output is the README's example.
        {"LabelDefaultsPastHalfTheLimit", "sbklabel", {},
         {"+gauss", "0.5", exact((1.0 / 250) * (1.0 / 250)), "500"}, 0, demoData, 250, 250,
         labelBanner + "Testing Error = 0.068\n"},
    };
}

TEST_F(ToolsTest, EquivalentCommandLinesGiveIdenticalRuns)
{
    for (const SameRunCase& c : sameRunCases()) {
        SCOPED_TRACE(c.name);
        const bool fit = std::string(c.program) == "sbkfit";
        auto runWith = [&](const std::vector<std::string>& extra, const std::string& result) {
            std::vector<std::string> args{fit ? "@fit_train.txt" : "@label_train.txt",
                                          fit ? "@fit_test.txt" : "@label_test.txt", "@" + result};
            if (!c.data.empty())
                args[0] = args[1] = c.data;
            args.insert(args.end(), extra.begin(), extra.end());
            return run(c.program, args);
        };
        fs::remove(dir / "left.txt");
        fs::remove(dir / "right.txt");
        RunResult left = runWith(c.left, "left.txt");
        RunResult right = runWith(c.right, "right.txt");
        EXPECT_EQ(left.status, c.status);
        EXPECT_EQ(right.status, c.status);
        EXPECT_EQ(left.out, right.out);
        EXPECT_EQ(firstDifference(left.err, right.err), "");
        EXPECT_NE(left.err, "");
        EXPECT_EQ(firstDifference(readFile(dir / "left.txt"), readFile(dir / "right.txt")), "");
        EXPECT_EQ(lineCount(readFile(dir / "left.txt")), c.status == 0 ? c.samples : 0u);
        // One progress line per iteration.
        EXPECT_GT(lineCount(left.err), c.pastIteration);
        if (!c.out.empty()) {
            EXPECT_EQ(left.out, c.out);
        }
    }
}

// A result path naming standard output (/dev/stdout, /dev/fd/1) is written
// where standard output points, after the lines printed before it: a log
// opened for appending keeps its earlier content.
TEST_F(ToolsTest, ResultNamedByDescriptorFollowsTheConsoleLines)
{
    for (const char* program : {"sbkfit", "sbklabel"}) {
        const bool fit = std::string(program) == "sbkfit";
        const std::string training = fit ? "@fit_train.txt" : "@label_train.txt";
        const std::string testing = fit ? "@fit_test.txt" : "@label_test.txt";
        const RunResult reference = run(program, {training, testing, "@ref.txt"});
        ASSERT_EQ(reference.status, 0) << reference.err;
        const std::string expected = reference.out + readFile(dir / "ref.txt");
        for (const char* name : {"/dev/stdout", "/dev/fd/1"}) {
            SCOPED_TRACE(std::string(program) + " " + name);
            const std::string log = path("log.txt");
            writeFile(log, "earlier line\n");
            const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(runWithOutputTo({builtProgram(program), {path(training.substr(1)),
                                                               path(testing.substr(1)), name}},
                                      fd),
                      0);
            close(fd);
            EXPECT_EQ(firstDifference(readFile(log), "earlier line\n" + expected), "");
        }
    }
}

// Fewer than three arguments: the banner, then the usage text, status 1,
// and no file is read or written.
TEST_F(ToolsTest, UsageTextWithFewerThanThreeArguments)
{
    struct UsageCase {
        const char* program;
        const char* golden;
        std::string banner;
    };
    const UsageCase cases[] = {
        {"sbkfit", "sbkfit_usage.txt", fitBanner},
        {"sbklabel", "sbklabel_usage.txt", labelBanner},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string golden =
            readFile(fs::path(SBK_SOURCE_DIR) / "tests" / "golden" / c.golden);
        ASSERT_EQ(lineCount(golden), 14u);

        // The golden text: lines 2 to 14 have 54 characters; the kernel
        // names start in column 5 and their descriptions in column 15.
        std::istringstream lines(golden);
        std::string line;
        std::getline(lines, line);
        for (int n = 2; std::getline(lines, line); ++n) {
            EXPECT_EQ(line.size(), 54u) << "line " << n;
            if (n >= 4 && n <= 12) {
                EXPECT_EQ(line.substr(0, 4), "    ") << "line " << n;
                EXPECT_NE(line[4], ' ') << "line " << n;
                EXPECT_EQ(line[13], ' ') << "line " << n;
                EXPECT_NE(line[14], ' ') << "line " << n;
            }
        }

        // The program path appears exactly as invoked.
        RunResult bare = run(c.program, {}, c.program);
        EXPECT_EQ(bare.status, 1);
        EXPECT_EQ(bare.out, c.banner);
        EXPECT_EQ(bare.err, golden);

        const std::string invoked = std::string("./some/where/") + c.program;
        std::string withPath = golden;
        withPath.replace(7, std::string(c.program).size(), invoked);
        RunResult two = run(c.program, {"@fit_train.txt", "@missing.txt"}, invoked);
        EXPECT_EQ(two.status, 1);
        EXPECT_EQ(two.out, c.banner);
        EXPECT_EQ(two.err, withPath);
        EXPECT_FALSE(fs::exists(dir / "missing.txt"));
    }
}

} // namespace
