#pragma once
// Writing the queue document over the object last read or written, so that keys another build
// wrote survive in their places and a job state that did not change keeps its stored bytes.
#include "quarn_contract/generation_queue.hpp"
#include "quarn_json/error.hpp"

#include <expected>

namespace quarn_queue::overlay {

using quarn_json::Object;

enum class ObjectKind : std::uint8_t { Document, Entry, Target, Comparison };

// The kind's modelled keys that the object has, in the kind's order, then its other keys.
Object modelled(const Object& object, ObjectKind kind);
// Drops from `base` the kind's modelled keys `ordered` lacks, then sets every member of
// `ordered` (in place when the key exists, appended otherwise).
void apply(Object& base, const Object& ordered, ObjectKind kind);
// The object to write for `document` over the stored object.
std::expected<Object, quarn_json::Error>
document(const quarn_contract::generation_queue::QueueDocument& document, const Object* stored);

} // namespace quarn_queue::overlay
