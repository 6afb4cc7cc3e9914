// sbk predict: one line per sample, and on request how well the
// predictions meet the targets.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include "sbk/base/AtomicFile.h"
#include "sbk/base/SBKerror.h"
#include "sbk/command/CommandSupport.h"
#include "sbk/command/Commands.h"
#include "sbk/estimator/Estimator.h"
#include "sbk/model/TaskTable.h"

namespace sbk {

namespace {

// The area under the ROC curve of scores for the positives against the
// negatives (the Mann-Whitney statistic, ties counting one half); NaN when
// either group is empty.
double rocArea(const std::vector<double>& score, const std::vector<bool>& positive)
{
    // Works by rank sums instead of comparing pairs. Scores 0.1, 0.4, 0.4, 0.8 with the second and
    // last positive get ranks 1, 2.5, 2.5, 4; the positive ranks sum to 6.5, and (6.5 - 3) / (2 *
    // 2) = 0.875.
    const std::size_t n = score.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(),
              [&score](std::size_t a, std::size_t b) { return score[a] < score[b]; });
    double positiveRanks = 0.0;
    std::size_t positives = 0;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        // Finds the end of a run of equal scores. A score equals itself, so j passes i and the
        // outer loop advances; this relies on scores that are not NaN.
        while (j < n && score[order[j]] == score[order[i]])
            ++j;
        // With i = 1 and j = 3 the run holds ranks 2 and 3, and each member gets 2.5. Sharing the
        // mean is what makes a tie count one half, whatever order the sort left it in.
        const double rank = 0.5 * double(i + 1 + j);  // mean of ranks i+1 .. j
        for (std::size_t k = i; k < j; ++k)
            if (positive[order[k]]) {
                positiveRanks += rank;
                ++positives;
            }
        i = j;
    }
    const std::size_t negatives = n - positives;
    // Tested before the division below, which would otherwise be by zero; the caller leaves out a
    // class that gives NaN.
    if (positives == 0 || negatives == 0)
        return std::nan("");
    // Takes off the smallest rank sum that many positives can have, 1 + 2 + ... + positives. What
    // remains is the number of pairs in which the positive scores higher.
    return (positiveRanks - 0.5 * double(positives) * double(positives + 1)) /
           (double(positives) * double(negatives));
}

// The three vectors run in parallel, one entry per sample, and must not be empty, as the sums are
// divided by n.
std::string regressionMetrics(const std::vector<double>& mean, const std::vector<double>& stddev,
                              const std::vector<double>& target)
{
    const std::size_t n = target.size();
    double squares = 0.0, absolute = 0.0, average = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        squares += (mean[i] - target[i]) * (mean[i] - target[i]);
        absolute += std::fabs(mean[i] - target[i]);
        average += target[i];
    }
    average /= double(n);
    // Needs a second pass, because the average is known only after the first.
    double spread = 0.0;
    for (double t : target)
        spread += (t - average) * (t - average);
    std::string line = "sbk predict: " + std::to_string(n) + " samples: RMSE " +
                       ShortNumber(std::sqrt(squares / double(n))) + ", MAE " +
                       ShortNumber(absolute / double(n)) + ", R^2 ";
    // Targets 1, 2, 3 predicted as 1, 2, 4 give squares 1 and spread 2, so R^2 is 0.5. It turns
    // negative when the predictions do worse than the plain average of the targets.
    line += spread > 0.0 ? ShortNumber(1.0 - squares / spread) : "undefined (the targets are all equal)";
    // The Gaussian predictive density of each target, and how often the
    // target falls within one and two standard deviations of the mean.
    const double logRootTwoPi = 0.91893853320467274178;
    double density = 0.0;
    std::size_t one = 0, two = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The error in units of the predicted deviation, which must be above zero here and in the
        // logarithm.
        const double z = (target[i] - mean[i]) / stddev[i];
        // The negative log density of one target, so lower is better: an error of one deviation
        // with stddev 1 adds 0.5 + 0 + 0.919 = 1.419.
        density += 0.5 * z * z + std::log(stddev[i]) + logRootTwoPi;
        // The comparison adds 1 or 0. A sample within one deviation is counted in both totals; for
        // well-judged Gaussian predictions they come near 68% and 95%.
        one += std::fabs(z) <= 1.0;
        two += std::fabs(z) <= 2.0;
    }
    line += ", NLPD " + ShortNumber(density / double(n)) + ", coverage 1 sigma " +
            ShortNumber(100.0 * double(one) / double(n)) + "%, 2 sigma " +
            ShortNumber(100.0 * double(two) / double(n)) + "%";
    return line;
}

// proba holds K values per sample, row by row, so class k of sample i is at i * K + k. The entries
// of truth and predicted are class indices below K.
std::string classificationMetrics(const std::vector<double>& proba, const std::vector<uint32_t>& predicted,
                                  const std::vector<uint32_t>& truth, uint32_t K)
{
    const std::size_t n = truth.size();
    std::size_t right = 0;
    double loss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        right += predicted[i] == truth[i] ? 1 : 0;
        // The floor limits what one confident miss can add; the logarithm of a probability of 0
        // would be minus infinity.
        loss -= std::log(std::max(proba[i * K + truth[i]], kLogLossClip));
    }
    std::string line = "sbk predict: " + std::to_string(n) + " samples: accuracy " +
                       ShortNumber(double(right) / double(n)) + ", log-loss " +
                       ShortNumber(loss / double(n)) + ", ROC area ";
    // Two classes: the probability of the second against the first. More:
    // the mean over the classes of each one against the rest, over the
    // classes that have both positives and negatives in the data.
    const uint32_t first = K == 2 ? 1 : 0;
    double sum = 0.0;
    uint32_t scored = 0;
    // With two classes the loop runs once, for k = 1, and sum is then the area itself.
    for (uint32_t k = first; k < K; ++k) {
        std::vector<double> score(n);
        std::vector<bool> positive(n);
        for (std::size_t i = 0; i < n; ++i) {
            score[i] = proba[i * K + k];
            positive[i] = truth[i] == k;
        }
        const double area = rocArea(score, positive);
        // A class that no sample has, or that all have, gives no area. With five classes of which
        // the data hold three, the mean is taken over those three.
        if (!std::isnan(area)) {
            sum += area;
            ++scored;
        }
    }
    if (scored == 0)
        line += "undefined (the samples are all of one class)";
    else if (K == 2)
        line += ShortNumber(sum);
    else
        line += ShortNumber(sum / scored) + " (macro one-vs-rest over " + std::to_string(scored) +
                " classes)";
    return line;
}

// The names of the tasks whose spread option is `option`, as "a, b or c".
std::string spreadTasks(const std::string& option, const char* last)
{
    std::vector<std::string> names;
    // Reads the names from the task table, so the error message follows the table when a task is
    // added.
    for (const TaskEntry& entry : taskTable)
        if (option == entry.spreadOption)
            names.push_back(entry.name);
    std::string list;
    // The test for the first name comes before that for the last, so a single name gets no
    // separator. Three names with last = " or " become "a, b or c".
    for (std::size_t k = 0; k < names.size(); ++k)
        list += (k == 0 ? "" : k + 1 == names.size() ? last : ", ") + names[k];
    return list;
}

// Counts against their predicted rates: the mean Poisson deviance, D^2
// (the fraction of the deviance of the counts' mean that the predictions
// explain) and the mean absolute error.
std::string poissonMetrics(const TaskEntry& task, const std::vector<double>& rate, const std::vector<double>& count)
{
    const std::size_t n = count.size();
    double deviance = 0.0, absolute = 0.0, average = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // The count goes first and the rate second, here and for the null deviance below.
        deviance += task.validationLoss(count[i], rate[i]);
        absolute += std::fabs(rate[i] - count[i]);
        average += count[i];
    }
    average /= double(n);
    // The deviance left when the average count is predicted for each sample. Both sums use the
    // same loss, so a constant factor in it cancels in D^2: deviance 2 against null 8 gives 0.75.
    double null = 0.0;
    for (double c : count)
        null += task.validationLoss(c, average);
    std::string line = "sbk predict: " + std::to_string(n) + " samples: mean Poisson deviance " +
                       ShortNumber(deviance / double(n)) + ", D^2 ";
    // Without this test, equal counts would lead to a division by zero.
    line += null > 0.0 ? ShortNumber(1.0 - deviance / null) : "undefined (the counts are all equal)";
    line += ", MAE " + ShortNumber(absolute / double(n));
    return line;
}

} // namespace

// Goes from cheap checks to costly work: paths and options, then the model, the options that
// depend on its task, the data, the predictions, and output last. Errors are thrown, so a bad
// argument stops the run before anything is written.
void RunPredict(const PredictArguments& arguments)
{
    CheckInputPath(arguments.model, "model");
    CheckInputPath(arguments.data, "data file");
    // An empty name means standard output, which has no path to check.
    if (!arguments.out.empty()) {
        CheckOutputPath(arguments.out, "predictions");
        // Refuses to put the predictions over one of the two files they are made from.
        CheckNotSameFile(arguments.out, "predictions", arguments.data, "data file");
        CheckNotSameFile(arguments.out, "predictions", arguments.model, "model");
    }
    MakeDataOptions(arguments.read, 1);  // the format name, before the model is read

    // Other spellings are refused here, so the choice below can take whatever is not plain as
    // augmented.
    if (arguments.variance != "augmented" && arguments.variance != "plain")
        throw UsageError("--variance is augmented or plain, not \"" + arguments.variance + "\"");
    const VarianceForm form = arguments.variance == "plain" ? VarianceForm::Plain : VarianceForm::Augmented;
    const Predictor predictor = Predictor::Load(arguments.model);
    const TaskEntry& task = taskEntry(predictor.task);
    // Wrapped in a string so that the comparison is of characters, not of pointers.
    if (arguments.stddev && std::string(task.spreadOption) != "--std")
        throw UsageError("--std gives the spread of a " + spreadTasks("--std", " or ") + "; " +
                         arguments.model + " is a " + task.name + " model (try " + task.spreadOption + ")");
    if (arguments.proba && std::string(task.spreadOption) != "--proba")
        throw UsageError("--proba gives class probabilities; " + arguments.model + " is a " + task.name +
                         " model (try " + task.spreadOption + ")");
    if (!arguments.exposure.empty() && task.target != TargetKind::Counts)
        throw UsageError("--exposure gives the exposure of counts; " + arguments.model + " is a " + task.name +
                         " model");

    ReadOptions options = MakeDataOptions(arguments.read, predictor);
    if (!arguments.exposure.empty()) {
        // The exposure is one more column beside the features.
        options.modelDimension += 1;
        // The name is added only to an existing list; alone in an empty one it would stand for the
        // whole set of columns.
        if (!options.modelFeatureNames.empty())
            options.modelFeatureNames.push_back(arguments.exposure);
    }
    DataTable data = ReadDataFile(arguments.data, options);
    std::vector<double> logExposure;
    // Has to come before the features are handed on: the predict calls get a pointer and a number
    // of rows, but no width. Dimension() is the model's own count, without the exposure.
    if (!arguments.exposure.empty())
        logExposure = TakeExposure(data, arguments.exposure, predictor.Dimension());
    // Stops here, before time is spent on predictions that could not be scored.
    if (arguments.metrics && !data.hasTargets)
        throw SBKerror(data.file + ": --metrics needs the targets, and these samples have none");

    std::string text;
    std::string metrics;
    const std::size_t n = data.rows;
    if (task.target == TargetKind::Counts) {
        std::vector<double> count;
        if (arguments.metrics)
            count = CountTargets(data, task);
        std::vector<double> rate(n), stddev(n);
        // A null pointer stands for a spread that is not wanted, or for data without exposure. The
        // variance form is not passed on for counts.
        predictor.PredictPoisson(data.features.data(), n, rate.data(), arguments.stddev ? stddev.data() : nullptr,
                                 logExposure.empty() ? nullptr : logExposure.data());
        // The lines gather in text and are written at the end, so a failure while predicting
        // leaves no partial output.
        for (std::size_t i = 0; i < n; ++i) {
            text += ExactNumber(rate[i]);
            if (arguments.stddev)
                text += '\t' + ExactNumber(stddev[i]);
            text += '\n';
        }
        if (arguments.metrics)
            metrics = poissonMetrics(task, rate, count);
    } else if (task.target == TargetKind::Real) {
        std::vector<double> target;
        if (arguments.metrics)
            target = NumericTargets(data);
        std::vector<double> mean(n), stddev(n);
        // The deviations are also computed for --metrics, since NLPD and coverage need them; they
        // are printed only with --std.
        predictor.PredictRegression(data.features.data(), n, mean.data(),
                                    arguments.stddev || arguments.metrics ? stddev.data() : nullptr, form);
        for (std::size_t i = 0; i < n; ++i) {
            text += ExactNumber(mean[i]);
            if (arguments.stddev)
                text += '\t' + ExactNumber(stddev[i]);
            text += '\n';
        }
        if (arguments.metrics)
            metrics = regressionMetrics(mean, stddev, target);
    } else {
        std::vector<uint32_t> truth;
        // The classes of the data are matched against the model's list, because truth is compared
        // with label and used as a column of proba.
        if (arguments.metrics)
            truth = MatchClasses(data, predictor.classes, options.names);
        const uint32_t K = predictor.ClassCount();
        std::vector<double> proba(n * K);
        std::vector<uint32_t> label(n);
        predictor.PredictClassification(data.features.data(), n, proba.data(), label.data(), form);
        for (std::size_t i = 0; i < n; ++i) {
            text += predictor.classes[label[i]];
            // The probabilities follow the label in the order of predictor.classes; with K = 3,
            // sample 2 takes entries 6 to 8.
            if (arguments.proba)
                for (uint32_t k = 0; k < K; ++k)
                    text += '\t' + ExactNumber(proba[i * K + k]);
            text += '\n';
        }
        if (arguments.metrics)
            metrics = classificationMetrics(proba, label, truth, K);
    }

    if (arguments.out.empty()) {
        // Flushed before the test, so that a failure to write what was still buffered shows in the
        // stream's state.
        std::cout << text << std::flush;
        if (!std::cout)
            throw SBKerror("cannot write the predictions to standard output");
    } else {
        AtomicFile file(arguments.out, "predictions");
        file.Write(text);
        file.Commit();
    }
    // Goes to standard error, so piped predictions stay free of it, and comes last, so no metrics
    // appear when writing the predictions has thrown.
    if (arguments.metrics)
        std::cerr << metrics << std::endl;
}

} // namespace sbk
