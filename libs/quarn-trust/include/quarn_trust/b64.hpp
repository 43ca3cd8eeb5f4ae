#pragma once
// Base64 as the trust library meets it: signature texts are decoded leniently (either alphabet,
// any padding, line breaks and blanks skipped), release documents must use the strict standard
// form, and PEM bodies are decoded with canonical padding.
#include <expected>
#include <string>
#include <string_view>

namespace quarn_trust::b64 {

// Maps A-Z a-z 0-9 to 0-61, "+" and "-" to 62, "/" and "_" to 63; stops at the first "=";
// skips every other byte; emits a byte whenever 8 bits are pending and drops the rest. Never
// fails: any text gives some bytes (possibly none).
std::string decode_lenient(std::string_view text);

// At most two trailing "=", then at least one character, all from the standard alphabet
// (A-Z a-z 0-9 "+" "/"). The length is not checked.
bool is_strict_base64(std::string_view text);

// The standard alphabet with "=" padding.
std::string encode_standard(std::string_view bytes);

// The standard alphabet, length a multiple of four, "=" only as the last one or two characters,
// unused bits of the last symbol zero. The error text names what is wrong ("invalid byte 33,
// offset 4").
std::expected<std::string, std::string> decode_standard(std::string_view text);

} // namespace quarn_trust::b64
