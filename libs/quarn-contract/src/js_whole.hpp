#pragma once
// The renderer's rule for small unsigned integers (not installed): the renderer holds every
// number as a double, so any JSON number that is whole and in range counts (7.0 is 7, -0.0 is 0).
#include "quarn_json/codec.hpp"

#include <cmath>
#include <string>
#include <string_view>

namespace quarn_contract::detail {

// A JSON number whose double value is whole and within 0..max. Another JSON type is refused with
// the expectation "f64"; another number with `refusal` followed by the number in plain decimal.
inline quarn_json::Result<double> read_js_whole(quarn_json::In& in, double max,
                                                std::string_view refusal) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != quarn_json::Kind::Number)
        return std::unexpected(quarn_json::wrong_type(in, *k, "f64"));
    auto s = in.scalar();
    if (!s) return std::unexpected(s.error());
    const double x = s->as_double();
    if (std::isfinite(x) && std::trunc(x) == x && x >= 0 && x <= max) return x;
    return std::unexpected(in.error(std::string(refusal) + quarn_json::plain_decimal_text(x)));
}

} // namespace quarn_contract::detail
