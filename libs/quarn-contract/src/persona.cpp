#include "quarn_contract/persona.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_json/reader.hpp"

#include <fmt/format.h>

namespace quarn_contract::persona {

namespace {

std::unexpected<PersonaError> invalid(std::string message) {
    return std::unexpected(
        PersonaError{PersonaError::Kind::Invalid, std::nullopt, std::move(message)});
}

} // namespace

std::string PersonaError::display() const {
    switch (kind) {
    case Kind::NotJson:
        return "persona is not a JSON object";
    case Kind::UnknownSchema:
        return schema ? fmt::format("unknown persona schema {}", *schema) : "persona has no schema";
    case Kind::Invalid:
        return "invalid persona: " + message;
    }
    return "persona is not a JSON object";
}

std::expected<PersonaV1, PersonaError> parse_persona(std::string_view text) {
    auto doc = quarn_json::parse(text, {quarn_json::DuplicateKeys::LastWins});
    if (!doc || !doc->is_object())
        return std::unexpected(PersonaError{PersonaError::Kind::NotJson, std::nullopt, {}});
    const auto schema = recipe::schema_number(doc->get_object());
    if (schema != 1u)
        return std::unexpected(PersonaError{PersonaError::Kind::UnknownSchema, schema, {}});
    auto persona = quarn_json::from_text<PersonaV1>(text);
    if (!persona) return invalid(persona.error().display());
    if (auto v = validate(*persona); !v) return std::unexpected(v.error());
    return std::move(*persona);
}

std::expected<void, PersonaError> validate(const PersonaV1& persona) {
    if (unicode::is_blank(persona.id) || unicode::is_blank(persona.name))
        return invalid("id and name are required");
    if (persona.label != kPersonaLabel) return invalid("label must be the honest persona label");
    if (persona.reference_clip && !is_plain_clip_name(*persona.reference_clip))
        return invalid("referenceClip must be a plain file name");
    if (auto r = recipe::parse_recipe(quarn_json::to_text(persona.recipe)); !r)
        return invalid(r.error().display());
    return {};
}

bool is_plain_clip_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string to_compact_text(const PersonaV1& persona) {
    return quarn_json::to_text(persona);
}

std::string to_pretty_text(const PersonaV1& persona, unsigned indent) {
    return quarn_json::to_text(persona, {indent, quarn_json::NumberStyle::Json});
}

} // namespace quarn_contract::persona
