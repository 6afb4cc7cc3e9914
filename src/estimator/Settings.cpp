// The checks of the fit settings, and what they imply.
#include "sbk/estimator/Fitting.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/em/EMTrainer.h"
#include "sbk/model/KernelFunction.h"
#include "sbk/sequential/SequentialTrainer.h"

namespace sbk {

namespace fitting {

// Each label is compared with those before it, after its own form has passed: {"a", "b", "a"}
// fails at k = 2 against j = 0. The messages count classes from 0.
void checkLabels(const std::vector<std::string>& classes)
{
    for (std::size_t k = 0; k < classes.size(); ++k) {
        if (!textformat::isLabel(classes[k]))
            throw SBKerror("class label " + std::to_string(k) + " (\"" + classes[k] +
                           "\") must be one word: no spaces or control characters, not empty");
        for (std::size_t j = 0; j < k; ++j)
            if (classes[j] == classes[k])
                throw SBKerror("class label \"" + classes[k] + "\" is given twice (classes " +
                               std::to_string(j) + " and " + std::to_string(k) + ")");
    }
}

} // namespace fitting

using fitting::numberText;

// A maxIterations of 0 asks for the method's default. For the fast method this is read from a
// default-constructed SequentialSettings, so the number is not repeated here and cannot drift from
// the trainer's own.
uint32_t IterationLimit(const FitSettings& s)
{
    if (s.maxIterations != 0)
        return s.maxIterations;
    return s.method == Method::EM ? kEMIterations : SequentialSettings().maxIterations;
}

// Does not validate: any value other than EM reads as "fast". CheckFitSettings is what rejects
// values outside the enumeration.
const char* MethodName(Method method)
{
    return method == Method::EM ? "em" : "fast";
}

// As in MethodName, any value but Multinomial falls to the second name.
const char* MulticlassName(Multiclass multiclass)
{
    return multiclass == Multiclass::Multinomial ? "multinomial" : "ovr";
}

// Reports the first conflict found and changes nothing in the settings. The order matters: the
// task and method are established first, and later checks build on what earlier ones have ruled
// out.
void CheckFitSettings(const FitSettings& s)
{
    const TaskEntry* task = nullptr;
    for (const TaskEntry& entry : taskTable)
        if (entry.task == s.task)
            task = &entry;
    // The entry found here is dereferenced by the checks below, so throwBadSetting must not
    // return.
    if (task == nullptr)
        throwBadSetting("task", "unknown task (" + taskNameList() + ")");
    // An enumeration can hold a number that matches none of its names, for example after a cast
    // from an integer, so the values themselves are tested.
    if (s.method != Method::Fast && s.method != Method::EM)
        throwBadSetting("method", "unknown training method (fast or em)");
    // Whether a task has an em machine is a column of taskTable, so a new task is covered by its
    // table entry and not by another condition here.
    if (s.method == Method::EM && !task->emMachine)
        throwBadSetting("method", std::string("method em has no machine for the ") + task->name +
                                      " task; use method fast");
    if (s.method == Method::EM && s.linear)
        throwBadSetting("linear", "linear terms need the fast method (the em machines centre kernels only)");
    if (s.multiclass != Multiclass::OneVsRest && s.multiclass != Multiclass::Multinomial)
        throwBadSetting("multiclass", "unknown way of modelling classes (ovr or multinomial)");
    if (s.multiclass == Multiclass::Multinomial) {
        if (task->target != TargetKind::Classes) {
            // The tasks that do have classes are gathered from the table, so the message follows
            // any change to it.
            std::string tasks;
            for (const TaskEntry& entry : taskTable)
                if (entry.target == TargetKind::Classes)
                    tasks += std::string(tasks.empty() ? "" : ", ") + entry.name;
            throwBadSetting("multiclass", std::string("multinomial models classes, and the ") + task->name +
                                              " task has none (it applies to " + tasks + ")");
        }
        if (s.method != Method::Fast)
            throwBadSetting("method", "method em has no multinomial machine; use method fast");
        if (s.linear)
            throwBadSetting("linear", "linear terms are for one-vs-rest models, not for the multinomial model");
        if (s.featureWidths)
            throwBadSetting("featureWidths", "one width per feature is learned for one-vs-rest models, not for the "
                                             "multinomial model; use one shared width");
    }
    if (s.widthSearch != WidthSearch::None && s.widthSearch != WidthSearch::Evidence &&
        s.widthSearch != WidthSearch::CrossValidation)
        throwBadSetting("widthSearch", "unknown width search (none, evidence or cross-validation)");

    const std::vector<std::string>& names = KernelFunction::Names();
    if (std::find(names.begin(), names.end(), s.kernel) == names.end()) {
        std::string hint;
        // Catches a degree written into the name: "poly3" is longer than "poly" and begins with
        // it, so the error adds that the degree is set separately. The prefix must match from
        // position 0, so "hpoly3" brings the hint for hpoly and not for poly.
        for (const std::string& n : names)
            if (KernelFunction::TakesDegree(n) && s.kernel.size() > n.size() && s.kernel.compare(0, n.size(), n) == 0)
                hint = "; the degree of " + n + " is a setting of its own";
        throwBadSetting("kernel", "unknown kernel \"" + s.kernel + "\" (valid kernels: " + KernelFunction::NameList() +
                                      ")" + hint);
    }
    // Must come before the whole-number test below, since infinity equals its own floor and would
    // pass it.
    if (!std::isfinite(s.degree))
        throwBadSetting("degree", "the kernel degree must be finite");
    if (KernelFunction::TakesDegree(s.kernel)) {
        // A model file holds whole degrees only: a fractional power of a
        // negative dot product is not a number.
        if (!(s.degree > 0.0) || s.degree != std::floor(s.degree))
            throwBadSetting("degree",
                            "the " + s.kernel + " kernel needs a positive whole degree, not " + numberText(s.degree));
    } else if (s.degree != 1.0) {
        // A degree of 1 stands for none here. Any other value is refused instead of being ignored,
        // so a caller who sets a degree with the wrong kernel hears of it.
        throwBadSetting("degree", "the " + s.kernel + " kernel takes no degree (only poly and hpoly do), not " +
                                      numberText(s.degree));
    }
    // Written as !(width > 0) so that NaN, for which every such comparison is false, is refused
    // too. With a search the given width is not examined here.
    if (s.widthSearch == WidthSearch::None && (!(s.width > 0.0) || !std::isfinite(s.width)))
        throwBadSetting("width", "the kernel width must be positive and finite, not " + numberText(s.width));
    // The entries are checked whichever search is chosen, and an empty grid passes. Messages count
    // the entries from 1.
    for (std::size_t g = 0; g < s.widthGrid.size(); ++g)
        if (!(s.widthGrid[g] > 0.0) || !std::isfinite(s.widthGrid[g]))
            throwBadSetting("widthGrid", "width grid entry " + std::to_string(g + 1) +
                                             " must be positive and finite, not " + numberText(s.widthGrid[g]));
    // This holds for every fit, including one that does no cross-validation.
    if (s.folds < 2)
        throwBadSetting("folds", "cross-validation needs 2 or more folds, not " + std::to_string(s.folds));
    // Zero is let through because it selects the trainer's default; NaN fails the first comparison
    // and is refused.
    if (!(s.tolerance >= 0.0) || !std::isfinite(s.tolerance))
        throwBadSetting("tolerance",
                        "the tolerance must be a non-negative finite number (0: the trainer's default), not " +
                            numberText(s.tolerance));
    // The multinomial model has already been turned away above, so what remains is the search, the
    // kernel, the method and the task. A task opts in through the featureWidths column of its
    // table entry.
    if (s.featureWidths) {
        if (s.widthSearch != WidthSearch::Evidence)
            throwBadSetting("featureWidths", "one width per feature starts from the evidence search of the shared "
                                             "width (widthSearch evidence)");
        if (s.kernel != "gauss")
            throwBadSetting("featureWidths", "one width per feature needs the gauss kernel, not " + s.kernel);
        if (s.method != Method::Fast)
            throwBadSetting("featureWidths", "one width per feature needs the fast method");
        if (!task->featureWidths)
            throwBadSetting("featureWidths", std::string("one width per feature is not learned for the ") +
                                                 task->name + " task");
    }
    // Multinomial is tested here as well because the multinomial block above does not look at
    // centredPrior.
    if (s.centredPrior) {
        if (s.task == Task::Regression)
            throwBadSetting("centredPrior", "a regression's prior has no mean to centre: its bias (and "
                                            "standardized targets) centre it");
        if (s.method != Method::Fast)
            throwBadSetting("centredPrior", "a centred prior needs the fast method");
        if (s.multiclass == Multiclass::Multinomial)
            throwBadSetting("centredPrior", "a centred prior is for two-class and one-vs-rest models, not the "
                                            "multinomial one");
    }
    // The one check tied to a single task by name: any task but Poisson is refused when the flag
    // is set.
    if (s.estimateDispersion && s.task != Task::Poisson)
        throwBadSetting("estimateDispersion", std::string("a dispersion is estimated for Poisson counts, not "
                                                          "for the ") + task->name + " task");
}

} // namespace sbk
