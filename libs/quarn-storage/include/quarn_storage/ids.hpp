#pragma once
// Random identifiers drawn from the system's cryptographic generator (quarn_contract::random,
// named here for the code that knows them by these names), and the shape of one.
#include "quarn_contract/random.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_storage::ids {

// A fresh random UUID (version 4, RFC 4122 variant) in its lower-case hyphenated form,
// 36 characters: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
using quarn_contract::random::uuid_v4;

// True when `text` has the shape `uuid_v4` writes: 36 characters, lower-case hexadecimal digits
// with hyphens at 8, 13, 18 and 23 (the version digit is not checked).
bool is_uuid_shape(std::string_view text);

// 2n lower-case hexadecimal digits from n random bytes: names of private temporary items and
// session secrets.
inline std::string random_hex(std::size_t n) {
    return quarn_contract::random::token_hex(n);
}

} // namespace quarn_storage::ids
