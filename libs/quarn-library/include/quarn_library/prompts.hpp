#pragma once
// The prompt history of the library document: the record, the key that makes two prompts one
// entry, the display order, and the operations that record a use, star, delete and clear. Each
// operation is a plain function over the document's list; the caller runs it inside the store's
// document change and decides when the document is written.
#include "quarn_library/error.hpp"

#include "quarn_json/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_library::prompts {

using quarn_json::field;

// All six members are required; other members are ignored.
struct PromptRecord {
    std::string id;
    std::string text;
    double first_used_at = 0;
    double last_used_at = 0;
    double use_count = 0;
    bool starred = false;

    friend bool operator==(const PromptRecord&, const PromptRecord&) = default;

    static constexpr std::string_view json_name = "PromptRecord";
    template <class = void> static constexpr auto json_fields() {
        using P = PromptRecord;
        return quarn_json::Fields{field("id", &P::id),
                                  field("text", &P::text),
                                  field("firstUsedAt", &P::first_used_at),
                                  field("lastUsedAt", &P::last_used_at),
                                  field("useCount", &P::use_count),
                                  field("starred", &P::starred)};
    }
};

using Random = std::function<std::vector<unsigned char>(std::size_t)>;

// The matching key: the first line (U+000A ends it) of the trimmed text, trimmed again (the
// renderer's trim), lower-cased with the full mapping.
std::string normalize_prompt(std::string_view text);

// The first entry with the same key takes the use (lastUsedAt = now, one more use; its text, id,
// first use and star stay); otherwise a new entry is appended with an id from `id_time` and 16
// bytes of `random` and the whole text trimmed. Returns the entry's position.
std::size_t record_prompt(std::vector<PromptRecord>& prompts, std::string_view text, double id_time,
                          const Random& random, double now);

// Starred first, then the latest use first; ties keep list order (a copy).
std::vector<PromptRecord> sort_prompts(const std::vector<PromptRecord>& prompts);

// Sets the star (also when it already is so) and gives the entry's position; "unknown prompt
// <id>" when there is none.
error::Result<std::size_t> update_prompt_star(std::vector<PromptRecord>& prompts,
                                              std::string_view id, bool starred);

// Removes the first entry with the id; whether there was one.
bool delete_prompt(std::vector<PromptRecord>& prompts, std::string_view id);

// Keeps the starred entries in their order; how many were removed.
std::size_t clear_unstarred_prompts(std::vector<PromptRecord>& prompts);

} // namespace quarn_library::prompts

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_library::prompts::PromptRecord);
