#include "quarn_stems/ipc.hpp"

#include "quarn_contract/jsstr/strings.hpp"

namespace quarn_stems::ipc {

store::SettingsPatch stem_settings_patch(const quarn_json::Value& value) {
    store::SettingsPatch patch;
    const auto* object = value.if_object();
    if (!object) return patch;
    if (const auto* backend = object->if_contains("backend"); backend && backend->is_string())
        patch.backend = quarn_json::from_tag<quarn_contract::sdk_types::StemBackend>(
            std::string_view(backend->get_string()));
    if (const auto* provider = object->if_contains("defaultProvider")) {
        // Anything but a text clears the default provider.
        patch.default_provider = provider->is_string() ? stem_text(*provider) : std::string();
    }
    return patch;
}

std::string stem_text(const quarn_json::Value& value) {
    if (!value.is_string()) return {};
    return std::string(
        quarn_contract::jsstr::utf16_prefix(std::string_view(value.get_string()), kMaxTextUnits));
}

} // namespace quarn_stems::ipc
