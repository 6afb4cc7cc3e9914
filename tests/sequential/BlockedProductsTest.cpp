// The blocked products of the sequential trainer against a plain loop that
// sums every product in the documented order: the same bits on every shape
// (edges of the register tiles, of the row blocks and of the chunks of a
// sum, sums of fewer than four terms) and at every thread count.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sbk/base/Parallel.h"
#include "sbk/sequential/BlockedProducts.h"
#include "support/Random.h"

using namespace sbk;

namespace {

// The documented order, one term at a time: lanes l = 0..3 over the
// positions p = l mod 4 below the last multiple of 4, (q0 + q1) + (q2 + q3),
// then the remaining terms.
double plainDot(const double* x, const double* y, std::size_t n)
{
    const std::size_t n4 = n - n % 4;
    double q[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t p = 0; p < n4; ++p)
        q[p % 4] += x[p] * y[p];
    double result = (q[0] + q[1]) + (q[2] + q[3]);
    for (std::size_t p = n4; p < n; ++p)
        result += x[p] * y[p];
    return result;
}

struct Shape {
    std::size_t rows, cols, n;
};

TEST(BlockedProducts, SameBitsAsThePlainLoopAtEveryThreadCount)
{
    const Shape shapes[] = {{1, 1, 1},   {2, 3, 3},    {5, 7, 4},     {25, 9, 257},
                            {50, 13, 1031}, {97, 41, 600}, {300, 5, 2049}, {3, 70, 513}};
    testsupport::Random random(3);
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::to_string(s.rows) + " x " + std::to_string(s.cols) + " x " + std::to_string(s.n));
        // Strides beyond the lengths, so that reading past a vector shows.
        const std::size_t lda = s.n + 3, ldb = s.n + 1, ldo = s.cols + 2;
        std::vector<double> a(s.rows * lda), b(s.cols * ldb);
        for (double& v : a)
            v = random.normal();
        for (double& v : b)
            v = random.normal();
        std::vector<double> expected(s.rows * ldo, -1.0);
        for (std::size_t i = 0; i < s.rows; ++i)
            for (std::size_t c = 0; c < s.cols; ++c) {
                expected[i * ldo + c] = plainDot(&a[i * lda], &b[c * ldb], s.n);
                const double one = OrderedDot(&a[i * lda], &b[c * ldb], s.n);
                ASSERT_EQ(0, std::memcmp(&one, &expected[i * ldo + c], sizeof one));
            }
        std::vector<double> serial(s.rows * ldo, -1.0);
        CrossProductsSerial(a.data(), lda, s.rows, b.data(), ldb, s.cols, s.n, serial.data(), ldo);
        EXPECT_EQ(0, std::memcmp(serial.data(), expected.data(), serial.size() * sizeof(double)));
        for (unsigned threads : {1u, 2u, 3u, 7u}) {
            ThreadCountScope scope(threads);
            std::vector<double> out(s.rows * ldo, -1.0);
            CrossProducts(a.data(), lda, s.rows, b.data(), ldb, s.cols, s.n, out.data(), ldo);
            EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), out.size() * sizeof(double)))
                << threads << " threads";
        }
    }
}

} // namespace
