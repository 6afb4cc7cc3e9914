// The multinomial model file reader. Read may refuse an input only with
// SBKerror. What it accepts must be writable; the written text must read
// back and write again to the same text, and the model read back must give
// the same bits of scores, variances and probabilities as the one first
// read. The same text as the one block of a predictor file must be read as
// the file alone reads it, and the predictor must round-trip as well.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "sbk/base/SBKerror.h"
#include "sbk/estimator/Estimator.h"
#include "sbk/model/MultinomialModel.h"

using namespace sbk;
using fuzz::require;

namespace {

// Prediction reads a sample of `dimension` features; beyond this many
// features, or this many classes times basis functions squared, the probe
// is skipped rather than allocated and run.
const uint32_t kProbeDimension = 1 << 16;
const uint64_t kProbeWork = uint64_t(1) << 24;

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

void requireSamePredictions(const MultinomialModel& a, const MultinomialModel& b)
{
    const uint32_t D = a.dimension;
    const uint64_t B = a.BasisCount();
    if (D > kProbeDimension || uint64_t(a.classes) * B * B > kProbeWork)
        return;
    const uint32_t K = a.classes;
    std::vector<double> x(D), fa(K), fb(K), va(K), vb(K);
    const double probes[] = {0.0, 0.5, -3.25};
    for (double probe : probes) {
        for (uint32_t j = 0; j < D; ++j)
            x[j] = probe * static_cast<double>(j + 1);
        a.Scores(x.data(), fa.data(), va.data());
        b.Scores(x.data(), fb.data(), vb.data());
        for (uint32_t k = 0; k < K; ++k)
            require(fuzz::sameBits(fa[k], fb[k]) && fuzz::sameBits(va[k], vb[k]),
                    "the class scores or their variances differ after writing and reading");
        for (bool moderated : {false, true}) {
            a.Probabilities(x.data(), fa.data(), moderated);
            b.Probabilities(x.data(), fb.data(), moderated);
            for (uint32_t k = 0; k < K; ++k)
                require(fuzz::sameBits(fa[k], fb[k]), "the class probabilities differ after writing and reading");
        }
    }
}

// The model as the one block of a predictor of classes 0 ... K - 1.
std::string asPredictor(const MultinomialModel& model, const std::string& block)
{
    std::string text = "sbk-predictor 2\ntask classification\nclasses " + std::to_string(model.classes);
    for (uint32_t k = 0; k < model.classes; ++k)
        text += " " + std::to_string(k);
    text += "\nmulticlass multinomial\nscaling 0\nwidth " + fuzz::shortest(model.kernel.GetWidth()) +
            "\nwidth_search none\nsearched 0\nmodels 1\n";
    return text + block + "end\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    MultinomialModel model;
    {
        std::istringstream in(bytes);
        try {
            model = MultinomialModel::Read(in, "input");
        } catch (const SBKerror& e) {
            require(e.what()[0] != '\0', "a model file is refused without a message");
            return 0;
        }
    }
    const std::string text = written(model, "model");
    MultinomialModel again;
    {
        std::istringstream in(text);
        try {
            again = MultinomialModel::Read(in, "rewritten");
        } catch (const SBKerror& e) {
            require(false, std::string("the written model is refused: ") + e.what());
        }
    }
    require(written(again, "model") == text, "writing the model read back gives another text");
    requireSamePredictions(model, again);

    // Inside a predictor file: the same model, and a predictor that
    // round-trips.
    if (model.classes > 4096)
        return 0;
    const std::string predictorText = asPredictor(model, text);
    Predictor predictor;
    {
        std::istringstream in(predictorText);
        try {
            predictor = Predictor::Read(in, "predictor");
        } catch (const SBKerror& e) {
            require(false, std::string("a predictor of a model the model reader accepts is refused: ") + e.what());
        }
    }
    require(predictor.multiclass == Multiclass::Multinomial &&
                written(predictor.multinomial, "model") == text,
            "the predictor reader takes the multinomial block as another model");
    require(written(predictor, "predictor") == predictorText, "the predictor is written as another text");
    return 0;
}
