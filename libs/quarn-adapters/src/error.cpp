#include "quarn_adapters/error.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/ascii.hpp"

namespace quarn_adapters::error {

bool is_record_id(std::string_view text) noexcept {
    const auto dash = text.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return false;
    for (char c : text.substr(0, dash)) {
        if (!quarn_json::ascii::is_lower(c)) return false;
    }
    return quarn_contract::digest::is_sha256_hex(text.substr(dash + 1));
}

} // namespace quarn_adapters::error
