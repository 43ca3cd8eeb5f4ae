#pragma once
// Channel arguments that are ids given as something other than a text, each beside the text the
// renderer's String() makes of it, and how each library channel answers one: with its own refusal
// of an id that names nothing, or "id is invalid" where such an id would answer success having
// done nothing. The library channel tests (in process) and the program's Core tests (the Core
// harness) call the same table.
#include <string>
#include <string_view>

namespace quarn_test::non_text_ids {

struct NonTextId {
    std::string_view json; // "" stands for an argument left out (read as null)
    std::string_view text; // the renderer's String() of it
};
inline constexpr NonTextId kNonTextIds[] = {
    {"", "null"},     {"null", "null"},        {"12", "12"},
    {"1.5", "1.5"},   {R"(["a","b"])", "a,b"}, {R"({"id":1})", "[object Object]"},
    {"true", "true"},
};

// `text` with every `marker` replaced by `value`. An argument list "[@]" with the value left out
// is "[]"; a left-out value anywhere else stands for null.
inline std::string with_value(std::string text, std::string_view value, char marker = '@') {
    if (value.empty()) {
        if (text == "[@]") return "[]";
        value = "null";
    }
    for (auto at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size()))
        text.replace(at, 1, value);
    return text;
}

// One channel's call with the id at "@" (its other arguments well formed, naming nothing that
// exists), and its answer's error with the renderer's text of the id at "%".
struct IdReading {
    std::string_view channel;
    std::string_view args;
    std::string_view error;
};
inline constexpr IdReading kLibraryIdReadings[] = {
    {"library:detail", "[@]", "unknown track %"},
    {"library:analysis", "[@]", "unknown track %"},
    {"library:rename", R"([@,"New name"])", "unknown track %"},
    {"library:rate", "[@,1]", "unknown track %"},
    {"library:reveal", "[@]", "unknown track %"},
    {"library:media-observed", R"([@,{"durationSec":1,"seekable":false}])", "unknown track %"},
    {"library:folder-rename", R"([@,"Renamed"])", "unknown folder %"},
    {"library:folder-remove", "[@]", "unknown folder %"},
    {"library:move-to-folder", "[@,null]", "unknown track %"},
    {"library:prompt-star", "[@,true]", "unknown prompt %"},
    {"library:setLike", R"([@,"liked"])", "unknown track %"},
    {"library:setTags", R"([@,["a"]])", "unknown track %"},
    {"library:addTag", R"([@,"a"])", "unknown track %"},
    {"library:removeTag", R"([@,"a"])", "unknown track %"},
    {"library:trash", "[@]", "unknown track %"},
    {"library:restore", "[@]", "unknown track %"},
    {"library:lineage", "[@]", "unknown track %"},
    {"library:sections", "[@]", "unknown track %"},
    {"library:playlistRename", R"([@,"Other"])", "unknown playlist %"},
    {"library:playlistDelete", "[@]", "unknown playlist %"},
    {"library:playlistReorder", "[@,[]]", "unknown playlist %"},
    {"library:playlistExport", "[@]", "unknown playlist %"},
    {"library:workspaceRename", R"([@,"Other"])", "unknown workspace %"},
    {"library:workspaceUpdate", R"([@,{"unfiled":true}])", "unknown workspace %"},
    {"library:workspaceDelete", "[@]", "unknown workspace %"},
    {"personas:get", "[@]", "not a persona id: %"},
    {"personas:rename", R"([@,"x"])", "not a persona id: %"},
    {"personas:delete", "[@]", "not a persona id: %"},
    // These would answer null having done nothing.
    {"library:remove", "[@]", "id is invalid"},
    {"library:dragOut", "[@]", "id is invalid"},
    {"library:prompt-remove", "[@]", "id is invalid"},
};

// What kLibraryIdReadings' `error` says for the id whose renderer text is `text`.
inline std::string error_for(std::string_view error, std::string_view text) {
    return with_value(std::string(error), text, '%');
}

} // namespace quarn_test::non_text_ids
