#pragma once
// Checks on adapter identifiers that the adapter library's errors are about.
#include <string_view>

namespace quarn_adapters::error {

// True when the text, split at its last hyphen, is one or more lowercase letters a-z followed by
// exactly 64 characters of 0-9 and a-f: the form of a record identifier (the letters need not
// name a format).
bool is_record_id(std::string_view text) noexcept;

} // namespace quarn_adapters::error
