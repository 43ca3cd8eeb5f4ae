#pragma once
// The executable entry of a stdio tool plug-in: a relative path inside the plug-in's folder.
#include <optional>
#include <string>
#include <string_view>

namespace quarn_plugins::stdio::entry {

// None when the entry passes; else "entry <quoted entry> for linux <problem>", the problem being
// "is missing" (empty), "may not hold ':' or NUL", or "escapes the manifest directory" (a piece
// between "/" or "\" separators is empty, "." or "..": so absolute paths, leading, trailing or
// doubled separators fail too).
std::optional<std::string> check_entry(std::string_view entry);

} // namespace quarn_plugins::stdio::entry
