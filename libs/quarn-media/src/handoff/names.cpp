#include "quarn_media/handoff.hpp"

#include "quarn_contract/names.hpp"

namespace quarn_media::handoff::names {

bool is_plain(std::string_view name) {
    return quarn_contract::names::is_plain_file_name(name);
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
