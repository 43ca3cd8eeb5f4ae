#pragma once
// Random identifiers drawn from the system's cryptographic generator.
#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_storage::ids {

// A fresh random UUID (version 4, RFC 4122 variant) in its lower-case hyphenated form,
// 36 characters: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();

// True when `text` has the shape `uuid_v4` writes: 36 characters, lower-case hexadecimal digits
// with hyphens at 8, 13, 18 and 23 (the version digit is not checked).
bool is_uuid_shape(std::string_view text);

// 2n lower-case hexadecimal digits from n random bytes: names of private temporary items and
// session secrets.
std::string random_hex(std::size_t n);

} // namespace quarn_storage::ids
