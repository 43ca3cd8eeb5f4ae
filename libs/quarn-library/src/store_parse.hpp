#pragma once
// Reading the library document's text: its tracks straight from the text, in parts side by
// side, where it is the usual document, else through the general reader, which decides what the
// text is. Not installed.
#include "quarn_library/store.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace quarn_library::store::internal {

struct Read {
    Result<Parsed> parsed;
    std::vector<std::string_view> slices; // when read without the general reader
};

// The document of `text`, read in up to `parts` parts side by side.
Read read_document(std::string_view text, std::size_t parts);

} // namespace quarn_library::store::internal
