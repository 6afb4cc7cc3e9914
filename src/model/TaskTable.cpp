/*
 * Looks up tasks in the constant taskTable, joins their names for messages, scores predictions and
 * checks targets. The lookups and name lists walk the table, so a new entry reaches them unaided.
 * checkTarget leaves the decision to isTarget and only words the error.
 */
#include "sbk/model/TaskTable.h"

#include <algorithm>
#include <cmath>

#include "sbk/base/SBKerror.h"
#include "sbk/model/TextFormat.h"

namespace sbk {

namespace taskLoss {

double logLoss(double, double probability)
{
    // Clipping both ends keeps the logarithm finite: a probability of 0 costs about 34.5.
    const double q = std::min(std::max(probability, kTaskLogLossClip), 1.0 - kTaskLogLossClip);
    return -std::log(q);
}

double poissonDeviance(double count, double rate)
{
    // Handled apart because 0 * log(0) would give NaN.
    if (count == 0.0)
        return 2.0 * rate;
    return 2.0 * (count * std::log(count / rate) - (count - rate));
}

} // namespace taskLoss

const TaskEntry& taskEntry(Task task)
{
    for (const TaskEntry& entry : taskTable)
        if (entry.task == task)
            return entry;
    throw SBKerror("unknown task (" + taskNameList() + ")");
}

const TaskEntry* findTask(std::string_view name)
{
    for (const TaskEntry& entry : taskTable)
        if (name == entry.name)
            return &entry;
    return nullptr;
}

std::string taskNames(const char* separator)
{
    std::string list;
    for (const TaskEntry& entry : taskTable)
        list += (list.empty() ? "" : separator) + std::string(entry.name);
    return list;
}

std::string taskNameList()
{
    std::string list;
    // The separator depends on position: none first, " or " before the last, a comma otherwise.
    for (std::size_t k = 0; k < taskCount; ++k)
        list += (k == 0 ? "" : k + 1 == taskCount ? " or " : ", ") + std::string(taskTable[k].name);
    return list;
}

bool isTarget(const TaskEntry& task, double value)
{
    if (!std::isfinite(value))
        return false;
    // Negatives and fractions such as 2.5 fail; 3.0 passes.
    if (task.target == TargetKind::Counts)
        return value >= 0.0 && std::floor(value) == value;
    return true;
}

void checkTarget(const TaskEntry& task, double value, const std::string& where)
{
    if (isTarget(task, value))
        return;
    if (task.target == TargetKind::Counts)
        throw SBKerror(where + " is " + textformat::numberText(value) + ": " + task.name +
                       " targets are counts, whole numbers 0 or more");
    throw SBKerror(where + " is not a finite number");
}

} // namespace sbk
