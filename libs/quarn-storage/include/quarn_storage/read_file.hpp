#pragma once
// Whole-file reads of small documents: the one reader for every library, so no service keeps a
// read loop of its own. A document of the profile is read with `read_document` and its cap; a
// file of the profile read in another way is opened with `open_regular`.
#include "quarn_storage/fd.hpp"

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
    // not_regular_file(). The open does not wait for a pipe's writer. Off only for a file the
    // caller names itself and knows to be no document (a device of the system, say).
    bool regular_only = true;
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

// What the readers below give for a pipe, a socket or a device in a file's place: EINVAL (it
// compares equal to std::errc::invalid_argument) with the text "not a regular file".
std::error_code not_regular_file();

// A file opened to read only if it is a regular file: the open never waits for a pipe's writer
// and never opens a device for reading (it opens without blocking, then looks at what it has).
// A folder fails with EISDIR, a pipe, socket or device with not_regular_file(), a link as the last
// component with ELOOP when `follow_links` is false. The descriptor it gives reads as any other
// (blocking).
std::expected<UniqueFd, std::error_code> open_regular(const std::filesystem::path& path,
                                                      bool follow_links = true);
// The same for `name` beneath the open folder `dir` (AT_FDCWD: from the working folder).
std::expected<UniqueFd, std::error_code> open_regular_at(int dir, const std::filesystem::path& name,
                                                         bool follow_links = true);

// A document of the profile, read whole only when it holds no more than `cap` bytes (a size its
// format can need; `options.stop_after` is replaced by it), and only from a regular file
// (`options.regular_only` is always taken as true). A larger file fails with
// std::errc::file_too_large: from its size, before any of it is read, or once more than `cap`
// bytes came in when it grows while it is read. So a document of any size, or none at all (a
// pipe, an endless device), costs at most its cap in memory and time. The file is left as it is:
// whether it is set aside, kept or read as the defaults is the rule of its document, applied by the
// caller.
std::expected<std::string, std::error_code>
read_document(const std::filesystem::path& path, std::size_t cap, ReadOptions options = {});
// The same for a descriptor that is already open, read from where it is to its end; only a
// regular file is read (a pipe or a device fails with not_regular_file(), whatever its open
// was).
std::expected<std::string, std::error_code> read_document_fd(int fd, std::size_t cap);

} // namespace quarn_storage
