#pragma once
// write_atomic for code on plain threads (or already on the blocking pool): same steps, same
// clean-up, performed on the calling thread.
#include "quarn_storage/atomic.hpp"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

namespace quarn_storage::atomic::blocking {

Result write_atomic_blocking(const std::filesystem::path& target, std::string_view contents,
                             AtomicOptions options = {});
Result write_atomic_blocking(const std::filesystem::path& target, std::string_view contents,
                             TmpName tmp_name);
Result write_atomic_blocking(const std::filesystem::path& target,
                             std::span<const std::byte> contents, AtomicOptions options = {});
Result write_atomic_blocking(const std::filesystem::path& target,
                             std::span<const std::byte> contents, TmpName tmp_name);
// The pieces one after another, as the text they make up (no copy of it is made).
Result write_atomic_blocking(const std::filesystem::path& target,
                             std::span<const std::string_view> pieces, AtomicOptions options);

} // namespace quarn_storage::atomic::blocking
