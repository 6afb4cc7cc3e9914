// The samples that the kernel basis functions of a large training set are
// centred on: a few thousand spread over the data, while the likelihood
// still spans every sample.
#ifndef SBK_ESTIMATOR_CANDIDATES_H
#define SBK_ESTIMATOR_CANDIDATES_H

#include <cstdint>
#include <vector>

namespace sbk {

// Up to this many samples every sample is a centre by default; above it,
// kDefaultCentres of them.
constexpr uint32_t kAllCentresUpTo = 4000;
constexpr uint32_t kDefaultCentres = 2000;

// The number of centres of a fit on `rows` samples: `requested` (0: the
// default above), at most `rows`.
uint32_t CentreCount(uint32_t requested, uint32_t rows);

// `count` distinct samples (row positions, ascending) chosen by the
// seeding of k-means++ (Arthur and Vassilvitskii, "k-means++: the
// advantages of careful seeding", SODA 2007) over the features as given:
// the first uniformly at random, each next with probability proportional
// to its squared Euclidean distance from the nearest chosen so far. The
// centres so cover sparse regions of the inputs as well as dense ones, and
// they do not depend on the kernel or its width, so one set serves a whole
// width search. Random numbers from splitmix64 seeded by `seed`; every sum
// over the samples is taken per block of 4096 rows in row order and the
// blocks' sums in block order: the same samples for a seed on every thread
// count. Fewer than `count` when fewer samples are distinct (the rest
// coincide with a chosen one); every sample when count >= rows.
std::vector<uint32_t> ChooseCentres(const double* features, uint32_t rows, uint32_t dimension, uint32_t count,
                                    uint64_t seed);

} // namespace sbk

#endif
