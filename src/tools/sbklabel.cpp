// sbklabel: trains a sparse Bayesian two-class model on a training file,
// writes the probability of class 1 for every sample of a testing file to a
// result file and prints the error rate on the testing file.
#include "sbk/tools/ToolRun.h"

int main(int argc, char* argv[])
{
    return sbk::runTool(sbk::ToolKind::Label, argc, argv);
}
