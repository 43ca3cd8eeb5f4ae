#pragma once
// Redaction of everything that leaves the machine as diagnostics: user names in home-folder
// paths, URL queries, bearer and session header values, provider API keys, signed tokens and
// long random-looking runs (hex digests and tokens, base64url identifiers). Below the verbose
// level, user content (prompts, lyrics, captions, notes, file names, titles) is omitted too.
#include "quarn_json/codec.hpp"
#include "quarn_json/value.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_storage::diag::redact {

enum class DiagLevel : std::uint8_t { Off = 0, Errors = 1, Verbose = 2 };

// "off", "errors", "verbose".
std::string_view level_name(DiagLevel level);

// The two prefixes of the outside model services' API keys ("sk-or-v1-…" and the like).
inline constexpr std::array<std::string_view, 2> kApiKeyPrefixes{"sk", "pk"};

// Object members and JSON members inside texts whose values are user content.
inline constexpr std::array<std::string_view, 7> kContentKeys{
    "prompt", "lyrics", "caption", "note", "filename", "fileName", "title"};

// The text with these replacements applied in order, each to the previous one's output:
// Windows and Unix user folder names -> "<user>"; URL queries -> "?<redacted>"; the word after
// "Bearer" and after "X-Quarn-Session" -> "<redacted>"; provider API keys, dotted signed
// tokens, hex runs of 32 or more digits and base64url runs of 22 or more characters that mix
// upper case, lower case and digits -> "<redacted>". Ill-formed UTF-8 is decoded with
// replacement characters first.
std::string redact_text(std::string_view text);

// A redacted copy: every string passes redact_text; below Verbose, content members become
// "<omitted>" and content members written inside texts have their string value omitted.
// Keys are never changed.
quarn_json::Value redact_value(const quarn_json::Value& value, DiagLevel level);

} // namespace quarn_storage::diag::redact

template <> struct quarn_json::EnumTags<quarn_storage::diag::redact::DiagLevel> {
    static constexpr std::array<std::string_view, 3> tags{"off", "errors", "verbose"};
};
