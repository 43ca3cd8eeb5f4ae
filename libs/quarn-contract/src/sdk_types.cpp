#include "quarn_contract/sdk_types.hpp"

#include "js_whole.hpp"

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
    auto x = detail::read_js_whole(in, 255, "expected an integer from 0 through 255, got ");
    if (!x) return std::unexpected(x.error());
    return static_cast<std::uint8_t>(*x);
}

} // namespace quarn_contract::sdk_types
