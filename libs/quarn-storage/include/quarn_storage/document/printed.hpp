#pragma once
// A held document's text as its codec makes it, written through the File: a std::string, or a
// Printed value (the File prints it and checks its integers). Shared by Store and HeldDocument.
#include "quarn_storage/document.hpp"

#include <string>

namespace quarn_storage::document {

// A document's value as File::write(value, options, final_newline) prints it.
struct Printed {
    quarn_json::Value value;
    quarn_json::WriteOptions options;
    bool final_newline = false;
};

namespace detail {
inline WriteResult write_text(File& file, const std::string& text) {
    return file.write(text);
}
inline WriteResult write_text(File& file, const Printed& printed) {
    return file.write(printed.value, printed.options, printed.final_newline);
}
} // namespace detail

} // namespace quarn_storage::document
