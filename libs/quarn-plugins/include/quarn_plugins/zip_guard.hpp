#pragma once
// The guard every archive entry passes before anything is written for it.
#include "quarn_plugins/error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_plugins::zip_guard {

// The text as a JSON string literal, for entry names in messages.
std::string quoted(std::string_view text);

// `attributes` holds the Unix mode in its upper 16 bits. Refused with
// "archive entry <quoted name> is a symlink" for a link, and "... has an unsafe name" for a name
// that starts with "/", holds one of ? * \ : > < | or NUL, has a ".." component, or a component
// that is a Windows device name by the one file-name rule (quarn_contract::names::is_device_name:
// its part before the first "." is con, prn, aux, nul, com0-9 or lpt0-9, any letter case).
Result<void> assert_safe_zip_entry(std::string_view name, std::uint32_t attributes);

// The entry names exactly as the central directory of the archive open at `fd` stores them, in
// index order (ZIP64 directories included). libzip turns a NUL inside a name into a space, even
// when asked for the raw name, so the guard must see these bytes. Reads with pread, so the
// descriptor's offset is left alone. An error text when the directory cannot be found or read.
std::expected<std::vector<std::string>, std::string> raw_entry_names(int fd);

} // namespace quarn_plugins::zip_guard
