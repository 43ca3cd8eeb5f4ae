#include "quarn_plugins/stdio/proto.hpp"

namespace quarn_plugins::stdio::proto {

quarn_json::Result<Hello> read_hello(const quarn_json::Value& result) {
    return quarn_json::from_value<Hello>(result);
}

} // namespace quarn_plugins::stdio::proto
