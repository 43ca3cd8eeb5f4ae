#pragma once
// Setting a damaged document aside under a unique, time-stamped name in its own folder, for
// services whose documents are read by forgiving rules and must not lose what they could not use.
// The move never replaces anything, so an earlier quarantined copy survives.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn_storage::quarantine {

// Moves folder/file_name to "<file_name>.<millis>.corrupt" (or "<file_name>.<millis>-<n>.corrupt"
// when that name is taken) and gives the new name; the move's error otherwise (ENOENT when the
// file is already gone).
std::expected<std::string, std::error_code> set_aside(const std::filesystem::path& folder,
                                                      std::string_view file_name,
                                                      std::int64_t unix_millis);

} // namespace quarn_storage::quarantine
