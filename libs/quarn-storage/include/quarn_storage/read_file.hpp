#pragma once
// Whole-file reads of small documents: the one reader for every library, so no service keeps a
// read loop of its own. A document of the profile is read with `read_document` and its cap.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace quarn_storage {

struct ReadOptions {
    // Reading stops once more than this many bytes are in, so a caller that only accepts small
    // files never holds a huge one; it sees the oversize from the length.
    std::size_t stop_after = std::numeric_limits<std::size_t>::max();
    // Only a regular file is read: a folder fails with EISDIR, a pipe, socket or device with
    // EINVAL. The open does not wait for a pipe's writer.
    bool regular_only = false;
    // A symbolic link as the last component of the path fails with ELOOP instead of being followed.
    bool follow_links = true;
};

// The file's bytes, or the operating system's error (ENOENT when it does not exist).
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                            const ReadOptions& options);
std::expected<std::string, std::error_code>
read_whole_file(const std::filesystem::path& path,
                std::size_t stop_after = std::numeric_limits<std::size_t>::max());

// The same for a descriptor that is already open (a confined open, say), read from where it is
// to its end; the descriptor stays open.
std::expected<std::string, std::error_code>
read_whole_fd(int fd, std::size_t stop_after = std::numeric_limits<std::size_t>::max());
// The same as bytes, for callers that hand the buffer on as bytes (an imported audio file shared
// by its decoding and its copy) and must not copy it once more.
std::expected<std::vector<std::byte>, std::error_code>
read_whole_fd_bytes(int fd, std::size_t stop_after = std::numeric_limits<std::size_t>::max());

// A document of the profile, read whole only when it holds no more than `cap` bytes (a size its
// format can need; `options.stop_after` is replaced by it). A larger file fails with
// std::errc::file_too_large: a regular file from its size, before any of it is read, anything
// else (or a file that grows while it is read) once more than `cap` bytes came in. So a document
// of any size costs at most its cap in memory and time. The file is left as it is: whether it is
// set aside, kept or read as the defaults is the rule of its document, applied by the caller.
std::expected<std::string, std::error_code>
read_document(const std::filesystem::path& path, std::size_t cap, ReadOptions options = {});
// The same for a descriptor that is already open, read from where it is to its end.
std::expected<std::string, std::error_code> read_document_fd(int fd, std::size_t cap);

} // namespace quarn_storage
