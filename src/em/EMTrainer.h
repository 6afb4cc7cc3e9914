// The EM machines of the learning layer as a trainer of models: samples in,
// an SBKmodel out, every stop of the machines an SBKerror.
#ifndef SBK_EM_EMTRAINER_H
#define SBK_EM_EMTRAINER_H

#include <cstdint>
#include <string>

#include "sbk/model/SBKmodel.h"
#include "sbk/model/Training.h"

namespace sbk {

// The machines' iteration limit as the tools have it.
constexpr uint32_t kEMIterations = 500;

// Settings of an EM training, with their defaults.
struct EMSettings {
    Task task = Task::Regression;
    std::string kernel = "gauss";  // a kernel name without its degree
    double width = 0.5;
    double degree = 1.0;           // poly and hpoly only
    bool bias = true;
    uint32_t maxIterations = kEMIterations;  // 0: kEMIterations
    // Each progress line of the machine as one report of level 1 (the
    // iteration is the line's number, the relevant count the number after
    // the line's last "= "); silent when empty. An exception thrown by the
    // sink ends the training and passes through.
    ProgressSink progress;
};

// Trains the regression or classification machine started as the tools
// start it: initial precision (1/N)^2, for regression the noise precision
// 1/(s/10)^2 with s the population standard deviation of the targets; and
// gives its model (ExportModel). Throws SBKerror for targets that leave the
// noise level undefined (all equal, or varying too little), for a kernel
// the machines cannot make, and when training breaks down: of kind
// Breakdown for a factorisation that fails ("the kernel matrix is not
// positive definite at width ..." or "the posterior precision is singular
// at width ...", with what to try), else "EM training failed at width ...:
// " and the machine's message. The machines weigh every sample alike:
// sample weights other than 1 are refused (SBKerror naming method em), and
// so are offsets other than 0. There is no machine for Poisson: that task
// is refused (a bad setting of field "task").
SBKmodel TrainEM(const TrainingData& data, const EMSettings& settings);

} // namespace sbk

#endif
