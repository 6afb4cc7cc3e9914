// The small pieces of reading that every reader, and the callers of the
// readers, share: strict number fields, class-label words, the check that
// features are finite.
#ifndef SBK_READERS_NUMBERS_H
#define SBK_READERS_NUMBERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sbk/base/LabelWord.h"

namespace sbk {

// Parses a whole token as a finite double: decimal, an optional leading '+'
// or '-', no inf or nan, nothing left over; a number too small for a double
// reads as the subnormal or zero it rounds to. Returns false and sets reason
// ("not a number", "not finite", "out of range") otherwise.
bool ParseFiniteNumber(std::string_view text, double& value, std::string& reason);

// A plain decimal integer (digits only, no sign) that fits 32 bits.
bool ParseWhole(std::string_view text, uint32_t& value);

// The index of the first value that is not finite (NaN or infinite), or
// count when all are.
std::size_t FirstNonFinite(const double* values, std::size_t count);

} // namespace sbk

#endif
