#pragma once
// The stdio tool plug-in protocol: one JSON object per line each way, strictly one request and
// then its response, starting with "hello". Members a record does not name are ignored when read;
// a named member given twice is a read error.
#include "quarn_json/codec.hpp"
#include "quarn_json/value.hpp"
#include "quarn_plugins/stdio/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_plugins::stdio::proto {

using error::ErrorCode;
using error::StdioError;
using quarn_json::field;

// The result of "hello". The client then checks that it names the manifest's id and protocol 1.
struct Hello {
    std::string plugin_id;
    std::string version;
    std::uint64_t protocol = 0;
    std::vector<std::string> verbs; // missing: empty; null refused

    bool operator==(const Hello&) const = default;

    static constexpr std::string_view json_name = "Hello";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("plugin_id", &Hello::plugin_id), field("version", &Hello::version),
            field("protocol", &Hello::protocol), field("verbs", &Hello::verbs).defaulted()};
    }
};

quarn_json::Result<Hello> read_hello(const quarn_json::Value& result);

// {"v":1,"id":<id>,"verb":<verb>,"args":<args>} in compact form, followed by a line feed.
std::string request_line(std::string_view id, std::string_view verb, const quarn_json::Value& args);

struct WireError {
    std::string code;
    std::string message;

    static constexpr std::string_view json_name = "WireError";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("code", &WireError::code).defaulted(),
                                  field("message", &WireError::message).defaulted()};
    }
};

struct Response {
    std::optional<std::uint64_t> v;
    quarn_json::Value id;
    std::optional<bool> ok;
    quarn_json::Value result;
    std::optional<WireError> error;

    static constexpr std::string_view json_name = "Response";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("v", &Response::v), field("id", &Response::id).defaulted(),
                                  field("ok", &Response::ok),
                                  field("result", &Response::result).defaulted(),
                                  field("error", &Response::error)};
    }
};

// The "result" of one response line (without its line feed) to the request `request_id`, or:
// BadResponse (unreadable line: the reader's message, ": " and the line's first 200 characters;
// "response v <v>" when "v" is not 1; "neither ok nor error"), IdMismatch, or Plugin for an error
// answer. "ok" true wins over an "error" member.
std::expected<quarn_json::Value, StdioError> decode(std::string_view line,
                                                    std::string_view request_id);

struct AnalyzeSummary {
    std::optional<double> integrated_lufs;
    std::optional<double> true_peak_dbtp;
    std::optional<std::string> worst_severity;
    std::optional<std::uint64_t> findings;
    std::optional<double> tempo_bpm;
    std::optional<std::string> key;

    bool operator==(const AnalyzeSummary&) const = default;
    static constexpr std::string_view json_name = "AnalyzeSummary";
    template <class = void> static constexpr auto json_fields() {
        using S = AnalyzeSummary;
        return quarn_json::Fields{field("integrated_lufs", &S::integrated_lufs),
                                  field("true_peak_dbtp", &S::true_peak_dbtp),
                                  field("worst_severity", &S::worst_severity),
                                  field("findings", &S::findings),
                                  field("tempo_bpm", &S::tempo_bpm),
                                  field("key", &S::key)};
    }
};

// The result of "analyze".
struct AnalyzeResult {
    std::string attachment_kind;
    std::string report_json;
    std::string report_md;
    AnalyzeSummary summary; // every member absent when "summary" is absent

    bool operator==(const AnalyzeResult&) const = default;
    static constexpr std::string_view json_name = "AnalyzeResult";
    template <class = void> static constexpr auto json_fields() {
        using A = AnalyzeResult;
        return quarn_json::Fields{
            field("attachment_kind", &A::attachment_kind), field("report_json", &A::report_json),
            field("report_md", &A::report_md), field("summary", &A::summary).defaulted()};
    }
};

} // namespace quarn_plugins::stdio::proto
