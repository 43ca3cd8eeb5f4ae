#pragma once
// Rules shared by the strict readers of the second-generation engine protocol.
//
// A strict reader works in two passes over one JSON value: a structural pass appends one message
// per problem to an error list ("<JSON path>: <rule text>"), in a fixed order and without stopping
// at the first; only when that list stays empty is the value read into its typed record. Callers
// report the first message, so the order of the checks is part of every reader's contract.
#include "quarn_contract/engine.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_engine_api::json {

// Messages of one strict reading, in the order the checks found them.
using ErrorList = std::vector<std::string>;

// A typed record, or the (non-empty) messages that refused it.
template <class T> using Checked = std::expected<T, ErrorList>;

// "{path}.{key}: unknown field" for every key of `object` that `allowed` lacks, in the object's
// own order.
void exact_keys(const quarn_json::Object& object, std::span<const std::string_view> allowed,
                std::string_view path, ErrorList& errors);

// "{path}.{key}: field is required" for every name of `required`, in that order, that `object`
// does not hold (null counts as present).
void require_keys(const quarn_json::Object& object, std::span<const std::string_view> required,
                  std::string_view path, ErrorList& errors);

// "{path}: duplicate ids" once, at the first text equal (byte for byte) to an earlier one.
void unique_ids(std::span<const std::string> ids, std::string_view path, ErrorList& errors);

// True when two elements are equal as JSON values: numbers only within one form (1 and 1.0
// differ), objects whatever their member order.
bool has_duplicates(std::span<const quarn_json::Value> values);

// The protocol's unsigned 32-bit rule: any JSON number taken as a double that is finite, whole and
// within 0..4294967295 (7.0 is 7); other numbers give "expected an unsigned integer, got " and the
// number in plain decimal; other kinds "invalid type: <found>, expected f64" (null is "null").
using DeU32 = quarn_contract::engine::JsU32;

quarn_json::Result<std::uint32_t> de_u32(const quarn_json::Value& v);
// Null gives absent; anything else as de_u32.
quarn_json::Result<std::optional<std::uint32_t>> de_opt_u32(const quarn_json::Value& v);

// A double read from any JSON number (the expectation "f64" otherwise) and written as a JSON
// floating-point number, so that a whole value keeps its fraction in text (30.0). The protocol
// writes its durations, times, tempos and scales this way.
struct F64 {
    static quarn_json::Result<double> read(quarn_json::In& in) {
        return quarn_json::Codec<double>::read(in);
    }
    static quarn_json::Value write(double d) { return quarn_json::Value(d); }
};

} // namespace quarn_engine_api::json
