#pragma once
// Readers of the assistance channels' positional arguments. They accept exactly what the
// renderer sends and fail with short lower-case messages (CloudError of the Msg kind).
#include "quarn_cloud/error.hpp"

#include "quarn_contract/cloud_providers.hpp"
#include "quarn_contract/text_assist.hpp"
#include "quarn_json/value.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_cloud::ipc {

namespace cp = quarn_contract::cloud_providers;
namespace ta = quarn_contract::text_assist;

// One assistance request and the provider it goes to.
struct AssistCall {
    ta::AssistRequest request;
    ta::TextProviderId provider = ta::TextProviderId::Openrouter;
};

CloudResult<cp::CloudTask> cloud_task(const quarn_json::Value& value);
CloudResult<cp::CloudProviderId> cloud_provider(const quarn_json::Value& value);
CloudResult<ta::AssistTask> assist_task(const quarn_json::Value& value);
CloudResult<ta::TextProviderId> text_provider(const quarn_json::Value& value);
CloudResult<ta::LocalHost> local_host(const quarn_json::Value& value);
CloudResult<std::string> api_key(const quarn_json::Value& value);
CloudResult<bool> enabled(const quarn_json::Value& value);
// `value` null: an absent argument (no model). An empty string is a present, empty identifier.
CloudResult<std::optional<std::string>> model_id(const quarn_json::Value* value);
CloudResult<AssistCall> assist_request(const quarn_json::Value& value);
// One text member of the assist brief, cleaned to `limit` UTF-16 code units.
CloudResult<std::string> field(const quarn_json::Object* brief, std::string_view key,
                               std::size_t limit);

} // namespace quarn_cloud::ipc
