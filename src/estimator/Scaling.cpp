// The checks of training features, their standard scaling, and the default
// width grid.
#include "sbk/estimator/Fitting.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/model/Training.h"

namespace sbk {

namespace {

// The default width grid: at most this many samples enter the median
// distance, and the exponents k of 2^(k/2) start here (kGridHighest:
// Fitting.h).
const uint32_t kGridSamples = 1000;
// The narrowest width is 2^(-8/2) = 1/16 of the median distance.
const int kGridLowest = -8;

} // namespace

namespace fitting {

// The two counts are tested before the pointer, so an empty set is reported as empty even when x
// is null, and null never reaches CheckFeaturesFinite.
void checkFeatures(const double* x, uint32_t rows, uint32_t dimension)
{
    if (rows == 0)
        throw SBKerror("no training samples");
    if (dimension == 0)
        throw SBKerror("training samples have no features");
    if (x == nullptr)
        throw SBKerror("training data without features");
    CheckFeaturesFinite(x, rows, dimension);
}

// Works on one column of the row-major array at a time: a first pass for the sum, a second for the
// squared deviations. The divisor is rows, not rows - 1, so a column of 1 and 3 gets mean 2 and
// scale 1. rows must be at least 1, because x[j] is read before any loop over the rows.
void standardScaling(const double* x, uint32_t rows, uint32_t dimension, std::vector<double>& mean,
                     std::vector<double>& scale)
{
    mean.assign(dimension, 0.0);
    scale.assign(dimension, 1.0);
    for (uint32_t j = 0; j < dimension; ++j) {
        const double first = x[j];
        bool constant = true;
        double sum = 0.0;
        for (uint32_t i = 0; i < rows; ++i) {
            const double v = x[static_cast<std::size_t>(i) * dimension + j];
            constant = constant && v == first;
            sum += v;
        }
        // A constant column keeps scale 1 and takes its own value as the mean, so scaleRows maps
        // it to exactly 0. Going through sum / rows could round the mean slightly off and leave a
        // tiny deviation to divide by.
        if (constant) {
            mean[j] = first;
            continue;
        }
        const double m = sum / static_cast<double>(rows);
        double squares = 0.0;
        for (uint32_t i = 0; i < rows; ++i) {
            const double e = x[static_cast<std::size_t>(i) * dimension + j] - m;
            squares += e * e;
        }
        const double sd = std::sqrt(squares / static_cast<double>(rows));
        // Finite values can still overflow in the sums, and values that barely differ can have
        // squares that underflow to 0; scaleRows divides by this number.
        if (!std::isfinite(m) || !std::isfinite(sd) || !(sd > 0.0))
            throw SBKerror("feature " + std::to_string(j + 1) +
                           " cannot be standardized: its mean or spread is not a finite positive number");
        mean[j] = m;
        scale[j] = sd;
    }
}

// Each element is read before its own slot is written, so out may be x itself for scaling in
// place.
void scaleRows(const double* x, std::size_t n, uint32_t dimension, const std::vector<double>& mean,
               const std::vector<double>& scale, double* out)
{
    for (std::size_t i = 0; i < n; ++i)
        for (uint32_t j = 0; j < dimension; ++j) {
            const std::size_t at = i * dimension + j;
            out[at] = (x[at] - mean[j]) / scale[j];
        }
}

// Takes n values, stride apart; a stride equal to the dimension walks down one column of a
// row-major array. With n = 0 the result is NaN.
double spread(const double* x, std::size_t n, std::size_t stride)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        sum += x[i * stride];
    const double m = sum / static_cast<double>(n);
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        squares += (x[i * stride] - m) * (x[i * stride] - m);
    return std::sqrt(squares / static_cast<double>(n));
}

} // namespace fitting

std::vector<double> DefaultWidthGrid(const double* features, uint32_t rows, uint32_t dimension)
{
    if (rows > 0 && dimension > 0 && features == nullptr)
        throw SBKerror("no features given for the width grid");
    CheckFeaturesFinite(features, rows, dimension);

    // Samples spread evenly through the set: position floor(k N / m).
    const uint32_t m = std::min(rows, kGridSamples);
    std::vector<uint32_t> chosen(m);
    // With 2500 rows, m is 1000 and k = 3 picks row 7500 / 1000 = 7; up to 1000 rows, every row is
    // picked. The product is formed in 64 bits because k * rows can exceed 32.
    for (uint32_t k = 0; k < m; ++k)
        chosen[k] = static_cast<uint32_t>(static_cast<uint64_t>(k) * rows / m);
    std::vector<double> distances;
    distances.reserve(m > 1 ? static_cast<std::size_t>(m) * (m - 1) / 2 : 0);
    for (uint32_t a = 0; a < m; ++a) {
        const double* x = features + static_cast<std::size_t>(chosen[a]) * dimension;
        for (uint32_t b = a + 1; b < m; ++b) {
            const double* y = features + static_cast<std::size_t>(chosen[b]) * dimension;
            double sum = 0.0;
            for (uint32_t j = 0; j < dimension; ++j) {
                const double e = x[j] - y[j];
                sum += e * e;
            }
            distances.push_back(std::sqrt(sum));
        }
    }
    // The median (the mean of the middle two for an even count); when it
    // is 0 but some samples differ, the median of the distances that are
    // not 0; 1 when all samples coincide.
    auto median = [](std::vector<double>& v) {
        const std::size_t n = v.size();
        const std::size_t mid = n / 2;
        // Afterwards nothing before mid exceeds upper, so the largest of that part is the lower
        // middle value: {1, 2, 4, 8} gives 4 and 2, hence 3. v must not be empty.
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
        const double upper = v[mid];
        if (n % 2 == 1)
            return upper;
        const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
        return lower + (upper - lower) / 2;
    };
    double scale = 1.0;
    if (!distances.empty()) {
        scale = median(distances);
        if (!(scale > 0.0)) {
            // Four equal samples and a fifth at distance 3 give six zeros and four 3s: the median
            // is 0, and without the zeros it is 3.
            distances.erase(std::remove(distances.begin(), distances.end(), 0.0), distances.end());
            scale = distances.empty() ? 1.0 : median(distances);
        }
    }
    // Squared differences of finite features can overflow to infinity, and two infinite middle
    // values make the median NaN.
    if (!std::isfinite(scale))
        throw SBKerror("the distances between the samples are too large for a width grid");

    // 2^(k/2): a power of two, times sqrt(2) for odd k (both exact or
    // correctly rounded everywhere).
    std::vector<double> grid;
    for (int k = kGridLowest; k <= fitting::kGridHighest; ++k) {
        // Integer division truncates toward zero, so negative k needs its own form: k = -3 gives
        // half = -2 and sqrt(2) / 4 = 2^(-1.5). The remainder of a negative odd k is -1, hence the
        // test against 0 and not 1.
        const int half = k >= 0 ? k / 2 : -((-k + 1) / 2);  // floor(k / 2)
        const double factor = std::ldexp(k % 2 != 0 ? std::sqrt(2.0) : 1.0, half);
        grid.push_back(scale * factor);
    }
    return grid;
}

} // namespace sbk
