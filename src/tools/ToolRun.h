// The run shared by the command-line tools sbkfit and sbklabel: argument
// handling, defaults, usage text, and the train-predict-write sequence.
#ifndef SBK_TOOLRUN_H
#define SBK_TOOLRUN_H

#include <cstdint>
#include <ostream>
#include <string>

namespace sbk {

class SampleSet;

// The two tools differ only in the machine they train, in the position of
// the initial noise precision (sbkfit only) and in the error rate that
// sbklabel prints.
enum class ToolKind { Fit, Label };

// The settings of one run, defaults first, then overridden by the command
// line. The kernel name is the one handed to Kernel, with its leading "+"
// already removed and turned into the bias switch.
struct ToolSettings {
    std::string kernelName;
    double width;
    double initAlpha;
    double initBeta;
    uint32_t maxIts;
    bool bias;
};

// Writes the 14 lines of the tool's usage text; program is the path the tool
// was invoked by.
void writeUsage(std::ostream& out, ToolKind kind, const char* program);

// The defaults computed from the training set as read: limit 500, alpha
// (1/N)*(1/N), for sbkfit beta 1/((s/10)*(s/10)) with s the target standard
// deviation, kernel "+gauss", width 0.5, bias off. The training set must not
// be empty.
ToolSettings defaultSettings(ToolKind kind, const SampleSet& trainingSet);

// Applies the optional arguments (positions 4 and up of argv) to the
// settings, then removes one leading "+" from the kernel name and switches
// the bias on for it. Arguments beyond the tool's last position are ignored.
// Fatal "Unrecognized Kernel Function" for a kernel argument longer than a
// Kernel's longest name (255 characters), "+" included.
void applyArguments(ToolSettings& settings, ToolKind kind, int argc, char* argv[]);

// The whole run of a tool: banner, usage or files, defaults, arguments,
// kernel, machine, training, prediction, error rate (sbklabel), result file.
// Gives the exit status: 0 after a complete run, 1 after the usage text.
// Fatal errors of the library end the process on their own; an empty
// training set is refused with a fatal error naming the training file.
int runTool(ToolKind kind, int argc, char* argv[]);

} // namespace sbk

#endif
