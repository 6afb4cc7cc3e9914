// Taking the trained model out of a learning machine.
#ifndef SBK_EM_MACHINEEXPORT_H
#define SBK_EM_MACHINEEXPORT_H

#include "sbk/learn/ClassificationMachine.h"
#include "sbk/learn/RegressionMachine.h"
#include "sbk/model/SBKmodel.h"

namespace sbk {

// The model a trained machine holds, as an SBKmodel that owns copies of
// everything it needs: kernel, bias weight, the relevance vectors' features,
// weights and training positions, and the posterior of the machine's last
// estimation step (precisions, covariance, noise precision), with
// method "em", the number of estimation steps as iterations, whether the
// convergence test was met, and the log marginal likelihood at that step.
// Its Mean (regression) and Probability (classification) give the same bits
// as the machine's predict. The machine is only read.
//
// Throws SBKerror when the machine has no training set or kernel, when
// train has not run an estimation step (never trained, or an iteration
// limit of 0), when the training set no longer holds what train wrote into
// it, when the training samples differ in dimension, when the kernel cannot
// be represented (for instance a width that is not positive) and when the
// result fails SBKmodel::Validate.
SBKmodel ExportModel(const RegressionMachine& machine);
SBKmodel ExportModel(const ClassificationMachine& machine);

} // namespace sbk

#endif
