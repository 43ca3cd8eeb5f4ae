#pragma once
// Whole-file reads of small documents, for services outside this library too.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

namespace quarn_storage {

// The file's bytes, or the operating system's error (ENOENT when it does not exist). Reading
// stops once more than `stop_after` bytes are in, so a caller that only accepts small files never
// holds a huge one; it sees the oversize from the length.
std::expected<std::string, std::error_code>
read_whole_file(const std::filesystem::path& path,
                std::size_t stop_after = std::numeric_limits<std::size_t>::max());

// The same for a descriptor that is already open (a confined open, say), read from where it is
// to its end; the descriptor stays open.
std::expected<std::string, std::error_code>
read_whole_fd(int fd, std::size_t stop_after = std::numeric_limits<std::size_t>::max());

} // namespace quarn_storage
