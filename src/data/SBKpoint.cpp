#include "sbk/data/SBKpoint.h"

#include <algorithm>
#include <cstdint>
#include <istream>
#include <locale>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "sbk/base/Fatal.h"

namespace sbk {

SBKpoint::SBKpoint()
    : relevant(true), weight(0.0), features(nullptr), dimension(0), target(0.0), prediction(0.0)
{
}

SBKpoint::SBKpoint(uint32_t dimension)
    : relevant(true), weight(0.0), features(nullptr), dimension(dimension), target(0.0),
      prediction(0.0)
{
    AllocateFeatures();
}

SBKpoint::~SBKpoint()
{
    delete[] features;
}

void SBKpoint::AllocateFeatures()
{
    delete[] features;
    features = new (std::nothrow) double[dimension];
    if (features == nullptr) {
        const uint32_t wanted = dimension;
        dimension = 0;  // no features: the sample stays consistent if this throws
        fatalError("cannot allocate " + std::to_string(wanted) +
                   " features in SBKpoint::AllocateFeatures");
    }
}

double SBKpoint::GetFeature(uint32_t i) const
{
    if (i >= dimension) {
        fatalError("Index Out of Range in SBKpoint::GetFeature");
    }
    return features[i];
}

double& SBKpoint::GetFeature(uint32_t i)
{
    if (i >= dimension) {
        fatalError("Index Out of Range in SBKpoint::GetFeature");
    }
    return features[i];
}

namespace {

const char* const cutShort = "cut short by the end of the file";

// Room reserved for the features of one sample before any is read.
const uint32_t kInitialFeatures = 1024;

// Skips whitespace; true when nothing but whitespace was left. A number read
// up to the last character has already set eofbit, which is the end as well.
bool atEnd(std::istream& in)
{
    if (!in.eof()) {
        in >> std::ws;
    }
    return in.eof();
}

// Reads a feature count: decimal digits only (no sign, no point, no
// exponent), ended by whitespace or the end of the stream, at most 2^32 - 1.
// Gives an empty text on success, else the reason.
std::string readCount(std::istream& in, uint32_t& count)
{
    typedef std::istream::traits_type traits;
    const std::locale loc = in.getloc();
    uint64_t value = 0;
    bool anyDigit = false;
    traits::int_type c = in.peek();
    while (!traits::eq_int_type(c, traits::eof()) && traits::to_char_type(c) >= '0' &&
           traits::to_char_type(c) <= '9') {
        value = value * 10 + static_cast<uint64_t>(traits::to_char_type(c) - '0');
        if (value > UINT32_MAX) {
            return "feature count is larger than 4294967295";
        }
        anyDigit = true;
        in.get();
        c = in.peek();
    }
    if (in.bad()) {
        return "read error";
    }
    if (!anyDigit ||
        (!traits::eq_int_type(c, traits::eof()) && !std::isspace(traits::to_char_type(c), loc))) {
        return "feature count is not a non-negative integer";
    }
    count = static_cast<uint32_t>(value);
    return std::string();
}

} // namespace

std::string readSample(std::istream& in, SBKpoint& point)
{
    std::string why;
    if (atEnd(in)) {
        why = cutShort;
    } else {
        double target;
        if (!(in >> target)) {
            why = "target is not a number";
        } else {
            point.SetTarget(target);
            uint32_t count = 0;
            if (atEnd(in)) {
                why = cutShort;
            } else {
                why = readCount(in, count);
            }
            if (why.empty()) {
                // The features are gathered as they are read, so that memory
                // follows what the input really holds rather than the count
                // it declares; the sample's array is allocated once they are
                // all there.
                std::vector<double> read;
                read.reserve(std::min<uint32_t>(count, kInitialFeatures));
                for (uint32_t i = 0; i < count; ++i) {
                    if (atEnd(in)) {
                        why = cutShort;
                        break;
                    }
                    double value;
                    if (!(in >> value)) {
                        why = "feature " + std::to_string(i + 1) + " is not a number";
                        break;
                    }
                    read.push_back(value);
                }
                if (why.empty()) {
                    point.SetDimension(count);
                    point.AllocateFeatures();
                    for (uint32_t i = 0; i < count; ++i)
                        point.GetFeature(i) = read[i];
                }
            }
        }
    }
    if (!why.empty()) {
        if (in.bad()) {
            why = "read error";
        }
        in.setstate(std::ios_base::failbit);
    }
    return why;
}

std::istream& operator>>(std::istream& in, SBKpoint& point)
{
    readSample(in, point);
    return in;
}

std::ostream& operator<<(std::ostream& out, const SBKpoint& point)
{
    const uint32_t n = point.GetDimension();
    const double* features = point.GetFeatures();
    out << point.GetPrediction() << '\t' << n << '\t';
    for (uint32_t i = 0; i < n; ++i) {
        out << features[i] << '\t';
    }
    out << std::endl;
    return out;
}

} // namespace sbk
