#pragma once
// The one rule of names: every name the user sees or that becomes a file name (tracks and take
// titles, exports, folders, playlists, workspaces, personas, siblings, paired devices, skipped
// files) is taken through it, so none of them can hide characters, reverse the text around it or
// outgrow the others, and no file made from one is refused by a file system it travels to.
//
// Texts are UTF-8. A byte that does not start a well-formed sequence is never hidden and is kept
// as it is.
#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_contract::names {

// The one length cap of a name, in UTF-16 code units (the renderer's lengths).
inline constexpr std::size_t kMaxUnits = 80;

// The C0 controls, DEL and the C1 controls (U+0000-U+001F, U+007F-U+009F): the characters the
// peers' "printable" texts leave out, and the first of the hidden ones below.
bool is_control(char32_t c);

// A character that changes how a name shows without showing itself: the C0 controls, DEL and the
// C1 controls; the line and paragraph separators (U+2028, U+2029); and Unicode's default
// ignorable code points, which fonts draw as nothing: the bidirectional marks, embeddings,
// overrides and isolates (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), the zero-width
// space, non-joiner, joiner, word joiner and byte order mark (U+200B-U+200D, U+2060, U+FEFF), the
// soft hyphen, the combining grapheme joiner, the Hangul fillers, the variation selectors, the
// invisible operators, the tag characters (U+E0000-U+E0FFF) and the rest of that property. A
// right-to-left override in "Phone \u202Egnp.exe" shows "Phone exe.png"; a zero-width space or a
// soft hyphen makes two names that look the same differ.
bool is_hidden(char32_t c);

// Whether any character of the text is hidden.
bool has_hidden(std::string_view s);

// The text with each hidden character removed, except that those which part words (tab, line
// feed, vertical tab, form feed, carriage return, U+0085, U+2028, U+2029) become a plain space.
std::string without_hidden(std::string_view s);

// The text with each hidden character replaced by `replacement`, for a text that must stay one
// line and keep its length in characters.
std::string replace_hidden(std::string_view s, char replacement);

// A name as it is stored and compared: without_hidden, then trimmed of the renderer's white space.
// For the rules that refuse an empty name or one over the cap with texts of their own.
std::string cleaned(std::string_view s);

// More than kMaxUnits UTF-16 code units.
bool over_cap(std::string_view name);

// A name taken where a long one is cut rather than refused (a take's title, an import's, a track
// renamed, a persona): cleaned, cut to the cap without splitting a character, its end trimmed
// again. Empty when nothing is left.
std::string capped(std::string_view s);

// ---- File names ----

// A hidden character or one of < > : " / \ | ? *, which some file system refuses.
bool is_refused_in_file_name(char32_t c);

// A name Windows keeps for a device, whatever follows it: the part before the first "." (trailing
// spaces left out), in any ASCII letter case, is CON, PRN, AUX or NUL, or COM or LPT followed by
// one digit 0-9 or a superscript one, two or three.
bool is_device_name(std::string_view name);

// How a name becomes a file name's stem.
struct StemRule {
    char replacement = '-';       // for every refused character
    std::string_view fallback;    // the stem when nothing is left
    std::string_view device_word; // "-" and this follow a device name's part before its first "."
    std::size_t room = 0;         // bytes of file name the caller adds after the stem (extension,
                                  // suffixes, a staging file's tail): the stem leaves them free
};

// The bytes a file name may hold on the file systems the files travel to.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// A name made into a file name's stem: every refused character replaced; white space and full
// stops trimmed from both ends (a leading full stop hides a file, a trailing one or a space is
// dropped by Windows); cut to the cap and to the bytes left by `room`, at a character boundary,
// and trimmed again; the fallback when nothing is left; and a device name given "-" and the
// rule's word right after its part before the first "." ("con.txt" gives "con-track.txt").
std::string file_stem(std::string_view name, const StemRule& rule);

// Whether a name can be used as it is for one file or folder, or as the stem of one that something
// follows (the trailing full stops and spaces file_stem trims are left to it): not empty, not "."
// or "..", no refused character, not a device name.
bool is_plain_file_name(std::string_view name);

} // namespace quarn_contract::names
