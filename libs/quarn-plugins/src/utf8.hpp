#pragma once
// UTF-8 checks of outside bytes. Not installed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_plugins::detail {

bool is_valid_utf8(std::string_view bytes);

// Feeds bytes in pieces; invalid() once any piece made the stream malformed. A sequence cut at
// the end of a piece continues in the next.
class Utf8Stream {
public:
    void feed(std::string_view bytes);
    bool invalid() const noexcept { return invalid_; }
    // True when the bytes so far end between two characters.
    bool at_boundary() const noexcept { return need_ == 0; }
    void reset() noexcept { need_ = 0, lo_ = 0x80, hi_ = 0xBF, invalid_ = false; }

private:
    int need_ = 0;
    unsigned char lo_ = 0x80, hi_ = 0xBF;
    bool invalid_ = false;
};

// The longest prefix of at most `chars` Unicode scalar values (the text is valid UTF-8).
std::string_view prefix_chars(std::string_view text, std::size_t chars);

} // namespace quarn_plugins::detail
