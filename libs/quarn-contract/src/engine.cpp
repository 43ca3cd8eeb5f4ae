#include "quarn_contract/engine.hpp"

#include "js_whole.hpp"

namespace quarn_contract::engine {

quarn_json::Result<std::uint32_t> JsU32::read(quarn_json::In& in) {
    auto x = detail::read_js_whole(in, 4294967295.0, "expected an unsigned integer, got ");
    if (!x) return std::unexpected(x.error());
    return static_cast<std::uint32_t>(*x);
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
