#include "quarn_media/handoff.hpp"

#include "quarn_contract/file_names.hpp"
#include "quarn_json/utf8.hpp"

namespace quarn_media::handoff::names {

bool is_plain(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (std::size_t i = 0; i < name.size();) {
        const auto cp = quarn_json::utf8::decode_at(name, i);
        i += cp.length;
        if (!cp.valid) continue;
        if (quarn_contract::file_names::is_reserved(cp.value)) return false;
    }
    return true;
}

Result<void> check(const HandoffInput& input) {
    auto refuse = [](const std::string& name) -> Result<void> {
        return std::unexpected(HandoffError(HandoffError::NotPlainName{name}));
    };
    if (!is_plain(input.name)) return refuse(input.name);
    for (const HandoffSource& stem : input.stems)
        if (!is_plain(stem.name)) return refuse(stem.name);
    if (input.midi && !is_plain(input.midi->name)) return refuse(input.midi->name);
    return {};
}

} // namespace quarn_media::handoff::names
