// The task table: every row found by its name and its task, agreeing with
// the model layer's task names; the validation losses and the target
// checks of each kind of target.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/model/TaskTable.h"

using namespace sbk;

namespace {

TEST(TaskTableTest, EveryRowIsFoundByItsNameAndItsTask)
{
    std::vector<std::string> seen;
    for (const TaskEntry& entry : taskTable) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(findTask(entry.name), &entry);
        EXPECT_EQ(&taskEntry(entry.task), &entry);
        // The model file's task word is the table's name.
        EXPECT_EQ(std::string(TaskName(entry.task)), entry.name);
        for (const std::string& name : seen)
            EXPECT_NE(name, entry.name);
        seen.push_back(entry.name);
        const std::string option = entry.spreadOption;
        EXPECT_TRUE(option == "--std" || option == "--proba") << option;
    }
    EXPECT_EQ(findTask("Regression"), nullptr);
    EXPECT_EQ(findTask("poisson "), nullptr);
    EXPECT_EQ(findTask(""), nullptr);
    EXPECT_EQ(taskNames(", "), "regression, classification, poisson");
    EXPECT_EQ(taskNameList(), "regression, classification or poisson");
}

// The Poisson deviance is 0 where the rate is the count and grows either
// side of it; at count 0 it is twice the rate.
TEST(TaskTableTest, PoissonDevianceIsSmallestAtTheCount)
{
    const TaskEntry& poisson = taskEntry(Task::Poisson);
    for (double y : {1.0, 2.0, 7.0, 120.0}) {
        SCOPED_TRACE(y);
        EXPECT_EQ(poisson.validationLoss(y, y), 0.0);
        for (double factor : {0.5, 0.999, 1.001, 2.0}) {
            const double d = poisson.validationLoss(y, factor * y);
            EXPECT_GT(d, 0.0);
            // Second order in the relative error near the count: y (r - 1)^2.
            if (std::fabs(factor - 1.0) < 0.01) {
                EXPECT_NEAR(d, y * (factor - 1.0) * (factor - 1.0), 1e-2 * d);
            }
        }
    }
    EXPECT_EQ(poisson.validationLoss(0.0, 0.25), 0.5);
    EXPECT_EQ(poisson.validationLoss(3.0, 0.0), std::numeric_limits<double>::infinity());

    const TaskEntry& regression = taskEntry(Task::Regression);
    EXPECT_EQ(regression.validationLoss(1.5, -0.5), 4.0);
    const TaskEntry& classification = taskEntry(Task::Classification);
    EXPECT_EQ(classification.validationLoss(0.0, 1.0), -std::log(1.0 - kTaskLogLossClip));
    EXPECT_EQ(classification.validationLoss(0.0, 0.0), -std::log(kTaskLogLossClip));
    EXPECT_EQ(classification.validationLoss(0.0, 0.25), -std::log(0.25));
}

TEST(TaskTableTest, TargetsOfEachKind)
{
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Task task;
        double value;
        bool target;
    };
    const std::vector<Case> cases = {
        {Task::Poisson, 0.0, true},      {Task::Poisson, 3.0, true},     {Task::Poisson, 1e15, true},
        {Task::Poisson, -1.0, false},    {Task::Poisson, 2.5, false},    {Task::Poisson, nan, false},
        {Task::Poisson, inf, false},     {Task::Poisson, -0.0, true},    {Task::Regression, -2.5, true},
        {Task::Regression, nan, false},  {Task::Regression, -inf, false},
    };
    for (const Case& c : cases) {
        const TaskEntry& task = taskEntry(c.task);
        SCOPED_TRACE(std::string(task.name) + " " + std::to_string(c.value));
        EXPECT_EQ(isTarget(task, c.value), c.target);
        if (c.target) {
            EXPECT_NO_THROW(checkTarget(task, c.value, "the target of sample 4"));
            continue;
        }
        try {
            checkTarget(task, c.value, "the target of sample 4");
            ADD_FAILURE() << "accepted";
        } catch (const SBKerror& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("the target of sample 4 is ", 0), 0u) << message;
        }
    }
}

} // namespace
