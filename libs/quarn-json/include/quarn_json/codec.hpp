#pragma once
// The record codec: a record is one table of fields, and its reader and writer follow from it.
//
//   struct Claim {
//       std::string code;
//       std::optional<std::string> note;
//       static constexpr std::string_view json_name = "Claim";
//       template <class = void> static constexpr auto json_fields() {
//           using quarn_json::field;
//           return quarn_json::Fields{field("code", &Claim::code), field("note", &Claim::note)};
//       }
//   };
//   auto claim = quarn_json::from_text<Claim>(text);   // or from_value(v) / read<Claim>(in)
//   Value v = quarn_json::to_value(*claim);
//
// The table is a template only so that it is built where the record is read or written:
// as a plain inline function every unit that includes the header instantiated it, about a tenth
// of the parse time of a header of many records.
//
// Reading rules: a record is read from an object, or from an array of its values in declaration
// order (`json_long_array` chooses how surplus values are refused); members are taken in document
// order and converted when met; a known key given twice is refused; after the last member the first
// missing required key is reported. Unknown keys are skipped, refused or kept in an `extra` object,
// as the record declares (`json_unknown`). Optional members (std::optional) read a missing key and
// null alike as absent and are left out when written, unless the field says null.
#include "quarn_json/record_codec.hpp"
#include "quarn_json/value_codecs.hpp"

#include <string>
#include <string_view>

namespace quarn_json {

// ---- Entry points ----------------------------------------------------------------------------

template <class T> Result<T> read(In& in) {
    return Codec<T>::read(in);
}

// Reads T from JSON text: errors end with " at line L column C".
template <class T> Result<T> from_text(std::string_view text, TextOptions options = {}) {
    TextIn in(text, options);
    auto r = Codec<T>::read(in);
    if (!r) return r;
    if (auto f = in.finish(); !f) return std::unexpected(f.error());
    return r;
}

// Reads T from an already parsed value: errors carry no position.
template <class T> Result<T> from_value(const Value& v) {
    ValueIn in(v);
    return Codec<T>::read(in);
}

template <class T> Value to_value(const T& t) {
    return Codec<T>::write(t);
}

template <class T> std::string to_text(const T& t, WriteOptions options = {}) {
    return to_string(Codec<T>::write(t), options);
}

} // namespace quarn_json
