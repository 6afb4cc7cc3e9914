// Eigen's matrix product on the shapes of bench_products, in a file of its
// own: compiled for the processor of the build machine (-march=native, with
// fused multiply-add), as the best Eigen can do here. Nothing else of the
// benchmark uses Eigen, so no Eigen code is shared between files compiled
// for different instruction sets.
#include <Eigen/Core>

#include <chrono>

// out (rows x cols) = A^T B with A (n x rows) and B (n x cols), column-major
// and contiguous: the dot products of bench_products. Returns the seconds of
// the best of repeats runs.
double EigenCrossProducts(const double* a, long rows, const double* b, long cols, long n, double* out, int repeats)
{
    Eigen::Map<const Eigen::MatrixXd> A(a, n, rows), B(b, n, cols);
    Eigen::Map<Eigen::MatrixXd> R(out, rows, cols);
    double best = 1e300;
    for (int k = 0; k < repeats; ++k) {
        const auto start = std::chrono::steady_clock::now();
        R.noalias() = A.transpose() * B;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = s < best ? s : best;
    }
    return best;
}
