#pragma once
// Setting a damaged document aside under a unique, time-stamped name, for services outside this
// library that own documents of their own. The move never replaces anything, so an earlier
// quarantined copy survives however close together two damages happen.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn_storage::quarantine {

// Moves folder/file_name to "<file_name>.<millis>.corrupt" (or "<file_name>.<millis>-<n>.corrupt",
// the first free one) and returns the new name; the operating system's error of the move
// otherwise (ENOENT when the file is already gone). Blocking: call it on the blocking pool.
std::expected<std::string, std::error_code>
set_aside(const std::filesystem::path& folder, std::string_view file_name, std::int64_t millis);

} // namespace quarn_storage::quarantine
