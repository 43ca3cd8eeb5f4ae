#include "quarn_core/auth.hpp"
#include "quarn_contract/random.hpp"

#include "quarn_json/ascii.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_contract/unicode.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarn_core::auth {

std::string generate_token() {
    return quarn_contract::random::token_hex(32);
}

bool token_matches(std::string_view presented, std::string_view expected) {
    return quarn_contract::digest::same_secret(presented, expected);
}

ExpectedToken::ExpectedToken(std::string text) : text_(std::move(text)), twice_(text_ + text_) {}

bool ExpectedToken::matches(std::string_view presented) const {
    if (text_.empty()) return presented.empty();
    const std::size_t n = text_.size();
    std::uint64_t difference = presented.size() == n ? 0 : 1;
    std::size_t i = 0, j = 0;
    // Eight bytes at a time against the repetition of the token; where each word starts in it
    // depends on positions only, so the work still follows the presented length alone.
    if (n >= 8) {
        for (; i + 8 <= presented.size(); i += 8) {
            std::uint64_t a, b;
            std::memcpy(&a, presented.data() + i, 8);
            std::memcpy(&b, twice_.data() + j, 8);
            difference |= a ^ b;
            j += 8;
            if (j >= n) j -= n;
        }
    }
    for (; i < presented.size(); ++i) {
        difference |= static_cast<unsigned char>(presented[i] ^ text_[j]);
        j = j + 1 == n ? 0 : j + 1;
    }
    // Read back through a volatile so that the compiler cannot stop at the first difference.
    volatile std::uint64_t settled = difference;
    return settled == 0;
}

std::optional<std::string_view> bearer_from_header(std::string_view value) {
    const auto space = value.find(' ');
    if (space == std::string_view::npos || space != 6) return std::nullopt;
    if (!quarn_json::ascii::iequals(value.substr(0, 6), "bearer")) return std::nullopt;
    auto rest = quarn_contract::unicode::trim_white_space(value.substr(space + 1));
    if (rest.empty()) return std::nullopt;
    return rest;
}

} // namespace quarn_core::auth
