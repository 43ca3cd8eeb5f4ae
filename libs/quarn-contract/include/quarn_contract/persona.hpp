#pragma once
// A persona: the saved feel of a take (name, style chips, style adapter, reference clip, seed
// policy, vocal description and the take's recipe), stored as "persona.json" in its own folder,
// exported pretty-printed and imported again.
#include "quarn_contract/recipe.hpp"
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quarn_contract::persona {

using quarn_json::field;

enum class SeedPolicy : std::uint8_t { Fixed, Random };

} // namespace quarn_contract::persona

template <> struct quarn_json::EnumTags<quarn_contract::persona::SeedPolicy> {
    static constexpr std::array<std::string_view, 2> tags{"fixed", "random"};
};

namespace quarn_contract::persona {

// The honest label every persona carries, byte for byte.
inline constexpr std::string_view kPersonaLabel = "keeps the feel, not a voice clone";

// The style adapter a persona applies.
struct PersonaLora {
    std::string pack_id;
    std::string version;

    bool operator==(const PersonaLora&) const = default;

    static constexpr std::string_view json_name = "PersonaLora";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("packId", &PersonaLora::pack_id),
                                  field("version", &PersonaLora::version)};
    }
};

// Read strictly: unknown and repeated keys are refused.
struct PersonaV1 {
    std::uint32_t schema = 1;
    std::string id;              // not blank
    std::string name;            // not blank
    std::int64_t created_at = 0; // ms since the Unix epoch
    std::string source_track_id;
    std::vector<std::string> style_chips; // written even when empty
    std::optional<PersonaLora> lora;
    std::optional<std::string> reference_clip; // a plain file name in the persona's folder
    SeedPolicy seed_policy = SeedPolicy::Random;
    std::string vocal_description;
    recipe::RecipeV1 recipe;
    std::string label{kPersonaLabel};

    bool operator==(const PersonaV1&) const = default;

    static constexpr std::string_view json_name = "PersonaV1";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using P = PersonaV1;
        return quarn_json::Fields{field("schema", &P::schema),
                                  field("id", &P::id),
                                  field("name", &P::name),
                                  field("createdAt", &P::created_at),
                                  field("sourceTrackId", &P::source_track_id),
                                  field("styleChips", &P::style_chips),
                                  field("lora", &P::lora),
                                  field("referenceClip", &P::reference_clip),
                                  field("seedPolicy", &P::seed_policy),
                                  field("vocalDescription", &P::vocal_description),
                                  field("recipe", &P::recipe),
                                  field("label", &P::label)};
    }
};

struct PersonaError {
    enum class Kind : std::uint8_t { NotJson, UnknownSchema, Invalid };
    Kind kind = Kind::NotJson;
    std::optional<std::uint64_t> schema; // UnknownSchema
    std::string message;                 // Invalid

    bool operator==(const PersonaError&) const = default;
    // "persona is not a JSON object"; "persona has no schema" or "unknown persona schema 2";
    // "invalid persona: " and the message.
    std::string display() const;
};

// JSON object, schema 1 (checked before any key), the strict reader (its refusals carry the place
// in the text), then validate.
std::expected<PersonaV1, PersonaError> parse_persona(std::string_view text);

// id and name not blank, the honest label, a plain reference clip name, and a nested recipe that
// parse_recipe accepts once written compactly. Always Invalid when it fails.
std::expected<void, PersonaError> validate(const PersonaV1& persona);

// False for the empty text, "." and "..", and any text holding "/", "\", ":" or NUL.
bool is_plain_clip_name(std::string_view name);

// The compact text (what is stored and re-checked) and the pretty text of an export, with
// `indent` spaces per level and no final line feed.
std::string to_compact_text(const PersonaV1& persona);
std::string to_pretty_text(const PersonaV1& persona, unsigned indent = 2);

} // namespace quarn_contract::persona

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::persona::PersonaLora);
QUARN_JSON_EXTERN_RECORD(quarn_contract::persona::PersonaV1);
