// One pass over the kept kernel matrix of the sequential trainer (every
// sample a centre): KernelDesign::Products beside the order it replaced, on
// one thread and on several, and beside a plain read of as many bytes.
//   bench_kernel_pass [N ...]            (default 5000 10000)
// SBK_BENCH_THREADS (default 8) sets the thread count of the "many" runs.
//
// Data: noisy-sinc-like inputs (1 feature uniform in [-10, 10], width 3)
// and the two-class mixture's shape (2 features, width 0.5), gauss kernel,
// the bias among the candidates. Passes: one vector without norms (the
// trainer's pass after an addition), one vector with weighted norms (a
// classification refresh of the candidates), and 12 and 22 vectors with
// weighted norms (refreshes of models of 12 and 22 basis functions).
//
// "before" is the previous order of the library, kept here only as the
// reference: every result one OrderedDot sum over all the samples. One
// thread swept the block rows in order, each tile read once for the rows of
// its block row and, down its columns, for those of its block column; on
// several threads the threads shared the block rows and each read its row's
// tiles and, down their columns, the tiles above the diagonal of its block
// column: every tile read twice. "now" is Products: the sums cut into the
// segments of KernelDesign::SumSegments, every tile read once on any thread
// count. Each figure is the best of 7 passes; GB/s count the kept matrix's
// bytes once per pass. "read" is a plain four-lane sum over a buffer of the
// same size, the threads sharing it in blocks: the machine's read bandwidth
// for this many threads.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/mman.h>

#include "sbk/base/Parallel.h"
#include "sbk/sequential/BlockedProducts.h"
#include "sbk/sequential/KernelDesign.h"

using namespace sbk;

namespace {

typedef double Quad __attribute__((vector_size(32)));

__attribute__((always_inline)) inline Quad load(const double* p)
{
    Quad r;
    std::memcpy(&r, p, sizeof r);
    return r;
}

template <int Mode>
__attribute__((always_inline)) inline Quad term(Quad x, Quad v, Quad w)
{
    if (Mode == 0)
        return x * v;
    if (Mode == 1)
        return w * (x * x);
    return x * x;
}

constexpr std::size_t T = 32;

template <int Mode>
__attribute__((always_inline)) inline void transposedTile(const double* t, std::size_t nj, const double* v, const double* w, double* lanes)
{
    for (std::size_t c = 0; c < T; c += 4) {
        Quad acc[4];
        for (int m = 0; m < 4; ++m)
            acc[m] = load(lanes + m * T + c);
        for (std::size_t r = 0; r < nj; r += 4) {
#pragma GCC unroll 4
            for (int m = 0; m < 4; ++m) {
                const double V = Mode == 0 ? v[r + m] : 0.0;
                const double W = Mode == 1 ? w[r + m] : 0.0;
                const Quad vv = {V, V, V, V}, ww = {W, W, W, W};
                acc[m] += term<Mode>(load(t + (r + m) * T + c), vv, ww);
            }
        }
        for (int m = 0; m < 4; ++m)
            std::memcpy(lanes + m * T + c, &acc[m], sizeof acc[m]);
    }
}

template <int Mode>
__attribute__((always_inline)) inline void directTile(const double* t, std::size_t nj, const double* v, const double* w, double* lanes)
{
    for (std::size_t r = 0; r < T; r += 4) {
        Quad acc[4];
        for (int q = 0; q < 4; ++q)
            acc[q] = load(lanes + (r + q) * 4);
        for (std::size_t c = 0; c < nj; c += 4) {
            const Quad zero = {0.0, 0.0, 0.0, 0.0};
            const Quad V = Mode == 0 ? load(v + c) : zero;
            const Quad W = Mode == 1 ? load(w + c) : zero;
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q)
                acc[q] += term<Mode>(load(t + (r + q) * T + c), V, W);
        }
        for (int q = 0; q < 4; ++q)
            std::memcpy(lanes + (r + q) * 4, &acc[q], sizeof acc[q]);
    }
}

__attribute__((always_inline)) inline void tileSums(bool transposed, int mode, const double* t, std::size_t nj, const double* v, const double* w,
              double* lanes)
{
    if (transposed) {
        if (mode == 0)
            transposedTile<0>(t, nj, v, w, lanes);
        else if (mode == 1)
            transposedTile<1>(t, nj, v, w, lanes);
        else
            transposedTile<2>(t, nj, v, w, lanes);
    } else {
        if (mode == 0)
            directTile<0>(t, nj, v, w, lanes);
        else if (mode == 1)
            directTile<1>(t, nj, v, w, lanes);
        else
            directTile<2>(t, nj, v, w, lanes);
    }
}

__attribute__((always_inline)) inline void turn(double* lanes, uint32_t sets)
{
    double turned[4 * T];
    for (uint32_t s = 0; s < sets; ++s) {
        double* ls = lanes + 4 * T * s;
        for (std::size_t r = 0; r < T; ++r)
            for (std::size_t m = 0; m < 4; ++m)
                turned[r * 4 + m] = ls[m * T + r];
        std::copy(turned, turned + 4 * T, ls);
    }
}

// The upper triangle in tiles, as the design keeps it (copied from its
// columns), and the previous order of the passes over it.
class OldPass {
public:
    explicit OldPass(const KernelDesign& design) : n(design.Rows()), blocks((n + T - 1) / T)
    {
        // At a multiple of 2 MB with large pages, as the design keeps its own.
        const std::size_t bytes = (Bytes() + (std::size_t(2) << 20) - 1) / (std::size_t(2) << 20) * (std::size_t(2) << 20);
        void* memory = nullptr;
        if (posix_memalign(&memory, std::size_t(2) << 20, bytes) != 0)
            std::abort();
#ifdef MADV_HUGEPAGE
        madvise(memory, bytes, MADV_HUGEPAGE);
#endif
        std::memset(memory, 0, bytes);
        matrix.reset(static_cast<double*>(memory));
        std::vector<double> column(n);
        const uint32_t offset = design.HasBias() ? 1 : 0;
        for (std::size_t i = 0; i < n; ++i) {
            design.Column(static_cast<uint32_t>(i + offset), column.data());
            const std::size_t I = i / T;
            for (std::size_t J = I; J < blocks; ++J) {
                double* t = tile(I, J) + (i % T) * T;
                for (std::size_t j = J * T; j < std::min(n, (J + 1) * T); ++j)
                    t[j - J * T] = column[j];
            }
        }
    }

    std::size_t Bytes() const { return blocks * (blocks + 1) / 2 * T * T * sizeof(double); }

    void Products(const double* v, uint32_t k, double* out, const double* weights, double* norms) const
    {
        if (ThreadCount() == 1) {
            OneSweep(v, k, out, weights, norms);
            return;
        }
        ParallelFor(0, blocks, 1, [&](std::size_t lo, std::size_t hi) {
            std::vector<double> lanes(4 * T * (k + 1));
            for (std::size_t block = lo; block < hi; ++block)
                Block(block, v, k, out, weights, norms, lanes.data());
        });
    }

private:
    double* tile(std::size_t I, std::size_t J) const
    {
        return matrix.get() + (I * blocks - I * (I - 1) / 2 + (J - I)) * T * T;
    }

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
    __attribute__((target_clones("avx2", "default")))
#endif
    void Block(std::size_t block, const double* v, uint32_t k, double* out, const double* weights, double* norms,
               double* lanes) const
    {
        const std::size_t n4 = n - n % 4;
        const uint32_t sets = k + (norms != nullptr ? 1 : 0);
        std::fill(lanes, lanes + 4 * T * sets, 0.0);
        bool rowMajor = false;
        for (std::size_t J = 0; J < blocks && J * T < n4; ++J) {
            const std::size_t j0 = J * T, nj = std::min(n4, j0 + T) - j0;
            if (J == block) {
                turn(lanes, sets);
                rowMajor = true;
            }
            for (uint32_t s = 0; s < sets; ++s) {
                const double* vs = s < k ? v + std::size_t(s) * n + j0 : nullptr;
                const double* ws = weights != nullptr ? weights + j0 : nullptr;
                const int mode = s < k ? 0 : ws != nullptr ? 1 : 2;
                if (J < block)
                    tileSums(true, mode, tile(J, block), nj, vs, ws, lanes + 4 * T * s);
                else
                    tileSums(false, mode, tile(block, J), nj, vs, ws, lanes + 4 * T * s);
            }
        }
        if (!rowMajor)
            turn(lanes, sets);
        Finish(block, v, k, out, weights, norms, lanes);
    }

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
    __attribute__((target_clones("avx2", "default")))
#endif
    void OneSweep(const double* v, uint32_t k, double* out, const double* weights, double* norms) const
    {
        const std::size_t n4 = n - n % 4;
        const uint32_t sets = k + (norms != nullptr ? 1 : 0);
        const std::size_t laneBlock = 4 * T * sets;
        std::vector<double> lanes(blocks * laneBlock, 0.0);
        for (std::size_t I = 0; I < blocks; ++I) {
            const std::size_t i0 = I * T;
            double* li = lanes.data() + I * laneBlock;
            turn(li, sets);
            const std::size_t ni = i0 < n4 ? std::min(n4, i0 + T) - i0 : 0;
            for (std::size_t J = I; J < blocks; ++J) {
                const std::size_t j0 = J * T;
                const std::size_t nj = j0 < n4 ? std::min(n4, j0 + T) - j0 : 0;
                const double* t = tile(I, J);
                for (uint32_t s = 0; s < sets; ++s) {
                    const int mode = s < k ? 0 : weights != nullptr ? 1 : 2;
                    const double* vs = s < k ? v + std::size_t(s) * n : nullptr;
                    tileSums(false, mode, t, nj, vs ? vs + j0 : nullptr, weights ? weights + j0 : nullptr,
                             li + 4 * T * s);
                    if (J != I)
                        tileSums(true, mode, t, ni, vs ? vs + i0 : nullptr, weights ? weights + i0 : nullptr,
                                 lanes.data() + J * laneBlock + 4 * T * s);
                }
            }
            Finish(I, v, k, out, weights, norms, li);
        }
    }

    void Finish(std::size_t block, const double* v, uint32_t k, double* out, const double* weights, double* norms,
                const double* lanes) const
    {
        const std::size_t n4 = n - n % 4;
        const std::size_t i0 = block * T, ni = std::min(n, i0 + T) - i0;
        const uint32_t sets = k + (norms != nullptr ? 1 : 0);
        const std::size_t jl = (blocks - 1) * T;
        const double* last = tile(block, blocks - 1);
        for (uint32_t s = 0; s < sets; ++s)
            for (std::size_t r = 0; r < ni; ++r) {
                const double* l = lanes + 4 * (T * s + r);
                double result = (l[0] + l[1]) + (l[2] + l[3]);
                for (std::size_t j = n4; j < n; ++j) {
                    const double x = last[r * T + (j - jl)];
                    result += s < k ? x * v[std::size_t(s) * n + j] : weights != nullptr ? weights[j] * (x * x) : x * x;
                }
                if (s < k)
                    out[(i0 + r) * k + s] = result;
                else
                    norms[i0 + r] = result;
            }
    }

    struct Free {
        void operator()(double* p) const { std::free(p); }
    };
    std::size_t n, blocks;
    std::unique_ptr<double, Free> matrix;
};

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
double readSum(const double* a, std::size_t n)
{
    const std::size_t piece = std::size_t(1) << 15;
    const std::size_t pieces = (n + piece - 1) / piece;
    std::vector<double> partial(pieces);
    ParallelFor(0, pieces, 4, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t p = lo; p < hi; ++p) {
            const double* x = a + p * piece;
            const std::size_t m = std::min(piece, n - p * piece);
            Quad s0 = {0, 0, 0, 0}, s1 = s0;
            std::size_t i = 0;
            for (; i + 8 <= m; i += 8) {
                s0 += load(x + i);
                s1 += load(x + i + 4);
            }
            const Quad s = s0 + s1;
            partial[p] = (s[0] + s[1]) + (s[2] + s[3]);
        }
    });
    double sum = 0;
    for (double p : partial)
        sum += p;
    return sum;
}

template <class F>
double best(const F& f)
{
    double result = 1e300;
    for (int r = 0; r < 7; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        result = std::min(result, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<uint32_t> sizes;
    for (int a = 1; a < argc; ++a)
        sizes.push_back(static_cast<uint32_t>(std::atoi(argv[a])));
    if (sizes.empty())
        sizes = {5000, 10000};
    const char* env = std::getenv("SBK_BENCH_THREADS");
    const unsigned many = env != nullptr ? static_cast<unsigned>(std::atoi(env)) : 8u;
    std::printf("| data | N | pass | before 1 thread | before %u | now 1 thread | now %u | now %u / 1 | "
                "now %u / before %u | GB/s now 1 / %u | read GB/s 1 / %u |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|\n",
                many, many, many, many, many, many, many);
    for (uint32_t n : sizes)
        for (int data = 0; data < 2; ++data) {
            const uint32_t dimension = data == 0 ? 1 : 2;
            std::vector<double> x(std::size_t(n) * dimension);
            unsigned long long state = 12345 + n;
            auto uniform = [&] {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                return double(state >> 11) / 9007199254740992.0;
            };
            for (double& e : x)
                e = data == 0 ? 20.0 * uniform() - 10.0 : 4.0 * uniform() - 2.0;
            const KernelFunction kernel("gauss", data == 0 ? 3.0 : 0.5);
            const KernelDesign design(x.data(), n, dimension, kernel, true, std::size_t(8) << 30);
            if (!design.Cached()) {
                std::fprintf(stderr, "N = %u: the matrix was not kept\n", n);
                return 1;
            }
            const OldPass old(design);
            std::vector<double> w(n), buffer(old.Bytes() / sizeof(double), 1.0);
            for (double& e : w)
                e = 0.05 + 0.2 * uniform();
            struct Pass {
                const char* what;
                uint32_t k;
                bool norms;
            };
            for (const Pass& pass : {Pass{"1 vector", 1, false}, Pass{"1 vector + norms", 1, true},
                                     Pass{"12 vectors + norms", 12, true}, Pass{"22 vectors + norms", 22, true}}) {
                std::vector<double> v(std::size_t(n) * pass.k);
                for (double& e : v)
                    e = uniform() - 0.5;
                const uint32_t C = n + 1;
                std::vector<double> out(std::size_t(C) * pass.k), norms(C), oldOut(std::size_t(n) * pass.k),
                    oldNorms(n);
                double* nn = pass.norms ? norms.data() : nullptr;
                double* on = pass.norms ? oldNorms.data() : nullptr;
                double t[2][2], r[2];  // [before/now][1/many]
                for (int m = 0; m < 2; ++m) {
                    ThreadCountScope scope(m == 0 ? 1 : many);
                    t[0][m] = best([&] { old.Products(v.data(), pass.k, oldOut.data(), w.data(), on); });
                    t[1][m] = best([&] { design.Products(v.data(), pass.k, out.data(), w.data(), nn); });
                    volatile double sink = 0;
                    r[m] = best([&] { sink = sink + readSum(buffer.data(), buffer.size()); });
                }
                // The two orders sum the same terms: nearly the same results
                // (against the largest result: single ones may cancel).
                double worst = 0.0, scale = 1e-300;
                for (std::size_t e = 0; e < oldOut.size(); ++e)
                    scale = std::max(scale, std::fabs(oldOut[e]));
                for (std::size_t e = 0; e < oldOut.size(); ++e)
                    worst = std::max(worst, std::fabs(oldOut[e] - out[pass.k + e]) / scale);
                if (worst > 1e-9) {
                    std::fprintf(stderr, "the orders disagree by %g\n", worst);
                    return 1;
                }
                const double gb = old.Bytes() * 1e-9;
                std::printf("| %s | %u | %s | %.4f s | %.4f s | %.4f s | %.4f s | %.2f | %.2f | %.1f / %.1f | %.1f / %.1f |\n",
                            data == 0 ? "sinc" : "mixture", n, pass.what, t[0][0], t[0][1], t[1][0], t[1][1],
                            t[1][0] / t[1][1], t[0][1] / t[1][1], gb / t[1][0], gb / t[1][1], gb / r[0],
                            gb / r[1]);
                std::fflush(stdout);
            }
        }
    return 0;
}
