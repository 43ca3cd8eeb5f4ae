#pragma once
// Personas: saved voice and style presets made from a take. This module holds the rules around
// the persona document (`quarn_contract::persona::PersonaV1`): names, ids, building and re-checking
// a persona, the reference clip's file name and size limit, and the export text. Where persona
// documents live and how they change is `personas_store`; the registry of stores and the creation
// from a take are `personas_api`.
#include "quarn_library/error.hpp"

#include "quarn_contract/persona.hpp"
#include "quarn_contract/recipe.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_library::personas {

namespace fs = std::filesystem;
using quarn_contract::persona::PersonaLora;
using quarn_contract::persona::PersonaV1;
using quarn_contract::persona::SeedPolicy;

inline constexpr std::uint64_t kMaxClipBytes = 33554432;
inline constexpr std::string_view kDocumentFile = "persona.json";

// What a new persona is made from.
struct PersonaDraft {
    std::string name;
    std::string source_track_id;
    std::vector<std::string> style_chips;
    std::string vocal_description;
    quarn_contract::recipe::RecipeV1 recipe;
    std::optional<PersonaLora> lora;
    SeedPolicy seed_policy = SeedPolicy::Random;
    std::optional<fs::path> clip_source; // the take's audio, when a reference clip is wanted
};

// The one rule of names (quarn_contract::names::capped: no hidden character, trimmed, cut to the
// one cap, trimmed at the end again); "persona name is required" when nothing is left.
error::Result<std::string> clean_name(std::string_view name);
// "not a persona id: <id>" unless the id has a track id's form.
error::Result<void> check_id(std::string_view id);
// A fresh id from the milliseconds and 16 bytes of the system's random source.
std::string new_id(std::int64_t now_ms);
// "reference." and the source's extension in lower case when that is 1 to 5 ASCII letters or
// digits, else "reference".
std::string clip_file_name(const fs::path& source);
// The checked persona: cleaned name, normalised style chips (the tag rule), the trimmed vocal
// description, the honest label, read back through the persona reader.
error::Result<PersonaV1> build(std::string id, std::int64_t created_at, const PersonaDraft& draft,
                               std::optional<std::string> clip_file_name);
// "reference clip is <n> bytes; max 33554432" above the limit; the file system's error when the
// size cannot be read.
error::Result<void> check_clip(const fs::path& source);
// The persona written compactly and read back with parse_persona; its error keeps its text.
error::Result<PersonaV1> reparse(const PersonaV1& persona);
// The persona without its reference clip, pretty-printed (two spaces) with a final line feed.
std::string export_text(const PersonaV1& persona);
// The stored document's text: pretty-printed (two spaces) with a final line feed.
std::string document_text(const PersonaV1& persona);

} // namespace quarn_library::personas
