#pragma once
// The address of the maker's feedback page for a bug report, a feature request or a question:
// a fixed path on the feedback site with a short query that names the kind of feedback and
// describes the installation. Every value is checked against a strict pattern and left out when
// it does not match, and the finished address is checked once more against the site.
#include "quarn_storage/endpoints.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_storage::feedback {

enum class FeedbackKind : std::uint8_t { Bug, Feature, Question };

struct FeedbackError {
    enum class Kind : std::uint8_t { UnknownKind, NotOfficialSite, InvalidUrl };
    Kind kind;
    // "unknown feedback kind", "feedback URL is not on the official site", "Invalid URL"
    std::string_view display() const noexcept;
    friend bool operator==(FeedbackError, FeedbackError) = default;
};

// The kind whose name ("bug", "feature", "question") equals `name` exactly.
std::expected<FeedbackKind, FeedbackError> parse_kind(std::string_view name);
std::string_view kind_name(FeedbackKind kind);

enum class FeedbackOs : std::uint8_t { Windows11, Windows10, Macos, Linux, Other };
// "windows-11", "windows-10", "macos", "linux", "other"
std::string_view os_name(FeedbackOs os);

struct FeedbackContext {
    std::string version;
    std::optional<std::string> diagnostics_reference;
    std::optional<std::string> system_line; // as made by `system_line`
    endpoints::BuildKind build = endpoints::BuildKind::Unofficial;
    FeedbackOs os = FeedbackOs::Other;
};

// What `system_line` summarises, as the platform reports it.
struct SystemLineInput {
    std::string os_name;    // "linux", "win32", "darwin" or another text
    std::string os_version; // may be empty
    std::string arch;
    std::optional<std::string> cpu_model;
    double memory_mib = 0;
    std::string gpu_summary; // may be empty
};

// The label from the platform's name and version: Windows builds from 22000 on are Windows 11.
FeedbackOs os_label(std::string_view os_name, std::string_view os_version);

// Split at Unicode white space, empty pieces dropped, joined with one space.
std::string collapse_whitespace(std::string_view text);

// One line such as "Linux 6.1.0; x86_64; Intel(R) Core(TM) i7; 16 GB RAM; GPU: none detected",
// limited to the characters the site accepts and to 200 of them.
std::string system_line(const SystemLineInput& input);

// The built-in feedback site, an https origin (CMake cache setting QUARN_FEEDBACK_SITE).
std::string_view builtin_feedback_site();

// True exactly for an absolute https address on the feedback site's origin whose path is
// "/feedback", with no user name, no password and no fragment (empty ones aside); the query is
// not examined.
bool is_allowed_feedback_url(std::string_view text);

// The feedback page address: "/feedback" on `base` (the built-in site when absent) with the
// query pairs type, version, build, os, diag and sys, form-encoded; values that fail their
// pattern are left out.
std::expected<std::string, FeedbackError> feedback_url(FeedbackKind kind,
                                                       const FeedbackContext& context,
                                                       std::optional<std::string_view> base = {});

} // namespace quarn_storage::feedback
