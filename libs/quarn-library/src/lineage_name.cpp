#include "quarn_library/lineage_name.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_contract/white_space.hpp"

namespace quarn_library::lineage_name {

std::string derived_track_name(std::string_view parent_name, std::string_view operation) {
    using quarn_contract::white_space::trim;
    std::string parent(trim(quarn_contract::unicode::without_hidden_controls(parent_name)));
    if (parent.empty()) parent = "Untitled";
    std::string op(trim(operation));
    if (op.empty())
        op = "derived";
    else if (op == "stem-mix")
        op = "stem mix";
    else if (op == "extend")
        op = "extended";
    return parent + " (" + op + ")";
}

} // namespace quarn_library::lineage_name
