#include "quarn_adapters/error.hpp"

namespace quarn_adapters::error {

bool is_record_id(std::string_view text) noexcept {
    const auto dash = text.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return false;
    for (char c : text.substr(0, dash)) {
        if (c < 'a' || c > 'z') return false;
    }
    const auto digest = text.substr(dash + 1);
    if (digest.size() != 64) return false;
    for (char c : digest) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

} // namespace quarn_adapters::error
