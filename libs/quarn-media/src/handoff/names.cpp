#include "quarn_media/handoff.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_json/utf8.hpp"

namespace quarn_media::handoff::names {

bool is_plain(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (std::size_t i = 0; i < name.size();) {
        const auto cp = quarn_json::utf8::decode_at(name, i);
        i += cp.length;
        if (!cp.valid) continue;
        const char32_t c = cp.value;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
        switch (c) {
        case U'<':
        case U'>':
        case U':':
        case U'"':
        case U'/':
        case U'\\':
        case U'|':
        case U'?':
        case U'*':
            return false;
        default:
            break;
        }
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
