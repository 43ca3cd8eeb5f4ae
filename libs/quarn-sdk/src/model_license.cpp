#include "quarn_sdk/model_license.hpp"

#include "quarn_json/writer.hpp"

namespace quarn_sdk::model_license {

std::string model_license_key(std::string_view plugin_id, std::string_view model,
                              std::string_view revision) {
    std::string key = "[";
    quarn_json::append_string(key, plugin_id);
    key.push_back(',');
    quarn_json::append_string(key, model);
    key.push_back(',');
    quarn_json::append_string(key, revision);
    key.push_back(']');
    return key;
}

} // namespace quarn_sdk::model_license
