#pragma once
// Credential primitives: fresh tokens, constant-time comparison, the Bearer scheme.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_core::auth {

// 32 bytes from the system's random source as 64 lowercase hexadecimal characters.
std::string generate_token();

// Whether the two texts are equal, compared through their SHA-256 digests in constant time
// (no early exit, no length check first).
bool token_matches(std::string_view presented, std::string_view expected);

using Digest = std::array<unsigned char, 32>;

// A token that presented texts are checked against on every request. `matches` answers as
// `token_matches` of the presented text and `text()` does, without hashing: every presented byte
// is compared, with no early exit, against the token's bytes taken in turn, so the time taken
// follows the presented length alone and tells nothing of the token's bytes or length.
class ExpectedToken {
public:
    explicit ExpectedToken(std::string text);
    const std::string& text() const noexcept { return text_; }
    bool matches(std::string_view presented) const;

private:
    std::string text_;
    std::string twice_; // the token twice: any 8 bytes of its repetition lie in one piece
};

// The credential of a Bearer "authorization" value: the scheme word is matched without regard
// to case, the rest after the first space is trimmed of white space and must not be empty.
// A view into `value`.
std::optional<std::string_view> bearer_from_header(std::string_view value);

} // namespace quarn_core::auth
