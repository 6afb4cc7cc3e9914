// The blocked products of the sequential trainer (CrossProducts) beside
// Eigen's matrix product on the same shapes, and against the machine's peak.
//   bench_products [repeats]
// Shapes (rows x n) by (n x cols), as the trainer meets them: a pass over
// the kernel matrix with 1, 8, 32 and 96 vectors (N = 5000), a full
// classification refresh (N = 2000, 90 vectors), the regression refresh's
// G Sigma (C = 2000, M = 150) and the Hessian of the mode search
// (M = 150, N = 2000). For each: the best of the repeats of CrossProducts
// on one thread and on every thread (SBK_THREADS), and of Eigen's product on
// one thread compiled with -march=native (its fused multiply-add included,
// which the library does not use: every product and sum is rounded on its
// own). GFLOP/s count 2 flops per term. The peak is 8 flops per cycle per
// core (four lanes, one multiply and one add per cycle each, AVX2 without
// fused multiply-add) at the clock that /proc/cpuinfo reports; with fused
// multiply-add the hardware does 16.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sbk/base/Parallel.h"
#include "sbk/sequential/BlockedProducts.h"

double EigenCrossProducts(const double* a, long rows, const double* b, long cols, long n, double* out, int repeats);

namespace {

double cpuMHz()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("cpu MHz", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos)
                return std::atof(line.c_str() + colon + 1);
        }
    return 0.0;
}

template <class F>
double best(int repeats, const F& f)
{
    double result = 1e300;
    for (int k = 0; k < repeats; ++k) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        result = s < result ? s : result;
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
    struct Shape {
        const char* what;
        long rows, n, cols;
    };
    const Shape shapes[] = {{"kernel pass, 1 vector", 5000, 5000, 1},
                            {"kernel pass, 8 vectors", 5000, 5000, 8},
                            {"kernel pass, 32 vectors", 5000, 5000, 32},
                            {"kernel pass, 96 vectors", 5000, 5000, 96},
                            {"classification refresh", 2000, 2000, 91},
                            {"regression refresh G Sigma", 2000, 150, 150},
                            {"mode search Hessian", 150, 2000, 150}};
    const double ghz = cpuMHz() / 1000.0;
    const unsigned threads = sbk::ThreadCount();
    std::printf("peak per core: %.1f GFLOP/s without fused multiply-add (%.2f GHz x 8), %.1f with\n",
                8 * ghz, ghz, 16 * ghz);
    std::printf("| shape | rows x n x cols | ours 1 thread GFLOP/s | %% of peak | ours %u threads GFLOP/s | "
                "speed-up | Eigen -march=native 1 thread GFLOP/s | ours / Eigen |\n|---|---|---|---|---|---|---|---|\n",
                threads);
    for (const Shape& s : shapes) {
        std::vector<double> a(s.rows * s.n), b(s.cols * s.n), out(s.rows * s.cols), ref(s.rows * s.cols);
        for (std::size_t i = 0; i < a.size(); ++i)
            a[i] = 1.0 / (1.0 + static_cast<double>(i % 977));
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = 1.0 / (2.0 + static_cast<double>(i % 613));
        const double flops = 2.0 * s.rows * s.n * s.cols;
        double one, many;
        {
            sbk::ThreadCountScope scope(1);
            one = best(repeats, [&] {
                sbk::CrossProducts(a.data(), s.n, s.rows, b.data(), s.n, s.cols, s.n, out.data(), s.cols);
            });
        }
        many = best(repeats, [&] {
            sbk::CrossProducts(a.data(), s.n, s.rows, b.data(), s.n, s.cols, s.n, out.data(), s.cols);
        });
        const double eigen = EigenCrossProducts(a.data(), s.rows, b.data(), s.cols, s.n, ref.data(), repeats);
        std::printf("| %s | %ld x %ld x %ld | %.2f | %.0f %% | %.2f | %.1f | %.2f | %.2f |\n", s.what, s.rows, s.n,
                    s.cols, flops / one * 1e-9, 100.0 * flops / one * 1e-9 / (8 * ghz), flops / many * 1e-9,
                    one / many, flops / eigen * 1e-9, eigen / one);
    }
    return 0;
}
