#pragma once
// Names in a folder, for the start-up scans of the tracks root. Not installed.
#include "quarn_library/error.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quarn_library::detail {

struct ListError {
    bool opening = false; // the folder could not be opened (else: reading the listing failed)
    error::IoError error;
};

// The names of the folder's entries that are valid UTF-8, in listing order, all read before the
// caller changes anything.
std::expected<std::vector<std::string>, ListError>
utf8_entry_names(const std::filesystem::path& folder);

} // namespace quarn_library::detail
