// The kernel matrix of the sequential trainer: its exponential against the
// C library's, and its values, kept or evaluated again, against a plain
// loop over the pairs at every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "sbk/base/Parallel.h"
#include "sbk/base/SBKerror.h"
#include "sbk/sequential/BlockedProducts.h"
#include "sbk/sequential/KernelDesign.h"
#include "sbk/sequential/SequentialTrainer.h"
#include "sbk/sequential/VectorExp.h"
#include "support/Random.h"

using namespace sbk;

namespace {

int64_t ulpsApart(double a, double b)
{
    int64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return std::llabs(x - y);
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(VectorExp, WithinOneUnitOfTheLibraryExpOverTheKernelRange)
{
    // The arguments the gauss and laplace kernels give, -d for d >= 0, down
    // to where the results leave the normal range.
    const std::size_t count = 2000001;
    std::vector<double> x(count);
    for (std::size_t i = 0; i < count; ++i)
        x[i] = -708.0 * static_cast<double>(i) / static_cast<double>(count - 1);
    testsupport::Random random(11);
    for (int i = 0; i < 100000; ++i)
        x.push_back(-std::abs(random.normal()) * 3.0);
    std::vector<double> y = x;
    VectorExp(y.data(), y.size());
    int64_t worst = 0;
    double worstAt = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const int64_t u = ulpsApart(y[i], std::exp(x[i]));
        if (u > worst) {
            worst = u;
            worstAt = x[i];
        }
    }
    EXPECT_LE(worst, 1) << "at " << worstAt;
}

TEST(VectorExp, EdgesOfTheRange)
{
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(sameBits(VectorExp(0.0), 1.0));
    EXPECT_TRUE(sameBits(VectorExp(-inf), 0.0));
    EXPECT_TRUE(sameBits(VectorExp(-800.0), 0.0));
    EXPECT_TRUE(std::isnan(VectorExp(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(VectorExp(800.0), inf);
    EXPECT_LE(ulpsApart(VectorExp(1.0), std::exp(1.0)), 1);
    // Subnormal results: rounded once, so at most one step of the smallest
    // subnormal from the library's.
    for (double x = -745.0; x < -708.4; x += 0.37) {
        const double y = VectorExp(x), e = std::exp(x);
        EXPECT_LE(std::abs(y - e), 4.9406564584124654e-324 + 2.3e-16 * e) << x;
    }
}

TEST(VectorExp, TheSameBitsAtEveryPositionAndLength)
{
    testsupport::Random random(5);
    std::vector<double> x(23);
    for (double& v : x)
        v = -std::abs(random.normal()) * 50.0;
    std::vector<double> one(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        one[i] = VectorExp(x[i]);
    for (std::size_t start = 0; start < 5; ++start)
        for (std::size_t length = 0; start + length <= x.size(); ++length) {
            std::vector<double> y(x.begin() + start, x.begin() + start + length);
            VectorExp(y.data(), y.size());
            if (length > 0) {  // an empty vector's data may be null
                ASSERT_EQ(0, std::memcmp(y.data(), one.data() + start, length * sizeof(double)))
                    << start << " " << length;
            }
        }
}

struct DesignCase {
    const char* kernel;
    double width, degree;
    uint32_t rows, dimension;
};

// k(x_a, x_b) one pair at a time: the scaled quantity summed in feature
// order, then VectorExp for the exponential kernels and the kernel
// function's own formula for the others.
double plainValue(const DesignCase& c, const KernelFunction& kernel, const double* a, const double* b)
{
    const std::string name = c.kernel;
    if (name != "gauss" && name != "laplace")
        return kernel(a, b, c.dimension);
    double sum = 0.0;
    for (uint32_t f = 0; f < c.dimension; ++f) {
        const double d = a[f] - b[f];
        sum += d * d;
    }
    const double q = sum * (1.0 / (c.width * c.width));
    return VectorExp(name == "gauss" ? -q : -std::sqrt(q));
}

TEST(KernelDesign, KeptAndEvaluatedRowsAreThePlainValuesAtEveryThreadCount)
{
    // Sizes at and across the edges of the tiles and of the four-centre
    // blocks; every kind of quantity and formula.
    const DesignCase cases[] = {
        {"gauss", 1.5, 1.0, 1, 1},    {"gauss", 0.7, 1.0, 7, 3},    {"gauss", 2.0, 1.0, 64, 1},
        {"gauss", 0.9, 1.0, 131, 2},  {"laplace", 1.2, 1.0, 70, 3}, {"cauchy", 1.0, 1.0, 66, 2},
        {"poly", 2.0, 2.0, 65, 4},    {"tps", 1.3, 1.0, 129, 1},
    };
    testsupport::Random random(7);
    for (const DesignCase& c : cases) {
        SCOPED_TRACE(std::string(c.kernel) + " N = " + std::to_string(c.rows) + " D = " +
                     std::to_string(c.dimension));
        std::vector<double> x(std::size_t(c.rows) * c.dimension);
        for (double& v : x)
            v = random.normal();
        const KernelFunction kernel(c.kernel, c.width, c.degree);
        const std::size_t n = c.rows;
        std::vector<double> expected(n * n);
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = 0; b < n; ++b)
                expected[a * n + b] = plainValue(c, kernel, &x[a * c.dimension], &x[b * c.dimension]);
        for (unsigned threads : {1u, 2u, 3u, 7u}) {
            ThreadCountScope scope(threads);
            for (std::size_t budget : {std::size_t(0), std::size_t(1) << 30}) {
                const KernelDesign design(x.data(), c.rows, c.dimension, kernel, true, budget);
                ASSERT_EQ(budget != 0, design.Cached());
                std::vector<double> column(n);
                for (uint32_t j = 0; j < c.rows; ++j) {
                    design.Column(j + 1, column.data());
                    ASSERT_EQ(0, std::memcmp(column.data(), &expected[j * n], n * sizeof(double)))
                        << "column " << j << ", " << threads << " threads, budget " << budget;
                }
            }
        }
    }
}


// The sum of the products of a kept matrix for a row in segment q, one term
// at a time: per lane, each segment's sum from 0 added in segment order,
// then the lanes, then the tail.
template <class Term>
double segmentedSum(const Term& term, std::size_t n, const std::vector<uint32_t>& starts, std::size_t row)
{
    const std::size_t n4 = n - n % 4;
    std::size_t q = 0;
    while (q + 1 < starts.size() && starts[q + 1] <= row)
        ++q;
    double lane[4];
    for (std::size_t m = 0; m < 4; ++m) {
        lane[m] = 0.0;
        for (std::size_t p = 0; p <= q; ++p) {
            const std::size_t end = p < q ? starts[p + 1] : n4;
            double sum = 0.0;
            for (std::size_t j = starts[p] + m; j < end; j += 4)
                sum += term(j);
            lane[m] += sum;
        }
    }
    double result = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (std::size_t j = n4; j < n; ++j)
        result += term(j);
    return result;
}

TEST(KernelDesign, SumSegmentsAreRunsOfWholeTilesWithAboutEqualShares)
{
    const uint32_t T = 32;
    for (uint32_t n : {1u, 32u, 33u, 100u, 767u, 768u, 769u, 5000u, 10000u, 100000u}) {
        SCOPED_TRACE(n);
        const std::vector<uint32_t> starts = KernelDesign::SumSegments(n);
        const std::size_t B = (n + T - 1) / T, tiles = B * (B + 1) / 2;
        ASSERT_FALSE(starts.empty());
        EXPECT_EQ(0u, starts[0]);
        EXPECT_LE(starts.size(), std::min<std::size_t>(KernelDesign::kSumSegments, B));
        if (B >= 2 * KernelDesign::kSumSegments) {
            EXPECT_EQ(KernelDesign::kSumSegments, starts.size());
        }
        for (std::size_t p = 0; p < starts.size(); ++p) {
            EXPECT_EQ(0u, starts[p] % T);
            EXPECT_LT(starts[p], n);
            const std::size_t I0 = starts[p] / T, I1 = p + 1 < starts.size() ? starts[p + 1] / T : B;
            ASSERT_LT(I0, I1);
            // Its tiles: at most a share of the triangle and one block row.
            std::size_t own = 0;
            for (std::size_t I = I0; I < I1; ++I)
                own += B - I;
            EXPECT_LE(own, tiles / starts.size() + B) << "segment " << p;
        }
    }
}

// The products against a plain loop in the documented order (the segmented
// sums), bit for bit, the matrix kept and its rows evaluated again: for
// sizes around the tiles' edges, every remainder modulo 4 and around the
// count of segments (24 block rows and more), with one vector (the pass of
// an addition) and several (up to more than one sweep takes), the norms
// weighted, plain or not asked for, the bias and the linear terms among the
// candidates or not (a linear term's sums are OrderedDots of its feature's
// values), on 1, 2, 3 and 7 threads.
TEST(KernelDesign, ProductsAreTheSegmentedSumsAtEveryThreadCount)
{
    const uint32_t sizes[] = {1, 3, 6, 31, 33, 63, 64, 66, 129, 203, 767, 768, 771, 801, 1603};
    testsupport::Random random(9);
    for (uint32_t n : sizes)
        for (uint32_t k : {1u, 3u, 8u, 17u}) {
            // 17 vectors take two sweeps over the kept matrix.
            if ((n > 1000 && k == 3) || (k == 17 && n != 66 && n != 771))
                continue;
            SCOPED_TRACE("N = " + std::to_string(n) + ", k = " + std::to_string(k));
            std::vector<double> x(std::size_t(n) * 2), v(std::size_t(n) * k), w(n);
            for (double& e : x)
                e = random.normal();
            for (double& e : v)
                e = random.normal();
            for (double& e : w)
                e = random.uniform();
            const KernelFunction kernel("gauss", 1.1);
            const std::vector<uint32_t> starts = KernelDesign::SumSegments(n);
            for (int variant = 0; variant < 4; ++variant) {
                const bool bias = variant % 2 == 1, linear = variant >= 2;
                const uint32_t b = bias ? 1 : 0, offset = b + (linear ? 2 : 0), candidates = n + offset;
                const KernelDesign reference(x.data(), n, 2, kernel, false, 0);
                std::vector<double> expected(std::size_t(candidates) * k), weightedNorms(candidates),
                    plainNorms(candidates), column(n), ones(n, 1.0), squares(n);
                for (uint32_t j = 0; j < candidates; ++j) {
                    if (bias && j == 0) {
                        // The bias column's sums are plain totals.
                        for (uint32_t c = 0; c < k; ++c)
                            expected[c] = OrderedDot(ones.data(), &v[std::size_t(c) * n], n);
                        weightedNorms[0] = OrderedDot(ones.data(), w.data(), n);
                        plainNorms[0] = n;
                        continue;
                    }
                    if (j < offset) {
                        // Feature j - b of every sample.
                        for (uint32_t t = 0; t < n; ++t) {
                            column[t] = x[std::size_t(t) * 2 + (j - b)];
                            squares[t] = column[t] * column[t];
                        }
                        for (uint32_t c = 0; c < k; ++c)
                            expected[std::size_t(j) * k + c] = OrderedDot(column.data(), &v[std::size_t(c) * n], n);
                        weightedNorms[j] = OrderedDot(squares.data(), w.data(), n);
                        plainNorms[j] = OrderedDot(column.data(), column.data(), n);
                        continue;
                    }
                    reference.Column(j - offset, column.data());
                    const std::size_t row = j - offset;
                    for (uint32_t c = 0; c < k; ++c) {
                        const double* vc = &v[std::size_t(c) * n];
                        expected[std::size_t(j) * k + c] =
                            segmentedSum([&](std::size_t t) { return column[t] * vc[t]; }, n, starts, row);
                    }
                    weightedNorms[j] =
                        segmentedSum([&](std::size_t t) { return w[t] * (column[t] * column[t]); }, n, starts, row);
                    plainNorms[j] = segmentedSum([&](std::size_t t) { return column[t] * column[t]; }, n, starts, row);
                }
                const std::size_t bytes = expected.size() * sizeof(double), normBytes = candidates * sizeof(double);
                for (unsigned threads : {1u, 2u, 3u, 7u}) {
                    ThreadCountScope scope(threads);
                    for (bool kept : {false, true}) {
                        SCOPED_TRACE(std::to_string(threads) + " threads, " + (kept ? "kept" : "evaluated") +
                                     ", bias " + std::to_string(bias) + ", linear " + std::to_string(linear));
                        const KernelDesign design(x.data(), n, 2, kernel, bias, kept ? std::size_t(1) << 30 : 0,
                                                  linear);
                        ASSERT_EQ(kept, design.Cached());
                        ASSERT_EQ(design.Candidates(), candidates);
                        for (uint32_t j = b; j < offset; ++j) {
                            design.Column(j, column.data());
                            for (uint32_t t = 0; t < n; ++t)
                                ASSERT_EQ(column[t], x[std::size_t(t) * 2 + (j - b)]) << "linear column " << j;
                        }
                        std::vector<double> out(expected.size(), -1.0), norms(candidates, -1.0);
                        design.Products(v.data(), k, out.data(), w.data(), norms.data());
                        EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), bytes));
                        EXPECT_EQ(0, std::memcmp(norms.data(), weightedNorms.data(), normBytes));
                        design.Products(v.data(), k, out.data(), nullptr, norms.data());
                        EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), bytes));
                        EXPECT_EQ(0, std::memcmp(norms.data(), plainNorms.data(), normBytes));
                        std::fill(out.begin(), out.end(), -1.0);
                        design.Products(v.data(), k, out.data(), nullptr, nullptr);
                        EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), bytes));
                    }
                }
            }
        }
}

// A whole fit with every sample a centre and the matrix kept (enough
// samples for every segment): the same model file on one thread and on seven.
TEST(KernelDesign, AFitOverTheKeptMatrixIsTheSameFileOnOneAndSevenThreads)
{
    const uint32_t n = 1100;
    testsupport::Random random(61);
    std::vector<double> x(2 * n), regression(n), labels(n);
    for (uint32_t i = 0; i < n; ++i) {
        const double a = 20.0 * random.uniform() - 10.0, b = random.normal();
        x[2 * i] = a;
        x[2 * i + 1] = b;
        regression[i] = (a == 0.0 ? 1.0 : std::sin(a) / a) + 0.1 * random.normal();
        labels[i] = std::sin(0.5 * a) + 0.3 * b + 0.5 * random.normal() > 0.0 ? 1.0 : 0.0;
    }
    for (Task task : {Task::Regression, Task::Classification}) {
        SCOPED_TRACE(task == Task::Regression ? "regression" : "classification");
        SequentialSettings settings;
        settings.task = task;
        settings.width = 2.0;
        const TrainingData data{x.data(), n, 2, task == Task::Regression ? regression.data() : labels.data(),
                                nullptr};
        std::string files[2];
        for (int t = 0; t < 2; ++t) {
            ThreadCountScope scope(t == 0 ? 1 : 7);
            std::ostringstream written;
            TrainSequential(data, settings).Write(written);
            files[t] = written.str();
        }
        EXPECT_GT(files[0].size(), 100u);
        EXPECT_TRUE(files[0] == files[1]) << "the model file differs between one and seven threads";
    }
}

// A design of chosen centres: its products against a plain loop that sums
// each block of kRowBlock rows in OrderedDot order and adds the blocks'
// sums in order, bit for bit, with the block kept and evaluated in strips,
// on one thread and on seven; its columns the same bits as those of the
// design over every sample (a linear term's: its feature's values).
TEST(KernelDesign, ProductsOfChosenCentresAreBlockSumsOfOrderedDots)
{
    const uint32_t B = KernelDesign::kRowBlock;
    struct SubsetCase {
        uint32_t rows, stride, first;
    };
    // One short block; blocks and a short last one; exactly two blocks;
    // a single centre.
    const SubsetCase cases[] = {{203, 5, 2}, {2 * B + 101, 37, 0}, {2 * B, 61, 7}, {B + 3, 100000, 4}};
    testsupport::Random random(13);
    const KernelFunction kernel("gauss", 0.9);
    for (const SubsetCase& sc : cases) {
        const uint32_t n = sc.rows;
        std::vector<uint32_t> centres;
        for (uint32_t i = sc.first; i < n; i += sc.stride)
            centres.push_back(i);
        const uint32_t K = static_cast<uint32_t>(centres.size());
        std::vector<double> x(std::size_t(n) * 3), w(n);
        for (double& e : x)
            e = random.normal();
        for (double& e : w)
            e = random.uniform();
        const KernelDesign all(x.data(), n, 3, kernel, false, 0);
        for (uint32_t k : {1u, 6u}) {
            SCOPED_TRACE("N = " + std::to_string(n) + ", K = " + std::to_string(K) + ", k = " + std::to_string(k));
            std::vector<double> v(std::size_t(n) * k);
            for (double& e : v)
                e = random.normal();
            auto blockSum = [&](const double* a, const double* b) {
                double sum = 0.0;
                for (uint32_t r0 = 0; r0 < n; r0 += B)
                    sum += OrderedDot(a + r0, b + r0, std::min(B, n - r0));
                return sum;
            };
            for (int variant = 0; variant < 4; ++variant) {
                const bool bias = variant % 2 == 1, linear = variant >= 2;
                const uint32_t b = bias ? 1 : 0, offset = b + (linear ? 3 : 0), C = K + offset;
                std::vector<double> expected(std::size_t(C) * k), weighted(C), plain(C), column(n), squares(n);
                std::vector<std::vector<double>> columns(C);
                for (uint32_t j = 0; j < C; ++j) {
                    if (bias && j == 0)
                        column.assign(n, 1.0);
                    else if (j < offset)
                        for (uint32_t t = 0; t < n; ++t)
                            column[t] = x[std::size_t(t) * 3 + (j - b)];
                    else
                        all.Column(centres[j - offset], column.data());
                    columns[j] = column;
                    for (uint32_t c = 0; c < k; ++c)
                        expected[std::size_t(j) * k + c] = blockSum(column.data(), &v[std::size_t(c) * n]);
                    for (uint32_t t = 0; t < n; ++t)
                        squares[t] = column[t] * column[t];
                    weighted[j] = blockSum(squares.data(), w.data());
                    plain[j] = blockSum(column.data(), column.data());
                }
                if (bias)
                    plain[0] = n;
                for (unsigned threads : {1u, 7u}) {
                    ThreadCountScope scope(threads);
                    for (std::size_t budget : {std::size_t(0), std::size_t(1) << 30}) {
                        const KernelDesign design(x.data(), n, 3, kernel, bias, budget, centres, linear);
                        ASSERT_EQ(design.Candidates(), C);
                        ASSERT_EQ(design.Cached(), budget != 0);
                        for (uint32_t j = 0; j < C; ++j) {
                            design.Column(j, column.data());
                            ASSERT_EQ(0, std::memcmp(column.data(), columns[j].data(), n * sizeof(double))) << j;
                        }
                        std::vector<double> out(expected.size(), -1.0), norms(C, -1.0);
                        design.Products(v.data(), k, out.data(), w.data(), norms.data());
                        EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), out.size() * sizeof(double)))
                            << threads << " threads, budget " << budget << ", bias " << bias << ", linear " << linear;
                        EXPECT_EQ(0, std::memcmp(norms.data(), weighted.data(), C * sizeof(double)))
                            << threads << " threads, budget " << budget << ", bias " << bias << ", linear " << linear;
                        design.Products(v.data(), k, out.data(), nullptr, norms.data());
                        EXPECT_EQ(0, std::memcmp(norms.data(), plain.data(), C * sizeof(double)))
                            << threads << " threads, budget " << budget << ", bias " << bias << ", linear " << linear;
                    }
                }
            }
        }
    }
}

TEST(KernelDesign, ChosenCentresMapToTheirSamples)
{
    std::vector<double> x(20);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = 0.1 * static_cast<double>(i);
    const KernelFunction kernel("gauss", 1.0);
    for (bool bias : {false, true}) {
        const uint32_t o = bias ? 1 : 0;
        const KernelDesign design(x.data(), 10, 2, kernel, bias, 1 << 20, {1, 4, 9});
        EXPECT_TRUE(design.Subset());
        EXPECT_EQ(design.Centres(), 3u);
        EXPECT_EQ(design.Candidates(), 3u + o);
        EXPECT_EQ(design.SampleOf(o + 1), 4u);
        EXPECT_EQ(design.CandidateOf(9), int64_t(2 + o));
        EXPECT_EQ(design.CandidateOf(5), -1);
        EXPECT_EQ(design.CandidateOf(10), -1);
        const KernelDesign every(x.data(), 10, 2, kernel, bias, 1 << 20);
        EXPECT_FALSE(every.Subset());
        EXPECT_EQ(every.CandidateOf(5), int64_t(5 + o));
        // The linear terms of the two features come between the bias and
        // the kernels.
        const KernelDesign linearCentres(x.data(), 10, 2, kernel, bias, 1 << 20, {1, 4, 9}, true);
        const KernelDesign linearEvery(x.data(), 10, 2, kernel, bias, 1 << 20, true);
        for (const KernelDesign* d : {&linearCentres, &linearEvery}) {
            EXPECT_EQ(d->Candidates(), d->Centres() + o + 2);
            EXPECT_EQ(d->KernelOffset(), o + 2);
            EXPECT_FALSE(d->IsLinear(o + 2));
            EXPECT_TRUE(d->IsLinear(o + 1));
            EXPECT_EQ(d->FeatureOf(o + 1), 1u);
            EXPECT_EQ(bias, !d->IsLinear(0));
            EXPECT_EQ(d->SampleOf(o + 2 + 1), d->Subset() ? 4u : 1u);
            EXPECT_EQ(d->CandidateOf(9), int64_t(o + 2 + (d->Subset() ? 2 : 9)));
        }
    }
    // Centres out of range, out of order, repeated, or none.
    const std::vector<std::vector<uint32_t>> bad = {{}, {3, 10}, {4, 2}, {2, 2}};
    for (const auto& centres : bad)
        EXPECT_THROW(KernelDesign(x.data(), 10, 2, kernel, true, 1 << 20, centres), SBKerror);
}

} // namespace
