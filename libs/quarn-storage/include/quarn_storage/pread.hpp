#pragma once
// Reads at an offset that retry interrupted and partial reads: the one loop for every library.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <system_error>

namespace quarn_storage {

// Up to `n` bytes at `offset` into `out`: the count read, short only where the file ends, or the
// system's error.
std::expected<std::size_t, std::error_code> pread_full(int fd, char* out, std::size_t n,
                                                       std::uint64_t offset);

} // namespace quarn_storage
