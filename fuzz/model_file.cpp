// The model file reader. Read may refuse an input only with SBKerror. What
// it accepts must be writable; the written text must read back and write
// again to the same text (the writer's form is a fixed point), and the model
// read back must predict the same bits as the one first read.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "sbk/base/SBKerror.h"
#include "sbk/model/SBKmodel.h"

using namespace sbk;
using fuzz::require;

namespace {

// Prediction reads a sample of `dimension` features; beyond this many the
// probe is skipped rather than allocated.
const uint32_t kProbeDimension = 1 << 16;

std::string written(const SBKmodel& model)
{
    std::ostringstream out;
    try {
        model.Write(out);
    } catch (const SBKerror& e) {
        require(false, std::string("a model that was read cannot be written: ") + e.what());
    }
    return out.str();
}

SBKmodel readBack(const std::string& text)
{
    std::istringstream in(text);
    try {
        return SBKmodel::Read(in, "rewritten");
    } catch (const SBKerror& e) {
        require(false, std::string("the written model is refused: ") + e.what());
    }
    return SBKmodel();
}

// Both models predict the same bits at a few samples.
void requireSamePredictions(const SBKmodel& a, const SBKmodel& b)
{
    if (a.dimension > kProbeDimension)
        return;
    std::vector<double> x(a.dimension);
    const double probes[] = {0.0, 0.5, -3.25};
    for (double probe : probes) {
        for (uint32_t j = 0; j < a.dimension; ++j)
            x[j] = probe * static_cast<double>(j + 1);
        require(fuzz::sameBits(a.Mean(x.data()), b.Mean(x.data())), "the means differ after writing and reading");
        require(fuzz::sameBits(a.Variance(x.data()), b.Variance(x.data())),
                "the variances differ after writing and reading");
        if (a.task == Task::Classification)
            require(fuzz::sameBits(a.Probability(x.data(), true), b.Probability(x.data(), true)),
                    "the moderated probabilities differ after writing and reading");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    SBKmodel model;
    {
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        try {
            model = SBKmodel::Read(in, "input");
        } catch (const SBKerror&) {
            return 0;
        }
    }
    const std::string text = written(model);
    const SBKmodel again = readBack(text);
    require(written(again) == text, "writing the model read back gives another text");
    requireSamePredictions(model, again);
    return 0;
}
