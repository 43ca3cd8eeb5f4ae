#pragma once
// Validators of outside documents of the pack format: pack manifests, the catalog and skin
// descriptors. Each runs every rule, collects every problem as "<path>: <text>" (a member adds
// "." and its name to its parent's path, an array element "[<index>]"), and returns either the
// typed record or the whole list. They are pure functions and safe to call from any thread.
#include "quarn_json/value.hpp"
#include "quarn_sdk/catalog.hpp"
#include "quarn_sdk/manifest.hpp"
#include "quarn_sdk/parse_result.hpp"
#include "quarn_sdk/skin.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_sdk::validate {

using parse_result::ParseErrors;

// The patterns (whole-text matches; "$" only at the very end, so a trailing line break fails).
inline constexpr std::string_view PLUGIN_ID = R"(^[a-z0-9]+(?:\.[a-z0-9-]+)+$)";
inline constexpr std::string_view SEMVER =
    R"(^[0-9]+\.[0-9]+\.[0-9]+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$)";
inline constexpr std::string_view SHA256 = R"(^[a-f0-9]{64}$)";

bool matches_plugin_id(std::string_view text);
bool matches_semver(std::string_view text);
bool matches_sha256(std::string_view text);

// True when the first 8 bytes are "https://" in any ASCII letter case ("https://" alone passes).
bool starts_https(std::string_view text);

// The list one validation run appends to, in the order the rules fire.
class Errors {
public:
    void add(std::string_view path, std::string_view text);
    // A message that already carries its path (from a nested validation).
    void add_message(std::string message) { messages_.push_back(std::move(message)); }
    bool empty() const { return messages_.empty(); }
    std::size_t size() const { return messages_.size(); }
    const std::vector<std::string>& messages() const { return messages_; }
    std::vector<std::string> take() { return std::move(messages_); }

private:
    std::vector<std::string> messages_;
};

// Shared member checks: each looks `name` up in `object` and adds at most one message at
// "<path>.<name>".
// Present, a string, not empty (a string of blanks passes): "expected a non-empty string".
void check_string(Errors& errors, const quarn_json::Object& object, std::string_view name,
                  std::string_view path);
// A string matching SEMVER: "expected a SemVer string".
void check_semver(Errors& errors, const quarn_json::Object& object, std::string_view name,
                  std::string_view path);
// Absent, or any string: "expected a string".
void check_optional_string(Errors& errors, const quarn_json::Object& object, std::string_view name,
                           std::string_view path);
// A non-empty string that is a safe relative path (vexlo_protocol::path::is_safe_rel_path).
void check_rel_path(Errors& errors, const quarn_json::Object& object, std::string_view name,
                    std::string_view path);
// "platforms": absent, or a non-empty array of distinct platform targets.
void check_platforms(Errors& errors, const quarn_json::Object& object, std::string_view path);

// Checks one pack manifest and reads it. `prefix` starts every message
// (e.g. "catalog.plugins[3].manifest").
std::expected<manifest::PluginManifest, ParseErrors>
parse_manifest_at(const quarn_json::Value& value, std::string_view prefix);

// Which catalog a document is: the public one, or the private processor lab catalog (evaluated
// processor packs only, never of the public distribution).
enum class CatalogKind : std::uint8_t { Public, Lab };

// Checks a catalog document (paths start with "catalog", for the lab catalog with "lab catalog")
// and every entry's manifest.
std::expected<catalog::Catalog, ParseErrors> parse_catalog(const quarn_json::Value& value,
                                                           CatalogKind kind = CatalogKind::Public);

// Checks a skin descriptor ("skin.json") and keeps the known tokens with usable values.
std::expected<skin::InstalledSkin, ParseErrors>
parse_skin_descriptor_at(const quarn_json::Value& value, std::string_view prefix);

} // namespace quarn_sdk::validate
