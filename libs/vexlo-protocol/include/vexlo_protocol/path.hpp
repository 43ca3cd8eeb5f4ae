#pragma once
// Paths that manifests name inside their own folder.
#include <string_view>

namespace vexlo_protocol::path {

// True when `text` is a relative path that stays inside its folder on every operating system.
// False for the empty text; for a text holding a backslash, a colon or a NUL character; for one
// that starts with "/"; and when any "/"-separated piece (empty pieces are skipped) is "..", or,
// other than ".", ends in a dot or a space (names Windows would silently shorten).
bool is_safe_rel_path(std::string_view text);

} // namespace vexlo_protocol::path

namespace vexlo_protocol::path {

// True when `text` may name one folder or file: 1 to 128 bytes, an ASCII letter or digit first,
// then ASCII letters, digits, '.', '_', '+' or '-', and no "..". Application ids, registry folder
// names, advert file stems and registered file names all pass it before a path is built.
bool is_safe_segment(std::string_view text);

} // namespace vexlo_protocol::path
