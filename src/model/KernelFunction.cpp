#include "sbk/model/KernelFunction.h"

#include <cmath>

#include "sbk/base/SBKerror.h"

namespace sbk {

namespace {

const std::vector<std::string> kNames = {"gauss", "laplace", "poly", "hpoly", "cauchy",
                                         "cubic", "r",       "tps",  "bubble"};

std::string validNames()
{
    std::string list;
    for (const std::string& n : kNames)
        list += (list.empty() ? "" : ", ") + n;
    return list;
}

// Squared distance and dot product, summed from the first feature on and
// then scaled, as the sample layer's sclSqrDis and sclDot do.
inline double squaredDistance(const double* x, const double* y, uint32_t n, double scale)
{
    double sum = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
        const double difference = x[i] - y[i];
        sum += difference * difference;
    }
    return sum * scale;
}

inline double dot(const double* x, const double* y, uint32_t n, double scale)
{
    double sum = 0.0;
    for (uint32_t i = 0; i < n; ++i)
        sum += x[i] * y[i];
    return sum * scale;
}

} // namespace

KernelFunction::KernelFunction() : name("gauss"), kind(Gauss), width(1.0), degree(1.0), scale(1.0)
{
}

KernelFunction::KernelFunction(const std::string& name_, double width_, double degree_)
    : name(name_), kind(Gauss), width(width_), degree(degree_), scale(0.0)
{
    std::size_t k = 0;
    while (k < kNames.size() && kNames[k] != name)
        ++k;
    if (k == kNames.size())
        throw SBKerror("unknown kernel \"" + name + "\" (valid kernels: " + validNames() + ")");
    kind = static_cast<Kind>(k);
    if (!(width > 0.0) || !std::isfinite(width))
        throw SBKerror("kernel width must be positive and finite, not " + std::to_string(width));
    if (!std::isfinite(degree))
        throw SBKerror("kernel degree must be finite");
    if (degree != 1.0 && !TakesDegree(name))
        throw SBKerror("kernel \"" + name + "\" takes no degree (only poly and hpoly do)");
    scale = 1.0 / (width * width);
}

const std::vector<std::string>& KernelFunction::Names() { return kNames; }

bool KernelFunction::TakesDegree(const std::string& n) { return n == "poly" || n == "hpoly"; }

double KernelFunction::operator()(const double* x, const double* y, uint32_t n) const
{
    double value;
    switch (kind) {
    case Gauss:
        value = std::exp(-squaredDistance(x, y, n, scale));
        break;
    case Laplace:
        value = std::exp(-std::sqrt(squaredDistance(x, y, n, scale)));
        break;
    case Poly:
        value = dot(x, y, n, scale) + 1.0;
        break;
    case Hpoly:
        value = dot(x, y, n, scale);
        break;
    case Cauchy:
        value = 1.0 / (1.0 + squaredDistance(x, y, n, scale));
        break;
    case Cubic: {
        const double d = squaredDistance(x, y, n, scale);
        value = std::sqrt(d) * d;
        break;
    }
    case R:
        value = std::sqrt(squaredDistance(x, y, n, scale));
        break;
    case Tps: {
        // r^2 ln r as (d / 2) ln d, 0 at d == 0.
        const double d = squaredDistance(x, y, n, scale);
        const double e = d == 0.0 ? 1.0 : 0.0;
        value = (0.5 * d) * std::log(d + e);
        break;
    }
    default: // Bubble
        value = squaredDistance(x, y, n, scale) < 1.0 ? 1.0 : 0.0;
        break;
    }
    if (degree != 1.0)
        value = degree == 2.0 ? value * value : std::pow(value, degree);
    return value;
}

} // namespace sbk
