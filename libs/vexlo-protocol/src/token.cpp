#include "vexlo_protocol/token.hpp"
#include "quarn_contract/random.hpp"

#include "quarn_json/ascii.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace vexlo_protocol::pair {

std::string store::generate_token() {
    return quarn_contract::random::token_hex(32);
}

bool token::intro_acceptable(std::string_view text) {
    if (text.size() < 32) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> token::bearer_from_header(std::string_view value) {
    const auto space = value.find(' ');
    if (space != 6) return std::nullopt;
    std::string scheme(value.substr(0, 6));
    for (auto& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (scheme != "bearer") return std::nullopt;
    std::string_view rest = value.substr(7);
    const auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!rest.empty() && ws(rest.front()))
        rest.remove_prefix(1);
    while (!rest.empty() && ws(rest.back()))
        rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

} // namespace vexlo_protocol::pair
