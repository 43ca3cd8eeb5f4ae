#include "quarn_stems/promote.hpp"

namespace quarn_stems::promote {

quarn_json::Result<StemSetRecordV1> read_stem_set(const quarn_json::Value& value) {
    return quarn_json::from_value<StemSetRecordV1>(value);
}

quarn_json::Value stem_set_value(const StemSetRecordV1& record) {
    return quarn_json::to_value(record);
}

} // namespace quarn_stems::promote
