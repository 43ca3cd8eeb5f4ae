#include "quarn_analysis/encode.hpp"

#include "quarn_analysis/base64.hpp"
#include "quarn_analysis/describe.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quarn_analysis::encode {

std::string b64_uint8(std::span<const double> values) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(values.size());
    for (double v : values)
        bytes.push_back(std::isnan(v) ? 0 : static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)));
    return base64::encode(bytes);
}

std::pair<std::string, double> norm_encode(std::span<const double> v) {
    if (v.empty()) return {std::string(), 1.0};
    double a = describe::percentile(v, 99.9);
    if (!(a > 1e-12)) {
        a = -std::numeric_limits<double>::infinity();
        for (double x : v)
            if (!std::isnan(x) && x > a) a = x;
        if (!(a > 0.0)) a = 1.0;
    }
    std::vector<double> bytes;
    bytes.reserve(v.size());
    for (double x : v) {
        double y = x / a;
        if (!std::isnan(y)) y = std::clamp(y, 0.0, 1.0);
        bytes.push_back(std::nearbyint(y * 255.0));
    }
    return {b64_uint8(bytes), a};
}

std::string unit_encode(std::span<const double> v) {
    std::vector<double> bytes;
    bytes.reserve(v.size());
    for (double x : v) {
        double y = x;
        if (!std::isnan(y)) y = std::clamp(y, 0.0, 1.0);
        bytes.push_back(std::nearbyint(y * 255.0));
    }
    return b64_uint8(bytes);
}

} // namespace quarn_analysis::encode
