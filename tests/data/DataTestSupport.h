// Helpers shared by the data tests: a scratch directory, whole-file reads
// and writes, samples built from a list, and regex quoting for messages that
// hold a file name.
#ifndef SBK_DATA_TEST_SUPPORT_H
#define SBK_DATA_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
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

// A fresh directory under the test temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = testing::TempDir() + "sbk_data_XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        const char* made = mkdtemp(buffer.data());
        if (made == nullptr) {
            ADD_FAILURE() << "cannot create a scratch directory from " << pattern;
            return;
        }
        path = made;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        if (!path.empty()) {
            std::filesystem::remove_all(path, ec);
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Path of a file in the directory.
    std::string File(const std::string& name) const { return path + "/" + name; }

private:
    std::string path;
};

inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool fileExists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The text with every regex metacharacter escaped.
inline std::string quoteRegex(const std::string& text)
{
    std::string quoted;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted;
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
