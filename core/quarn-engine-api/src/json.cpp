#include "quarn_engine_api/json.hpp"

namespace quarn_engine_api::json {

quarn_json::Result<std::uint32_t> de_u32(const quarn_json::Value& v) {
    quarn_json::ValueIn in(v);
    return DeU32::read(in);
}

} // namespace quarn_engine_api::json
