#pragma once
// Whole-file reads of small documents. Not installed.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quarn_storage::detail {

// The file's bytes, or the operating system's error (ENOENT when it does not exist).
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

} // namespace quarn_storage::detail
