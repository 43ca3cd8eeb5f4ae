#include "quarn_library/track_record.hpp"

quarn_json::Value quarn_json::Codec<quarn_library::store::TrackRecord>::write(
    const quarn_library::store::TrackRecord& r) {
    Value v = RecordCodec<quarn_library::store::TrackRecord>::write(r);
    auto& o = v.get_object();
    // The record codec keeps the named member when a kept member has the same key; the kept
    // member wins here, in the named member's place.
    for (const auto& kv : r.extra) {
        if (auto* named = o.if_contains(kv.key())) *named = kv.value();
    }
    return v;
}
