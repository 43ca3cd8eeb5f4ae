#include "quarn_plugins/stdio/manifest.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_plugins/paths.hpp"
#include "quarn_plugins/stdio/entry.hpp"
#include "quarn_plugins/zip_guard.hpp"

namespace quarn_plugins::stdio::manifest {
namespace {

using quarn_json::field;
using quarn_json::Value;

// The manifest as read, before the rules. Members not named here are skipped at every level.
struct RawIpc {
    std::string kind;
    Value protocol;
    std::vector<std::string> args;

    static constexpr std::string_view json_name = "Ipc";
    static constexpr bool json_positional = false;
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("kind", &RawIpc::kind).defaulted(),
                                  field("protocol", &RawIpc::protocol),
                                  field("args", &RawIpc::args).defaulted()};
    }
};

struct RawCapability {
    std::string verb;
    std::string title;
    std::vector<std::string> applies_to;
    Value input;
    Value output;

    static constexpr std::string_view json_name = "Capability";
    static constexpr bool json_positional = false;
    static constexpr auto json_fields() {
        using C = RawCapability;
        return quarn_json::Fields{field("verb", &C::verb), field("title", &C::title).defaulted(),
                                  field("applies_to", &C::applies_to).defaulted(),
                                  field("input", &C::input).defaulted(),
                                  field("output", &C::output).defaulted()};
    }
};

struct RawManifest {
    Value manifest_version;
    std::string id;
    std::string name;
    std::string version;
    std::string description;
    std::string publisher;
    Value entry;
    RawIpc ipc;
    std::vector<RawCapability> capabilities;

    static constexpr std::string_view json_name = "StdioManifest";
    static constexpr bool json_positional = false;
    static constexpr auto json_fields() {
        using M = RawManifest;
        return quarn_json::Fields{field("manifest_version", &M::manifest_version),
                                  field("id", &M::id).defaulted(),
                                  field("name", &M::name).defaulted(),
                                  field("version", &M::version).defaulted(),
                                  field("description", &M::description).defaulted(),
                                  field("publisher", &M::publisher).defaulted(),
                                  field("entry", &M::entry).defaulted(),
                                  field("ipc", &M::ipc),
                                  field("capabilities", &M::capabilities).defaulted()};
    }
};

bool is_integer_one(const Value& v) {
    return (v.is_int64() && v.get_int64() == 1) || (v.is_uint64() && v.get_uint64() == 1);
}

Parsed validate(const quarn_json::Result<RawManifest>& raw) {
    if (!raw)
        return Rejection{Rejection::Kind::Invalid,
                         {"malformed manifest: " + raw.error().display()}};
    std::vector<std::string> problems;
    if (!is_integer_one(raw->manifest_version))
        problems.push_back("unsupported manifest_version " +
                           quarn_json::to_string(raw->manifest_version));
    if (!is_integer_one(raw->ipc.protocol))
        problems.push_back("unsupported ipc.protocol " + quarn_json::to_string(raw->ipc.protocol));
    if (!paths::is_safe_segment(raw->id) || raw->id.find('.') == std::string::npos)
        problems.push_back("id " + zip_guard::quoted(raw->id) + " is not a reverse-DNS segment");
    if (quarn_contract::unicode::is_blank(raw->name)) problems.push_back("name is empty");
    std::string entry;
    if (const auto* o = raw->entry.if_object()) {
        if (const auto* linux_entry = o->if_contains("linux");
            linux_entry && linux_entry->is_string())
            entry = std::string(linux_entry->get_string());
    }
    if (auto problem = entry::check_entry(entry)) problems.push_back(std::move(*problem));
    if (!problems.empty()) return Rejection{Rejection::Kind::Invalid, std::move(problems)};

    StdioManifest m;
    m.id = raw->id;
    m.name = raw->name;
    m.version = raw->version;
    m.description = raw->description;
    m.publisher = raw->publisher;
    m.entry = std::move(entry);
    m.args = raw->ipc.args;
    for (const auto& c : raw->capabilities)
        m.capabilities.push_back({c.verb, c.title, c.applies_to, c.input, c.output});
    return m;
}

std::optional<Rejection> classify(const Value& document) {
    switch (contract_of(document)) {
    case Contract::SiblingApp:
        return Rejection{Rejection::Kind::Sibling, {}};
    case Contract::NotStdio:
        return Rejection{Rejection::Kind::NotStdio, {}};
    case Contract::StdioJsonl:
        break;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> Capability::attachment_kind() const {
    if (const auto* o = output.if_object()) {
        if (const auto* k = o->if_contains("attachment_kind"); k && k->is_string())
            return std::string(k->get_string());
    }
    return std::nullopt;
}

Contract contract_of(const Value& document) {
    const auto* o = document.if_object();
    if (o == nullptr) return Contract::NotStdio;
    if (const auto* schema = o->if_contains("schema"); schema && schema->is_string())
        return Contract::SiblingApp;
    const auto* ipc = o->if_contains("ipc");
    const auto* kind = ipc && ipc->is_object() ? ipc->get_object().if_contains("kind") : nullptr;
    if (kind && kind->is_string() && kind->get_string() == "stdio-jsonl" &&
        o->contains("manifest_version"))
        return Contract::StdioJsonl;
    return Contract::NotStdio;
}

std::string Rejection::reason() const {
    switch (kind) {
    case Kind::Sibling:
        return "http sibling manifest, not a stdio plugin";
    case Kind::NotStdio:
        return "not a stdio-jsonl plugin manifest";
    case Kind::Invalid:
        break;
    }
    std::string joined;
    for (const auto& p : problems) {
        if (!joined.empty()) joined += "; ";
        joined += p;
    }
    return joined;
}

Parsed parse_stdio_manifest(const Value& document) {
    if (auto rejected = classify(document)) return *rejected;
    return validate(quarn_json::from_value<RawManifest>(document));
}

Parsed parse_stdio_manifest_text(std::string_view text, const Value& document) {
    if (auto rejected = classify(document)) return *rejected;
    return validate(quarn_json::from_text<RawManifest>(text));
}

} // namespace quarn_plugins::stdio::manifest
