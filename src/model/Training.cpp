/*
 * Scans a row-major feature matrix and throws at the first NaN or infinity, naming its place.
 */
#include "sbk/model/Training.h"

#include <cmath>
#include <cstddef>
#include <string>

#include "sbk/base/SBKerror.h"

namespace sbk {

void CheckFeaturesFinite(const double* features, uint32_t rows, uint32_t dimension)
{
    // Widened before multiplying, since 65536 x 65536 would wrap to 0 in 32 bits. With dimension 0
    // the loop never runs, so nothing is divided by it.
    const std::size_t values = static_cast<std::size_t>(rows) * dimension;
    // With dimension 3, i = 7 is feature 2 of sample 3.
    for (std::size_t i = 0; i < values; ++i)
        if (!std::isfinite(features[i]))
            throw SBKerror("feature " + std::to_string(i % dimension + 1) + " of sample " +
                           std::to_string(i / dimension + 1) + " is not a finite number");
}

} // namespace sbk
