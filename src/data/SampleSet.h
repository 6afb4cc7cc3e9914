// An ordered set of samples, read from a sample file and written back as a
// result file.
#ifndef SBK_SAMPLESET_H
#define SBK_SAMPLESET_H

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

#include "sbk/data/SBKpoint.h"

namespace sbk {

// Owns its samples, in file order; the destructor deletes them.
class SampleSet {
public:
    SampleSet();
    // An empty set, then Load of the file.
    explicit SampleSet(const char* fileName);
    ~SampleSet();
    SampleSet(const SampleSet&) = delete;
    SampleSet& operator=(const SampleSet&) = delete;

    uint32_t GetSize() const { return static_cast<uint32_t>(points.size()); }
    // The sample at position i, still owned by the set; i < GetSize().
    SBKpoint* GetPoint(uint32_t i) const { return points[i]; }
    // Appends the sample; the set takes ownership.
    void Add(SBKpoint* point);

    // Appends the samples of a sample file; fatal, naming the file (and the
    // sample), when it cannot be opened or holds a malformed sample.
    void Load(const char* fileName);
    // Writes every sample in result file format; fatal, naming the file,
    // when it cannot be written.
    void Save(const char* fileName) const;

    // Population standard deviation of the targets.
    double TargetStdDev() const;
    // Fraction of samples whose prediction lies on the wrong side of 0.5.
    double ErrorRate() const;

private:
    // Deletes every sample and empties the list.
    void Release();

    std::vector<SBKpoint*> points;
};

// Appends every sample that follows in the stream; sets failbit when a
// sample is malformed or cut short (the unfinished sample is not added).
std::istream& operator>>(std::istream& in, SampleSet& set);
// Writes every sample in result file format.
std::ostream& operator<<(std::ostream& out, const SampleSet& set);

} // namespace sbk

#endif
