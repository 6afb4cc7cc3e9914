// What the estimator's tests share: data, comparisons, the error message of
// a call, the EM machines' start, progress gathered by level.
#ifndef SBK_TESTS_ESTIMATOR_ESTIMATORFIXTURES_H
#define SBK_TESTS_ESTIMATOR_ESTIMATORFIXTURES_H

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/data/Kernel.h"
#include "sbk/data/SBKpoint.h"
#include "sbk/data/SampleSet.h"
#include "sbk/estimator/Estimator.h"
#include "sbk/learn/ClassificationMachine.h"
#include "sbk/learn/RegressionMachine.h"
#include "sbk/em/MachineExport.h"
#include "sbk/sequential/SequentialTrainer.h"
#include "support/Bits.h"
#include "support/Lines.h"
#include "support/Random.h"
#include "support/Regex.h"
#include "support/SameModel.h"
#include "support/ScratchDir.h"
#include "support/Sinc.h"

using namespace sbk;
using namespace sbk::testsupport;

namespace {

// ---------------------------------------------------------------------------
// Data

using sbk::testsupport::Random;

struct Data {
    uint32_t rows = 0;
    uint32_t dimension = 0;
    std::vector<double> x;       // rows x dimension
    std::vector<double> y;       // regression targets
    std::vector<uint32_t> label; // class indices
};

// sin(x)/x plus noise of standard deviation 0.1, x uniform in [-10, 10].
inline Data noisySinc(uint32_t n, uint64_t seed)
{
    SincSamples s = noisySincSamples(n, seed);
    Data d;
    d.rows = n;
    d.dimension = 1;
    d.x = std::move(s.x);
    d.y = std::move(s.y);
    return d;
}

// Classes in the plane, class c a Gaussian of standard deviation 0.35
// around centre c, rows cycling through the classes.
inline Data mixture(uint32_t n, uint32_t classes, uint64_t seed)
{
    static const double centres[3][2] = {{-1.0, 0.0}, {1.0, 0.0}, {0.0, 1.6}};
    Random random(seed);
    Data d;
    d.rows = n;
    d.dimension = 2;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t c = i % classes;
        d.x.push_back(centres[c][0] + 0.35 * random.normal());
        d.x.push_back(centres[c][1] + 0.35 * random.normal());
        d.label.push_back(c);
    }
    return d;
}

// Two features of very different scales and a constant third one; the
// target depends on both varying features.
inline Data unevenFeatures(uint32_t n, uint64_t seed)
{
    Random random(seed);
    Data d;
    d.rows = n;
    d.dimension = 3;
    for (uint32_t i = 0; i < n; ++i) {
        const double a = 1000 + 300 * random.uniform();
        const double b = 0.01 * random.normal();
        d.x.insert(d.x.end(), {a, b, 7.3});
        d.y.push_back(std::sin((a - 1000) / 60) + 30 * b + 0.05 * random.normal());
    }
    return d;
}

// ---------------------------------------------------------------------------
// Comparisons

using sbk::testsupport::sameBits;

// The shortest text that reads back to the same double, as the files have it.
inline std::string numberText(double value)
{
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

using sbk::testsupport::expectSameModel;

inline std::string textOf(const Predictor& p)
{
    std::ostringstream out;
    p.Write(out);
    return out.str();
}

// The message of the SBKerror the call throws; a call that does not throw
// one fails the test.
inline std::string errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const SBKerror& e) {
        return e.what();
    }
    ADD_FAILURE() << "no SBKerror thrown";
    return std::string();
}

#define EXPECT_ERROR_MATCHES(call, pattern)                                                   \
    do {                                                                                      \
        const std::string message_ = errorOf([&] { call; });                                  \
        EXPECT_TRUE(std::regex_search(message_, std::regex(pattern)))                         \
            << "message: " << message_ << "\npattern: " << (pattern);                         \
    } while (0)

inline SequentialSettings sequentialOf(const FitSettings& s, Task task)
{
    SequentialSettings q;
    q.task = task;
    q.kernel = s.kernel;
    q.width = s.width;
    q.degree = s.degree;
    q.bias = s.bias;
    q.centredPrior = s.centredPrior && task != Task::Regression;
    q.linear = s.linear;
    return q;
}

// The tools' start of the EM machines: alpha (1/N)^2, beta 1/(s/10)^2.
inline SampleSet* sampleSetOf(const Data& d, const std::vector<double>& targets)
{
    SampleSet* set = new SampleSet();
    for (uint32_t i = 0; i < d.rows; ++i) {
        SBKpoint* p = new SBKpoint(d.dimension);
        for (uint32_t j = 0; j < d.dimension; ++j)
            p->GetFeature(j) = d.x[static_cast<std::size_t>(i) * d.dimension + j];
        p->SetTarget(targets[i]);
        set->Add(p);
    }
    return set;
}

// Progress reports gathered by level.
struct Reports {
    std::vector<Progress> all;
    ProgressSink Sink()
    {
        return [this](const Progress& p) { all.push_back(p); };
    }
    std::vector<std::string> Messages(int level) const
    {
        std::vector<std::string> out;
        for (const Progress& p : all)
            if (p.level == level)
                out.push_back(p.message);
        return out;
    }
};

} // namespace

#endif
