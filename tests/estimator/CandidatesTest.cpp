// The choice of centres for large training sets: its properties (distinct
// samples in order, the count asked for, the seeding's spread over the
// data), its determinism per seed and thread count, and a fit on a subset
// of centres against one over every sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sbk/base/Parallel.h"
#include "sbk/estimator/Candidates.h"
#include "sbk/estimator/Estimator.h"
#include "support/Random.h"

using namespace sbk;

namespace {

// Samples in two clusters of very unequal size, far apart: every
// ((big + small) / small)-th sample in the far one.
std::vector<double> twoClusters(uint32_t big, uint32_t small, uint32_t dimension, uint64_t seed)
{
    testsupport::Random random(seed);
    std::vector<double> x;
    for (uint32_t i = 0; i < big + small; ++i)
        for (uint32_t f = 0; f < dimension; ++f)
            x.push_back((i % ((big + small) / small) == 0 ? 50.0 : 0.0) + random.normal());
    return x;
}

TEST(ChooseCentres, DistinctSamplesInOrderTheSameForASeedOnEveryThreadCount)
{
    struct Case {
        uint32_t rows, dimension, count;
    };
    // One block of rows, several with a short last one, a single centre.
    const Case cases[] = {{300, 2, 40}, {9000, 3, 150}, {5000, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.count) + " centres");
        const std::vector<double> x = twoClusters(c.rows - c.rows / 10, c.rows / 10, c.dimension, c.rows);
        std::vector<uint32_t> first;
        for (unsigned threads : {1u, 7u}) {
            ThreadCountScope scope(threads);
            const std::vector<uint32_t> centres = ChooseCentres(x.data(), c.rows, c.dimension, c.count, 17);
            ASSERT_EQ(centres.size(), c.count);
            EXPECT_TRUE(std::is_sorted(centres.begin(), centres.end()));
            EXPECT_EQ(std::set<uint32_t>(centres.begin(), centres.end()).size(), centres.size());
            EXPECT_LT(centres.back(), c.rows);
            if (first.empty())
                first = centres;
            else
                EXPECT_EQ(centres, first) << threads << " threads";
        }
        if (c.count > 1) {
            EXPECT_NE(ChooseCentres(x.data(), c.rows, c.dimension, c.count, 18), first) << "another seed";
        }
    }
}

// D^2 seeding reaches the small far cluster among the first few centres,
// where a uniform choice of 5 of 1000 misses a 1% cluster most of the time;
// samples that coincide are chosen once; a count of N or more is every
// sample.
TEST(ChooseCentres, SpreadOverTheDataAndDuplicatesOnce)
{
    const uint32_t n = 1000;
    const std::vector<double> x = twoClusters(990, 10, 2, 3);
    for (uint64_t seed = 0; seed < 5; ++seed) {
        const std::vector<uint32_t> centres = ChooseCentres(x.data(), n, 2, 5, seed);
        EXPECT_TRUE(std::any_of(centres.begin(), centres.end(), [&](uint32_t i) { return x[2 * i] > 25.0; }))
            << "seed " << seed;
    }
    // Three distinct points, each repeated.
    std::vector<double> repeated;
    for (uint32_t i = 0; i < 60; ++i)
        repeated.push_back(static_cast<double>(i % 3));
    EXPECT_EQ(ChooseCentres(repeated.data(), 60, 1, 10, 1).size(), 3u);
    const std::vector<uint32_t> all = ChooseCentres(x.data(), 20, 2, 20, 1);
    ASSERT_EQ(all.size(), 20u);
    for (uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(all[i], i);
    EXPECT_EQ(CentreCount(0, kAllCentresUpTo), kAllCentresUpTo);
    EXPECT_EQ(CentreCount(0, kAllCentresUpTo + 1), kDefaultCentres);
    EXPECT_EQ(CentreCount(50, 20), 20u);
}

// Above the pool's size the seeding runs over a seeded pool of rows: the
// pool is that many distinct rows in order, the same for a seed and
// another for another seed, every row up to the pool's size; the centres
// are the pool's choice among its own rows, so rows fetched from elsewhere
// give the same centres; the far cluster is still found.
TEST(ChooseCentres, LargeSetsChooseAmongASeededPoolOfRows)
{
    const uint32_t n = kCentrePoolRows + 20000, count = 50;
    const std::vector<double> x = twoClusters(n - n / 100, n / 100, 2, 5);
    const std::vector<uint32_t> pool = CentrePool(n, count, 9);
    ASSERT_EQ(pool.size(), kCentrePoolRows);
    EXPECT_TRUE(std::is_sorted(pool.begin(), pool.end()));
    EXPECT_EQ(std::set<uint32_t>(pool.begin(), pool.end()).size(), pool.size());
    EXPECT_LT(pool.back(), n);
    EXPECT_EQ(CentrePool(n, count, 9), pool);
    EXPECT_NE(CentrePool(n, count, 10), pool);
    EXPECT_EQ(CentrePool(1000, count, 9).size(), 1000u);
    EXPECT_EQ(CentrePool(n, n - 5, 9).size(), n - 5) << "a pool holds at least the centres";
    std::vector<double> rows;
    for (uint32_t i : pool)
        rows.insert(rows.end(), x.begin() + 2 * i, x.begin() + 2 * i + 2);
    std::vector<uint32_t> among = ChooseCentresAmong(rows.data(), kCentrePoolRows, 2, count, 9);
    for (uint32_t& c : among)
        c = pool[c];
    const std::vector<uint32_t> centres = ChooseCentres(x.data(), n, 2, count, 9);
    EXPECT_EQ(centres, among);
    ASSERT_EQ(centres.size(), count);
    EXPECT_TRUE(std::any_of(centres.begin(), centres.end(), [&](uint32_t i) { return x[2 * i] > 25.0; }));
    // Up to the pool's size the choice is the seeding over every row.
    EXPECT_EQ(ChooseCentres(x.data(), kCentrePoolRows, 2, count, 9),
              ChooseCentresAmong(x.data(), kCentrePoolRows, 2, count, 9));
}

// A regression fit on a fifth of the samples as centres keeps its relevance
// vectors among them, gives the same bytes on 1 and 7 threads and with the
// kernel block kept or computed in strips, and predicts about as well as
// the fit over every sample.
TEST(ChooseCentres, FitOnASubsetIsCloseToTheFullFit)
{
    const uint32_t n = 1500;
    testsupport::Random random(23);
    std::vector<double> x(n * 2), y(n);
    for (uint32_t i = 0; i < n; ++i) {
        x[2 * i] = 4.0 * random.uniform() - 2.0;
        x[2 * i + 1] = 4.0 * random.uniform() - 2.0;
        y[i] = std::sin(2.0 * x[2 * i]) * std::cos(x[2 * i + 1]) + 0.1 * random.normal();
    }
    FitSettings s;
    s.width = 0.8;
    s.seed = 4;
    const Predictor full = FitRegression(x.data(), n, 2, y.data(), s);
    EXPECT_EQ(full.centres, n);
    s.candidates = 300;
    const std::vector<uint32_t> centres = ChooseCentres(x.data(), n, 2, 300, 4);
    std::vector<std::string> texts;
    for (unsigned threads : {1u, 7u})
        for (std::size_t memory : {std::size_t(0), std::size_t(1) << 20}) {
            ThreadCountScope scope(threads);
            s.memory = memory;
            const Predictor sub = FitRegression(x.data(), n, 2, y.data(), s);
            EXPECT_EQ(sub.centres, 300u);
            for (uint32_t i : sub.models[0].indices)
                EXPECT_TRUE(std::binary_search(centres.begin(), centres.end(), i)) << i;
            std::ostringstream text;
            sub.Write(text);
            texts.push_back(text.str());
        }
    for (const std::string& t : texts)
        EXPECT_EQ(t, texts[0]);
    std::vector<double> test(400 * 2), truth(400), a(400), b(400);
    for (uint32_t i = 0; i < 400; ++i) {
        test[2 * i] = 3.6 * random.uniform() - 1.8;
        test[2 * i + 1] = 3.6 * random.uniform() - 1.8;
        truth[i] = std::sin(2.0 * test[2 * i]) * std::cos(test[2 * i + 1]);
    }
    s.memory = 0;
    const Predictor sub = FitRegression(x.data(), n, 2, y.data(), s);
    full.PredictRegression(test.data(), 400, a.data());
    sub.PredictRegression(test.data(), 400, b.data());
    double ea = 0.0, eb = 0.0;
    for (uint32_t i = 0; i < 400; ++i) {
        ea += (a[i] - truth[i]) * (a[i] - truth[i]);
        eb += (b[i] - truth[i]) * (b[i] - truth[i]);
    }
    EXPECT_LT(std::sqrt(eb / 400), 1.1 * std::sqrt(ea / 400) + 0.005);
}

} // namespace
