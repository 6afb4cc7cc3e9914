// The thread pool and the parallel forms of the routines: every result at
// 2, 3 and 7 threads is the same bits as at one thread, on shapes on both
// sides of the sizes where the work starts to be shared; the programs give
// the same bytes for every SBK_THREADS, and refuse a bad one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sbk/base/Fatal.h"
#include "sbk/base/Parallel.h"
#include "sbk/base/SBKerror.h"
#include "sbk/data/Kernel.h"
#include "sbk/data/SampleSet.h"
#include "sbk/learn/ClassificationMachine.h"
#include "sbk/learn/RegressionMachine.h"
#include "sbk/matrix/SBKmatrix.h"
#include "sbk/model/SBKmodel.h"
#include "sbk/sequential/SequentialTrainer.h"

#include "support/Bits.h"
#include "support/Process.h"
#include "support/ScratchDir.h"

namespace {

using namespace sbk;
using namespace sbk::testsupport;
namespace fs = std::filesystem;

// The thread counts compared with one thread: even, odd, and more than the
// work is cut into at the smaller shapes.
const unsigned sharedCounts[] = {2, 3, 7};

// Runs f at each thread count, one first, and returns what each gave;
// the default thread count is back afterwards.
template <class F>
auto atEachCount(F f)
{
    std::vector<decltype(f())> results;
    SetThreadCount(1);
    results.push_back(f());
    for (unsigned threads : sharedCounts) {
        SetThreadCount(threads);
        results.push_back(f());
    }
    SetThreadCount(0);
    return results;
}

using sbk::testsupport::sameBits;

std::vector<double> valuesOf(const SBKmatrix& m)
{
    return std::vector<double>(m.Buffer(), m.Buffer() + size_t(m.GetRows()) * m.GetCols());
}

// Each result of atEachCount beside the first, bit for bit.
#define EXPECT_SAME_AT_EVERY_COUNT(results)                                                      \
    for (size_t k = 1; k < (results).size(); ++k)                                                 \
        EXPECT_TRUE(sameBits((results)[0], (results)[k])) << "at " << sharedCounts[k - 1] << " threads"

SBKmatrix randomMatrix(uint32_t rows, uint32_t cols, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    SBKmatrix m(rows, cols);
    for (uint32_t i = 0; i < rows * cols; ++i)
        m._(i) = u(rng);
    return m;
}

// A well-conditioned symmetric positive definite matrix.
SBKmatrix spdMatrix(uint32_t n, uint64_t seed)
{
    SBKmatrix h = GramProduct(randomMatrix(n, n, seed));
    for (uint32_t i = 0; i < n; ++i)
        h(i, i) += n;
    return h;
}

// ---------------------------------------------------------------------------
// The pool

TEST(ParallelForTest, EveryIndexRunsOnceInRangesOfAGrainAndNestedCallsRunInline)
{
    struct Case {
        size_t begin, end, grain;
    };
    const Case cases[] = {{0, 0, 1}, {5, 6, 1}, {0, 7, 4}, {0, 10, 3}, {0, 1000, 1}, {3, 10003, 64}};
    for (unsigned threads : {1u, 2u, 3u, 7u}) {
        SetThreadCount(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << threads << " threads, [" << c.begin << ", " << c.end
                                            << ") grain " << c.grain);
            std::vector<std::atomic<int>> hits(c.end + 1);
            std::atomic<bool> shortRange{false}, nestedElsewhere{false};
            ParallelFor(c.begin, c.end, c.grain, [&](size_t lo, size_t hi) {
                if (hi - lo < c.grain && hi - lo != c.end - c.begin)
                    shortRange = true;
                for (size_t i = lo; i < hi; ++i)
                    ++hits[i];
                // Inside a shared range, a call runs on its thread.
                if (hi - lo == c.end - c.begin)
                    return;
                const std::thread::id here = std::this_thread::get_id();
                ParallelFor(0, 1000, 1, [&](size_t, size_t) {
                    if (std::this_thread::get_id() != here)
                        nestedElsewhere = true;
                });
            });
            for (size_t i = 0; i <= c.end; ++i)
                ASSERT_EQ(hits[i], i >= c.begin && i < c.end ? 1 : 0) << "index " << i;
            EXPECT_FALSE(shortRange);
            EXPECT_FALSE(nestedElsewhere);
        }
    }
    SetThreadCount(0);
}

TEST(ParallelForTest, AFailureInARangeReachesTheCaller)
{
    SetThreadCount(7);
    // An exception of the work, and a fatal stop under the caller's scope,
    // which the workers share.
    EXPECT_THROW(ParallelFor(0, 5000, 1,
                             [](size_t lo, size_t hi) {
                                 if (lo <= 4321 && 4321 < hi)
                                     throw std::runtime_error("range failed");
                             }),
                 std::runtime_error);
    {
        FatalErrorsThrow guard;
        try {
            ParallelFor(0, 5000, 1, [](size_t lo, size_t hi) {
                if (lo <= 4000 && 4000 < hi)
                    fatalError("stopped in a range");
            });
            ADD_FAILURE() << "no error";
        } catch (const SBKerror& e) {
            EXPECT_STREQ(e.what(), "stopped in a range");
        }
    }
    // The pool runs on after both.
    std::atomic<size_t> total{0};
    ParallelFor(0, 5000, 1, [&](size_t lo, size_t hi) { total += hi - lo; });
    EXPECT_EQ(total, 5000u);
    SetThreadCount(0);
}

TEST(ParallelForTest, LateWorkersMakeTheJobsUseFewerThreadsAndChangeNoBit)
{
    // Work that sleeps gains from every thread on any machine; workers that
    // wait before each chunk they take, as when other programs hold their
    // processors, make it slower than the calling thread alone.
    // (Each index sleeps 2 ms, much longer than waking a worker takes even
    // under a sanitizer; a late worker waits 20 ms.)
    const auto sleepingWork = [] {
        ParallelFor(0, 7, 1, [](size_t lo, size_t hi) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * (hi - lo)));
        });
    };
    const SBKmatrix dense = randomMatrix(300, 300, 11);
    const SBKmatrix rhs = randomMatrix(300, 2, 12);
    const auto invert = [&] {
        SBKmatrix x = dense, y = rhs;
        gaussj(x, y);
        std::vector<double> both = valuesOf(x);
        const std::vector<double> solution = valuesOf(y);
        both.insert(both.end(), solution.begin(), solution.end());
        return both;
    };
    SetThreadCount(1);
    const std::vector<double> alone = invert();
    SetThreadCount(7);
    EXPECT_EQ(ParallelWidth(7, 1), 7u);
    detail::DelayWorkers(std::chrono::milliseconds(20));
    for (int k = 0; k < 20 && ParallelWidth(7, 1) == 7; ++k)
        sleepingWork();
    EXPECT_LT(ParallelWidth(7, 1), 7u);
    // The elimination's lanes follow the threads from pass to pass, now
    // fewer, now one more tried.
    EXPECT_TRUE(sameBits(alone, invert())) << "late workers";
    detail::DelayWorkers(std::chrono::microseconds(0));
    // Once the workers keep up again, every thread comes back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ParallelWidth(7, 1) < 7 && std::chrono::steady_clock::now() < deadline)
        sleepingWork();
    EXPECT_EQ(ParallelWidth(7, 1), 7u);
    EXPECT_TRUE(sameBits(alone, invert())) << "workers back";
    SetThreadCount(0);
}

TEST(ParallelForTest, TheThreadCountIsTheOneSetUntilTheDefaultReturns)
{
    SetThreadCount(5);
    EXPECT_EQ(ThreadCount(), 5u);
    EXPECT_EQ(ParallelWidth(1000, 1), 5u);
    EXPECT_EQ(ParallelWidth(1000, 600), 1u);  // one grain of work: not shared
    SetThreadCount(1);
    EXPECT_EQ(ParallelWidth(1000, 1), 1u);
    EXPECT_THROW(SetThreadCount(maxThreadCount + 1), SBKerror);
    EXPECT_EQ(ThreadCount(), 1u);
    SetThreadCount(0);
    EXPECT_GE(ThreadCount(), 1u);
}

TEST(ParallelForTest, AThreadCountScopeHoldsForItsThreadAloneAndRestoresTheOneBefore)
{
    SetThreadCount(5);
    {
        ThreadCountScope outer(3);
        EXPECT_EQ(ThreadCount(), 3u);
        // The process-wide setting changes under the scope, which still wins.
        SetThreadCount(4);
        EXPECT_EQ(ThreadCount(), 3u);
        {
            ThreadCountScope inner(1);
            EXPECT_EQ(ThreadCount(), 1u);
            EXPECT_EQ(ParallelWidth(1000, 1), 1u);
            std::vector<std::atomic<int>> hits(1000);
            ParallelFor(0, 1000, 1, [&](size_t lo, size_t hi) {
                EXPECT_EQ(hi - lo, 1000u);  // one thread: all of it inline
                for (size_t i = lo; i < hi; ++i)
                    ++hits[i];
            });
            EXPECT_EQ(hits[999], 1);
            {
                ThreadCountScope none(0);  // the process-wide setting again
                EXPECT_EQ(ThreadCount(), 4u);
            }
            EXPECT_EQ(ThreadCount(), 1u);
        }
        EXPECT_EQ(ThreadCount(), 3u);
        // Another thread has no scope: it sees the process-wide setting.
        unsigned elsewhere = 0;
        std::thread([&] { elsewhere = ThreadCount(); }).join();
        EXPECT_EQ(elsewhere, 4u);
        EXPECT_THROW(ThreadCountScope tooMany(maxThreadCount + 1), SBKerror);
        EXPECT_EQ(ThreadCount(), 3u);
    }
    EXPECT_EQ(ThreadCount(), 4u);
    SetThreadCount(0);
}

// The values of SBK_THREADS that are refused, and the message they get.
const char* const badSettings[] = {"0", "-3", "abc", "4x", "99999"};

std::string badSettingMessage(const std::string& value)
{
    return "SBK_THREADS must be a whole number of threads from 1 to " +
           std::to_string(maxThreadCount) + ", not '" + value + "'";
}

TEST(ThreadSettingDeathTest, ABadSettingIsAnErrorOfTheLibraryCall)
{
    // Each in a fresh process, which reads SBK_THREADS anew.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* value : badSettings) {
        SCOPED_TRACE(value);
        EXPECT_EXIT(
            {
                setenv("SBK_THREADS", value, 1);
                try {
                    ThreadCount();
                } catch (const SBKerror& e) {
                    std::fprintf(stderr, "[%s]", e.what());
                    std::exit(3);
                }
                std::exit(0);
            },
            testing::ExitedWithCode(3), "^\\[" + badSettingMessage(value) + "\\]$");
        EXPECT_EXIT(
            {
                setenv("SBK_THREADS", value, 1);
                SBKmatrix a = randomMatrix(300, 300, 1);
                a = a * a;
            },
            testing::ExitedWithCode(1), "^Fatal Error: " + badSettingMessage(value) + "\n$");
    }
}

// ---------------------------------------------------------------------------
// The matrix routines

TEST(ParallelMatrixTest, ProductsAreTheSameBitsAtEveryThreadCount)
{
    struct Shape {
        uint32_t p, q, s;
    };
    // Below the shared size, just above it, in many blocks, with a vector.
    const Shape shapes[] = {{40, 30, 20}, {70, 70, 70}, {300, 260, 270}, {2000, 301, 1}, {9, 3000, 1}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(testing::Message() << shape.p << " x " << shape.q << " x " << shape.s);
        const SBKmatrix a = randomMatrix(shape.p, shape.q, 1);
        const SBKmatrix b = randomMatrix(shape.q, shape.s, 2);
        const SBKmatrix c = randomMatrix(shape.p, shape.s, 3);
        const auto products = atEachCount([&] { return valuesOf(a * b); });
        EXPECT_SAME_AT_EVERY_COUNT(products);
        const auto transposed = atEachCount([&] { return valuesOf(TransposeProduct(a, c)); });
        EXPECT_SAME_AT_EVERY_COUNT(transposed);
        const auto gram = atEachCount([&] { return valuesOf(GramProduct(a)); });
        EXPECT_SAME_AT_EVERY_COUNT(gram);
    }
}

TEST(ParallelMatrixTest, EliminationAndFactorsAreTheSameBitsAtEveryThreadCount)
{
    // Below the shared size, a few lanes, many lanes; dense and triangular
    // (the inverse of a Cholesky factor, as the machines take it), with
    // right-hand sides of no, one and several columns.
    for (uint32_t n : {100u, 140u, 300u, 520u}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        const SBKmatrix dense = randomMatrix(n, n, n);
        const SBKmatrix spd = spdMatrix(n, n + 1);
        SBKmatrix upper;
        chol(spd, upper);
        for (uint32_t m : {0u, 1u, 3u}) {
            SCOPED_TRACE(testing::Message() << "m = " << m);
            const SBKmatrix rhs = randomMatrix(n, m, m);
            for (const SBKmatrix* a : {&dense, static_cast<const SBKmatrix*>(&upper)}) {
                const auto inverse = atEachCount([&] {
                    SBKmatrix x = *a, y = rhs;
                    gaussj(x, y);
                    std::vector<double> both = valuesOf(x);
                    const std::vector<double> solution = valuesOf(y);
                    both.insert(both.end(), solution.begin(), solution.end());
                    return both;
                });
                EXPECT_SAME_AT_EVERY_COUNT(inverse);
                const auto solution = atEachCount([&] {
                    SBKmatrix x = *a, y = rhs;
                    gaussjSolve(x, y);
                    return valuesOf(y);
                });
                EXPECT_SAME_AT_EVERY_COUNT(solution);
            }
        }
        const auto lower = atEachCount([&] {
            SBKmatrix l = spd;
            cholesky(l);
            return valuesOf(l);
        });
        EXPECT_SAME_AT_EVERY_COUNT(lower);
        const auto factor = atEachCount([&] {
            SBKmatrix r;
            chol(spd, r);
            return valuesOf(r);
        });
        EXPECT_SAME_AT_EVERY_COUNT(factor);
    }
}

TEST(ParallelMatrixTest, ElementWiseOperationsAreTheSameBitsAtEveryThreadCount)
{
    const SBKmatrix a = randomMatrix(400, 300, 5);
    const SBKmatrix b = randomMatrix(400, 300, 6);
    const SBKmatrix square = randomMatrix(350, 350, 7);
    const auto results = atEachCount([&] {
        std::vector<double> all;
        auto add = [&](const SBKmatrix& m) {
            const std::vector<double> v = valuesOf(m);
            all.insert(all.end(), v.begin(), v.end());
        };
        SBKmatrix copy = a;
        add(copy);
        copy += b;
        add(copy);
        copy -= a;
        add(copy);
        copy *= -0.7;
        add(copy);
        add(a + b);
        add(a - b);
        add(2.5 * a);
        add(a / 3.0);
        add(sigmoid(a));
        add(pow(a, 2.0));
        add(a.Transpose());
        SBKmatrix t = square;
        add(t.TransposeSelf());
        t.Fill(0.25);
        add(t);
        return all;
    });
    EXPECT_SAME_AT_EVERY_COUNT(results);
}

// ---------------------------------------------------------------------------
// The machines and the sequential trainer

// A set of noisy sinc samples (regression) or of two overlapping classes in
// the plane (classification), in a scratch file.
std::string writeSamples(const ScratchDir& dir, const std::string& name, bool classification,
                         uint32_t n, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::ostringstream text;
    text.precision(17);
    for (uint32_t i = 0; i < n; ++i) {
        if (classification) {
            const int label = i % 2;
            const double x = u(rng) + (label ? 0.4 : -0.4), y = u(rng) * 0.8 + (label ? 0.2 : -0.2);
            text << label << " 2 " << x << ' ' << y << '\n';
        } else {
            const double x = 10 * u(rng);
            const double y = (x == 0 ? 1 : std::sin(x) / x) + 0.1 * noise(rng);
            text << y << " 1 " << x << '\n';
        }
    }
    const std::string path = dir.File(name);
    writeFile(path, text.str());
    return path;
}

// Everything a trained machine shows: its progress lines, the relevance
// flags and weights of the training samples, its posterior and its
// predictions of a large set.
template <class Machine, class... Args>
std::vector<double> trainedMachine(const std::string& training, const std::string& testing,
                                   const char* kernel, double width, Args... args)
{
    SampleSet trainingSet(training.c_str());
    SampleSet testingSet(testing.c_str());
    Kernel k(kernel, width);
    Machine machine(&trainingSet, &k, args...);
    std::ostringstream progress;
    machine.SetProgressStream(&progress);
    machine.train();
    machine.predict(&testingSet);
    std::vector<double> all;
    for (char ch : progress.str())
        all.push_back(ch);
    for (uint32_t i = 0; i < trainingSet.GetSize(); ++i) {
        all.push_back(trainingSet.GetPoint(i)->IsRelevant());
        all.push_back(trainingSet.GetPoint(i)->GetWeight());
    }
    const SBKmachine::Posterior& posterior = machine.GetPosterior();
    all.insert(all.end(), posterior.mu.begin(), posterior.mu.end());
    const std::vector<double> s = valuesOf(posterior.S);
    all.insert(all.end(), s.begin(), s.end());
    all.push_back(posterior.beta);
    for (uint32_t i = 0; i < testingSet.GetSize(); ++i)
        all.push_back(testingSet.GetPoint(i)->GetPrediction());
    return all;
}

TEST(ParallelLearningTest, TheMachinesTrainAndPredictTheSameBitsAtEveryThreadCount)
{
    ScratchDir dir;
    // Large enough that the design matrix, the eliminations and the
    // predictions are shared; the iteration limits keep the runs short.
    const std::string sinc = writeSamples(dir, "sinc.txt", false, 300, 1);
    const std::string sincTest = writeSamples(dir, "sinc_test.txt", false, 6000, 2);
    const std::string plane = writeSamples(dir, "plane.txt", true, 260, 3);
    const std::string planeTest = writeSamples(dir, "plane_test.txt", true, 6000, 4);
    const auto regression = atEachCount([&] {
        return trainedMachine<RegressionMachine>(sinc, sincTest, "gauss", 2.0, uint32_t(25), true,
                                                 1e-4, 100.0);
    });
    EXPECT_SAME_AT_EVERY_COUNT(regression);
    const auto classification = atEachCount([&] {
        return trainedMachine<ClassificationMachine>(plane, planeTest, "gauss", 0.5, uint32_t(12),
                                                     true, 1e-4);
    });
    EXPECT_SAME_AT_EVERY_COUNT(classification);
}

TEST(ParallelLearningTest, TheSequentialTrainerAndTheModelAreTheSameBitsAtEveryThreadCount)
{
    ScratchDir dir;
    struct Case {
        Task task;
        uint32_t n;
        double width;
        size_t memoryBudget;  // small: kernel rows computed when needed
    };
    const Case cases[] = {{Task::Regression, 2500, 3.0, size_t(1) << 30},
                          {Task::Classification, 2500, 0.3, size_t(1) << 30},
                          {Task::Regression, 600, 3.0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << TaskName(c.task) << " N = " << c.n);
        std::mt19937_64 rng(c.n);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        std::vector<double> features, targets;
        for (uint32_t i = 0; i < c.n; ++i) {
            const double x = u(rng), y = u(rng);
            features.push_back(x);
            features.push_back(y);
            // A checkerboard of four by four fields: many relevance vectors.
            const bool field = (int(std::floor(2 * x + 2)) + int(std::floor(2 * y + 2))) % 2 != 0;
            targets.push_back(c.task == Task::Classification ? (u(rng) < 0.9 ? field : !field)
                                                             : std::sin(3 * x) * y + 0.1 * u(rng));
        }
        TrainingData data;
        data.features = features.data();
        data.rows = c.n;
        data.dimension = 2;
        data.targets = targets.data();
        SequentialSettings settings;
        settings.task = c.task;
        settings.width = c.width;
        settings.memoryBudget = c.memoryBudget;
        const auto results = atEachCount([&] {
            const SBKmodel model = TrainSequential(data, settings);
            const std::string file = dir.File("model.txt");
            model.Save(file);
            std::vector<double> all;
            for (char ch : readFile(file))
                all.push_back(ch);
            std::vector<double> mean(c.n), variance(c.n);
            model.Predict(features.data(), c.n, mean.data(), variance.data());
            all.insert(all.end(), mean.begin(), mean.end());
            all.insert(all.end(), variance.begin(), variance.end());
            return all;
        });
        EXPECT_SAME_AT_EVERY_COUNT(results);
    }
}

// ---------------------------------------------------------------------------
// The programs

// A run directory beside a data directory that holds the demonstration data
// and two larger generated training sets.
class ProgramDir : public ScratchDir {
public:
    ProgramDir()
    {
        fs::create_directory(Root() / "data");
        fs::create_directory(Root() / "run");
        for (const char* name : {"sin.txt", "VorpelSynthetic.txt"})
            fs::copy_file(fs::path(SBK_SOURCE_DIR) / "data" / name, Root() / "data" / name);
        writeSamples(*this, "data/sinc400.txt", false, 400, 7);
        writeSamples(*this, "data/plane300.txt", true, 300, 8);
    }

    // Everything the program wrote, with the file it leaves in run/.
    std::string run(const std::string& program, const std::vector<std::string>& args,
                    const std::string& output, const std::string& threads) const
    {
        const Command command{builtProgram(program), args, "", (Root() / "run").string(),
                              {{"SBK_THREADS", threads}, {"SBK_VIEWER", ""}}};
        const RunResult result = runCommand(command);
        const fs::path file = Root() / "run" / output;
        const std::string written = fileExists(file) ? readFile(file) : "(none)";
        fs::remove(file);
        return std::to_string(result.status) + "\n" + result.out + "\n" + result.err + "\n" + written;
    }
};

struct ProgramCase {
    const char* program;
    std::vector<std::string> args;
    const char* output;
};

void PrintTo(const ProgramCase& c, std::ostream* out)
{
    *out << c.program;
}

// Each program on data large enough for its shared parts, a run each.
class ParallelProgramTest : public testing::TestWithParam<ProgramCase> {
protected:
    void SetUp() override
    {
        if (!fileExists(builtProgram(GetParam().program)))
            GTEST_SKIP() << GetParam().program << " is not built";
    }
    ProgramDir dir;
};

TEST_P(ParallelProgramTest, EveryThreadCountGivesTheSameBytes)
{
    const ProgramCase& c = GetParam();
    const std::string one = dir.run(c.program, c.args, c.output, "1");
    EXPECT_EQ(one.substr(0, 2), "0\n") << one.substr(0, 2000);
    for (unsigned threads : sharedCounts)
        EXPECT_EQ(dir.run(c.program, c.args, c.output, std::to_string(threads)), one)
            << "at " << threads << " threads";
}

TEST_P(ParallelProgramTest, ABadSettingStopsItWithItsMessage)
{
    const ProgramCase& c = GetParam();
    for (const char* value : badSettings) {
        const Command command{builtProgram(c.program), c.args, "", (dir.Root() / "run").string(),
                              {{"SBK_THREADS", value}, {"SBK_VIEWER", ""}}};
        const RunResult result = runCommand(command);
        EXPECT_EQ(result.status, 1) << value;
        EXPECT_EQ(result.err, "Fatal Error: " + badSettingMessage(value) + "\n") << value;
        EXPECT_FALSE(fileExists(dir.Root() / "run" / c.output)) << value;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ParallelProgramTest,
    testing::Values(
        ProgramCase{"sbkfit",
                    {"../data/sinc400.txt", "../data/sin.txt", "fit.txt", "+gauss", "2", "0.0001", "100", "30"},
                    "fit.txt"},
        ProgramCase{"sbklabel",
                    {"../data/plane300.txt", "../data/VorpelSynthetic.txt", "label.txt", "+gauss", "0.5", "0.0001", "12"},
                    "label.txt"},
        ProgramCase{"curveshow", {}, "curveshow_plot.ps"},
        ProgramCase{"planeshow", {}, "planeshow_plot.ps"}),
    [](const testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.program); });

}  // namespace
