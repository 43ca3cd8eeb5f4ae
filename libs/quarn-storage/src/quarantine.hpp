#pragma once
// Setting a damaged document aside under a unique, time-stamped name. The move never replaces
// anything, so an earlier quarantined copy survives however close together two damages happen.
// Not installed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn_storage::detail {

// How many names one quarantine tries before it gives up (EEXIST).
inline constexpr std::uint32_t kMaxQuarantineNames = 10000;

// "<file>.<millis>.corrupt"; with a counter above 0, "<file>.<millis>-<counter>.corrupt".
std::string quarantine_candidate(std::string_view file_name, std::int64_t millis,
                                 std::uint32_t counter);

// The first candidate under which nothing exists in `folder` (links are not followed).
std::string free_quarantine_name(const std::filesystem::path& folder, std::string_view file_name,
                                 std::int64_t millis);

// Moves folder/file_name to the first free candidate name and returns that name; the error of
// the move otherwise (ENOENT when the file is already gone).
std::expected<std::string, std::error_code>
set_aside(const std::filesystem::path& folder, std::string_view file_name, std::int64_t millis);

} // namespace quarn_storage::detail
