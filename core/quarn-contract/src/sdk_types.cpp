#include "quarn_contract/sdk_types.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quarn_contract::sdk_types {

std::string_view display_name(StemRole role) {
    static constexpr std::array<std::string_view, 6> names{"Vocals", "Drums",  "Bass",
                                                           "Other",  "Guitar", "Piano"};
    return names[static_cast<std::size_t>(role)];
}

std::vector<StemRole> stem_roles_from_names(std::span<const std::string> names) {
    std::vector<StemRole> roles;
    roles.reserve(names.size());
    for (const auto& n : names) {
        if (auto r = from_wire<StemRole>("stem." + n)) roles.push_back(*r);
    }
    return roles;
}

quarn_json::Result<std::uint8_t> de_js_u8(quarn_json::In& in) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != quarn_json::Kind::Number)
        return std::unexpected(quarn_json::wrong_type(in, *k, "f64"));
    auto s = in.scalar();
    if (!s) return std::unexpected(s.error());
    const double x = s->as_double();
    // x - trunc(x) is NaN for NaN and the infinities, so they fail the first test
    if (x - std::trunc(x) == 0 && x >= 0 && x <= 255) return static_cast<std::uint8_t>(x);
    return std::unexpected(in.error(fmt::format("expected an integer from 0 through 255, got {}",
                                                quarn_json::plain_decimal_text(x))));
}

} // namespace quarn_contract::sdk_types
