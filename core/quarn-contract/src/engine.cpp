#include "quarn_contract/engine.hpp"

#include <cmath>

namespace quarn_contract::engine {

quarn_json::Result<std::uint32_t> JsU32::read(quarn_json::In& in) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != quarn_json::Kind::Number)
        return std::unexpected(quarn_json::wrong_type(in, *k, "f64"));
    auto s = in.scalar();
    if (!s) return std::unexpected(s.error());
    // Taken as a double first, as the renderer holds every number.
    const double x = s->as_double();
    if (std::isfinite(x) && std::trunc(x) == x && x >= 0 && x <= 4294967295.0)
        return static_cast<std::uint32_t>(x);
    return std::unexpected(
        in.error("expected an unsigned integer, got " + quarn_json::plain_decimal_text(x)));
}

quarn_json::Result<std::optional<std::uint32_t>> de_opt_u32(const Value& v) {
    if (v.is_null()) return std::optional<std::uint32_t>{};
    quarn_json::ValueIn in(v);
    auto r = JsU32::read(in);
    if (!r) return std::unexpected(r.error());
    return std::optional<std::uint32_t>{*r};
}

Finite JobState::progress_from(double p) {
    if (auto f = Finite::make(p)) return *f;
    return p > 0 ? Finite(1.0) : Finite(0.0); // NaN compares false
}

} // namespace quarn_contract::engine
