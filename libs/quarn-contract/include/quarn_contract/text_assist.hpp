#pragma once
// The writing assistance as the renderer sees it: which providers and models can serve a task,
// the local model server's settings, one request, and the outcome of a request.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn_contract::text_assist {

using quarn_json::field;

enum class TextProviderId { Openrouter, Local };
enum class AssistTask { SongIdeas, LyricsAssistance };
enum class LocalHost { Ipv4Loopback, Localhost, Ipv6Loopback };

} // namespace quarn_contract::text_assist

template <> struct quarn_json::EnumTags<quarn_contract::text_assist::TextProviderId> {
    static constexpr std::array<std::string_view, 2> tags{"openrouter", "local"};
};
template <> struct quarn_json::EnumTags<quarn_contract::text_assist::AssistTask> {
    static constexpr std::array<std::string_view, 2> tags{"song-ideas", "lyrics-assistance"};
};
template <> struct quarn_json::EnumTags<quarn_contract::text_assist::LocalHost> {
    static constexpr std::array<std::string_view, 3> tags{"127.0.0.1", "localhost", "[::1]"};
};

namespace quarn_contract::text_assist {

// A request for a style prompt; `seed` is the user's starting point and may be empty.
struct SongIdeasRequest {
    std::string model;
    std::string seed;
};

// A request for lyrics; `structure` is checked with `is_lyrics_structure` before use.
struct LyricsRequest {
    std::string model;
    std::string topic;
    std::string mood;     // may be empty
    std::string language; // may be empty
    std::string structure;
};

using AssistRequest = std::variant<SongIdeasRequest, LyricsRequest>;

// The local model server and what it last reported.
struct LocalModelView {
    bool enabled = false;
    LocalHost host = LocalHost::Ipv4Loopback;
    std::uint16_t port = 0;
    std::vector<std::string> models;
    std::optional<std::string> last_model;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> last_checked_at; // milliseconds since the Unix epoch

    static constexpr std::string_view json_name = "LocalModelView";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("enabled", &LocalModelView::enabled),
                                  field("host", &LocalModelView::host),
                                  field("port", &LocalModelView::port),
                                  field("models", &LocalModelView::models),
                                  field("lastModel", &LocalModelView::last_model),
                                  field("lastError", &LocalModelView::last_error),
                                  field("lastCheckedAt", &LocalModelView::last_checked_at)};
    }
};

struct AssistModelOption {
    std::string id;
    std::string name;
    std::optional<double> input_per_million;
    std::optional<double> output_per_million;
    bool free = false;

    static constexpr std::string_view json_name = "AssistModelOption";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("id", &AssistModelOption::id),
                                  field("name", &AssistModelOption::name),
                                  field("inputPerMillion", &AssistModelOption::input_per_million),
                                  field("outputPerMillion", &AssistModelOption::output_per_million),
                                  field("free", &AssistModelOption::free)};
    }
};

struct AssistProviderOption {
    TextProviderId id = TextProviderId::Openrouter;
    std::string name;
    bool available = false;
    std::optional<std::string> reason; // why the provider cannot serve the task now
    std::vector<AssistModelOption> models;
    std::optional<std::string> default_model;

    static constexpr std::string_view json_name = "AssistProviderOption";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("id", &AssistProviderOption::id),
                                  field("name", &AssistProviderOption::name),
                                  field("available", &AssistProviderOption::available),
                                  field("reason", &AssistProviderOption::reason),
                                  field("models", &AssistProviderOption::models),
                                  field("defaultModel", &AssistProviderOption::default_model)};
    }
};

// The answer to "text-assist:options".
struct AssistOptions {
    AssistTask task = AssistTask::SongIdeas;
    bool running = false; // a request for this task is under way
    std::vector<AssistProviderOption> providers;

    static constexpr std::string_view json_name = "AssistOptions";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("task", &AssistOptions::task),
                                  field("running", &AssistOptions::running),
                                  field("providers", &AssistOptions::providers)};
    }
};

// A finished request: the cleaned answer, and whether cleaning cut it to its length limit.
struct AssistDone {
    std::string text;
    TextProviderId provider = TextProviderId::Openrouter;
    std::string model;
    bool truncated = false;

    static constexpr std::string_view json_name = "AssistDone";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("text", &AssistDone::text), field("provider", &AssistDone::provider),
            field("model", &AssistDone::model), field("truncated", &AssistDone::truncated)};
    }
};

struct AssistCancelled {};

// The answer to "text-assist:generate", told apart by "status": "done" with the answer's keys
// after it, or just {"status":"cancelled"}.
using AssistOutcome = std::variant<AssistDone, AssistCancelled>;

} // namespace quarn_contract::text_assist

// Written only: the Core sends outcomes and never reads them back.
template <> struct quarn_json::Codec<quarn_contract::text_assist::AssistOutcome> {
    static Value write(const quarn_contract::text_assist::AssistOutcome& outcome);
};

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::text_assist::LocalModelView);
QUARN_JSON_EXTERN_RECORD(quarn_contract::text_assist::AssistOptions);
