#include "quarn_library/lineage_name.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_contract/names.hpp"
#include "quarn_contract/white_space.hpp"

namespace quarn_library::lineage_name {

std::string derived_track_name(std::string_view parent_name, std::string_view operation) {
    using quarn_contract::white_space::trim;
    namespace names = quarn_contract::names;
    namespace jsstr = quarn_contract::jsstr;
    std::string parent = names::cleaned(parent_name);
    if (parent.empty()) parent = "Untitled";
    std::string op(trim(operation));
    if (op.empty())
        op = "derived";
    else if (op == "stem-mix")
        op = "stem mix";
    else if (op == "extend")
        op = "extended";
    // The parent's name gives way, so that the whole name keeps to the one cap and still says
    // how the take was made.
    const std::string tail = " (" + op + ")";
    const std::size_t tail_units = jsstr::utf16_len(tail);
    if (jsstr::utf16_len(parent) + tail_units > names::kMaxUnits) {
        const std::size_t room = names::kMaxUnits > tail_units ? names::kMaxUnits - tail_units : 0;
        parent = std::string(jsstr::js_trim_end(jsstr::utf16_prefix(parent, room)));
        if (parent.empty()) parent = "Untitled";
    }
    return parent + tail;
}

} // namespace quarn_library::lineage_name
