/*
 * Checks a set of samples from text file to statistics and back to a result file. Input files are
 * written into a scratch directory, loaded, compared with plain expected values, and saved again.
 * The statistics tests skip the files and build sets in memory through fill. Failures that end the
 * process run in a child through EXPECT_EXIT, so resource limits set there do not reach later
 * tests, while files the child leaves behind can still be inspected by the parent.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sbk/data/SBKpoint.h"
#include "sbk/data/SampleSet.h"
#include "DataTestSupport.h"
#include "support/Regex.h"
#include "support/ScratchDir.h"

using namespace sbk;
using namespace sbk::testsupport;

namespace {

// The part of a sample that a sample file holds, as plain values that can be written in a table.
// Prediction, weight and relevance are not compared through it.
struct Sample {
    double target;
    std::vector<double> features;
};

std::vector<Sample> samplesOf(const SampleSet& set)
{
    std::vector<Sample> samples;
    for (uint32_t i = 0; i < set.GetSize(); ++i) {
        samples.push_back({set.GetPoint(i)->GetTarget(), featuresOf(*set.GetPoint(i))});
    }
    return samples;
}

// A failed ASSERT_EQ returns from this function only, which keeps the loop from indexing past the
// shorter list; the calling test carries on.
void expectSamples(const SampleSet& set, const std::vector<Sample>& expected)
{
    std::vector<Sample> got = samplesOf(set);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].target, expected[i].target) << "sample " << i;
        EXPECT_EQ(got[i].features, expected[i].features) << "sample " << i;
    }
}

// A set whose samples have the given targets and predictions.
void fill(SampleSet& set, const std::vector<std::pair<double, double>>& predictionTarget)
{
    // In each pair the prediction comes first and the target second. The samples have no features,
    // and after Add nothing here deletes them, so the set must own them.
    for (const auto& pt : predictionTarget) {
        SBKpoint* point = new SBKpoint();
        point->SetPrediction(pt.first);
        point->SetTarget(pt.second);
        set.Add(point);
    }
}

// Save with the size of written files capped; the signal is ignored so that
// an oversized write reports its failure instead of ending the process.
void saveWithFileSizeCap(const SampleSet& set, const std::string& fileName, rlim_t bytes)
{
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    // Lowering the hard limit as well means an ordinary process cannot raise it again, so this
    // function is for death-test children.
    limit.rlim_cur = limit.rlim_max = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    set.Save(fileName.c_str());
}

// Load under the capped address space: a feature array for a count of
// thousands of millions could not be allocated.
[[maybe_unused]] void loadUnderCappedAddressSpace(const std::string& fileName)
{
    // The cap has to be in place before the constructor, because that is where the file is read.
    capAddressSpace();
    SampleSet set(fileName.c_str());
}

} // namespace

TEST(SampleSetTest, LoadReadsEveryLayoutAndSaveWritesItBack)
{
    struct Case {
        const char* label;
        const char* file;
        std::vector<Sample> samples;
        // The result file with every prediction set to the target.
        const char* result;
    };
    // The count, not the line break, ends a sample: "1 1 5 2 1 6" is target 1, one feature 5, then
    // target 2, one feature 6. A count of 0 is followed directly by the next target.
    const std::vector<Case> cases = {
        {"one sample, nothing after the last digit", "0.5 1 2.0", {{0.5, {2.0}}}, "0.5\t1\t2\t\n"},
        {"one sample over three lines", "0.5\n1\n2.0", {{0.5, {2.0}}}, "0.5\t1\t2\t\n"},
        {"trailing newline", "0.5 1 2.0\n", {{0.5, {2.0}}}, "0.5\t1\t2\t\n"},
        {"blanks, tabs, CRLF and blank lines around",
         "  \t0.5\t1   2.0 \r\n\r\n\n  \t",
         {{0.5, {2.0}}},
         "0.5\t1\t2\t\n"},
        {"count 0", "3 0", {{3, {}}}, "3\t0\t\n"},
        {"count 0 then a newline", "-3 0\n", {{-3, {}}}, "-3\t0\t\n"},
        {"samples of different lengths",
         "1 2 0.35 -0.2\n-1.5 0\n2 3 1 2 3\n0 1 1e-3\n",
         {{1, {0.35, -0.2}}, {-1.5, {}}, {2, {1, 2, 3}}, {0, {0.001}}},
         "1\t2\t0.35\t-0.2\t\n-1.5\t0\t\n2\t3\t1\t2\t3\t\n0\t1\t0.001\t\n"},
        {"no line breaks between samples", "1 1 5 2 1 6", {{1, {5}}, {2, {6}}},
         "1\t1\t5\t\n2\t1\t6\t\n"},
        {"leading zeros in a count, signs and exponents", "+1.5 002 -2.5E+2 .5",
         {{1.5, {-250, 0.5}}}, "1.5\t2\t-250\t0.5\t\n"},
        {"empty file", "", {}, ""},
        {"only whitespace", " \n\t\n", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        const std::string input = dir.File("in.txt");
        const std::string output = dir.File("out.txt");
        writeFile(input, c.file);

        SampleSet set(input.c_str());
        expectSamples(set, c.samples);
        // Save writes the prediction in the first column, where Load expects the target. Copying
        // the target into the prediction therefore makes the saved file read back as the same
        // samples.
        for (uint32_t i = 0; i < set.GetSize(); ++i) {
            set.GetPoint(i)->SetPrediction(set.GetPoint(i)->GetTarget());
        }
        set.Save(output.c_str());
        EXPECT_EQ(readFile(output), c.result);

        // A result file is a sample file again.
        SampleSet again(output.c_str());
        // This exact comparison works because the values in the table have few digits and survive
        // the default six-digit output.
        expectSamples(again, c.samples);
    }
}

TEST(SampleSetTest, LoadAppendsAfterTheSamplesAlreadyThere)
{
    ScratchDir dir;
    const std::string a = dir.File("a.txt");
    const std::string b = dir.File("b.txt");
    writeFile(a, "1 1 10\n2 1 20\n");
    writeFile(b, "3 0\n");
    SampleSet set;
    EXPECT_EQ(set.GetSize(), 0u);
    // Loading a, b and a again gives 2 + 1 + 2 = 5 samples: the order of the calls is kept and
    // repeated samples are not merged.
    set.Load(a.c_str());
    set.Load(b.c_str());
    set.Load(a.c_str());
    expectSamples(set, {{1, {10}}, {2, {20}}, {3, {}}, {1, {10}}, {2, {20}}});
    // Loaded samples start relevant with zero weight and prediction.
    for (uint32_t i = 0; i < set.GetSize(); ++i) {
        EXPECT_TRUE(set.GetPoint(i)->IsRelevant());
        EXPECT_EQ(set.GetPoint(i)->GetWeight(), 0.0);
        EXPECT_EQ(set.GetPoint(i)->GetPrediction(), 0.0);
    }
}

TEST(SampleSetTest, SaveWritesPredictionsInDefaultFormatting)
{
    ScratchDir dir;
    const std::string output = dir.File("result.txt");
    // The old text is longer than the new result, so a save that overwrote it without shortening
    // the file would leave a tail behind.
    writeFile(output, "old content that must go away, longer than the new one\n");

    SampleSet set;
    // Default formatting keeps six significant digits: 123456 still fits, 1e6 needs seven and
    // becomes 1e+06. On the small side -0.0001 stays in plain notation, while 0.00001 switches to
    // 1e-05.
    std::unique_ptr<SBKpoint> owned(makePoint({1.0 / 3.0, 1e6, 123456, -0.0001}));
    owned->SetPrediction(1.0);
    owned->SetTarget(42);
    // release() gives up the pointer as it is handed to the set; keeping it in the unique_ptr
    // would delete the sample twice.
    set.Add(owned.release());
    SBKpoint* third = new SBKpoint();
    third->SetPrediction(1.0 / 3.0);
    set.Add(third);
    SBKpoint* tiny = makePoint({0.00001});
    tiny->SetPrediction(0.0000001);
    set.Add(tiny);

    set.Save(output.c_str());
    EXPECT_EQ(readFile(output),
              "1\t4\t0.333333\t1e+06\t123456\t-0.0001\t\n"
              "0.333333\t0\t\n"
              "1e-07\t1\t1e-05\t\n");

    // Stream insertion and Save must produce the same bytes, so the file just written serves as
    // the expected text.
    std::ostringstream out;
    out << set;
    EXPECT_EQ(out.str(), readFile(output));

    // Saving an empty set still replaces the file, leaving it with no content rather than with the
    // previous result.
    SampleSet empty;
    empty.Save(output.c_str());
    EXPECT_EQ(readFile(output), "");
}

TEST(SampleSetTest, StreamExtractionStopsBeforeAnUnfinishedSample)
{
    SampleSet set;
    // Reaching the end after a whole sample is success, even though the reader has to look for
    // another one to find out.
    std::istringstream good("1 1 2\n3 0\n");
    good >> set;
    EXPECT_FALSE(good.fail());
    expectSamples(set, {{1, {2}}, {3, {}}});

    // "4 1 5" is complete and is added. "6 2 7" lacks its second feature, so it is dropped and the
    // stream fails; the samples from the first extraction stay.
    std::istringstream bad("4 1 5  6 2 7");
    bad >> set;
    EXPECT_TRUE(bad.fail());
    expectSamples(set, {{1, {2}}, {3, {}}, {4, {5}}});
}

TEST(SampleSetTest, TargetStdDevIsThePopulationForm)
{
    struct Case {
        std::vector<double> targets;
        double expected;
    };
    // The sum of squares is divided by n, not n - 1. For the eight targets the mean is 40 / 8 = 5,
    // the squared deviations add up to 32, and the root of 32 / 8 is 2. For {1, 3} the result is
    // 1, where n - 1 would give the root of 2.
    const std::vector<Case> cases = {
        {{5}, 0.0},
        {{1, 3}, 1.0},
        {{0, 1}, 0.5},
        {{2, 4, 4, 4, 5, 5, 7, 9}, 2.0},
        {{-1, -1, -1}, 0.0},
    };
    for (const Case& c : cases) {
        SampleSet set;
        for (double t : c.targets) {
            fill(set, {{0.0, t}});
        }
        EXPECT_EQ(set.TargetStdDev(), c.expected) << "targets starting " << c.targets[0];
    }
    SampleSet empty;
    // NaN compares unequal to everything, itself included, so isnan is needed here instead of
    // EXPECT_EQ.
    EXPECT_TRUE(std::isnan(empty.TargetStdDev()));
}

TEST(SampleSetTest, ErrorRateCountsTheWrongSideOfOneHalf)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double prediction;
        double target;
        bool error;
    };
    // A target above one half needs a prediction strictly above it, and a target below one half
    // needs one strictly below. That is why a prediction of 0.5 fails for both classes.
    const std::vector<Case> cases = {
        {0.7, 1, false}, {0.2, 0, false}, {0.7, 0, true},  {0.2, 1, true},
        // A prediction of exactly 0.5 is wrong for either class.
        {0.5, 1, true},  {0.5, 0, true},
        // A target of exactly 0.5 never counts.
        {0.5, 0.5, false}, {0.1, 0.5, false}, {0.9, 0.5, false},
        // Not a number is "not greater" and "not at least".
        {nan, 1, true},  {nan, 0, false}, {0.9, nan, true}, {0.1, nan, false},
    };
    // Each row is tested alone, where the rate can only be 0 or 1, and also collected here to
    // check the division by the set size. Six of the 13 rows are errors, so the final rate is 6 /
    // 13.
    SampleSet all;
    double errors = 0;
    for (const Case& c : cases) {
        SampleSet one;
        fill(one, {{c.prediction, c.target}});
        EXPECT_EQ(one.ErrorRate(), c.error ? 1.0 : 0.0)
            << "prediction " << c.prediction << ", target " << c.target;
        fill(all, {{c.prediction, c.target}});
        errors += c.error ? 1 : 0;
    }
    EXPECT_EQ(all.ErrorRate(), errors / static_cast<double>(cases.size()));

    SampleSet empty;
    EXPECT_TRUE(std::isnan(empty.ErrorRate()));
}

TEST(SampleSetDeathTest, UnreadableSampleFileIsFatal)
{
    ScratchDir dir;
    const std::string missing = dir.File("missing.txt");
    // The expected message is a regular expression, so the path goes through quoteRegex; otherwise
    // characters such as the dot in its name would act as operators.
    EXPECT_EXIT(SampleSet set(missing.c_str()), testing::ExitedWithCode(1),
                "^Fatal Error: cannot open sample file '" + quoteRegex(missing) + "'\n$");
    // A directory opens but cannot be read.
    const std::string folder = dir.File("folder");
    std::filesystem::create_directory(folder);
    EXPECT_EXIT(SampleSet set(folder.c_str()), testing::ExitedWithCode(1),
                "^Fatal Error: cannot read sample file '" + quoteRegex(folder) + "'\n$");
}

TEST(SampleSetDeathTest, MalformedSampleIsFatalNamingFileAndSample)
{
    struct Case {
        const char* file;
        int sample;
        const char* reason;
    };
    // The sample number counts from 1 and includes the broken sample. In "1 1 2,5 1 3" the first
    // feature is read as 2 and stops at the comma, so sample 1 is complete and ",5" fails as the
    // target of sample 2. 4294967296 is one more than a 32-bit count can hold, and 1e999 is beyond
    // the range of a double.
    const std::vector<Case> cases = {
        {"1 -1 2", 1, "feature count is not a non-negative integer"},
        {"1 1 2\n1 2.5 3 4\n", 2, "feature count is not a non-negative integer"},
        {"1 1 2\n3 0\n1 x\n", 3, "feature count is not a non-negative integer"},
        {"1 +1 2", 1, "feature count is not a non-negative integer"},
        {"1 3x 1 2 3", 1, "feature count is not a non-negative integer"},
        {"1 1e0 2", 1, "feature count is not a non-negative integer"},
        {"1 4294967296 2", 1, "feature count is larger than 4294967295"},
        {"1 99999999999999999999999 2", 1, "feature count is larger than 4294967295"},
        {"x 1 2", 1, "target is not a number"},
        {"1 1 2,5 1 3", 2, "target is not a number"},
        {"1 1 1e999", 1, "feature 1 is not a number"},
        {"1 3 3 y 4", 1, "feature 2 is not a number"},
        {"1", 1, "cut short by the end of the file"},
        {"1 2 3", 1, "cut short by the end of the file"},
        {"1 2 3\n\n", 1, "cut short by the end of the file"},
        {"1 1 2 5", 2, "cut short by the end of the file"},
        {"1 1 2\n5 3 1 2\n", 2, "cut short by the end of the file"},
    };
    ScratchDir dir;
    const std::string input = dir.File("bad samples.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(input, c.file);
        // The constructor loads the file and exits in the child, so the parent can go on to the
        // next case and reuse the same file name.
        EXPECT_EXIT(SampleSet set(input.c_str()), testing::ExitedWithCode(1),
                    "^Fatal Error: malformed sample " + std::to_string(c.sample) +
                        " in sample file '" + quoteRegex(input) + "': " + c.reason + "\n$");
    }
}

// A count of exactly 4294967295 passes the count check (only a larger one is
// refused, see above) and reaches the allocation of its feature array, which
// fails with the full count in its message.
TEST(SampleSetDeathTest, LargestFeatureCountIsReadAsFarAsTheFileGoes)
{
#ifdef SBK_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap allows";
#else
    // The largest count is accepted, and memory follows the features the
    // file really holds: with the address space capped far below the 32 GiB
    // the count declares, the reader reaches the end of the file and says so.
    ScratchDir dir;
    const std::string input = dir.File("huge count.txt");
    // The second file puts a complete sample before the huge count, so the message must name
    // sample 2. It also has no feature at all after the count, while the first file has one.
    const struct {
        const char* file;
        const char* sample;
    } cases[] = {{"1 4294967295 2", "1"}, {"1 1 2\n0 4294967295\n", "2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(input, c.file);
        EXPECT_EXIT(loadUnderCappedAddressSpace(input), testing::ExitedWithCode(1),
                    std::string("^Fatal Error: malformed sample ") + c.sample +
                        " in sample file '" + quoteRegex(input) +
                        "': cut short by the end of the file\n$");
    }
#endif
}

TEST(SampleSetDeathTest, SaveThatCannotCreateItsFileIsFatal)
{
    ScratchDir dir;
    SampleSet set;
    fill(set, {{1, 1}});
    const std::string nowhere = dir.File("no/such/dir/out.txt");
    EXPECT_EXIT(set.Save(nowhere.c_str()), testing::ExitedWithCode(1),
                "^Fatal Error: cannot create result file '" + quoteRegex(nowhere) + "'\n$");
    // The child shares the file system with the parent, so a file it had created would be visible
    // here.
    EXPECT_FALSE(fileExists(nowhere));

    const std::string folder = dir.File("folder");
    std::filesystem::create_directory(folder);
    EXPECT_EXIT(set.Save(folder.c_str()), testing::ExitedWithCode(1),
                "^Fatal Error: cannot create result file '" + quoteRegex(folder) + "'\n$");
    // The failed save must not leave anything inside the directory that stands in place of the
    // result file.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(SampleSetDeathTest, SaveThatCannotWriteLeavesTheOldFile)
{
    ScratchDir dir;
    SampleSet set;
    // Each sample is written as 1, 1 and 2, each followed by a tab, plus a newline. That makes 7
    // bytes a line and 700 in all, well over the cap of 256.
    for (int i = 0; i < 100; ++i) {
        SBKpoint* point = makePoint({2});
        point->SetPrediction(1);
        set.Add(point);
    }
    const std::string output = dir.File("out.txt");
    writeFile(output, "an older result\n");
    // 100 lines of 7 bytes, but the child may write only 256 bytes to any
    // file: the write fails with "file too large". (The cap also holds for
    // the captured standard error, which the message fits.) The older
    // result stays, and no temporary file is left beside it.
    EXPECT_EXIT(saveWithFileSizeCap(set, output, 256), testing::ExitedWithCode(1),
        "^Fatal Error: cannot write result file '" + quoteRegex(output) + "'\n$");
    EXPECT_EQ(readFile(output), "an older result\n");
    // The iterator leaves out the dot entries, so a count of 1 means out.txt alone; a leftover
    // temporary file would make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Root()),
                            std::filesystem::directory_iterator()),
              1);
}
