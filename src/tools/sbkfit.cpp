// sbkfit: trains a sparse Bayesian regression model on a training file,
// predicts every sample of a testing file and writes the predictions to a
// result file.
#include "tools/ToolRun.h"

int main(int argc, char* argv[])
{
    return runTool(ToolKind::Fit, argc, argv);
}
