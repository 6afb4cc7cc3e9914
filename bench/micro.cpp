// Micro benchmarks of the dense matrix routines, each beside the same
// operation in OpenBLAS run on one thread:
//   product           a * b                 dgemm
//   transposeproduct  TransposeProduct(a,b) dgemm with a transposed
//   gramproduct       GramProduct(x)        dsyrk (one triangle, as GramProduct)
//   cholesky          cholesky(a)           dpotrf
//   gaussj            gaussj(a, n x 0)      dgetrf + dgetri
//   gaussj_rhs        gaussj(a, n x 1)      dgetrf + dgetrs + dgetri
//   inv               inv(a)                dgetrf + dgetri
// at n = 256, 512 and 1024. Benchmark names are "<impl>:<operation>/<n>"
// with impl "sbk" or "blas". The routines that change their argument in
// place get a fresh copy of the input before every iteration, outside the
// timed region.
//
// Built with SBK_BENCH_MATRIX when the matrix library is there and with
// SBK_BENCH_OPENBLAS when OpenBLAS was found; either half runs alone.
// Before the benchmarks every routine is checked once on a small problem
// against plain reference loops, so that a wrong call shows up as an error
// instead of a fast time. "--sbk-info" prints what was built and exits.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#ifdef SBK_BENCH_MATRIX
#include "sbk/matrix/SBKmatrix.h"

using namespace sbk;
#endif

#ifdef SBK_BENCH_OPENBLAS
extern "C" {
// Fortran interfaces; the trailing size_t are the hidden lengths of the
// character arguments.
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b,
            const int* ldb, const double* beta, double* c, const int* ldc, size_t, size_t);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* beta,
            double* c, const int* ldc, size_t, size_t);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, size_t);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work,
             const int* lwork, int* info);
void openblas_set_num_threads(int threads);
int openblas_get_num_threads();
char* openblas_get_config();
char* openblas_get_corename();
}
#endif

namespace {

using Buffer = std::vector<double>;

// Deterministic inputs: a general matrix with entries in [-1, 1) and a
// symmetric positive definite one, x^T x / n + I. Each is made once per size
// and seed (Google Benchmark calls a benchmark function several times).
const Buffer& generalMatrix(int n, uint64_t seed)
{
    static std::map<std::pair<int, uint64_t>, Buffer> made;
    Buffer& a = made[{n, seed}];
    if (a.empty()) {
        std::mt19937_64 engine(seed);
        a.resize(static_cast<size_t>(n) * n);
        for (double& v : a)
            v = static_cast<double>(engine() >> 11) * 0x1.0p-52 - 1.0;
    }
    return a;
}

const Buffer& spdMatrix(int n, uint64_t seed)
{
    static std::map<std::pair<int, uint64_t>, Buffer> made;
    Buffer& a = made[{n, seed}];
    if (a.empty()) {
        const Buffer& x = generalMatrix(n, seed);
        a.assign(static_cast<size_t>(n) * n, 0.0);
        for (int k = 0; k < n; ++k) // row k of x adds x(k, i) x(k, j) to a(i, j)
            for (int i = 0; i < n; ++i) {
                const double xki = x[static_cast<size_t>(k) * n + i];
                double* ai = &a[static_cast<size_t>(i) * n];
                const double* xk = &x[static_cast<size_t>(k) * n];
                for (int j = 0; j < n; ++j)
                    ai[j] += xki * xk[j];
            }
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                a[static_cast<size_t>(i) * n + j] =
                    a[static_cast<size_t>(i) * n + j] / n + (i == j ? 1.0 : 0.0);
    }
    return a;
}

// Row-major reference loops for the self-check.
Buffer refProduct(const Buffer& a, const Buffer& b, int n, bool transposeA)
{
    Buffer c(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0.0;
            for (int k = 0; k < n; ++k) {
                const double aik = transposeA ? a[static_cast<size_t>(k) * n + i]
                                              : a[static_cast<size_t>(i) * n + k];
                s += aik * b[static_cast<size_t>(k) * n + j];
            }
            c[static_cast<size_t>(i) * n + j] = s;
        }
    return c;
}

double maxDifference(const Buffer& a, const Buffer& b)
{
    double d = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

Buffer identity(int n)
{
    Buffer e(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        e[static_cast<size_t>(i) * n + i] = 1.0;
    return e;
}

Buffer transposed(const Buffer& a, int n)
{
    Buffer t(a.size());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            t[static_cast<size_t>(j) * n + i] = a[static_cast<size_t>(i) * n + j];
    return t;
}

int failures = 0;

void expectClose(const char* what, double difference)
{
    const bool ok = difference < 1e-9;
    if (!ok)
        ++failures;
    std::fprintf(stderr, "self-check %-22s max difference %.3g %s\n", what, difference,
                 ok ? "ok" : "WRONG");
}

#ifdef SBK_BENCH_MATRIX

SBKmatrix toMatrix(const Buffer& a, int n, int cols = -1)
{
    const int c = cols < 0 ? n : cols;
    SBKmatrix m(static_cast<uint32_t>(n), static_cast<uint32_t>(c));
    std::memcpy(m.Buffer(), a.data(), sizeof(double) * static_cast<size_t>(n) * c);
    return m;
}

Buffer toBuffer(const SBKmatrix& m)
{
    const double* p = m.Buffer();
    return Buffer(p, p + static_cast<size_t>(m.GetRows()) * m.GetCols());
}

void checkMatrix(int n)
{
    const Buffer a = generalMatrix(n, 11), b = generalMatrix(n, 12), s = spdMatrix(n, 13);
    const SBKmatrix ma = toMatrix(a, n), mb = toMatrix(b, n);
    expectClose("sbk:product", maxDifference(toBuffer(ma * mb), refProduct(a, b, n, false)));
    expectClose("sbk:transposeproduct",
                maxDifference(toBuffer(TransposeProduct(ma, mb)), refProduct(a, b, n, true)));
    expectClose("sbk:gramproduct", maxDifference(toBuffer(GramProduct(ma)), refProduct(a, a, n, true)));
    SBKmatrix l = toMatrix(s, n);
    cholesky(l);
    const Buffer lb = toBuffer(l);
    expectClose("sbk:cholesky", maxDifference(refProduct(lb, transposed(lb, n), n, false), s));
    SBKmatrix g = toMatrix(a, n), rhs = toMatrix(Buffer(b.begin(), b.begin() + n), n, 1);
    gaussj(g, rhs);
    expectClose("sbk:gaussj", maxDifference(refProduct(toBuffer(g), a, n, false), identity(n)));
    double residual = 0.0;
    for (int i = 0; i < n; ++i) {
        double r = -b[static_cast<size_t>(i)];
        for (int k = 0; k < n; ++k)
            r += a[static_cast<size_t>(i) * n + k] * rhs.Buffer()[k];
        residual = std::max(residual, std::fabs(r));
    }
    expectClose("sbk:gaussj_rhs", residual);
    SBKmatrix v = toMatrix(a, n);
    inv(v);
    expectClose("sbk:inv", maxDifference(refProduct(a, toBuffer(v), n, false), identity(n)));
}

// a * b, a fresh result each time, as the operator returns it.
void sbkProduct(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const SBKmatrix a = toMatrix(generalMatrix(n, 1), n), b = toMatrix(generalMatrix(n, 2), n);
    for (auto _ : state) {
        SBKmatrix c = a * b;
        benchmark::DoNotOptimize(c.Buffer());
    }
}

void sbkTransposeProduct(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const SBKmatrix a = toMatrix(generalMatrix(n, 1), n), b = toMatrix(generalMatrix(n, 2), n);
    for (auto _ : state) {
        SBKmatrix c = TransposeProduct(a, b);
        benchmark::DoNotOptimize(c.Buffer());
    }
}

void sbkGramProduct(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const SBKmatrix x = toMatrix(generalMatrix(n, 1), n);
    for (auto _ : state) {
        SBKmatrix c = GramProduct(x);
        benchmark::DoNotOptimize(c.Buffer());
    }
}

void sbkCholesky(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const SBKmatrix input = toMatrix(spdMatrix(n, 3), n);
    SBKmatrix a = input;
    for (auto _ : state) {
        state.PauseTiming();
        a = input;
        state.ResumeTiming();
        cholesky(a);
        benchmark::DoNotOptimize(a.Buffer());
    }
}

// gaussj with a right-hand side of rhsCols columns.
void sbkGaussj(benchmark::State& state, uint32_t rhsCols)
{
    const int n = static_cast<int>(state.range(0));
    const SBKmatrix input = toMatrix(generalMatrix(n, 4), n);
    const SBKmatrix rhsInput = toMatrix(generalMatrix(n, 5), n, static_cast<int>(rhsCols));
    SBKmatrix a = input, b = rhsInput;
    for (auto _ : state) {
        state.PauseTiming();
        a = input;
        b = rhsInput;
        state.ResumeTiming();
        gaussj(a, b);
        benchmark::DoNotOptimize(a.Buffer());
    }
}

void sbkInv(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const SBKmatrix input = toMatrix(generalMatrix(n, 4), n);
    SBKmatrix a = input;
    for (auto _ : state) {
        state.PauseTiming();
        a = input;
        state.ResumeTiming();
        inv(a);
        benchmark::DoNotOptimize(a.Buffer());
    }
}

#endif // SBK_BENCH_MATRIX

#ifdef SBK_BENCH_OPENBLAS

// The buffers are row-major; to BLAS, which is column-major, a row-major
// matrix is its transpose. So row-major c = a * b is c^T = b^T * a^T, and
// the row-major upper triangle is the column-major lower one.
void blasProduct(const Buffer& a, const Buffer& b, Buffer& c, int n, bool transposeA)
{
    const double one = 1.0, zero = 0.0;
    dgemm_("N", transposeA ? "T" : "N", &n, &n, &n, &one, b.data(), &n, a.data(), &n, &zero,
           c.data(), &n, 1, 1);
}

// Row-major x^T x: column-major that is (x^T)(x^T)^T of the column-major x^T;
// dsyrk writes the column-major lower triangle, the row-major upper one.
void blasGram(const Buffer& x, Buffer& c, int n)
{
    const double one = 1.0, zero = 0.0;
    dsyrk_("L", "N", &n, &n, &one, x.data(), &n, &zero, c.data(), &n, 1, 1);
}

// Row-major lower factor L with L L^T = a: column-major upper factor.
int blasCholesky(Buffer& a, int n)
{
    int info = 0;
    dpotrf_("U", &n, a.data(), &n, &info, 1);
    return info;
}

struct LuWork {
    std::vector<int> pivots;
    Buffer work;
    explicit LuWork(int n) : pivots(static_cast<size_t>(n))
    {
        // Workspace query, once, outside the timed region.
        int lwork = -1, info = 0;
        double size = 0.0;
        Buffer probe(static_cast<size_t>(n) * n, 0.0);
        dgetri_(&n, probe.data(), &n, pivots.data(), &size, &lwork, &info);
        work.resize(static_cast<size_t>(std::max(size, static_cast<double>(n))));
    }
};

// The inverse of a in place and, when rhs is given, the solution of
// a x = rhs in place. Row-major a is column-major a^T; the inverse of a^T
// is the transpose of the inverse, so the row-major result is a^-1, and
// a x = rhs is solved as a^T-transposed ("T").
int blasInverse(Buffer& a, int n, LuWork& lu, Buffer* rhs)
{
    int info = 0;
    dgetrf_(&n, &n, a.data(), &n, lu.pivots.data(), &info);
    if (info != 0)
        return info;
    if (rhs != nullptr) {
        const int one = 1;
        dgetrs_("T", &n, &one, a.data(), &n, lu.pivots.data(), rhs->data(), &n, &info, 1);
        if (info != 0)
            return info;
    }
    const int lwork = static_cast<int>(lu.work.size());
    dgetri_(&n, a.data(), &n, lu.pivots.data(), lu.work.data(), &lwork, &info);
    return info;
}

void checkBlas(int n)
{
    const Buffer a = generalMatrix(n, 11), b = generalMatrix(n, 12), s = spdMatrix(n, 13);
    Buffer c(a.size());
    blasProduct(a, b, c, n, false);
    expectClose("blas:product", maxDifference(c, refProduct(a, b, n, false)));
    blasProduct(a, b, c, n, true);
    expectClose("blas:transposeproduct", maxDifference(c, refProduct(a, b, n, true)));
    blasGram(a, c, n);
    Buffer gram = refProduct(a, a, n, true);
    double d = 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) // the row-major upper triangle that dsyrk wrote
            d = std::max(d, std::fabs(c[static_cast<size_t>(i) * n + j] - gram[static_cast<size_t>(i) * n + j]));
    expectClose("blas:gramproduct", d);
    Buffer l = s;
    blasCholesky(l, n);
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            l[static_cast<size_t>(i) * n + j] = 0.0;
    expectClose("blas:cholesky", maxDifference(refProduct(l, transposed(l, n), n, false), s));
    LuWork lu(n);
    Buffer g = a, rhs(b.begin(), b.begin() + n);
    blasInverse(g, n, lu, &rhs);
    expectClose("blas:gaussj", maxDifference(refProduct(g, a, n, false), identity(n)));
    double residual = 0.0;
    for (int i = 0; i < n; ++i) {
        double r = -b[static_cast<size_t>(i)];
        for (int k = 0; k < n; ++k)
            r += a[static_cast<size_t>(i) * n + k] * rhs[static_cast<size_t>(k)];
        residual = std::max(residual, std::fabs(r));
    }
    expectClose("blas:gaussj_rhs", residual);
}

void blasProductBench(benchmark::State& state, bool transposeA)
{
    const int n = static_cast<int>(state.range(0));
    const Buffer a = generalMatrix(n, 1), b = generalMatrix(n, 2);
    Buffer c(a.size());
    for (auto _ : state) {
        blasProduct(a, b, c, n, transposeA);
        benchmark::DoNotOptimize(c.data());
    }
}

void blasGramBench(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const Buffer x = generalMatrix(n, 1);
    Buffer c(x.size());
    for (auto _ : state) {
        blasGram(x, c, n);
        benchmark::DoNotOptimize(c.data());
    }
}

void blasCholeskyBench(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const Buffer input = spdMatrix(n, 3);
    Buffer a = input;
    for (auto _ : state) {
        state.PauseTiming();
        a = input;
        state.ResumeTiming();
        if (blasCholesky(a, n) != 0)
            state.SkipWithError("dpotrf failed");
        benchmark::DoNotOptimize(a.data());
    }
}

void blasInverseBench(benchmark::State& state, bool withRhs)
{
    const int n = static_cast<int>(state.range(0));
    const Buffer input = generalMatrix(n, 4), rhsInput = generalMatrix(n, 5);
    Buffer a = input, rhs(rhsInput.begin(), rhsInput.begin() + n);
    const Buffer rhsStart = rhs;
    LuWork lu(n);
    for (auto _ : state) {
        state.PauseTiming();
        a = input;
        rhs = rhsStart;
        state.ResumeTiming();
        if (blasInverse(a, n, lu, withRhs ? &rhs : nullptr) != 0)
            state.SkipWithError("dgetrf/dgetri failed");
        benchmark::DoNotOptimize(a.data());
    }
}

#endif // SBK_BENCH_OPENBLAS

void printInfo()
{
#ifdef SBK_BENCH_MATRIX
    std::printf("matrix: built\n");
#else
    std::printf("matrix: not built (src/matrix has no routines yet)\n");
#endif
#ifdef SBK_BENCH_OPENBLAS
    openblas_set_num_threads(1);
    std::printf("openblas: %s, core %s, %d thread\n", openblas_get_config(),
                openblas_get_corename(), openblas_get_num_threads());
#else
    std::printf("openblas: not found at build time, no comparison\n");
#endif
}

template <class F>
void add(const std::string& name, F function)
{
    benchmark::RegisterBenchmark(name.c_str(), function)
        ->Arg(256)
        ->Arg(512)
        ->Arg(1024)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--sbk-info") == 0) {
            printInfo();
            return 0;
        }

    const int checkSize = 48;
#ifdef SBK_BENCH_MATRIX
    checkMatrix(checkSize);
    add("sbk:product", sbkProduct);
    add("sbk:transposeproduct", sbkTransposeProduct);
    add("sbk:gramproduct", sbkGramProduct);
    add("sbk:cholesky", sbkCholesky);
    add("sbk:gaussj", [](benchmark::State& s) { sbkGaussj(s, 0); });
    add("sbk:gaussj_rhs", [](benchmark::State& s) { sbkGaussj(s, 1); });
    add("sbk:inv", sbkInv);
#endif
#ifdef SBK_BENCH_OPENBLAS
    openblas_set_num_threads(1);
    checkBlas(checkSize);
    add("blas:product", [](benchmark::State& s) { blasProductBench(s, false); });
    add("blas:transposeproduct", [](benchmark::State& s) { blasProductBench(s, true); });
    add("blas:gramproduct", blasGramBench);
    add("blas:cholesky", blasCholeskyBench);
    add("blas:gaussj", [](benchmark::State& s) { blasInverseBench(s, false); });
    add("blas:gaussj_rhs", [](benchmark::State& s) { blasInverseBench(s, true); });
    add("blas:inv", [](benchmark::State& s) { blasInverseBench(s, false); });
#endif
    if (failures != 0) {
        std::fprintf(stderr, "self-check: %d routine(s) give wrong results; no timings\n", failures);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
