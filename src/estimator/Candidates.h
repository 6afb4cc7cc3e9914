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

// Above this many samples the centres are chosen among a pool of this many
// (or of the centre count, when that is more), drawn uniformly without
// replacement: the choice then costs O(pool x count), not O(rows x count),
// and depends on the other rows only through their number, so the pool's
// rows can be fetched from wherever the rows are kept.
constexpr uint32_t kCentrePoolRows = 100000;

// The pool of a choice of `count` centres among `rows` samples (row
// positions, ascending): every row up to max(kCentrePoolRows, count) rows,
// else that many drawn by a partial Fisher-Yates shuffle from splitmix64
// seeded by a function of `seed`.
std::vector<uint32_t> CentrePool(uint32_t rows, uint32_t count, uint64_t seed);

// The choice of ChooseCentres among the given rows alone (positions
// within them): what ChooseCentres makes of the rows of its pool.
std::vector<uint32_t> ChooseCentresAmong(const double* features, uint32_t rows, uint32_t dimension,
                                         uint32_t count, uint64_t seed);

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
// coincide with a chosen one); every sample when count >= rows. Above
// max(kCentrePoolRows, count) rows the seeding runs over the rows of
// CentrePool(rows, count, seed) alone.
std::vector<uint32_t> ChooseCentres(const double* features, uint32_t rows, uint32_t dimension, uint32_t count,
                                    uint64_t seed);

} // namespace sbk

#endif
