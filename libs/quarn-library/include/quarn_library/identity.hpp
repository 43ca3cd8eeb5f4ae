#pragma once
// Track identifiers and the default name of a new track. A track identifier is a 26-character
// lower-case ULID: ten characters of creation time, sixteen random ones. It is also the name of
// the track's folder, so `is_track_id` is the first guard of every path built from outside text.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn_library::identity {

// Crockford's base 32 in lower case: no i, l, o or u.
inline constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

// floor(time) modulo 2^50 in base 32 (ten characters; a NaN or infinite time gives ten zeros),
// then one character per random byte from its low five bits (zeros where bytes are missing).
std::string make_ulid(double time_ms, std::span<const unsigned char> random);

// Exactly 26 bytes, each one of the alphabet.
bool is_track_id(std::string_view text);

// The name of a new track from its prompt: the first line (only U+000A separates lines) cleaned by
// the one rule of names (quarn_contract::names::cleaned: no hidden character, trimmed by the
// renderer's rule), cut to 47 UTF-16 units plus "…" when longer than 48; "Untitled" when
// empty; followed by " — " and the seed when one is given.
std::string derive_track_name(std::string_view prompt, std::optional<double> seed);

} // namespace quarn_library::identity
