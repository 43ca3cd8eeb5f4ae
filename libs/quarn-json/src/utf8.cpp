#include "quarn_json/utf8.hpp"

namespace quarn_json::utf8 {

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace quarn_json::utf8

namespace quarn_json::utf8 {

void Stream::feed(std::string_view bytes) {
    if (invalid_) return;
    std::size_t i = 0;
    if (pending_size_ > 0) {
        // Finish the cut sequence with the first bytes of this chunk (a sequence has at most 4).
        char joined[4];
        std::size_t n = 0;
        for (; n < pending_size_; ++n)
            joined[n] = pending_[n];
        for (std::size_t k = 0; n < 4 && k < bytes.size(); ++k, ++n)
            joined[n] = bytes[k];
        const std::string_view head(joined, n);
        const CodePoint cp = decode_at(head, 0);
        if (cp.valid) {
            i = cp.length - pending_size_;
            pending_size_ = 0;
        } else if (cut_at_end(head, 0, cp)) {
            for (std::size_t k = 0; k < n; ++k)
                pending_[k] = joined[k];
            pending_size_ = static_cast<std::uint8_t>(n);
            return;
        } else {
            invalid_ = true;
            return;
        }
    }
    while (i < bytes.size()) {
        const CodePoint cp = decode_at(bytes, i);
        if (cp.valid) {
            i += cp.length;
            continue;
        }
        if (!cut_at_end(bytes, i, cp)) {
            invalid_ = true;
            return;
        }
        pending_size_ = static_cast<std::uint8_t>(bytes.size() - i);
        for (std::size_t k = 0; k < pending_size_; ++k)
            pending_[k] = bytes[i + k];
        return;
    }
}

} // namespace quarn_json::utf8
