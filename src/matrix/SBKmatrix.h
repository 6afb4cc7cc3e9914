// Dense row-major matrix of doubles and the linear algebra the learning
// machines need.
#ifndef SBK_MATRIX_H
#define SBK_MATRIX_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <utility>

namespace sbk {

// A dense matrix of doubles with value semantics: each matrix owns its
// element buffer, and copies copy every element. Element (r, c) lives at
// buffer position r * cols + c. A vector is a matrix with exactly one column.
// The four element accessors check their range and stop the process with a
// fatal error on a bad index; the routines below check their arguments once
// and then work on the raw buffer, with the same arithmetic, operation for
// operation, as the plain element-by-element loops.
class SBKmatrix {
public:
    // A 0 x 0 matrix without buffer.
    SBKmatrix();
    // A rows x cols matrix whose elements are not initialised.
    SBKmatrix(uint32_t rows, uint32_t cols);
    SBKmatrix(const SBKmatrix& source);
    // Takes over the source's counts and buffer without copying; the source
    // is left 0 x 0 without buffer.
    SBKmatrix(SBKmatrix&& source) noexcept;
    ~SBKmatrix();

    // Takes the source's counts (reallocating only when they differ) and
    // copies its elements; self-assignment leaves the matrix unchanged.
    SBKmatrix& operator=(const SBKmatrix& source);
    // Releases this matrix's buffer and takes over the source's counts and
    // buffer; the source is left 0 x 0 without buffer. Moving a matrix to
    // itself leaves it unchanged.
    SBKmatrix& operator=(SBKmatrix&& source) noexcept;

    uint32_t GetRows() const { return rows; }
    uint32_t GetCols() const { return cols; }
    bool IsSquare() const { return rows == cols; }
    bool IsVector() const { return cols == 1; }

    // Sets every element to the value.
    void Fill(double value);

    // Writable element (row, col); fatal when out of range or without buffer.
    double& operator()(uint32_t row, uint32_t col);
    // The accessors named _ are written (_) where declared and defined, so
    // that a function-like macro _ (gettext's shorthand) in the includer
    // does not expand there; such a caller writes (m._)(row, col).
    // Value of element (row, col); fatal when out of range or without buffer.
    double (_)(uint32_t row, uint32_t col) const;
    // Writable buffer position; fatal when index >= rows * cols.
    double& (_)(uint32_t index);
    // Value at buffer position; fatal when index >= rows * cols.
    double (_)(uint32_t index) const;

    // Element-wise sum and difference; fatal when the counts differ.
    SBKmatrix& operator+=(const SBKmatrix& m);
    SBKmatrix& operator-=(const SBKmatrix& m);
    // Multiplies every element by x.
    SBKmatrix& operator*=(double x);
    // Multiplies by 1.0 / x; fatal when x equals 0.0.
    SBKmatrix& operator/=(double x);

    // A new cols x rows matrix with result(j, i) = this(i, j).
    SBKmatrix Transpose() const;
    // Transposes in place (a square matrix within its own buffer) and returns
    // the matrix itself.
    SBKmatrix& TransposeSelf();

    // Sum of the squares of column 0, rows ascending; fatal on a matrix
    // with rows but no columns.
    double SquaredNorm() const;

    // The raw row-major buffer, for routines that have checked their ranges.
    double* Buffer() { return elements; }
    const double* Buffer() const { return elements; }

    // Exchanges counts and buffers with the other matrix; no element is
    // copied and no buffer allocated.
    void Swap(SBKmatrix& other)
    {
        std::swap(rows, other.rows);
        std::swap(cols, other.cols);
        std::swap(elements, other.elements);
    }

private:
    // Releases the buffer and allocates an uninitialised one of the new size;
    // fatal "Cannot Allocate Matrix Buffer in SBKmatrix::SetSize" when it
    // cannot be allocated.
    void SetSize(uint32_t rows, uint32_t cols);

    // The range-check stops of the accessors, kept out of line so that the
    // inline accessors stay small.
    [[noreturn]] static void ElementOutOfRange();
    [[noreturn]] static void ConstElementOutOfRange();
    [[noreturn]] static void IndexOutOfRange();

    uint32_t rows;
    uint32_t cols;
    double* elements;
};

// The accessors are inline: they sit in the inner loops of every caller.
inline double& SBKmatrix::operator()(uint32_t row, uint32_t col)
{
    if (row >= rows || col >= cols || elements == nullptr)
        ElementOutOfRange();
    return elements[size_t(row) * cols + col];
}

inline double (SBKmatrix::_)(uint32_t row, uint32_t col) const
{
    if (row >= rows || col >= cols || elements == nullptr)
        ConstElementOutOfRange();
    return elements[size_t(row) * cols + col];
}

inline double& (SBKmatrix::_)(uint32_t index)
{
    if (index >= size_t(rows) * cols)
        IndexOutOfRange();
    return elements[index];
}

inline double (SBKmatrix::_)(uint32_t index) const
{
    if (index >= size_t(rows) * cols)
        IndexOutOfRange();
    return elements[index];
}

// Element-wise sum and difference; fatal when the counts differ.
SBKmatrix operator+(const SBKmatrix& a, const SBKmatrix& b);
SBKmatrix operator-(const SBKmatrix& a, const SBKmatrix& b);
// Matrix product, each element accumulated over k ascending from 0.0;
// fatal when a's column count differs from b's row count.
SBKmatrix operator*(const SBKmatrix& a, const SBKmatrix& b);
// Every element times the scalar.
SBKmatrix operator*(double s, const SBKmatrix& m);
SBKmatrix operator*(const SBKmatrix& m, double s);
// (1.0 / s) times m; fatal when s equals 0.0.
SBKmatrix operator/(const SBKmatrix& m, double s);

// Transpose(a) * b without forming the transpose; same bits as the product
// of the explicit transpose. Fatal as operator* when a and b have different
// row counts.
SBKmatrix TransposeProduct(const SBKmatrix& a, const SBKmatrix& b);
// Transpose(a) * a, computed on one triangle and mirrored (the same bits as
// the full product, since each element sums the same products in the same
// order).
SBKmatrix GramProduct(const SBKmatrix& a);

// The n x n diagonal matrix of the column vector v; fatal when v is not a
// column vector.
SBKmatrix diag(const SBKmatrix& v);
// Dot product of two column vectors of equal length; fatal otherwise.
double Dot(const SBKmatrix& a, const SBKmatrix& b);
// Column sums (1 x cols) when dim is 1 or m is a column vector, else row
// sums (rows x 1).
SBKmatrix sum(const SBKmatrix& m, uint8_t dim);

// Element-wise natural logarithm, power and logistic function.
SBKmatrix log(const SBKmatrix& m);
SBKmatrix pow(const SBKmatrix& m, double p);
SBKmatrix sigmoid(const SBKmatrix& m);
// The logistic function 1 / (exp(-x) + 1), in exactly that order.
double sigmoid(double x);

// Gauss-Jordan elimination with full pivoting: a becomes its inverse and b
// the inverse times the old b. Fatal "Singular Matrix in gaussj" when a pivot
// is zero or none can be found.
void gaussj(SBKmatrix& a, SBKmatrix& b);
// b := the right-hand side gaussj(a, b) leaves, bit for bit; a is used as
// work space and left unspecified (its inverse is not formed). Fatal as
// gaussj.
void gaussjSolve(SBKmatrix& a, SBKmatrix& b);
// Replaces the square matrix a by its inverse through gaussj.
void inv(SBKmatrix& a);
// Replaces the square matrix a by its lower Cholesky factor L (L * L^T equal
// to the old a), reading only the diagonal and upper triangle; fatal when a
// is not square or not positive definite.
void cholesky(SBKmatrix& a);
// r := the upper Cholesky factor R of a (R^T * R = a); returns r.
SBKmatrix& chol(const SBKmatrix& a, SBKmatrix& r);

// "Rows=r Cols=c", then each row's elements each followed by a blank.
std::ostream& operator<<(std::ostream& out, const SBKmatrix& m);

} // namespace sbk

#endif
