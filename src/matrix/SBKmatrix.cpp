// SBKmatrix storage, element access, element-wise arithmetic, shapes,
// reductions, element-wise functions and text output. The products live in
// MatrixProduct.cpp, Gauss-Jordan elimination in GaussJordan.cpp (with its
// engine in Elimination.cpp) and the Cholesky factorisation in Cholesky.cpp.
//
// The element-wise loops of large matrices (copies, fills, sums and
// products with a scalar, the functions, transposes) are shared among the
// threads in runs of elements; each element is computed as on one thread.
#include "sbk/matrix/SBKmatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "sbk/matrix/ElementLoops.h"
#include "sbk/base/Fatal.h"
#include "sbk/base/Parallel.h"

namespace sbk {

namespace {

// The largest element count whose byte size is a valid allocation size.
constexpr size_t maxElements = size_t(PTRDIFF_MAX) / sizeof(double);

size_t elementCount(const SBKmatrix& m)
{
    return size_t(m.GetRows()) * m.GetCols();
}

using elementloops::inFours;

// Elements per run of a shared element-wise loop: a run of memory traffic or
// cheap arithmetic worth handing to another thread.
constexpr size_t elementRun = size_t(1) << 15;

// body(lo, hi) over the runs of [0, n), shared among the threads.
template <class Body>
void forRuns(size_t n, const Body& body)
{
    ParallelFor(0, n, elementRun, body);
}

// r[i] := f(x[i]), r[i] := f(x[i], y[i]) and r[i] := r[i] + x[i] for
// i < n, over buffers that do not overlap. Not inlined, so that the restrict
// promises hold for certain and the loops vectorise wherever they are used.
template <class F>
[[gnu::noinline]] void mapRun(double* __restrict r, const double* __restrict x, size_t n, F f)
{
    inFours(n, [=](size_t i) { r[i] = f(x[i]); });
}

template <class F>
[[gnu::noinline]] void zipRun(double* __restrict r, const double* __restrict x,
                              const double* __restrict y, size_t n, F f)
{
    inFours(n, [=](size_t i) { r[i] = f(x[i], y[i]); });
}

template <class F>
void mapElements(double* r, const double* x, size_t n, F f)
{
    forRuns(n, [=](size_t lo, size_t hi) { mapRun(r + lo, x + lo, hi - lo, f); });
}

template <class F>
void zipElements(double* r, const double* x, const double* y, size_t n, F f)
{
    forRuns(n, [=](size_t lo, size_t hi) { zipRun(r + lo, x + lo, y + lo, hi - lo, f); });
}

[[gnu::noinline]] void addElements(double* __restrict r, const double* __restrict x, size_t n)
{
    inFours(n, [=](size_t i) { r[i] = r[i] + x[i]; });
}

void copyElements(double* to, const double* from, size_t count)
{
    forRuns(count, [=](size_t lo, size_t hi) {
        std::memcpy(to + lo, from + lo, (hi - lo) * sizeof(double));
    });
}

// to (cols x rows) := transpose of from (rows x cols), in square tiles so that
// both the reads and the writes stay within a few cache lines per tile.
void transposeInto(double* to, const double* from, size_t rows, size_t cols)
{
    const size_t tile = 32;
    const size_t strips = (rows + tile - 1) / tile;
    ParallelFor(0, strips, GrainFor(tile * cols, elementRun), [=](size_t lo, size_t hi) {
        for (size_t i0 = lo * tile; i0 < std::min(rows, hi * tile); i0 += tile) {
            const size_t i1 = std::min(rows, i0 + tile);
            for (size_t j0 = 0; j0 < cols; j0 += tile) {
                const size_t j1 = std::min(cols, j0 + tile);
                for (size_t i = i0; i < i1; ++i)
                    for (size_t j = j0; j < j1; ++j)
                        to[j * rows + i] = from[i * cols + j];
            }
        }
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, size and assignment

SBKmatrix::SBKmatrix() : rows(0), cols(0), elements(nullptr) {}

SBKmatrix::SBKmatrix(uint32_t rowCount, uint32_t colCount) : rows(0), cols(0), elements(nullptr)
{
    SetSize(rowCount, colCount);
}

SBKmatrix::SBKmatrix(const SBKmatrix& source) : rows(0), cols(0), elements(nullptr)
{
    SetSize(source.rows, source.cols);
    copyElements(elements, source.elements, elementCount(source));
}

SBKmatrix::SBKmatrix(SBKmatrix&& source) noexcept
    : rows(source.rows), cols(source.cols), elements(source.elements)
{
    source.rows = 0;
    source.cols = 0;
    source.elements = nullptr;
}

SBKmatrix::~SBKmatrix()
{
    delete[] elements;
}

SBKmatrix& SBKmatrix::operator=(const SBKmatrix& source)
{
    if (this == &source)
        return *this;
    if (rows != source.rows || cols != source.cols)
        SetSize(source.rows, source.cols);
    copyElements(elements, source.elements, elementCount(source));
    return *this;
}

SBKmatrix& SBKmatrix::operator=(SBKmatrix&& source) noexcept
{
    if (this == &source)
        return *this;
    delete[] elements;
    rows = source.rows;
    cols = source.cols;
    elements = source.elements;
    source.rows = 0;
    source.cols = 0;
    source.elements = nullptr;
    return *this;
}

void SBKmatrix::SetSize(uint32_t newRows, uint32_t newCols)
{
    delete[] elements;
    elements = nullptr;
    rows = newRows;
    cols = newCols;
    const size_t count = size_t(newRows) * newCols;
    if (count <= maxElements)
        elements = new (std::nothrow) double[count];
    if (elements == nullptr) {
        // Left 0 x 0, consistent, should the stop be thrown and caught.
        rows = 0;
        cols = 0;
        fatalError("Cannot Allocate Matrix Buffer in SBKmatrix::SetSize");
    }
}

void SBKmatrix::Fill(double value)
{
    double* x = elements;
    forRuns(elementCount(*this), [=](size_t lo, size_t hi) { std::fill(x + lo, x + hi, value); });
}

// ---------------------------------------------------------------------------
// Element access (the accessors themselves are inline in the header)

void SBKmatrix::ElementOutOfRange()
{
    fatalError("Matrix Index Out of Range in SBKmatrix::operator() ");
}

void SBKmatrix::ConstElementOutOfRange()
{
    fatalError("Matrix Index Out of Range in SBKmatrix::_");
}

void SBKmatrix::IndexOutOfRange()
{
    fatalError("Matrix Index Out of Range in SBKmatrix::_ ");
}

// ---------------------------------------------------------------------------
// In-place arithmetic

SBKmatrix& SBKmatrix::operator+=(const SBKmatrix& m)
{
    if (rows != m.rows || cols != m.cols)
        fatalError("Matrix Size Not Matched in SBKmatrix::operator+= ");
    double* x = elements;
    const double* other = m.elements;  // may be this matrix's own buffer
    forRuns(elementCount(*this), [=](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i)
            x[i] = x[i] + other[i];
    });
    return *this;
}

SBKmatrix& SBKmatrix::operator-=(const SBKmatrix& m)
{
    if (rows != m.rows || cols != m.cols)
        fatalError("Matrix Size Not Matched in SBKmatrix::operator-= ");
    double* x = elements;
    const double* other = m.elements;  // may be this matrix's own buffer
    forRuns(elementCount(*this), [=](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i)
            x[i] = x[i] - other[i];
    });
    return *this;
}

SBKmatrix& SBKmatrix::operator*=(double x)
{
    double* e = elements;
    forRuns(elementCount(*this), [=](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i)
            e[i] = e[i] * x;
    });
    return *this;
}

SBKmatrix& SBKmatrix::operator/=(double x)
{
    if (x == 0.0)
        fatalError("Divided by Zero in SBKmatrix::operator/= ");
    return *this *= 1.0 / x;
}

// ---------------------------------------------------------------------------
// Shapes

SBKmatrix SBKmatrix::Transpose() const
{
    SBKmatrix result(cols, rows);
    transposeInto(result.elements, elements, rows, cols);
    return result;
}

SBKmatrix& SBKmatrix::TransposeSelf()
{
    if (rows == cols) {
        // Square: swap the elements across the diagonal in place, tile
        // against mirrored tile, without a second buffer.
        // The strips of rows swap with disjoint column strips, so the
        // threads share them.
        const size_t n = rows;
        const size_t tile = 32;
        double* x = elements;
        const size_t strips = (n + tile - 1) / tile;
        ParallelFor(0, strips, GrainFor(tile * n / 2, elementRun), [=](size_t lo, size_t hi) {
            for (size_t i0 = lo * tile; i0 < std::min(n, hi * tile); i0 += tile) {
                const size_t i1 = std::min(n, i0 + tile);
                for (size_t j0 = i0; j0 < n; j0 += tile) {
                    const size_t j1 = std::min(n, j0 + tile);
                    for (size_t i = i0; i < i1; ++i)
                        for (size_t j = std::max(j0, i + 1); j < j1; ++j)
                            std::swap(x[i * n + j], x[j * n + i]);
                }
            }
        });
        return *this;
    }
    // With one row or one column the transpose has the same buffer order.
    if (rows > 1 && cols > 1) {
        SBKmatrix result(cols, rows);
        transposeInto(result.elements, elements, rows, cols);
        std::swap(elements, result.elements);  // result releases the old buffer
    }
    std::swap(rows, cols);
    return *this;
}

// ---------------------------------------------------------------------------
// Reductions

double SBKmatrix::SquaredNorm() const
{
    if (rows != 0 && cols == 0)
        _(0, 0);  // the first read is out of range: stops with the accessor's message
    double norm = 0.0;
    for (size_t i = 0; i < rows; ++i) {
        const double x = elements[i * cols];
        norm = norm + x * x;
    }
    return norm;
}

SBKmatrix diag(const SBKmatrix& v)
{
    if (!v.IsVector())
        fatalError("Input Matrix is Non-vector in diag");
    const size_t n = v.GetRows();
    SBKmatrix result(v.GetRows(), v.GetRows());
    result.Fill(0.0);
    double* r = result.Buffer();
    const double* x = v.Buffer();
    for (size_t i = 0; i < n; ++i)
        r[i * n + i] = x[i];
    return result;
}

double Dot(const SBKmatrix& a, const SBKmatrix& b)
{
    if (!a.IsVector() || !b.IsVector() || a.GetRows() != b.GetRows())
        fatalError("Dot product between two non-equal length vector in Dot");
    const size_t n = a.GetRows();
    const double* x = a.Buffer();
    const double* y = b.Buffer();
    double dot = 0.0;
    for (size_t i = 0; i < n; ++i)
        dot = dot + x[i] * y[i];
    return dot;
}

SBKmatrix sum(const SBKmatrix& m, uint8_t dim)
{
    if (m.IsVector())
        dim = 1;
    const size_t rows = m.GetRows();
    const size_t cols = m.GetCols();
    const double* x = m.Buffer();
    if (dim == 1) {
        // Column sums: every row is added to the running sums, rows ascending.
        SBKmatrix result(1, m.GetCols());
        result.Fill(0.0);
        double* r = result.Buffer();
        for (size_t i = 0; i < rows; ++i)
            addElements(r, x + i * cols, cols);
        return result;
    }
    SBKmatrix result(m.GetRows(), 1);
    double* r = result.Buffer();
    for (size_t i = 0; i < rows; ++i) {
        const double* row = x + i * cols;
        double s = 0.0;
        for (size_t j = 0; j < cols; ++j)
            s = s + row[j];
        r[i] = s;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Free element-wise operators

SBKmatrix operator+(const SBKmatrix& a, const SBKmatrix& b)
{
    if (a.GetRows() != b.GetRows() || a.GetCols() != b.GetCols())
        fatalError("Matrix Size Not Matched in operator+ ");
    SBKmatrix result(a.GetRows(), a.GetCols());
    zipElements(result.Buffer(), a.Buffer(), b.Buffer(), elementCount(a),
                [](double x, double y) { return x + y; });
    return result;
}

SBKmatrix operator-(const SBKmatrix& a, const SBKmatrix& b)
{
    if (a.GetRows() != b.GetRows() || a.GetCols() != b.GetCols())
        fatalError("Matrix Size Not Matched in operator- ");
    SBKmatrix result(a.GetRows(), a.GetCols());
    zipElements(result.Buffer(), a.Buffer(), b.Buffer(), elementCount(a),
                [](double x, double y) { return x - y; });
    return result;
}

SBKmatrix operator*(double s, const SBKmatrix& m)
{
    SBKmatrix result(m.GetRows(), m.GetCols());
    mapElements(result.Buffer(), m.Buffer(), elementCount(m), [s](double x) { return x * s; });
    return result;
}

SBKmatrix operator*(const SBKmatrix& m, double s)
{
    return s * m;
}

SBKmatrix operator/(const SBKmatrix& m, double s)
{
    if (s == 0.0)
        fatalError("Divided by Zero in operator/ ");
    return (1.0 / s) * m;
}

// ---------------------------------------------------------------------------
// Element-wise functions

double sigmoid(double x)
{
    return 1.0 / (std::exp(-x) + 1.0);
}

SBKmatrix log(const SBKmatrix& m)
{
    SBKmatrix result(m.GetRows(), m.GetCols());
    mapElements(result.Buffer(), m.Buffer(), elementCount(m),
                [](double x) { return std::log(x); });
    return result;
}

SBKmatrix pow(const SBKmatrix& m, double p)
{
    SBKmatrix result(m.GetRows(), m.GetCols());
    if (p == 2.0) {
        // The square as one correctly rounded product, the same on every
        // platform whatever its power function does.
        mapElements(result.Buffer(), m.Buffer(), elementCount(m),
                    [](double x) { return x * x; });
    } else {
        mapElements(result.Buffer(), m.Buffer(), elementCount(m),
                    [p](double x) { return std::pow(x, p); });
    }
    return result;
}

SBKmatrix sigmoid(const SBKmatrix& m)
{
    SBKmatrix result(m.GetRows(), m.GetCols());
    mapElements(result.Buffer(), m.Buffer(), elementCount(m),
                [](double x) { return sigmoid(x); });
    return result;
}

// ---------------------------------------------------------------------------
// Text output

std::ostream& operator<<(std::ostream& out, const SBKmatrix& m)
{
    out << "Rows=" << m.GetRows() << " Cols=" << m.GetCols() << std::endl;
    const size_t rows = m.GetRows();
    const size_t cols = m.GetCols();
    const double* x = m.Buffer();
    for (size_t i = 0; i < rows; ++i) {
        for (size_t j = 0; j < cols; ++j)
            out << x[i * cols + j] << " ";
        out << std::endl;
    }
    return out;
}

} // namespace sbk
