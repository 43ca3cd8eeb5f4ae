#pragma once
// The member templates of doc_store::LibraryCodec. Included by the source file of each document
// type, which instantiates the codec for it. Not installed.
#include "quarn_library/doc_store.hpp"

#include "document_read.hpp"

#include "quarn_library/json.hpp"

#include "quarn_json/utf8.hpp"

namespace quarn_library::doc_store {

template <class Doc> document::Verdict<Doc> LibraryCodec<Doc>::parse(std::string_view text) const {
    // Not text at all: a read error, as the file system's are (nothing set aside).
    if (!quarn_json::utf8::is_valid(text))
        return document::NotText{std::make_error_code(std::errc::illegal_byte_sequence), {}};
    auto value = json::parse(text);
    if (!value || !value->is_object()) return document::Unparsable{"not a JSON object"};
    // The record reader itself: a required key missing, a wrong type or a key given twice
    // makes the text not a document.
    auto doc = quarn_json::from_text<Doc>(text);
    if (!doc) return document::Unparsable{doc.error().display()};
    if (doc->version != 1) return document::Unparsable{"version is not 1"};
    return doc->normalized();
}

template <class Doc> std::string LibraryCodec<Doc>::serialize(const Doc& doc) const {
    return json::stringify(json::from_serialize(doc), 2u) + "\n";
}

template <class Doc>
std::optional<error::LibraryError> LibraryCodec<Doc>::unusable(const document::Found& found) const {
    return detail::unusable_document(found, kind, max_bytes);
}

template <class Doc>
error::LibraryError LibraryCodec<Doc>::failed(const document::WriteError& error) const {
    return detail::document_write_failed(error, kind, max_bytes);
}

} // namespace quarn_library::doc_store
