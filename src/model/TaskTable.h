// The tasks a model is trained for, in one table that the estimator, the
// sbk command, the predictor file and the Python package are made from:
// each task's name, what its targets are and how they are checked, its
// link, the loss by which cross-validation scores a width, the figures
// `sbk predict --metrics` reports and the columns of its predictions.
#ifndef SBK_MODEL_TASKTABLE_H
#define SBK_MODEL_TASKTABLE_H

#include <cstddef>
#include <string>
#include <string_view>

#include "sbk/model/SBKmodel.h"

namespace sbk {

// What the targets of a task are: real numbers, class labels (any words,
// mapped to class indices) or counts (whole numbers 0 or more).
enum class TargetKind { Real, Classes, Counts };

// One task. Its likelihood lives in the trainer; everything that says what
// the task is to a user, and how its predictions are scored, is here.
struct TaskEntry {
    Task task;
    const char* name;          // the --task value, the model and predictor files' task word
    const char* help;          // the task in the --task help ("poisson (counts, log link)")
    TargetKind target;
    const char* targetWords;   // what one target must be, for messages ("a count (a whole number 0 or more)")
    const char* link;          // the link from f(x) to the mean: "identity", "logit" or "log"
    // The validation loss of cross-validation, per sample: of the target and
    // the prediction (the mean, the rate, or for classes the probability of
    // the sample's class, the target then unused); its name in reports.
    double (*validationLoss)(double target, double prediction);
    const char* lossName;      // "mean squared error"
    // The figure of the training summary ("training RMSE"), and the figures
    // of `sbk predict --metrics`, as its help lists them.
    const char* trainingFigure;
    const char* metrics;
    // The columns `sbk predict` writes: the prediction, and what the option
    // `spreadOption` adds ("stddev", or the probability of each class).
    const char* predictionColumn;
    const char* spreadOption;
    const char* spreadColumns;
    // Whether a fit may learn one width per feature and train by the EM
    // machines (which have no machine for every task).
    bool featureWidths;
    bool emMachine;
    // The Python package's estimator class of the task.
    const char* estimatorClass;
};

namespace taskLoss {

// (prediction - target)^2.
inline double squaredError(double target, double mean)
{
    const double e = mean - target;
    return e * e;
}
// -log p with p clipped to [1e-15, 1 - 1e-15] (so one confident mistake
// costs a finite amount).
double logLoss(double, double probability);
// The Poisson deviance of a count y at the rate mu:
// 2 (y log(y / mu) - (y - mu)), which is 2 mu at y = 0; infinite for mu 0
// and y > 0.
double poissonDeviance(double count, double rate);

} // namespace taskLoss

// The probability clip of the log loss.
constexpr double kTaskLogLossClip = 1e-15;

inline constexpr TaskEntry taskTable[] = {
    {Task::Regression, "regression", "regression", TargetKind::Real, "a target (a number)", "identity",
     taskLoss::squaredError, "mean squared error", "training RMSE",
     "RMSE, MAE, R^2, the mean negative log predictive density and the coverage of the 1 and 2 sigma intervals",
     "mean", "--std", "the predictive standard deviation", true, true, "RVR"},
    {Task::Classification, "classification", "classification (two or more classes, one-vs-rest beyond two)",
     TargetKind::Classes, "a class label (an integer or a word)", "logit", taskLoss::logLoss, "mean log-loss",
     "training error rate", "accuracy, log-loss and the ROC area", "label", "--proba",
     "the probability of each class, in the model's class order", true, true, "RVC"},
    {Task::Poisson, "poisson", "poisson (counts, log link)", TargetKind::Counts,
     "a count (a whole number 0 or more)", "log", taskLoss::poissonDeviance, "mean Poisson deviance",
     "training mean Poisson deviance", "the mean Poisson deviance, D^2 and MAE", "rate", "--std",
     "the standard deviation of the predictive count", false, false, "RVPoisson"},
};

inline constexpr std::size_t taskCount = sizeof taskTable / sizeof taskTable[0];

// The entry of a task; throws SBKerror for a value outside the table.
const TaskEntry& taskEntry(Task task);
// The task of that name (whole, case-sensitive), or null.
const TaskEntry* findTask(std::string_view name);
// The names in table order, joined by separator: "regression, classification, poisson".
std::string taskNames(const char* separator);
// The names in table order as "a, b or c".
std::string taskNameList();

// Throws SBKerror "<where> is <value>: <what the task's targets must be>"
// unless the value is a target of the task: finite (Real), or a whole
// number 0 or more (Counts). Class labels are checked where they are read.
void checkTarget(const TaskEntry& task, double value, const std::string& where);
// Whether the value is a target of the task (as checkTarget).
bool isTarget(const TaskEntry& task, double value);

} // namespace sbk

#endif
