#include "utf8.hpp"

namespace quarn_plugins::detail {

void Utf8Stream::feed(std::string_view bytes) {
    for (char ch : bytes) {
        if (invalid_) return;
        const auto b = static_cast<unsigned char>(ch);
        if (need_ > 0) {
            if (b < lo_ || b > hi_) {
                invalid_ = true;
                return;
            }
            lo_ = 0x80;
            hi_ = 0xBF;
            --need_;
            continue;
        }
        if (b < 0x80) continue;
        if (b >= 0xC2 && b <= 0xDF) {
            need_ = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need_ = 2;
            if (b == 0xE0) lo_ = 0xA0;
            if (b == 0xED) hi_ = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need_ = 3;
            if (b == 0xF0) lo_ = 0x90;
            if (b == 0xF4) hi_ = 0x8F;
        } else {
            invalid_ = true;
        }
    }
}

bool is_valid_utf8(std::string_view bytes) {
    Utf8Stream s;
    s.feed(bytes);
    return !s.invalid() && s.at_boundary();
}

std::string_view prefix_chars(std::string_view text, std::size_t chars) {
    std::size_t i = 0;
    std::size_t count = 0;
    while (i < text.size() && count < chars) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        i += len;
        ++count;
    }
    return text.substr(0, std::min(i, text.size()));
}

} // namespace quarn_plugins::detail
