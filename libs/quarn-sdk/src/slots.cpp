#include "quarn_sdk/slots.hpp"

#include <algorithm>

namespace quarn_sdk::slots {

bool is_slot_id(std::string_view text) {
    const auto& tags = quarn_json::EnumTags<SlotId>::tags;
    return std::find(tags.begin(), tags.end(), text) != tags.end();
}

} // namespace quarn_sdk::slots
