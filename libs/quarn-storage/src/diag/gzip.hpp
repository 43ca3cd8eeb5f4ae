#pragma once
// gzip compression of upload bodies (not installed).
#include <expected>
#include <string>
#include <string_view>

namespace quarn_storage::diag {

// A gzip member (plain header: no name, no comment) of `bytes` compressed with deflate at
// `level`; the compressor's message on failure.
std::expected<std::string, std::string> gzip(std::string_view bytes, int level = 6);

} // namespace quarn_storage::diag
