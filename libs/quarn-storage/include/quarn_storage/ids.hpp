#pragma once
// Random identifiers drawn from the system's cryptographic generator.
#include <string>

namespace quarn_storage::ids {

// A fresh random UUID (version 4, RFC 4122 variant) in its lower-case hyphenated form,
// 36 characters: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();

} // namespace quarn_storage::ids
