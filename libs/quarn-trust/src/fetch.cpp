#include "quarn_trust/fetch.hpp"

#include <fmt/format.h>

namespace quarn_trust::fetch {

FetchError FetchError::message(std::string text) {
    FetchError e;
    e.text_ = std::move(text);
    return e;
}

FetchError FetchError::status(std::uint16_t code, std::string reason, std::string url) {
    FetchError e;
    e.is_status_ = true;
    e.code_ = code;
    e.reason_ = std::move(reason);
    e.text_ = std::move(url);
    return e;
}

std::string FetchError::display() const {
    if (!is_status_) return text_;
    return fmt::format("{} {} for {}", code_, reason_, text_);
}

std::string FetchError::js_string() const {
    return "Error: " + display();
}

std::optional<std::uint16_t> FetchError::status_code() const {
    if (!is_status_) return std::nullopt;
    return code_;
}

} // namespace quarn_trust::fetch
