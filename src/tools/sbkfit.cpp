// sbkfit: trains a sparse Bayesian regression model on a training file,
// predicts every sample of a testing file and writes the predictions to a
// result file.
#include "sbk/tools/ToolRun.h"

int main(int argc, char* argv[])
{
    return sbk::runTool(sbk::ToolKind::Fit, argc, argv);
}
