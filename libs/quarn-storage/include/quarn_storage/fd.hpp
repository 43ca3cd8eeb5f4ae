#pragma once
// An owned POSIX file descriptor, and every byte written to one.
#include "quarn_http1/unique_fd.hpp"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace quarn_storage {

// The one owner of a descriptor (quarn_http1/unique_fd.hpp), under the name most code knows.
using quarn_http1::UniqueFd;

// Gives the open file `fd` the name `name` (a new link; an unnamed file made with O_TMPFILE
// becomes a named one): the very file, whatever happened to its other names. The error of the
// link when it cannot be made (EEXIST when the name is taken).
std::error_code link_open_file(int fd, const std::filesystem::path& name);

// Writes every byte, retrying interrupted and short writes; the first error otherwise.
std::error_code write_all(int fd, std::span<const std::byte> bytes);
// The pieces one after another, as one write of their concatenation would write them, without
// copying them together first.
std::error_code write_all(int fd, std::span<const std::string_view> pieces);

} // namespace quarn_storage
