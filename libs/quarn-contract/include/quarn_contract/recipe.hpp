#pragma once
// A recipe: the small portable description of how a take was made. It travels inside persona
// documents, which are stored, exported and imported.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_contract::recipe {

using quarn_json::field;

// Read strictly: unknown and repeated keys are refused.
struct RecipeV1 {
    std::uint32_t schema = 1; // 1 is the only version
    std::string engine;       // must not be blank (parse_recipe)
    std::string model;        // may be empty
    std::uint32_t seed = 0;
    std::string prompt; // must not be blank (parse_recipe)
    std::optional<std::string> lyrics;
    std::string license; // may be empty

    bool operator==(const RecipeV1&) const = default;

    static constexpr std::string_view json_name = "RecipeV1";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using R = RecipeV1;
        return quarn_json::Fields{field("schema", &R::schema),  field("engine", &R::engine),
                                  field("model", &R::model),    field("seed", &R::seed),
                                  field("prompt", &R::prompt),  field("lyrics", &R::lyrics),
                                  field("license", &R::license)};
    }
};

// Why parse_recipe refused a text. It has no sentence for users; display() gives its diagnostic
// form (NotJson, UnknownSchema(None), UnknownSchema(Some(2)), Invalid("...")), which the persona
// checks quote.
struct RecipeError {
    enum class Kind : std::uint8_t {
        NotJson,       // not JSON, or not a JSON object
        UnknownSchema, // schema missing or not a non-negative integer (no number), or not 1
        Invalid,       // refused by the reader, or engine or prompt blank
    };
    Kind kind = Kind::NotJson;
    std::optional<std::uint64_t> schema; // UnknownSchema
    std::string message;                 // Invalid

    bool operator==(const RecipeError&) const = default;
    std::string display() const;
};

// The message of Invalid when engine or prompt is blank.
inline constexpr std::string_view kRecipeBlankMessage = "engine and prompt are required";

// The schema test shared with personas: a JSON integer written without sign, fraction or exponent
// that fits 64 bits gives its value; anything else (the key missing included) gives nothing.
std::optional<std::uint64_t> schema_number(const quarn_json::Object& document);

// Parses and checks a recipe text: JSON object, schema 1, the strict reader (its refusals carry
// the place in the text), engine and prompt not blank. The record keeps its texts unchanged.
std::expected<RecipeV1, RecipeError> parse_recipe(std::string_view text);

// True for text that looks like a local file path: a drive path ("C:/", "c:\") at the start or
// after a byte that is not an ASCII letter or digit, or one of "\\", "~/", "~\", "/home/",
// "/Users/", "file://" anywhere.
bool looks_like_path(std::string_view text);

} // namespace quarn_contract::recipe

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::recipe::RecipeV1);
