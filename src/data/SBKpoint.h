// One sample: its features, its target, and the results that a trained
// machine writes back into it.
#ifndef SBK_POINT_H
#define SBK_POINT_H

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace sbk {

// A sample on the heap. It owns its feature array; it is never copied.
// relevant, weight and prediction are written by the learning machines:
// training marks the relevant vectors and stores their weights, prediction
// stores the model output.
class SBKpoint {
public:
    // No features; relevant true; weight, target and prediction 0.0.
    SBKpoint();
    // An uninitialised feature array of the given dimension.
    explicit SBKpoint(uint32_t dimension);
    ~SBKpoint();
    SBKpoint(const SBKpoint&) = delete;
    SBKpoint& operator=(const SBKpoint&) = delete;

    // Frees the feature array and allocates dimension uninitialised doubles;
    // fatal when they cannot be allocated.
    void AllocateFeatures();

    // Feature i; fatal "Index Out of Range in SBKpoint::GetFeature" when
    // i >= dimension.
    double GetFeature(uint32_t i) const;
    double& GetFeature(uint32_t i);
    // The raw feature array (dimension doubles), for the kernel formulas.
    const double* GetFeatures() const { return features; }

    uint32_t GetDimension() const { return dimension; }
    // Changes the count only; AllocateFeatures must follow.
    void SetDimension(uint32_t d) { dimension = d; }
    bool IsRelevant() const { return relevant; }
    void SetRelevant(bool r) { relevant = r; }
    double GetWeight() const { return weight; }
    void SetWeight(double w) { weight = w; }
    double GetTarget() const { return target; }
    void SetTarget(double t) { target = t; }
    double GetPrediction() const { return prediction; }
    void SetPrediction(double p) { prediction = p; }

private:
    bool relevant;
    double weight;
    double* features;
    uint32_t dimension;
    double target;
    double prediction;
};

// Reads target, count and features into an existing sample; sets the
// stream's failbit when any of them is missing or malformed.
std::istream& operator>>(std::istream& in, SBKpoint& point);
// The same reading, also telling why it failed: empty when the whole sample
// was read, else a short reason (such as "feature count is not a
// non-negative integer" or "cut short by the end of the file") with failbit
// set. The count must be a plain decimal integer of at most 4294967295.
std::string readSample(std::istream& in, SBKpoint& point);
// Writes prediction, tab, count, tab, each feature followed by a tab, then
// a line end (flushed).
std::ostream& operator<<(std::ostream& out, const SBKpoint& point);

} // namespace sbk

#endif
