#pragma once
// Every byte written to a descriptor, interrupted and short writes retried. It lives beside the
// one descriptor owner, in the lowest library that does I/O, so that the libraries below the
// storage library (the agent bridge's) write with the same loop as the rest;
// quarn_storage::write_all calls it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

namespace quarn_http1 {

// Writes every byte at the descriptor's offset; the first error otherwise (EIO for a write that
// takes nothing).
std::error_code write_all(int fd, std::span<const std::byte> bytes);
// The pieces one after another, as one write of their concatenation would write them, without
// copying them together first.
std::error_code write_all(int fd, std::span<const std::string_view> pieces);
// Writes every byte at `offset` (pwrite), leaving the descriptor's own offset where it was.
std::error_code write_all_at(int fd, std::uint64_t offset, std::span<const std::byte> bytes);

} // namespace quarn_http1
