#pragma once
// Small POSIX helpers shared by the file modules of this library (not installed).
#include "quarn_storage/fd.hpp"

#include <cerrno>
#include <system_error>

namespace quarn_storage::detail {

inline std::error_code last_os_error() {
    return {errno, std::system_category()};
}

using quarn_storage::UniqueFd;

} // namespace quarn_storage::detail
