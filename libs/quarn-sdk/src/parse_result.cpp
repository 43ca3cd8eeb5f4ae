#include "quarn_sdk/parse_result.hpp"

namespace quarn_sdk::parse_result {

std::string ParseErrors::display() const {
    std::string out;
    for (const auto& m : messages_) {
        if (!out.empty()) out += "; ";
        out += m;
    }
    return out;
}

} // namespace quarn_sdk::parse_result
