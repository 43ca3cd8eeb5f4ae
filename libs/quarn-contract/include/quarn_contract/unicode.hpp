#pragma once
// The Unicode White_Space property of user text, counts of scalar values and the lower-case
// mapping. This is the one
// home of the property in the Core: record checks (blank names, prompts, labels), header values,
// lines of the diagnostics and feedback texts all use it. It is not the renderer's trim set
// (jsstr/strings.hpp): White_Space holds U+0085 and not U+FEFF.
//
// Texts are UTF-8. A byte that does not start a well-formed sequence is never white space and is
// kept as text.
#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_contract::unicode {

// The Unicode White_Space property: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view s);

// Nothing is left after trimming White_Space (the empty text included).
bool is_blank(std::string_view s);

// Number of Unicode scalar values; a byte that does not start well-formed UTF-8 counts as one.
std::size_t scalar_count(std::string_view s);

// The longest prefix of at most n scalar values (a malformed byte counts as one, as above).
std::string_view scalar_prefix(std::string_view s, std::size_t n);

// The text lower-cased by the root locale's full mappings (final sigma, one-to-many), for
// comparisons that must not fold only ASCII. Malformed UTF-8 becomes U+FFFD.
std::string to_lower(std::string_view s);

// The text with its first character upper-cased by the root locale's full mapping (which may
// give more than one character: "ß" becomes "SS"); the rest is unchanged. For labels that start a
// sentence. A first byte that is not well-formed UTF-8 is left as it is.
std::string upper_first(std::string_view s);

// A text as a quoted literal, for messages that name a file, stem or key the user typed: in
// double quotes; the quotation mark, backslash, tab, carriage return, line feed and NUL as \",
// \\, \t, \r, \n and \0; every other character that would not show as itself (controls, format
// characters, separators other than the plain space, private-use, surrogate and unassigned code
// points) and every combining mark (Grapheme_Extend) as \u{hex} in lower case; everything else,
// malformed bytes included, as it is.
std::string quoted_literal(std::string_view s);

} // namespace quarn_contract::unicode
