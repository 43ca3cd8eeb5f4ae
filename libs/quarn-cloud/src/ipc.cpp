#include "quarn_cloud/ipc.hpp"

#include "quarn_cloud/js.hpp"

#include "quarn_contract/assist_prompts.hpp"
#include "quarn_contract/jsstr.hpp"

#include <array>

namespace quarn_cloud::ipc {

namespace {

using quarn_json::Value;

// The enumerator whose tag equals the string exactly, else the message.
template <class E> CloudResult<E> tagged(const Value& value, std::string_view message) {
    if (value.is_string()) {
        const std::string_view text = value.get_string();
        const auto& tags = quarn_json::EnumTags<E>::tags;
        for (std::size_t i = 0; i < tags.size(); ++i)
            if (tags[i] == text) return static_cast<E>(i);
    }
    return std::unexpected(CloudError::msg(message));
}

const Value kNull;

const Value& member(const Value& object, std::string_view key) {
    if (!object.is_object()) return kNull;
    const Value* v = object.get_object().if_contains(key);
    return v == nullptr ? kNull : *v;
}

} // namespace

CloudResult<cp::CloudTask> cloud_task(const Value& value) {
    return tagged<cp::CloudTask>(value, "invalid cloud task");
}
CloudResult<cp::CloudProviderId> cloud_provider(const Value& value) {
    return tagged<cp::CloudProviderId>(value, "invalid cloud provider");
}
CloudResult<ta::AssistTask> assist_task(const Value& value) {
    return tagged<ta::AssistTask>(value, "invalid assistance task");
}
CloudResult<ta::TextProviderId> text_provider(const Value& value) {
    return tagged<ta::TextProviderId>(value, "invalid text provider");
}
CloudResult<ta::LocalHost> local_host(const Value& value) {
    return tagged<ta::LocalHost>(value, "the local model address must be on this computer");
}

CloudResult<std::string> api_key(const Value& value) {
    if (!value.is_string()) return std::unexpected(CloudError::msg("enter a valid API key"));
    return std::string(value.get_string());
}

CloudResult<bool> enabled(const Value& value) {
    if (!value.is_bool()) return std::unexpected(CloudError::msg("invalid enabled value"));
    return value.get_bool();
}

CloudResult<std::optional<std::string>> model_id(const Value* value) {
    if (value == nullptr) return std::optional<std::string>{};
    if (!value->is_string() || quarn_contract::jsstr::utf16_len(value->get_string()) > 180)
        return std::unexpected(CloudError::msg("invalid model selection"));
    return std::optional<std::string>(std::string(value->get_string()));
}

CloudResult<std::string> field(const quarn_json::Object* brief, std::string_view key,
                               std::size_t limit) {
    const Value* v = brief == nullptr ? nullptr : brief->if_contains(key);
    if (v == nullptr || v->is_null()) return std::string();
    const auto invalid = [&] {
        return std::unexpected(CloudError::msg("invalid " + std::string(key)));
    };
    if (!v->is_string()) return invalid();
    const std::string_view text = v->get_string();
    if (quarn_contract::jsstr::utf16_len(text) > 4 * limit) return invalid();
    return quarn_contract::assist_prompts::clean_field(text, limit);
}

CloudResult<AssistCall> assist_request(const Value& value) {
    auto task = assist_task(member(value, "task"));
    if (!task) return std::unexpected(task.error());
    auto provider = text_provider(member(value, "provider"));
    if (!provider) return std::unexpected(provider.error());
    auto model = js::bounded_text(&member(value, "model"), 180);
    if (!model) return std::unexpected(CloudError::msg("pick a model first"));
    const Value& brief_value = member(value, "brief");
    const quarn_json::Object* brief = brief_value.is_object() ? &brief_value.get_object() : nullptr;

    if (*task == ta::AssistTask::LyricsAssistance) {
        auto topic = field(brief, "topic", 400);
        if (!topic) return std::unexpected(topic.error());
        if (topic->empty())
            return std::unexpected(CloudError::msg("describe what the song is about"));
        const Value* structure = brief == nullptr ? nullptr : brief->if_contains("structure");
        if (structure == nullptr || !structure->is_string() ||
            !quarn_contract::assist_prompts::is_lyrics_structure(structure->get_string()))
            return std::unexpected(CloudError::msg("invalid lyrics structure"));
        auto mood = field(brief, "mood", 80);
        if (!mood) return std::unexpected(mood.error());
        auto language = field(brief, "language", 40);
        if (!language) return std::unexpected(language.error());
        return AssistCall{ta::LyricsRequest{.model = std::move(*model),
                                            .topic = std::move(*topic),
                                            .mood = std::move(*mood),
                                            .language = std::move(*language),
                                            .structure = std::string(structure->get_string())},
                          *provider};
    }
    auto seed = field(brief, "seed", 300);
    if (!seed) return std::unexpected(seed.error());
    return AssistCall{ta::SongIdeasRequest{.model = std::move(*model), .seed = std::move(*seed)},
                      *provider};
}

} // namespace quarn_cloud::ipc
