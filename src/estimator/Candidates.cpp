#include "sbk/estimator/Candidates.h"

#include <algorithm>
#include <cstddef>
#include <numeric>

#include "sbk/base/Parallel.h"
#include "sbk/estimator/Random.h"

namespace sbk {

namespace {

const std::size_t kBlock = 4096;

double squaredDistance(const double* a, const double* b, uint32_t dimension)
{
    double sum = 0.0;
    for (uint32_t f = 0; f < dimension; ++f) {
        const double d = a[f] - b[f];
        sum += d * d;
    }
    return sum;
}

} // namespace

uint32_t CentreCount(uint32_t requested, uint32_t rows)
{
    if (requested == 0)
        return rows <= kAllCentresUpTo ? rows : kDefaultCentres;
    return std::min(requested, rows);
}

std::vector<uint32_t> CentrePool(uint32_t rows, uint32_t count, uint64_t seed)
{
    const uint32_t size = std::max(kCentrePoolRows, count);
    std::vector<uint32_t> pool(rows);
    std::iota(pool.begin(), pool.end(), 0u);
    if (rows <= size)
        return pool;
    // The first `size` places of a Fisher-Yates shuffle, from a stream of
    // its own (not the seeding's).
    fitting::SplitMix64 random(seed ^ 0x5DEECE66DA3B9C27ull);
    for (uint32_t i = 0; i < size; ++i) {
        const uint32_t j = i + static_cast<uint32_t>(random.Below(rows - i));
        std::swap(pool[i], pool[j]);
    }
    pool.resize(size);
    std::sort(pool.begin(), pool.end());
    return pool;
}

std::vector<uint32_t> ChooseCentres(const double* x, uint32_t rows, uint32_t dimension, uint32_t count,
                                    uint64_t seed)
{
    if (count >= rows || rows <= std::max(kCentrePoolRows, count))
        return ChooseCentresAmong(x, rows, dimension, count, seed);
    const std::vector<uint32_t> pool = CentrePool(rows, count, seed);
    std::vector<double> features;
    features.reserve(pool.size() * dimension);
    for (uint32_t i : pool)
        features.insert(features.end(), x + std::size_t(i) * dimension, x + (std::size_t(i) + 1) * dimension);
    std::vector<uint32_t> chosen =
        ChooseCentresAmong(features.data(), static_cast<uint32_t>(pool.size()), dimension, count, seed);
    for (uint32_t& c : chosen)
        c = pool[c];
    return chosen;
}

std::vector<uint32_t> ChooseCentresAmong(const double* x, uint32_t rows, uint32_t dimension, uint32_t count,
                                         uint64_t seed)
{
    std::vector<uint32_t> chosen;
    if (count >= rows) {
        chosen.resize(rows);
        std::iota(chosen.begin(), chosen.end(), 0u);
        return chosen;
    }
    if (count == 0)
        return chosen;
    fitting::SplitMix64 random(seed);
    const std::size_t n = rows;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    // The squared distance of every sample from the nearest centre, and
    // their sum per block.
    std::vector<double> nearest(n);
    std::vector<double> partial(blocks);
    chosen.push_back(static_cast<uint32_t>(random.Below(rows)));
    auto update = [&](uint32_t centre, bool first) {
        const double* c = x + std::size_t(centre) * dimension;
        ParallelFor(0, blocks, 1, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t b = lo; b < hi; ++b) {
                const std::size_t i1 = std::min(n, (b + 1) * kBlock);
                double sum = 0.0;
                for (std::size_t i = b * kBlock; i < i1; ++i) {
                    const double d = squaredDistance(x + i * dimension, c, dimension);
                    nearest[i] = first ? d : std::min(nearest[i], d);
                    sum += nearest[i];
                }
                partial[b] = sum;
            }
        });
    };
    update(chosen[0], true);
    while (chosen.size() < count) {
        double total = 0.0;
        for (double p : partial)
            total += p;
        if (!(total > 0.0))
            break;  // every sample coincides with a centre
        // A point uniform in [0, total): the sample whose share of the
        // running sum holds it, found block by block, then row by row.
        const double u = static_cast<double>(random.Next() >> 11) * (1.0 / 9007199254740992.0);
        const double target = u * total;
        double before = 0.0;
        std::size_t b = 0;
        while (b + 1 < blocks && before + partial[b] <= target)
            before += partial[b++];
        std::size_t pick = n;
        std::size_t last = n;  // the last sample of positive distance seen
        const std::size_t i1 = std::min(n, (b + 1) * kBlock);
        for (std::size_t i = b * kBlock; i < i1; ++i) {
            if (!(nearest[i] > 0.0))
                continue;
            last = i;
            before += nearest[i];
            if (before > target) {
                pick = i;
                break;
            }
        }
        // Rounding may leave the target past the block's last positive
        // sample: take that one, or the first positive of a later block.
        if (pick == n)
            pick = last;
        for (std::size_t i = i1; pick == n && i < n; ++i)
            if (nearest[i] > 0.0)
                pick = i;
        if (pick == n)
            break;
        chosen.push_back(static_cast<uint32_t>(pick));
        update(static_cast<uint32_t>(pick), false);
    }
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

} // namespace sbk
