#pragma once
// What a text model is told for a writing-assistance request, and how its answer and the
// request's fields are cleaned before use. Every step is linear in the text's length, so a
// multi-megabyte answer (an unclosed reasoning block, a long code fence) costs one pass.
#include "quarn_contract/text_assist.hpp"
#include "quarn_json/codec.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_contract::assist_prompts {

using quarn_json::field;

enum class ChatRole { System, User };

} // namespace quarn_contract::assist_prompts

template <> struct quarn_json::EnumTags<quarn_contract::assist_prompts::ChatRole> {
    static constexpr std::array<std::string_view, 2> tags{"system", "user"};
};

namespace quarn_contract::assist_prompts {

struct ChatMessage {
    ChatRole role = ChatRole::User;
    std::string content;

    static constexpr std::string_view json_name = "ChatMessage";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("role", &ChatMessage::role),
                                  field("content", &ChatMessage::content)};
    }
};

// Answer limits in UTF-16 code units.
inline constexpr std::size_t kStylePromptLimit = 400;
inline constexpr std::size_t kLyricsLimit = 4000;

// The system message, then the user message.
std::array<ChatMessage, 2> assist_messages(const text_assist::AssistRequest& request);

// One request field: whitespace runs collapsed to one space, invisible characters removed,
// trimmed, cut to `limit` UTF-16 code units at a character boundary.
std::string clean_field(std::string_view text, std::size_t limit);

struct CleanedOutput {
    std::string text;
    bool truncated = false; // the text had to be cut to its limit
};

// The model's answer without reasoning blocks, code fences, invisible characters and stray
// quoting, shaped as lyrics (lines kept) or as a one-line style prompt, and cut to its limit at
// the last line break (lyrics) or comma (style prompt) when that keeps more than half of it.
CleanedOutput clean_output(bool lyrics, std::string_view text);

// "full", "standard" or "short", exactly.
bool is_lyrics_structure(std::string_view text);

} // namespace quarn_contract::assist_prompts
