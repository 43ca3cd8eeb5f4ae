#include "quarn_adapters/error.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/ascii.hpp"

namespace quarn_adapters::error {

bool is_record_id(std::string_view text) noexcept {
    const auto dash = text.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return false;
    for (char c : text.substr(0, dash)) {
        if (!quarn_json::ascii::is_lower(c)) return false;
    }
    return quarn_contract::digest::is_sha256_hex(text.substr(dash + 1));
}

std::string AdapterError::display() const {
    struct Text {
        std::string operator()(const Message& m) const { return m.text; }
        std::string operator()(const MetadataUnavailable&) const {
            return std::string(kMetadataUnavailable);
        }
        std::string operator()(const IndexUnreachable&) const {
            return "the community trainings index is unreachable";
        }
        std::string operator()(const Io& e) const { return e.error.message(); }
    };
    return std::visit(Text{}, value);
}

AdapterError msg(std::string text) {
    return AdapterError{AdapterError::Message{std::move(text)}};
}

AdapterError io(std::error_code error) {
    return AdapterError{AdapterError::Io{error}};
}

} // namespace quarn_adapters::error
