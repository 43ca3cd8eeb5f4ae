#pragma once
// The request from which the library builds a new persona out of a library take
// ("personas:create-from-take").
#include "quarn_contract/persona.hpp"
#include "quarn_contract/recipe.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quarn_contract::persona_request {

using quarn_json::field;

// Read strictly; never written.
struct PersonaCreateRequest {
    std::string track_id;
    std::string name;
    std::vector<std::string> style_chips; // missing: empty
    std::optional<persona::PersonaLora> lora;
    persona::SeedPolicy seed_policy = persona::SeedPolicy::Random;
    std::optional<std::string> vocal_description;
    recipe::RecipeV1 recipe;
    std::optional<bool> include_clip;

    static constexpr std::string_view json_name = "PersonaCreateRequest";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using R = PersonaCreateRequest;
        return quarn_json::Fields{field("trackId", &R::track_id),
                                  field("name", &R::name),
                                  field("styleChips", &R::style_chips).defaulted(),
                                  field("lora", &R::lora),
                                  field("seedPolicy", &R::seed_policy),
                                  field("vocalDescription", &R::vocal_description),
                                  field("recipe", &R::recipe),
                                  field("includeClip", &R::include_clip)};
    }
};

} // namespace quarn_contract::persona_request

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::persona_request::PersonaCreateRequest);
