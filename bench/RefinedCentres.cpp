/*
 * Alternates training and scoring to grow the centres of a sparse regression. TrainRefined hands
 * each trained model and a batch of unused rows to EvidenceGains, merges the best rows into the
 * centres and trains again. Gains hold only for the model they were computed with, so each batch
 * is scored after one training and before the next. One clock runs through the loop and splits its
 * time between the two.
 */
#include "RefinedCentres.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <chrono>
#include <string>

#include "sbk/base/Parallel.h"
#include "sbk/base/SBKerror.h"
#include "sbk/estimator/Candidates.h"
#include "sbk/estimator/Random.h"

namespace sbk {

namespace {

// Moves t0 on to now, so successive calls time adjoining intervals.
double since(std::chrono::steady_clock::time_point& t0)
{
    const auto t = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(t - t0).count();
    t0 = t;
    return seconds;
}

} // namespace

std::vector<double> EvidenceGains(const TrainingData& data, const SBKmodel& model, const std::vector<uint32_t>& rows)
{
    if (model.task != Task::Regression)
        throw SBKerror("gains in evidence are computed for regression models only");
    if (model.dimension != data.dimension)
        throw SBKerror("gains in evidence: the model has " + std::to_string(model.dimension) +
                       " features, the data " + std::to_string(data.dimension));
    const std::size_t n = data.rows;
    const uint32_t d = data.dimension;
    const std::size_t m = model.BasisCount();
    const std::size_t vectors = model.Count();
    // With a bias, column 0 of phi is the constant and the vectors start at column 1; the
    // covariance is indexed by the same columns.
    const std::size_t first = model.bias ? 1 : 0;
    const double beta = model.noisePrecision;
    // The model's basis functions over the rows (row-major n x m) and the
    // residual of its mean.
    std::vector<double> phi(n * m);
    std::vector<double> residual(n);
    std::vector<double> precision(n);
    // Each row writes only its own slots of phi, residual and precision, so the chunks need no
    // locking.
    ParallelFor(0, n, 256, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const double* x = data.features + i * d;
            double* row = phi.data() + i * m;
            if (model.bias)
                row[0] = 1.0;
            double mean = 0.0;
            for (std::size_t v = 0; v < vectors; ++v) {
                row[first + v] = model.kernel(x, model.vectors.data() + v * d, d);
                mean += model.weights[v] * row[first + v];
            }
            mean += model.biasWeight;
            // An offset is a fixed part of the target that the model does not explain, so it comes
            // off before the residual is taken.
            const double target = data.targets[i] - (data.offsets != nullptr ? data.offsets[i] : 0.0);
            residual[i] = target - mean;
            precision[i] = beta * (data.weights != nullptr ? data.weights[i] : 1.0);
        }
    });
    // Must precede the scoring loop, which turns j into a pointer without a check.
    for (uint32_t j : rows)
        if (j >= n)
            throw SBKerror("gains in evidence: row " + std::to_string(j) + " of " + std::to_string(n));
    std::vector<double> gains(rows.size());
    ParallelFor(0, rows.size(), 4, [&](std::size_t lo, std::size_t hi) {
        // Scratch of one chunk, cleared for each candidate.
        std::vector<double> a(m);
        for (std::size_t c = lo; c < hi; ++c) {
            const uint32_t j = rows[c];
            const double* centre = data.features + std::size_t(j) * d;
            double ss = 0.0, q = 0.0;
            std::fill(a.begin(), a.end(), 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                const double k = model.kernel(data.features + i * d, centre, d);
                // One pass over the rows builds ss, q and a together, so the candidate's kernel
                // column is never stored.
                const double bk = precision[i] * k;
                ss += bk * k;
                q += bk * residual[i];
                const double* row = phi.data() + i * m;
                for (std::size_t b = 0; b < m; ++b)
                    a[b] += bk * row[b];
            }
            // s = phi'B phi - a' Sigma a with a = Phi' B phi.
            double quad = 0.0;
            for (std::size_t b = 0; b < m; ++b) {
                double sum = 0.0;
                const double* sigma = model.covariance.data() + b * m;
                for (std::size_t e = 0; e < m; ++e)
                    sum += sigma[e] * a[e];
                quad += a[b] * sum;
            }
            const double s = ss - quad;
            // s is a difference of two sums that can nearly cancel, and rounding may leave it at
            // zero or below; such a candidate counts as no gain instead of dividing by it.
            const double ratio = s > 0.0 ? q * q / s : 0.0;
            // A ratio of 4 gives 0.5 * (4 - 1 - 1.386) = 0.807; the gain falls to 0 as the ratio
            // nears 1.
            gains[c] = ratio > 1.0 ? 0.5 * (ratio - 1.0 - std::log(ratio)) : 0.0;
        }
    });
    return gains;
}

// The settings are a copy, so the caller's centres stay as they were. The report is written only
// at the end: an exception leaves it untouched.
SBKmodel TrainRefined(const TrainingData& data, SequentialSettings settings, uint32_t count, uint32_t batch,
                      uint32_t add, uint32_t rounds, uint64_t seed, bool vectorsOnly, RefinedReport* report)
{
    if (settings.task != Task::Regression)
        throw SBKerror("centres refined by their gain in evidence are for regression only");
    std::vector<uint32_t> centres = ChooseCentres(data.features, data.rows, data.dimension, count, seed);
    RefinedReport r;
    // An empty choice stands for every row as a centre; then all rows are marked below, `rest`
    // stays empty and no round runs.
    r.initial = static_cast<uint32_t>(centres.empty() ? data.rows : centres.size());
    settings.centres = centres;
    auto t0 = std::chrono::steady_clock::now();
    SBKmodel model = TrainSequential(data, settings);
    r.steps.push_back({static_cast<uint32_t>(settings.centres.size()), model.Count(), model.iterations,
                       model.logMarginalLikelihood, 0.0, since(t0)});
    // The rows not yet centres, in an order drawn once from the seed; each
    // round's batch is the next `batch` of them.
    std::vector<char> isCentre(data.rows, centres.empty() ? 1 : 0);
    for (uint32_t c : centres)
        isCentre[c] = 1;
    std::vector<uint32_t> rest;
    for (uint32_t i = 0; i < data.rows; ++i)
        if (!isCentre[i])
            rest.push_back(i);
    fitting::SplitMix64 random(seed ^ 0x9A3F2C41D7E5B86Bull);
    // A Fisher-Yates shuffle: place i receives one of the rows from i onward. Writing the bound as
    // i + 1 < size keeps an empty `rest` from wrapping below zero.
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
        const std::size_t j = i + static_cast<std::size_t>(random.Below(rest.size() - i));
        std::swap(rest[i], rest[j]);
    }
    std::size_t next = 0;
    for (uint32_t round = 0; round < rounds && next < rest.size(); ++round) {
        // The last batch may be short: 250 rows in batches of 100 end at 100, 200 and 250.
        const std::size_t end = std::min(rest.size(), next + batch);
        const std::vector<uint32_t> scored(rest.begin() + next, rest.begin() + end);
        // Moves past the whole batch, so rows scored but not chosen are not scored again.
        next = end;
        const std::vector<double> gains = EvidenceGains(data, model, scored);
        const double scoring = since(t0);
        // Holds positions in `scored`, not row numbers; gains and scored are both indexed by them.
        std::vector<std::size_t> order;
        for (std::size_t c = 0; c < scored.size(); ++c)
            if (gains[c] > 0.0)
                order.push_back(c);
        // One batch without a gain ends the refinement even if rows remain, and its scoring time
        // enters no step.
        if (order.empty())
            break;
        // Largest gain first; equal gains by row.
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return gains[a] != gains[b] ? gains[a] > gains[b] : scored[a] < scored[b];
        });
        if (order.size() > add)
            order.resize(add);
        // Centres dropped here do not return, since `rest` holds only rows that were not initial
        // centres and `next` has passed the earlier batches.
        if (vectorsOnly) {
            centres = model.indices;
            std::sort(centres.begin(), centres.end());
        }
        for (std::size_t c : order)
            centres.push_back(scored[c]);
        std::sort(centres.begin(), centres.end());
        r.added += static_cast<uint32_t>(order.size());
        ++r.rounds;
        settings.centres = centres;
        // Read from the old model before the next line replaces it. With vectorsOnly these rows
        // are still among the centres, as that branch starts from them.
        settings.startVectors = model.indices;
        model = TrainSequential(data, settings);
        r.steps.push_back({static_cast<uint32_t>(centres.size()), model.Count(), model.iterations,
                           model.logMarginalLikelihood, scoring, since(t0)});
    }
    if (report != nullptr)
        *report = r;
    return model;
}

} // namespace sbk
