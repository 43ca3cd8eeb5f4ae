#include "quarn_library/error.hpp"
#include "quarn_json/value_codecs.hpp"

#include <fmt/format.h>

namespace quarn_library::error {

std::string LibraryError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Message>)
                return v.text;
            else if constexpr (std::is_same_v<V, Caused>)
                return v.message;
            else if constexpr (std::is_same_v<V, Io>)
                return v.error.display();
            else if constexpr (std::is_same_v<V, Json>)
                return v.error.display();
            else
                return "library document has an unsupported shape: " + v.text;
        },
        v_);
}

std::string LibraryError::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Message>)
                return "Message(" + quarn_json::debug_string(v.text) + ")";
            else if constexpr (std::is_same_v<V, Caused>)
                return fmt::format("Caused {{ message: {}, source: {} }}",
                                   quarn_json::debug_string(v.message),
                                   v.source ? v.source->debug() : std::string("None"));
            else if constexpr (std::is_same_v<V, Io>)
                return fmt::format("Io(Os {{ code: {}, message: {} }})", v.error.code.value(),
                                   quarn_json::debug_string(v.error.display()));
            else if constexpr (std::is_same_v<V, Json>)
                return "Json(Error(" + quarn_json::debug_string(v.error.display()) + "))";
            else
                return "UnsupportedDocument(" + quarn_json::debug_string(v.text) + ")";
        },
        v_);
}

const LibraryError* LibraryError::source() const noexcept {
    if (const auto* c = std::get_if<Caused>(&v_)) return c->source.get();
    return nullptr;
}

} // namespace quarn_library::error
