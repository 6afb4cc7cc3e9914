/*
 * Trains a regression or two-class classification machine on a table of samples and hands back a
 * self-contained model. Input the machines cannot represent is refused first; then the rows are
 * copied into a sample set, the starting precisions are derived, and the kernel and machine are
 * built on top of the set. The machine keeps pointers to the set, the kernel and the progress
 * stream, so these are declared before it and outlive it. Its progress text runs through a stream
 * buffer that cuts it into lines and passes each to the caller's sink, while failures of training
 * are reworded with the width in use.
 */
#include "sbk/em/EMTrainer.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "sbk/base/Fatal.h"
#include "sbk/base/SBKerror.h"
#include "sbk/data/Kernel.h"
#include "sbk/data/SBKpoint.h"
#include "sbk/data/SampleSet.h"
#include "sbk/em/MachineExport.h"
#include "sbk/learn/ClassificationMachine.h"
#include "sbk/learn/RegressionMachine.h"
#include "sbk/model/KernelFunction.h"
#include "sbk/model/TextFormat.h"

namespace sbk {

namespace {

using textformat::numberText;

// The progress lines an EM machine writes, each passed to a sink as one
// report of level 1 (the iteration is the line's number, the relevant count
// the number after the line's last "= ").
class LineSink : public std::streambuf {
public:
    explicit LineSink(const ProgressSink& sink_) : sink(sink_) {}

protected:
    // The buffer sets up no put area, so the stream delivers each character here one at a time.
    // Text after the last newline stays in line and is not reported.
    int_type overflow(int_type c) override
    {
        // An end-of-file argument carries no character, and not_eof turns it into a value that
        // signals success.
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        if (ch == '\n')
            Emit();
        else
            line.push_back(ch);
        return c;
    }

private:
    void Emit()
    {
        Progress p;
        p.level = 1;
        p.iteration = ++lines;
        // Searching from the end picks the last number: a line ending in "a = 3, b = 12" yields
        // 12. Parsing stops at the first non-digit, and when no number follows or it exceeds 32
        // bits, p.relevant keeps its default.
        const std::size_t at = line.rfind("= ");
        if (at != std::string::npos) {
            uint32_t relevant = 0;
            const char* first = line.data() + at + 2;
            const std::from_chars_result r = std::from_chars(first, line.data() + line.size(), relevant);
            if (r.ec == std::errc())
                p.relevant = relevant;
        }
        p.message = line;
        // Cleared before the sink runs, so a sink that throws leaves no old text behind.
        line.clear();
        sink(p);
    }

    const ProgressSink& sink;
    std::string line;
    uint32_t lines = 0;
};

// What the machines' fatal stop said, as advice for the caller.
SBKerror emFailure(const SBKerror& e, double width)
{
    switch (e.Kind()) {
    case ErrorKind::NotPositiveDefinite:
        return SBKerror("the kernel matrix is not positive definite at width " + numberText(width) +
                            ": try a smaller width or method fast",
                        ErrorKind::Breakdown);
    case ErrorKind::Singular:
        return SBKerror("the posterior precision is singular at width " + numberText(width) +
                            ": try a smaller width or method fast",
                        ErrorKind::Breakdown);
    default:
        return SBKerror("EM training failed at width " + numberText(width) + ": " + e.what());
    }
}

} // namespace

SBKmodel TrainEM(const TrainingData& d, const EMSettings& s)
{
    // The machines model Gaussian targets and two classes only.
    if (s.task != Task::Regression && s.task != Task::Classification)
        throwBadSetting("task", std::string("method em has no machine for task ") + TaskName(s.task) +
                                    "; use method fast");
    // The test is exact and a NaN offset is refused too. Samples are numbered from 1 in the
    // message.
    if (d.offsets != nullptr)
        for (uint32_t i = 0; i < d.rows; ++i)
            if (d.offsets[i] != 0.0)
                throw SBKerror("method em cannot take sample offsets (sample " + std::to_string(i + 1) +
                               " has offset " + textformat::briefNumber(d.offsets[i], 17) +
                               "); use method fast for offsets");
    // The machines' likelihood has no sample weights: weights of 1 only.
    if (d.weights != nullptr)
        for (uint32_t i = 0; i < d.rows; ++i)
            if (d.weights[i] != 1.0)
                throw SBKerror("method em cannot weigh samples (sample " + std::to_string(i + 1) +
                               " has weight " + textformat::briefNumber(d.weights[i], 17) +
                               "); use method fast for sample weights");
    const double width = s.width;
    const double* targets = d.targets;
    const Task task = s.task;
    const ProgressSink& sink = s.progress;
    // The sample, matrix and machine layers' stops become SBKerror. Made
    // first, so that it ends after everything those layers hold here.
    FatalErrorsThrow guard;
    SampleSet set;
    for (uint32_t i = 0; i < d.rows; ++i) {
        // Until release, the unique_ptr frees the point if filling it throws.
        std::unique_ptr<SBKpoint> point(new SBKpoint(d.dimension));
        const double* row = d.features + static_cast<std::size_t>(i) * d.dimension;
        for (uint32_t j = 0; j < d.dimension; ++j)
            point->GetFeature(j) = row[j];
        point->SetTarget(targets[i]);
        set.Add(point.release());
    }

    // With 100 samples this is 0.01, so the initial precision is 0.0001.
    const double reciprocal = 1.0 / static_cast<double>(set.GetSize());
    const double initAlpha = reciprocal * reciprocal;
    double initBeta = 0.0;
    if (task == Task::Regression) {
        bool equal = true;
        // With fewer than two samples the loop does not run and equal stays true, so regression
        // refuses them as well.
        for (uint32_t i = 1; i < d.rows && equal; ++i)
            equal = targets[i] == targets[0];
        if (equal)
            throw SBKerror("all targets are equal: the noise level cannot be estimated; EM needs targets "
                           "that vary (a constant needs no model)");
        // A standard deviation of 2 gives noise 0.2 and a starting precision of 25.
        const double noise = set.TargetStdDev() / 10;
        initBeta = 1 / (noise * noise);
        // Written as a negation so that NaN fails as well. A tiny deviation can make the square
        // underflow to 0 and the precision infinite.
        if (!(initBeta > 0.0) || !std::isfinite(initBeta))
            throw SBKerror("the targets vary too little for the noise level to be estimated (standard "
                           "deviation " + numberText(set.TargetStdDev()) + "): rescale the targets");
    }

    std::string name = s.kernel;
    // The machines' kernel takes its degree as part of the name, so "poly" with degree 3 becomes
    // "poly3".
    if (KernelFunction::TakesDegree(name))
        name += numberText(s.degree);
    const uint32_t maxIts = s.maxIterations != 0 ? s.maxIterations : kEMIterations;

    LineSink lines(sink);
    // Output operators catch what the buffer throws and rethrow it only if badbit is in the
    // exception mask.
    std::ostream progress(&lines);
    // An exception of the sink passes through the machine's writes.
    progress.exceptions(std::ios::badbit);

    std::unique_ptr<Kernel> kernel;
    try {
        kernel.reset(new Kernel(name.c_str(), width));
    } catch (const SBKerror& e) {
        throw SBKerror("cannot make the kernel \"" + name + "\": " + e.what());
    }
    if (task == Task::Regression) {
        RegressionMachine machine(&set, kernel.get(), maxIts, s.bias, initAlpha, initBeta);
        machine.SetProgressStream(sink ? &progress : nullptr);
        // Covers training alone, so an error from ExportModel keeps its own message.
        try {
            machine.train();
        } catch (const SBKerror& e) {
            throw emFailure(e, width);
        }
        // The model owns copies, so it stays valid once the machine, kernel and samples are
        // destroyed on return.
        return ExportModel(machine);
    }
    // Classification has no noise level, hence no initial noise precision.
    ClassificationMachine machine(&set, kernel.get(), maxIts, s.bias, initAlpha);
    machine.SetProgressStream(sink ? &progress : nullptr);
    try {
        machine.train();
    } catch (const SBKerror& e) {
        throw emFailure(e, width);
    }
    return ExportModel(machine);
}

} // namespace sbk
