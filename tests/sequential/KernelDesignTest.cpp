// The kernel matrix of the sequential trainer: its exponential against the
// C library's, and its values, kept or evaluated again, against a plain
// loop over the pairs at every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sbk/base/Parallel.h"
#include "sbk/base/SBKerror.h"
#include "sbk/sequential/BlockedProducts.h"
#include "sbk/sequential/KernelDesign.h"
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


TEST(KernelDesign, ProductsAreOrderedDotsOfTheRowsAtEveryThreadCount)
{
    // Sizes around the tiles' edges and with every remainder modulo 4; one
    // vector (the pass of an addition) and several, with and without
    // weighted norms, the bias among the candidates or not.
    const uint32_t sizes[] = {1, 3, 6, 31, 33, 63, 64, 66, 129, 203};
    testsupport::Random random(9);
    for (uint32_t n : sizes)
        for (uint32_t k : {1u, 5u}) {
            SCOPED_TRACE("N = " + std::to_string(n) + ", k = " + std::to_string(k));
            std::vector<double> x(std::size_t(n) * 2), v(std::size_t(n) * k), w(n);
            for (double& e : x)
                e = random.normal();
            for (double& e : v)
                e = random.normal();
            for (double& e : w)
                e = random.uniform();
            const KernelFunction kernel("gauss", 1.1);
            for (bool bias : {false, true}) {
                const uint32_t offset = bias ? 1 : 0, candidates = n + offset;
                const KernelDesign reference(x.data(), n, 2, kernel, bias, 0);
                std::vector<double> expected(std::size_t(candidates) * k), expectedNorms(candidates),
                    plainNorms(candidates), column(n), squares(n);
                for (uint32_t j = 0; j < candidates; ++j) {
                    reference.Column(j, column.data());
                    for (uint32_t c = 0; c < k; ++c)
                        expected[std::size_t(j) * k + c] = OrderedDot(column.data(), &v[std::size_t(c) * n], n);
                    for (uint32_t t = 0; t < n; ++t)
                        squares[t] = column[t] * column[t];
                    expectedNorms[j] = OrderedDot(squares.data(), w.data(), n);
                    plainNorms[j] = OrderedDot(column.data(), column.data(), n);
                }
                if (bias) {
                    // The bias column's sums are plain totals.
                    std::vector<double> ones(n, 1.0);
                    for (uint32_t c = 0; c < k; ++c)
                        expected[c] = OrderedDot(ones.data(), &v[std::size_t(c) * n], n);
                    expectedNorms[0] = OrderedDot(ones.data(), w.data(), n);
                    plainNorms[0] = n;
                }
                for (unsigned threads : {1u, 2u, 3u, 7u}) {
                    ThreadCountScope scope(threads);
                    for (std::size_t budget : {std::size_t(0), std::size_t(1) << 30}) {
                        const KernelDesign design(x.data(), n, 2, kernel, bias, budget);
                        std::vector<double> out(expected.size(), -1.0), norms(candidates, -1.0);
                        design.Products(v.data(), k, out.data(), w.data(), norms.data());
                        EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), out.size() * sizeof(double)))
                            << threads << " threads, budget " << budget << ", bias " << bias;
                        EXPECT_EQ(0, std::memcmp(norms.data(), expectedNorms.data(), norms.size() * sizeof(double)))
                            << threads << " threads, budget " << budget << ", bias " << bias;
                        design.Products(v.data(), k, out.data(), nullptr, norms.data());
                        EXPECT_EQ(0, std::memcmp(norms.data(), plainNorms.data(), norms.size() * sizeof(double)))
                            << threads << " threads, budget " << budget << ", bias " << bias;
                    }
                }
            }
        }
}

// A design of chosen centres: its products against a plain loop that sums
// each block of kRowBlock rows in OrderedDot order and adds the blocks'
// sums in order, bit for bit, with the block kept and evaluated in strips,
// on one thread and on seven; its columns the same bits as those of the
// design over every sample.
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
            for (bool bias : {false, true}) {
                const uint32_t offset = bias ? 1 : 0, C = K + offset;
                std::vector<double> expected(std::size_t(C) * k), weighted(C), plain(C), column(n), squares(n);
                std::vector<std::vector<double>> columns(C);
                for (uint32_t j = 0; j < C; ++j) {
                    if (bias && j == 0)
                        column.assign(n, 1.0);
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
                        const KernelDesign design(x.data(), n, 3, kernel, bias, budget, centres);
                        ASSERT_EQ(design.Candidates(), C);
                        ASSERT_EQ(design.Cached(), budget != 0);
                        for (uint32_t j = 0; j < C; ++j) {
                            design.Column(j, column.data());
                            ASSERT_EQ(0, std::memcmp(column.data(), columns[j].data(), n * sizeof(double))) << j;
                        }
                        std::vector<double> out(expected.size(), -1.0), norms(C, -1.0);
                        design.Products(v.data(), k, out.data(), w.data(), norms.data());
                        EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), out.size() * sizeof(double)))
                            << threads << " threads, budget " << budget << ", bias " << bias;
                        EXPECT_EQ(0, std::memcmp(norms.data(), weighted.data(), C * sizeof(double)))
                            << threads << " threads, budget " << budget << ", bias " << bias;
                        design.Products(v.data(), k, out.data(), nullptr, norms.data());
                        EXPECT_EQ(0, std::memcmp(norms.data(), plain.data(), C * sizeof(double)))
                            << threads << " threads, budget " << budget << ", bias " << bias;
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
    }
    // Centres out of range, out of order, repeated, or none.
    const std::vector<std::vector<uint32_t>> bad = {{}, {3, 10}, {4, 2}, {2, 2}};
    for (const auto& centres : bad)
        EXPECT_THROW(KernelDesign(x.data(), 10, 2, kernel, true, 1 << 20, centres), SBKerror);
}

} // namespace
