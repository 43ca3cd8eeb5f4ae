#pragma once
// The remembered key order of an advanced control: a control read from a descriptor is written
// back with its keys where the descriptor had them, a control made in code in canonical order.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_contract::engine_v2::control_serde {

struct KeyOrder {
    // Keys of the control's object as they stood in the document; empty for a control made in
    // code. Only "id", "label", "help", "kind", "min", "max", "default", "step" and "values".
    std::vector<std::string> keys;

    bool operator==(const KeyOrder&) const = default;

    // The keys to write: first the remembered keys that are in `canonical`, in remembered order,
    // then every canonical key not yet present, in canonical order.
    std::vector<std::string_view> arrange(std::span<const std::string_view> canonical) const;
};

} // namespace quarn_contract::engine_v2::control_serde
