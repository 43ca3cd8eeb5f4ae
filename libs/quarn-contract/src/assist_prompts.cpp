#include "quarn_contract/assist_prompts.hpp"

#include "jsstr/utf8.hpp"
#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_json/ascii.hpp"

#include <cstring>
#include <span>

namespace quarn_contract::assist_prompts {

namespace {

using jsstr::detail::CodePoint;
using jsstr::detail::decode_at;

constexpr std::string_view kStyleSystem =
    "You suggest a style prompt for a music generator. Reply with exactly one line of 6 to 14 "
    "comma-separated lowercase descriptors: genre, subgenre, key instruments, tempo in bpm, mood, "
    "vocal type or instrumental, production character. No sentences, no explanation, no quotes, "
    "no numbering.";

constexpr std::string_view kLyricsSystem =
    "You write song lyrics for a music generator. Reply with the lyrics only: no title, no "
    "commentary, no markdown, no code fences. Start every section with its tag alone on a line, "
    "using only these tags: [intro], [verse], [pre-chorus], [chorus], [bridge], [outro]. Keep "
    "lines short, rhythmic and singable, four to eight lines per section. Write the lyrics in ";

constexpr std::string_view kShortPlan[] = {"verse", "chorus", "verse", "chorus"};
constexpr std::string_view kFullPlan[] = {"intro",      "verse",  "pre-chorus", "chorus", "verse",
                                          "pre-chorus", "chorus", "bridge",     "chorus", "outro"};
constexpr std::string_view kStandardPlan[] = {"verse",  "chorus", "verse",
                                              "chorus", "bridge", "chorus"};

std::span<const std::string_view> section_plan(std::string_view structure) {
    if (structure == "short") return kShortPlan;
    if (structure == "full") return kFullPlan;
    return kStandardPlan;
}

bool is_invisible(char32_t c) {
    return c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) ||
           (c >= 0x200B && c <= 0x200D) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool is_line_separator(char32_t c) {
    return c == 0x2028 || c == 0x2029;
}

std::string remove_invisible(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t run = 0; // start of the pending stretch to keep
    for (std::size_t i = 0; i < s.size();) {
        const CodePoint cp = decode_at(s, i);
        if (cp.valid && is_invisible(cp.value)) {
            out.append(s.substr(run, i - run));
            run = i + cp.length;
        }
        i += cp.length;
    }
    out.append(s.substr(run));
    return out;
}

// Position of `needle` (lower case ASCII, starting with '<') in s at or after `from`, ignoring
// ASCII letter case; npos when absent. At most |needle| comparisons per '<' found.
std::size_t find_tag(std::string_view s, std::string_view needle, std::size_t from) {
    while (from + needle.size() <= s.size()) {
        const void* lt = std::memchr(s.data() + from, '<', s.size() - from);
        if (!lt) return std::string_view::npos;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lt) - s.data());
        if (at + needle.size() > s.size()) return std::string_view::npos;
        std::size_t k = 1;
        while (k < needle.size() && quarn_json::ascii::to_lower(s[at + k]) == needle[k])
            ++k;
        if (k == needle.size()) return at;
        from = at + 1;
    }
    return std::string_view::npos;
}

// Reasoning blocks removed with their tags; an unclosed block runs to the end of the text.
std::string strip_reasoning(std::string_view s) {
    constexpr std::string_view kOpen = "<think>";
    constexpr std::string_view kClose = "</think>";
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = find_tag(s, kOpen, pos);
        if (open == std::string_view::npos) {
            out.append(s.substr(pos));
            return out;
        }
        out.append(s.substr(pos, open - pos));
        const std::size_t close = find_tag(s, kClose, open + kOpen.size());
        if (close == std::string_view::npos) return out;
        pos = close + kClose.size();
    }
}

// CR LF and lone CR become LF, tab becomes a space.
std::string normalise_breaks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\r') {
            out.push_back('\n');
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out.push_back(c == '\t' ? ' ' : c);
        }
    }
    return out;
}

// A line whose first characters after whitespace are three backticks is emptied up to its line
// feed, which stays. Lines begin at the start and after LF, U+2028 and U+2029; the whitespace
// skip stops at those, so no character is scanned more than twice.
std::string strip_fences(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool line_start = true;
    std::size_t i = 0;
    while (i < s.size()) {
        if (line_start) {
            line_start = false;
            std::size_t j = i;
            while (j < s.size() && s[j] != '\n') {
                const CodePoint cp = decode_at(s, j);
                if (!cp.valid || !jsstr::is_js_whitespace(cp.value) || is_line_separator(cp.value))
                    break;
                j += cp.length;
            }
            if (s.substr(j).starts_with("```")) {
                const std::size_t lf = s.find('\n', j);
                i = lf == std::string_view::npos ? s.size() : lf;
                continue;
            }
        }
        const CodePoint cp = decode_at(s, i);
        out.append(s.substr(i, cp.length));
        line_start = s[i] == '\n' || (cp.valid && is_line_separator(cp.value));
        i += cp.length;
    }
    return out;
}

// Line ends trimmed, at most one empty line between blocks, the whole trimmed.
std::string shape_lyrics(std::string_view s) {
    std::string joined;
    joined.reserve(s.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = s.find('\n', start);
        const std::string_view line =
            s.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        joined.append(jsstr::js_trim_end(line));
        if (lf == std::string_view::npos) break;
        joined.push_back('\n');
        start = lf + 1;
    }
    std::string out;
    out.reserve(joined.size());
    std::size_t feeds = 0;
    for (char c : joined) {
        feeds = c == '\n' ? feeds + 1 : 0;
        if (feeds <= 2) out.push_back(c);
    }
    return std::string(jsstr::js_trim(out));
}

bool is_quote(char c) {
    return c == '"' || c == '\'' || c == '`';
}

// One line with single spaces, without quoting around it.
std::string shape_style(std::string_view s) {
    const std::string collapsed = jsstr::collapse_spaces(s);
    std::string_view t = jsstr::js_trim(collapsed);
    while (!t.empty() && is_quote(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && is_quote(t.back()))
        t.remove_suffix(1);
    return std::string(jsstr::js_trim(t));
}

} // namespace

std::array<ChatMessage, 2> assist_messages(const text_assist::AssistRequest& request) {
    if (const auto* ideas = std::get_if<text_assist::SongIdeasRequest>(&request)) {
        std::string user = ideas->seed.empty()
                               ? std::string("Suggest something fresh and specific.")
                               : "Starting point: " + ideas->seed;
        return {ChatMessage{ChatRole::System, std::string(kStyleSystem)},
                ChatMessage{ChatRole::User, std::move(user)}};
    }
    const auto& lyrics = std::get<text_assist::LyricsRequest>(request);
    std::string tags;
    for (std::string_view section : section_plan(lyrics.structure)) {
        if (!tags.empty()) tags += ", ";
        tags += '[';
        tags += section;
        tags += ']';
    }
    std::string user = "Topic: " + lyrics.topic;
    if (!lyrics.mood.empty()) user += "\nMood: " + lyrics.mood;
    user += "\nSections, in order: " + tags;
    std::string system(kLyricsSystem);
    system += lyrics.language.empty() ? std::string_view("English") : lyrics.language;
    system += '.';
    return {ChatMessage{ChatRole::System, std::move(system)},
            ChatMessage{ChatRole::User, std::move(user)}};
}

std::string clean_field(std::string_view text, std::size_t limit) {
    const std::string visible = remove_invisible(jsstr::collapse_spaces(text));
    return std::string(jsstr::utf16_prefix(jsstr::js_trim(visible), limit));
}

CleanedOutput clean_output(bool lyrics, std::string_view text) {
    std::string s = strip_fences(remove_invisible(normalise_breaks(strip_reasoning(text))));
    s = lyrics ? shape_lyrics(s) : shape_style(s);

    const std::size_t limit = lyrics ? kLyricsLimit : kStylePromptLimit;
    const char separator = lyrics ? '\n' : ',';
    if (jsstr::utf16_len(s) <= limit) return CleanedOutput{std::move(s), false};

    std::string_view cut = jsstr::utf16_prefix(s, limit);
    const std::size_t sep = cut.rfind(separator);
    if (sep != std::string_view::npos && sep > 0 &&
        2 * jsstr::utf16_len(cut.substr(0, sep)) > limit)
        cut = cut.substr(0, sep);
    return CleanedOutput{std::string(jsstr::js_trim_end(cut)), true};
}

bool is_lyrics_structure(std::string_view text) {
    return text == "full" || text == "standard" || text == "short";
}

} // namespace quarn_contract::assist_prompts
