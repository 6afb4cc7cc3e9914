#include "sbk/readers/Numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace sbk {

bool ParseFiniteNumber(std::string_view text, double& value, std::string& reason)
{
    std::string_view digits = text;
    // from_chars takes no leading '+'; a second sign after it stays an error.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
            reason = "not a number";
            return false;
        }
    }
    if (digits.empty()) {
        reason = "not a number";
        return false;
    }
    const char* first = digits.data();
    const char* last = first + digits.size();
    double parsed = 0.0;
    const std::from_chars_result result =
        std::from_chars(first, last, parsed, std::chars_format::general);
    if (result.ptr != last || result.ec == std::errc::invalid_argument) {
        reason = "not a number";
        return false;
    }
    if (result.ec == std::errc::result_out_of_range) {
        // Out of range is either overflow (refused) or underflow to a
        // subnormal or zero (a perfectly good tiny number): strtod tells
        // the two apart.
        const std::string copy(digits);
        errno = 0;
        const double slow = std::strtod(copy.c_str(), nullptr);
        if (!std::isfinite(slow)) {
            reason = "out of range";
            return false;
        }
        parsed = slow;
    }
    // from_chars reads "inf" and "nan" too: numbers, but not finite ones.
    if (!std::isfinite(parsed)) {
        reason = "not finite";
        return false;
    }
    value = parsed;
    return true;
}

bool ParseWhole(std::string_view text, uint32_t& value)
{
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + static_cast<uint64_t>(c - '0');
    }
    if (result > UINT32_MAX)
        return false;
    value = static_cast<uint32_t>(result);
    return true;
}

std::size_t FirstNonFinite(const double* values, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i]))
            return i;
    return count;
}

} // namespace sbk
