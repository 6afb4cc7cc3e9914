// sbk info: what a predictor file holds, one "key: value" line each.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>

#include "sbk/base/SBKerror.h"
#include "sbk/command/CommandSupport.h"
#include "sbk/command/Commands.h"
#include "sbk/estimator/Estimator.h"
#include "sbk/model/TaskTable.h"

namespace sbk {

namespace {

void field(std::ostream& out, const std::string& key, const std::string& value)
{
    out << key << ": " << value << '\n';
}

std::string yesNo(bool value) { return value ? "yes" : "no"; }

// Describes the width and where it came from. A given width returns at once, as in "0.5 (given)";
// a searched one leaves its parenthesis open for the range, as in "0.7 (chosen by evidence from 5
// widths, 0.1 to 2)".
std::string widthText(const Predictor& p)
{
    std::string text = ShortNumber(p.width);
    const std::size_t tried = p.searchedWidths.size();
    switch (p.widthSearch) {
    case WidthSearch::None: return text + " (given)";
    case WidthSearch::Evidence:
        text += " (chosen by evidence";
        break;
    case WidthSearch::CrossValidation:
        text += " (chosen by cross-validation";
        break;
    }
    // The guard also protects the dereferences below, since an empty list has no smallest or
    // largest element. Without recorded widths only the kind of search is shown.
    if (tried > 0) {
        const auto range = std::minmax_element(p.searchedWidths.begin(), p.searchedWidths.end());
        text += " from " + std::to_string(tried) + " widths, " + ShortNumber(*range.first) + " to " +
                ShortNumber(*range.second);
    }
    return text + ")";
}

// The lines of model k; prefix names it when the predictor has several.
void modelFields(std::ostream& out, const Predictor& p, std::size_t k, const std::string& prefix)
{
    const SBKmodel& m = p.models[k];
    field(out, prefix + "relevance vectors",
          std::to_string(m.Count()) + " of " + std::to_string(m.trainingSize) + " training samples");
    if (m.LinearCount() > 0) {
        // Each kept term: its feature, its weight on the feature as the
        // model sees it, and its slope in the feature's own units when the
        // scaling or the feature widths make that differ.
        const std::vector<double> slopes = p.LinearCoefficients(k);
        const bool rescaled = !p.featureMean.empty() || !p.featureWidths.empty();
        std::string terms;
        for (uint32_t l = 0; l < m.LinearCount(); ++l) {
            // Two indexings meet here: l counts the kept terms and selects the weight, while d is
            // the feature's position among all features and selects the name and the slope.
            // Unnamed features are shown counting from 1, so d = 0 prints as "feature 1".
            const uint32_t d = m.linearFeatures[l];
            const std::string name = p.featureNames.empty() ? "feature " + std::to_string(d + 1) : p.featureNames[d];
            terms += (l == 0 ? "" : ", ") + name + " " + ShortNumber(m.linearWeights[l]);
            if (rescaled)
                terms += " (slope " + ShortNumber(slopes[d]) + ")";
        }
        field(out, prefix + "linear terms", std::to_string(m.LinearCount()) + " of " +
                                               std::to_string(m.dimension) + ": " + terms);
    }
    field(out, prefix + "bias", m.bias ? "yes, weight " + ShortNumber(m.biasWeight) : "no");
    // Printed only when it is not zero, so a missing line means a prior mean of zero.
    if (m.priorMean != 0.0)
        field(out, prefix + "prior mean", ShortNumber(m.priorMean));
    // The model stores a precision, the inverse of the variance; a precision of 4 is shown as a
    // standard deviation of 0.5. Other tasks get no noise line.
    if (m.task == Task::Regression)
        field(out, prefix + "noise level",
              ShortNumber(1.0 / std::sqrt(m.noisePrecision)) + " (standard deviation; precision " +
                  ShortNumber(m.noisePrecision) + ")");
    field(out, prefix + "log marginal likelihood", ShortNumber(m.logMarginalLikelihood));
    field(out, prefix + "method", m.method);
    field(out, prefix + "iterations", std::to_string(m.iterations));
    field(out, prefix + "converged", yesNo(m.converged));
}

// The lines of the softmax model of multinomial classes.
void multinomialFields(std::ostream& out, const Predictor& p)
{
    const MultinomialModel& m = p.multinomial;
    field(out, "relevance vectors",
          std::to_string(m.Count()) + " of " + std::to_string(m.trainingSize) + " training samples, shared by the " +
              std::to_string(m.classes) + " classes");
    if (m.bias) {
        std::string weights;
        // Class names and bias weights are matched by position, so p.classes and m.biasWeights
        // must keep the same order.
        for (uint32_t k = 0; k < m.classes; ++k)
            weights += (k == 0 ? "" : ", ") + p.classes[k] + " " + ShortNumber(m.biasWeights[k]);
        field(out, "bias", "yes, weights " + weights);
    } else {
        field(out, "bias", "no");
    }
    field(out, "log marginal likelihood", ShortNumber(m.logMarginalLikelihood));
    field(out, "method", m.method);
    field(out, "iterations", std::to_string(m.iterations));
    field(out, "converged", yesNo(m.converged));
}

} // namespace

// Collects the whole report in memory and prints it at the end, so an exception thrown while it is
// being built leaves standard output without a partial report.
void RunInfo(const InfoArguments& arguments)
{
    CheckInputPath(arguments.model, "model");
    const Predictor p = Predictor::Load(arguments.model);
    std::ostringstream out;
    const TaskEntry& task = taskEntry(p.task);
    field(out, "task", task.name);
    if (p.dispersion != 1.0)
        field(out, "dispersion", ShortNumber(p.dispersion) + " (estimated: the counts' variance is that times their mean)");
    if (task.target == TargetKind::Classes) {
        std::string names;
        for (const std::string& name : p.classes)
            names += " " + name;
        // The suffix tells how the classes are modelled: three classes with a model each give "3:
        // a b c (one-vs-rest)", while a single model that is not multinomial gets no suffix.
        const bool softmax = p.multiclass == Multiclass::Multinomial;
        field(out, "classes", std::to_string(p.ClassCount()) + ":" + names +
                                  (softmax ? " (multinomial)" : p.models.size() > 1 ? " (one-vs-rest)" : ""));
    }
    // A multinomial predictor keeps its kernel in its own model. Otherwise the first model's
    // kernel speaks for all of them, which requires models to hold at least one.
    const KernelFunction& kernel =
        p.multiclass == Multiclass::Multinomial ? p.multinomial.kernel : p.models[0].kernel;
    field(out, "kernel", kernel.GetName() + (KernelFunction::TakesDegree(kernel.GetName())
                                                 ? ", degree " + ShortNumber(kernel.GetDegree())
                                                 : std::string()));
    field(out, "width", widthText(p));
    field(out, "features", std::to_string(p.Dimension()));
    if (!p.featureNames.empty()) {
        std::string names;
        for (const std::string& name : p.featureNames)
            names += (names.empty() ? "" : ", ") + name;
        field(out, "feature names", names);
    }
    if (!p.targetName.empty())
        field(out, "target name", p.targetName);
    // There is no separate flag for this: stored feature means are what mark a standardized
    // predictor.
    field(out, "standardized", yesNo(!p.featureMean.empty()));
    if (!p.featureWidths.empty()) {
        // Narrowest first: the feature the models vary most along.
        std::vector<std::size_t> order(p.featureWidths.size());
        // The sort moves feature indices rather than widths, so each width can still be printed
        // with its feature number.
        for (std::size_t d = 0; d < order.size(); ++d)
            order[d] = d;
        // Being stable, it leaves equal widths in feature order: widths 2, 0.5 and 2 are listed as
        // "2 (0.5), 1 (2), 3 (2)".
        std::stable_sort(order.begin(), order.end(), [&p](std::size_t a, std::size_t b) {
            return p.featureWidths[a] < p.featureWidths[b];
        });
        std::string ranked;
        for (std::size_t d : order)
            ranked += (ranked.empty() ? "" : ", ") + std::to_string(d + 1) + " (" + ShortNumber(p.featureWidths[d]) + ")";
        field(out, "feature widths", "by relevance, narrowest first: " + ranked);
    }
    // The multinomial case must be tested first, because its results are in p.multinomial and not
    // in p.models. A lone model needs no prefix; with several, model k is labelled with class k,
    // so the two lists must run in parallel.
    if (p.multiclass == Multiclass::Multinomial) {
        multinomialFields(out, p);
    } else if (p.models.size() == 1) {
        modelFields(out, p, 0, "");
    } else {
        for (std::size_t k = 0; k < p.models.size(); ++k)
            modelFields(out, p, k, "class " + p.classes[k] + " vs rest: ");
    }
    // The flush comes before the test so that a write error, such as a full disk, shows in the
    // stream's state instead of going unnoticed at exit.
    std::cout << out.str() << std::flush;
    if (!std::cout)
        throw SBKerror("cannot write to standard output");
}

} // namespace sbk
