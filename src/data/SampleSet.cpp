#include "sbk/data/SampleSet.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "sbk/base/AtomicFile.h"
#include "sbk/base/Fatal.h"
#include "sbk/base/SBKerror.h"

namespace sbk {

namespace {

// Appends the samples that follow in the stream until only whitespace is
// left. Gives 0 when every sample was read whole; otherwise the 1-based
// number (counted from the first sample read here) of the sample that could
// not be read, with the reason in why and failbit set. That unfinished
// sample is not added.
uint32_t appendSamples(std::istream& in, SampleSet& set, std::string& why)
{
    uint32_t number = 1;
    for (;;) {
        if (!in.eof()) {
            in >> std::ws;
        }
        if (in.bad()) {
            why = "read error";
            in.setstate(std::ios_base::failbit);
            return number;
        }
        if (in.eof()) {
            // A clean end: only whitespace, or nothing, after the last sample.
            return 0;
        }
        auto point = std::make_unique<SBKpoint>();
        why = readSample(in, *point);
        if (!why.empty()) {
            return number;
        }
        set.Add(point.release());
        ++number;
    }
}

} // namespace

SampleSet::SampleSet()
{
}

SampleSet::SampleSet(const char* fileName)
{
    try {
        Load(fileName);
    } catch (...) {
        // A fatal error thrown out of Load (see FatalErrorsThrow): the
        // destructor will not run, so release the samples read so far.
        Release();
        throw;
    }
}

SampleSet::~SampleSet()
{
    Release();
}

void SampleSet::Release()
{
    for (SBKpoint* point : points) {
        delete point;
    }
    points.clear();
}

void SampleSet::Add(SBKpoint* point)
{
    std::unique_ptr<SBKpoint> owned(point);
    points.push_back(point);
    owned.release();
}

void SampleSet::Load(const char* fileName)
{
    const std::string quoted = std::string("'") + fileName + "'";
    std::ifstream in(fileName);
    if (!in.is_open()) {
        fatalError("cannot open sample file " + quoted);
    }
    std::string why;
    const uint32_t failed = appendSamples(in, *this, why);
    if (in.bad()) {
        fatalError("cannot read sample file " + quoted);
    }
    if (failed != 0) {
        fatalError("malformed sample " + std::to_string(failed) + " in sample file " + quoted +
                   ": " + why);
    }
}

void SampleSet::Save(const char* fileName) const
{
    // The result goes to a temporary file beside the destination, which is
    // renamed over it once every byte is on the disk: a failed or killed
    // run leaves an existing file as it was, even when it is the training
    // file itself. A device such as /dev/stdout is written directly.
    const std::string quoted = std::string("'") + fileName + "'";
    std::unique_ptr<AtomicFile> file;
    try {
        file = std::make_unique<AtomicFile>(fileName, "result file");
    } catch (const SBKerror&) {
        fatalError("cannot create result file " + quoted);
    }
    try {
        std::ostringstream line;
        for (const SBKpoint* point : points) {
            line.str(std::string());
            line << *point;
            file->Write(line.str());
        }
        file->Commit();
    } catch (const SBKerror&) {
        // The temporary file is gone already.
        fatalError("cannot write result file " + quoted);
    }
}

double SampleSet::TargetStdDev() const
{
    const double n = static_cast<double>(points.size());
    double sum = 0.0;
    for (const SBKpoint* point : points) {
        sum += point->GetTarget();
    }
    const double mean = sum / n;
    double squares = 0.0;
    for (const SBKpoint* point : points) {
        const double deviation = point->GetTarget() - mean;
        squares += deviation * deviation;
    }
    return std::sqrt(squares / n);
}

double SampleSet::ErrorRate() const
{
    uint32_t errors = 0;
    for (const SBKpoint* point : points) {
        const double p = point->GetPrediction();
        const double t = point->GetTarget();
        // A prediction of exactly 0.5 is wrong for either class; a target of
        // exactly 0.5 is never counted.
        if ((!(p > 0.5) && t > 0.5) || (p >= 0.5 && !(t >= 0.5))) {
            ++errors;
        }
    }
    return static_cast<double>(errors) / static_cast<double>(points.size());
}

std::istream& operator>>(std::istream& in, SampleSet& set)
{
    std::string why;
    appendSamples(in, set, why);
    return in;
}

std::ostream& operator<<(std::ostream& out, const SampleSet& set)
{
    const uint32_t n = set.GetSize();
    for (uint32_t i = 0; i < n; ++i) {
        out << *set.GetPoint(i);
    }
    return out;
}

} // namespace sbk
