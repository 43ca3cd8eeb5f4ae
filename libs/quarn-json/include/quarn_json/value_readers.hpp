#pragma once
// Records read from already parsed JSON values: channel arguments, members of larger documents,
// elements of lists inside them. Every such reader follows one set of rules, which the record's
// codec table (codec.hpp) already encodes; this module is their entry point and fixes the one
// thing the table cannot: how a wrong-type error names a null.
//
//  - Member names match exactly. Names the record does not know are skipped, or refused with
//    "unknown field `x`, expected one of `a`, `b`, `c`" ("expected `a` or `b`" for two names,
//    "expected `a`" for one), as the record declares (`json_unknown`).
//  - Members are read in stored order; the first one that fails refuses the whole record.
//  - An optional member that is absent or null reads as none. A member with another default
//    (`.defaulted()` on a plain member) takes it only when absent; null is then a wrong type.
//  - After the last member the first missing required member, in declaration order, is reported
//    as "missing field `x`".
//  - Wrong types read "invalid type: <found>, expected <wanted>", <found> being "null",
//    "boolean `true`", "integer `5`", "floating point `90.5`", "string \"x\"", "sequence" or "map";
//    integers out of their width "invalid value: integer `-3`, expected u32".
//  - An array is read as the record's members by position (unless the record refuses that form);
//    any other value is refused with "invalid type: <found>, expected struct <Name>".
#include "quarn_json/codec.hpp"
#include "quarn_json/input.hpp"
#include "quarn_json/value.hpp"

namespace quarn_json::value_readers {

// Reads T from a parsed value. The value is not changed; refusals carry no position.
template <class T> Result<T> read(const Value& v) {
    ValueIn in(v, NullWord::Null);
    return Codec<T>::read(in);
}

} // namespace quarn_json::value_readers
