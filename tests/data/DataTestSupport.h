// Helpers shared by the data tests: samples built from a list, their
// features read back, and a cap on the address space for death tests of
// huge allocations.
#ifndef SBK_DATA_TEST_SUPPORT_H
#define SBK_DATA_TEST_SUPPORT_H

#include <sys/resource.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "sbk/data/SBKpoint.h"

using namespace sbk;

// Defined under AddressSanitizer, whose allocator aborts on a failed
// allocation instead of returning null.
#if defined(__SANITIZE_ADDRESS__)
#define SBK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SBK_UNDER_ASAN 1
#endif
#endif

// Caps the address space of the process at 4 GiB, so that a feature array
// of 4294967295 doubles (32 GiB) cannot be allocated however much memory the
// machine has. Meant for death-test children.
inline void capAddressSpace()
{
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = rlim_t(4) << 30;
    setrlimit(RLIMIT_AS, &limit);
}

// A heap sample with the given features (target, prediction 0); the caller
// owns it.
inline SBKpoint* makePoint(std::initializer_list<double> features)
{
    SBKpoint* point = new SBKpoint(static_cast<uint32_t>(features.size()));
    uint32_t i = 0;
    for (double f : features) {
        point->GetFeature(i++) = f;
    }
    return point;
}

inline std::vector<double> featuresOf(const SBKpoint& point)
{
    std::vector<double> features;
    for (uint32_t i = 0; i < point.GetDimension(); ++i) {
        features.push_back(point.GetFeature(i));
    }
    return features;
}

#endif
