#pragma once
// Opening paths that come from outside text (manifests, documents, plug-in output) so that they
// cannot leave the folder they are meant for. A path is first checked as text (no empty, ".",
// ".." or absolute piece), then opened relative to the folder's descriptor without following any
// symbolic link: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or, where the kernel lacks
// it, a walk that opens one piece at a time with O_NOFOLLOW. Never compare path strings to decide
// containment: a link inside the folder defeats any such test.
//
//   auto root = confine::open_root(version_dir);
//   auto fd = confine::open_beneath(root->get(), asset.path, O_RDONLY);
#include "quarn_storage/fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn_storage::confine {

struct ConfineError {
    enum class Kind : std::uint8_t {
        Unsafe, // the text itself is not a confined relative path
        Io,     // the operating system refused (ELOOP or EXDEV for a link or an escape)
    };
    Kind kind = Kind::Unsafe;
    std::string path;     // the relative text as given
    std::error_code code; // Io only

    // "path is not a relative path inside its folder: <path>" or "<path>: <system message>".
    std::string display() const;
};

template <class T> using Result = std::expected<T, ConfineError>;

// True when `rel` is not empty, holds no NUL byte, does not start with "/" and none of its pieces
// between "/" separators is empty, "." or "..".
bool is_confined_relative(std::string_view rel);

// Opens a folder to serve as the root of confined opens. The root's own path is the program's
// choice, not outside text, so links in it are followed.
Result<UniqueFd> open_root(const std::filesystem::path& dir);

// Opens `rel` beneath the folder `root_fd`: open(2) `flags` (O_RDONLY, O_WRONLY | O_CREAT |
// O_EXCL, O_DIRECTORY, O_PATH ...; O_CLOEXEC is always added) and `mode` for a created file. No
// piece of `rel` may be a symbolic link, the last one included, even one that points inside.
Result<UniqueFd> open_beneath(int root_fd, std::string_view rel, int flags, mode_t mode = 0);

// A folder beneath the root, for listing or for further confined opens.
Result<UniqueFd> open_dir_beneath(int root_fd, std::string_view rel);

// `root` and `rel` joined as text, for messages and logs only; never open the result.
std::filesystem::path display_join(const std::filesystem::path& root, std::string_view rel);

namespace detail {
// The piece-by-piece walk used where openat2 is missing; open_beneath calls it itself. Declared
// here so that both ways can be tested on one kernel.
Result<UniqueFd> open_beneath_walk(int root_fd, std::string_view rel, int flags, mode_t mode);
} // namespace detail

} // namespace quarn_storage::confine
