// Bit-for-bit comparison of doubles: results that must be identical are
// compared with memcmp, never with a tolerance.
#ifndef SBK_TESTS_SUPPORT_BITS_H
#define SBK_TESTS_SUPPORT_BITS_H

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace sbk::testsupport {

inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool sameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The value as a hexadecimal float and its bits, for failure messages.
inline std::string bitsOf(double value)
{
    uint64_t u;
    std::memcpy(&u, &value, sizeof u);
    std::ostringstream out;
    out << std::hexfloat << value << " (0x" << std::hex << u << ")";
    return out.str();
}

} // namespace sbk::testsupport

#endif
