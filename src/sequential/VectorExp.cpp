#include "sbk/sequential/VectorExp.h"

// Four-double vectors are only passed between inlined helpers; their ABI
// never crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cstdint>
#include <cstring>

namespace sbk {

namespace {

typedef double Quad __attribute__((vector_size(32)));
typedef int64_t Quad64 __attribute__((vector_size(32)));

// 1.5 * 2^52: added to a double of magnitude below 2^51, the sum's last bits
// hold that double rounded to an integer (ties to even).
const double kShifter = 6755399441055744.0;
const double kLog2e = 1.4426950408889634074;
// ln 2 = kLn2High + kLn2Low, kLn2High with 32 significant bits, so that
// k * kLn2High is exact for every |k| < 2^21.
const double kLn2High = 6.93147180369123816490e-01;
const double kLn2Low = 1.90821492927058770002e-10;

__attribute__((always_inline)) inline Quad quadExp(Quad x)
{
    const Quad low = {-750.0, -750.0, -750.0, -750.0};
    const Quad high = {710.0, 710.0, 710.0, 710.0};
    // Clamped so that k stays where the powers of two below are normal; a
    // NaN compares false and passes through.
    x = x < low ? low : x;
    x = x > high ? high : x;
    const Quad shifted = x * kLog2e + kShifter;
    const Quad k = shifted - kShifter;
    const Quad r = (x - k * kLn2High) - k * kLn2Low;
    // Taylor coefficients 1/13!, ..., 1/2!, 1, 1.
    Quad p = r * (1.0 / 6227020800.0) + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // k from the low bits of the shifted sum, then 2^k = 2^a 2^b with
    // a = ceil(k / 2), b = k - a, both normal: p 2^a is exact and only the
    // second product can round (when the result is subnormal).
    Quad64 kInt;
    {
        Quad64 bits, shifterBits;
        const Quad shifter = {kShifter, kShifter, kShifter, kShifter};
        std::memcpy(&bits, &shifted, sizeof bits);
        std::memcpy(&shifterBits, &shifter, sizeof shifterBits);
        kInt = bits - shifterBits;
    }
    const Quad64 a = (kInt + 1) >> 1;
    const Quad64 b = kInt - a;
    const Quad64 aBits = (a + 1023) << 52;
    const Quad64 bBits = (b + 1023) << 52;
    Quad scaleA, scaleB;
    std::memcpy(&scaleA, &aBits, sizeof scaleA);
    std::memcpy(&scaleB, &bBits, sizeof scaleB);
    return (p * scaleA) * scaleB;
}

} // namespace

// Compiled for AVX2 and for the baseline, the loader choosing for the
// processor; the same bits either way (see the header). Not under
// ThreadSanitizer, whose instrumented choice would run before it is set up.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void VectorExp(double* values, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Quad x;
        std::memcpy(&x, values + i, sizeof x);
        x = quadExp(x);
        std::memcpy(values + i, &x, sizeof x);
    }
    if (i < n) {
        double rest[4] = {0.0, 0.0, 0.0, 0.0};
        std::memcpy(rest, values + i, (n - i) * sizeof(double));
        Quad x;
        std::memcpy(&x, rest, sizeof x);
        x = quadExp(x);
        std::memcpy(rest, &x, sizeof x);
        std::memcpy(values + i, rest, (n - i) * sizeof(double));
    }
}

double VectorExp(double x)
{
    VectorExp(&x, 1);
    return x;
}

} // namespace sbk
