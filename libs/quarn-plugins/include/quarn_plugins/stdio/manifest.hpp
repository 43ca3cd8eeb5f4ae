#pragma once
// The manifest of a stdio tool plug-in ("vexlo-plugin.json" in its folder). The file name is
// shared with sibling application manifests, which are told apart by content.
#include "quarn_json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn_plugins::stdio::manifest {

inline constexpr std::string_view kManifestFile = "vexlo-plugin.json";

struct Capability {
    std::string verb;
    std::string title;
    std::vector<std::string> applies_to;
    quarn_json::Value input;  // null when absent
    quarn_json::Value output; // null when absent

    // The string member "attachment_kind" of `output`, when it is an object holding one.
    std::optional<std::string> attachment_kind() const;
    bool operator==(const Capability&) const = default;
};

struct StdioManifest {
    std::string id;
    std::string name;
    std::string version;
    std::string description;
    std::string publisher;
    std::string entry; // the Linux entry, checked
    std::vector<std::string> args;
    std::vector<Capability> capabilities;
    bool operator==(const StdioManifest&) const = default;
};

enum class Contract : std::uint8_t {
    SiblingApp, // a string member "schema"
    StdioJsonl, // "/ipc/kind" is "stdio-jsonl" and "manifest_version" is present
    NotStdio,
};

Contract contract_of(const quarn_json::Value& document);

struct Rejection {
    enum class Kind : std::uint8_t { Sibling, NotStdio, Invalid };
    Kind kind = Kind::Invalid;
    std::vector<std::string> problems; // Invalid only, in rule order

    // "http sibling manifest, not a stdio plugin", "not a stdio-jsonl plugin manifest", or the
    // problems joined with "; ".
    std::string reason() const;
};

using Parsed = std::variant<StdioManifest, Rejection>;

// Classification, reading (a wrong type, missing "manifest_version", "ipc", "ipc.protocol" or
// capability "verb", or a repeated member is "malformed manifest: <reader's message>"), then the
// rules: manifest_version and ipc.protocol the integer 1, a reverse-DNS id, a name that is not
// blank, a valid Linux entry. Every rule's problem is collected.
Parsed parse_stdio_manifest(const quarn_json::Value& document);
// The same from the file's text (already known to be one JSON value), so that a member given
// twice is seen.
Parsed parse_stdio_manifest_text(std::string_view text, const quarn_json::Value& document);

} // namespace quarn_plugins::stdio::manifest
