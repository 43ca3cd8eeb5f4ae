#include "quarn_contract/recipe.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/reader.hpp"

#include <fmt/format.h>

namespace quarn_contract::recipe {

namespace {

using quarn_json::ascii::is_alpha;
using quarn_json::ascii::is_digit;

bool drive_at(std::string_view t, std::size_t k) {
    return k + 2 < t.size() && is_alpha(t[k]) && t[k + 1] == ':' &&
           (t[k + 2] == '/' || t[k + 2] == '\\');
}

} // namespace

std::string RecipeError::display() const {
    switch (kind) {
    case Kind::NotJson:
        return "NotJson";
    case Kind::UnknownSchema:
        return schema ? fmt::format("UnknownSchema(Some({}))", *schema) : "UnknownSchema(None)";
    case Kind::Invalid:
        return "Invalid(" + quarn_json::debug_string(message) + ")";
    }
    return "NotJson";
}

std::optional<std::uint64_t> schema_number(const quarn_json::Object& document) {
    const quarn_json::Value* s = document.if_contains("schema");
    if (!s) return std::nullopt;
    // The JSON reader keeps non-negative integers as uint64 and everything written with a sign,
    // fraction or exponent ("-0", "1.0", "1e0") or beyond 64 bits as a double or a negative.
    if (s->is_uint64()) return s->get_uint64();
    if (s->is_int64() && s->get_int64() >= 0) return static_cast<std::uint64_t>(s->get_int64());
    return std::nullopt;
}

std::expected<RecipeV1, RecipeError> parse_recipe(std::string_view text) {
    // Repeated keys are left to the strict reader below, which names them.
    auto doc = quarn_json::parse(text, {quarn_json::DuplicateKeys::LastWins});
    if (!doc || !doc->is_object())
        return std::unexpected(RecipeError{RecipeError::Kind::NotJson, std::nullopt, {}});
    const auto schema = schema_number(doc->get_object());
    if (schema != 1u)
        return std::unexpected(RecipeError{RecipeError::Kind::UnknownSchema, schema, {}});
    auto recipe = quarn_json::from_text<RecipeV1>(text);
    if (!recipe)
        return std::unexpected(
            RecipeError{RecipeError::Kind::Invalid, std::nullopt, recipe.error().display()});
    if (unicode::is_blank(recipe->engine) || unicode::is_blank(recipe->prompt))
        return std::unexpected(RecipeError{RecipeError::Kind::Invalid, std::nullopt,
                                           std::string(kRecipeBlankMessage)});
    return std::move(*recipe);
}

bool looks_like_path(std::string_view t) {
    if (drive_at(t, 0)) return true;
    for (std::size_t k = 1; k + 2 < t.size(); ++k) {
        if (drive_at(t, k) && !is_alpha(t[k - 1]) && !is_digit(t[k - 1])) return true;
    }
    for (std::string_view marker : {"\\\\", "~/", "~\\", "/home/", "/Users/", "file://"}) {
        if (t.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

} // namespace quarn_contract::recipe
