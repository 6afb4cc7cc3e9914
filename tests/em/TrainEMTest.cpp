// TrainEM: what it refuses before any machine starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/em/EMTrainer.h"

namespace {

using sbk::EMSettings;
using sbk::SBKerror;
using sbk::Task;
using sbk::TrainingData;

// Every row of the table gets a new TrainingData and EMSettings, so nothing carries over between
// cases. The thrown SBKerror must match both in its exact text and in its field, and the last call
// has to return normally.
TEST(TrainEMTest, RefusesWhatTheMachinesDoNotModel)
{
    const std::vector<double> x = {0.0, 0.5, 1.0, 1.5, 2.0, 2.5};
    const std::vector<double> counts = {0, 1, 3, 2, 5, 4};
    // The only non-zero entry is at index 2, and the expected message calls it sample 3 because
    // samples are counted from one there.
    const std::vector<double> offsets = {0, 0, 0.5, 0, 0, 0};
    const std::vector<double> zeros(6, 0.0);
    struct Case {
        const char* what;
        Task task;
        const double* offsets;
        std::string message;
        // Empty when the refusal concerns the data, as with offsets, and not a setting.
        std::string field;
    };
    const std::vector<Case> cases = {
        {"poisson", Task::Poisson, nullptr, "method em has no machine for task poisson; use method fast", "task"},
        {"offsets", Task::Regression, offsets.data(),
         "method em cannot take sample offsets (sample 3 has offset 0.5); use method fast for offsets", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrainingData data;
        data.features = x.data();
        data.rows = 6;
        data.dimension = 1;
        data.targets = counts.data();
        data.offsets = c.offsets;
        EMSettings settings;
        settings.task = c.task;
        try {
            sbk::TrainEM(data, settings);
            // Reached only if TrainEM returns. ADD_FAILURE records the miss without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << "no SBKerror thrown";
        } catch (const SBKerror& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.Field(), c.field);
        }
    }
    // Offsets of 0 are no offsets.
    TrainingData data;
    data.features = x.data();
    data.rows = 6;
    data.dimension = 1;
    data.targets = counts.data();
    // The pointer is not null here, so this call tells zero values apart from absent offsets.
    data.offsets = zeros.data();
    EXPECT_NO_THROW(sbk::TrainEM(data, EMSettings()));
}

} // namespace
