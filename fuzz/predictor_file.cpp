// The predictor file reader. Read may refuse an input only with SBKerror.
// A plain model file must be taken exactly as the model file's reader takes
// it: both accept it, with the same model, or both refuse it with the same
// message. What is accepted must be writable; the written text must read
// back and write again to the same text, and the predictor read back must
// predict the same bits as the one first read.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "sbk/base/SBKerror.h"
#include "sbk/estimator/Estimator.h"
#include "sbk/model/SBKmodel.h"

using namespace sbk;
using fuzz::require;

namespace {

// Prediction reads a sample of Dimension() features; beyond this many the
// probe is skipped rather than allocated.
const uint32_t kProbeDimension = 1 << 16;

template <class T> std::string written(const T& thing, const char* what)
{
    std::ostringstream out;
    try {
        thing.Write(out);
    } catch (const SBKerror& e) {
        require(false, std::string("a ") + what + " that was read cannot be written: " + e.what());
    }
    return out.str();
}

// The first line names a model file, as the predictor reader tells them.
bool isModelFile(const std::string& bytes)
{
    const std::string magic = "sbk-model";
    return bytes.compare(0, magic.size(), magic) == 0 &&
           (bytes.size() == magic.size() || bytes[magic.size()] == ' ' || bytes[magic.size()] == '\n');
}

void requireSamePredictions(const Predictor& a, const Predictor& b)
{
    const uint32_t D = a.Dimension();
    if (D > kProbeDimension)
        return;
    std::vector<double> x(D);
    const double probes[] = {0.0, 0.5, -3.25};
    for (double probe : probes) {
        for (uint32_t j = 0; j < D; ++j)
            x[j] = probe * static_cast<double>(j + 1);
        if (a.task == Task::Regression) {
            double mean[2], stddev[2];
            a.PredictRegression(x.data(), 1, &mean[0], &stddev[0]);
            b.PredictRegression(x.data(), 1, &mean[1], &stddev[1]);
            require(fuzz::sameBits(mean[0], mean[1]) && fuzz::sameBits(stddev[0], stddev[1]),
                    "the regression predictions differ after writing and reading");
        } else if (a.task == Task::Poisson) {
            double rate[2], stddev[2];
            a.PredictPoisson(x.data(), 1, &rate[0], &stddev[0]);
            b.PredictPoisson(x.data(), 1, &rate[1], &stddev[1]);
            require(fuzz::sameBits(rate[0], rate[1]) && fuzz::sameBits(stddev[0], stddev[1]),
                    "the predicted counts differ after writing and reading");
        } else {
            const uint32_t K = a.ClassCount();
            std::vector<double> pa(K), pb(K);
            uint32_t la = 0, lb = 0;
            a.PredictClassification(x.data(), 1, pa.data(), &la);
            b.PredictClassification(x.data(), 1, pb.data(), &lb);
            require(la == lb, "the predicted classes differ after writing and reading");
            for (uint32_t k = 0; k < K; ++k)
                require(fuzz::sameBits(pa[k], pb[k]), "the class probabilities differ after writing and reading");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    Predictor predictor;
    std::string refusal;
    {
        std::istringstream in(bytes);
        try {
            predictor = Predictor::Read(in, "input");
        } catch (const SBKerror& e) {
            refusal = e.what();
            require(!refusal.empty(), "a predictor file is refused without a message");
        }
    }

    if (isModelFile(bytes)) {
        std::istringstream in(bytes);
        try {
            const SBKmodel model = SBKmodel::Read(in, "input");
            require(refusal.empty(), "a model file that the model reader accepts is refused: " + refusal);
            require(predictor.models.size() == 1 &&
                        written(predictor.models[0], "model") == written(model, "model"),
                    "the predictor reader takes a model file as another model");
        } catch (const SBKerror& e) {
            require(!refusal.empty(), std::string("a model file that the model reader refuses is accepted: ") +
                                          e.what());
            require(refusal == e.what(), "a model file is refused as \"" + refusal + "\", by the model reader as \"" +
                                             e.what() + "\"");
        }
    }
    if (!refusal.empty())
        return 0;

    const std::string text = written(predictor, "predictor");
    Predictor again;
    {
        std::istringstream in(text);
        try {
            again = Predictor::Read(in, "rewritten");
        } catch (const SBKerror& e) {
            require(false, std::string("the written predictor is refused: ") + e.what());
        }
    }
    require(written(again, "predictor") == text, "writing the predictor read back gives another text");
    require(fuzz::sameBits(predictor.dispersion, again.dispersion), "the dispersion differs after writing and reading");
    requireSamePredictions(predictor, again);
    return 0;
}
