#pragma once
// The application manifest ("vexlo-plugin.json", schema "vexlo-plugin/1") through which the maker's
// desktop applications describe themselves to each other, the outcome of reading any checked
// record of the protocol, and the manifest's checks in their fixed order.
#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexlo_protocol::manifest {

inline constexpr std::string_view kSchema = "vexlo-plugin/1";
inline constexpr std::string_view kFileName = "vexlo-plugin.json";

struct VexloIcon {
    std::string png;
    std::optional<std::string> svg;
    bool operator==(const VexloIcon&) const = default;
    static constexpr std::string_view json_name = "VexloIcon";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("png", &VexloIcon::png), field("svg", &VexloIcon::svg)};
    }
};

struct VexloLaunch {
    std::string path;
    bool single_instance = false;
    std::uint32_t ready_timeout_ms = 15000;
    bool operator==(const VexloLaunch&) const = default;
    static constexpr std::string_view json_name = "VexloLaunch";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{
            field("path", &VexloLaunch::path),
            field("singleInstance", &VexloLaunch::single_instance),
            field("readyTimeoutMs", &VexloLaunch::ready_timeout_ms).defaulted()};
    }
};

struct VexloIpc {
    std::string transport;
    std::string base_path;
    bool operator==(const VexloIpc&) const = default;
    static constexpr std::string_view json_name = "VexloIpc";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("transport", &VexloIpc::transport),
                                  field("basePath", &VexloIpc::base_path)};
    }
};

struct VerbOffer {
    std::string verb;
    std::uint32_t v = 0;
    bool operator==(const VerbOffer&) const = default;
    static constexpr std::string_view json_name = "VerbOffer";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("verb", &VerbOffer::verb), field("v", &VerbOffer::v)};
    }
};

struct VerbAccept {
    std::string verb;
    std::uint32_t v = 0;
    std::optional<std::vector<std::string>> asset_kinds;
    std::optional<std::vector<std::string>> formats;
    std::optional<std::uint64_t> max_bytes;
    bool operator==(const VerbAccept&) const = default;
    static constexpr std::string_view json_name = "VerbAccept";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("verb", &VerbAccept::verb), field("v", &VerbAccept::v),
                                  field("assetKinds", &VerbAccept::asset_kinds),
                                  field("formats", &VerbAccept::formats),
                                  field("maxBytes", &VerbAccept::max_bytes)};
    }
};

struct VexloVerbs {
    std::vector<VerbOffer> offers;
    std::vector<VerbAccept> accepts;
    bool operator==(const VexloVerbs&) const = default;
    static constexpr std::string_view json_name = "VexloVerbs";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("offers", &VexloVerbs::offers).defaulted(),
                                  field("accepts", &VexloVerbs::accepts).defaulted()};
    }
};

struct VexloSignature {
    std::string alg;
    std::string key_id;
    std::string sig;
    bool operator==(const VexloSignature&) const = default;
    static constexpr std::string_view json_name = "VexloSignature";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("alg", &VexloSignature::alg),
                                  field("keyId", &VexloSignature::key_id),
                                  field("sig", &VexloSignature::sig)};
    }
};

struct VexloPlugin {
    std::string schema;
    std::string id;
    std::string name;
    std::string version;
    std::string publisher;
    std::uint32_t api_version = 0;
    std::string core_api;
    VexloIcon icon;
    std::vector<std::string> capabilities;
    VexloLaunch launch;
    VexloIpc ipc;
    VexloVerbs verbs;
    std::optional<VexloSignature> signature;
    bool operator==(const VexloPlugin&) const = default;
    static constexpr std::string_view json_name = "VexloPlugin";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("schema", &VexloPlugin::schema),
                                  field("id", &VexloPlugin::id),
                                  field("name", &VexloPlugin::name),
                                  field("version", &VexloPlugin::version),
                                  field("publisher", &VexloPlugin::publisher),
                                  field("apiVersion", &VexloPlugin::api_version),
                                  field("coreApi", &VexloPlugin::core_api),
                                  field("icon", &VexloPlugin::icon),
                                  field("capabilities", &VexloPlugin::capabilities),
                                  field("launch", &VexloPlugin::launch),
                                  field("ipc", &VexloPlugin::ipc),
                                  field("verbs", &VexloPlugin::verbs),
                                  field("signature", &VexloPlugin::signature)};
    }
};

// The manifest as JSON, members in declaration order, absent optionals left out.
quarn_json::Value to_value(const VexloPlugin& plugin);
// Two-space pretty text, no trailing line break: the registered file's form.
std::string to_pretty_text(const VexloPlugin& plugin);

} // namespace vexlo_protocol::manifest

namespace vexlo_protocol::manifest::error {

struct VexloRefusal {
    enum class Kind : std::uint8_t {
        Unreadable,
        Malformed,
        BadId,
        BadName,
        BadVersion,
        Unsupported,
        LaunchPathNotAbsolute,
        ReadyTimeoutOutOfRange,
        BadIpc,
        BadVerbName,
        UndefinedVerb,
        BadIconPath,
        BadSignatureAlg,
        BadRunAdvert,
    };
    Kind kind = Kind::Malformed;
    // The values each kind carries, as its text shows them (already quoted where quoted).
    std::string a;
    std::string b;
    std::string c;

    static VexloRefusal unreadable(std::string detail);
    static VexloRefusal malformed(std::string detail);
    static VexloRefusal bad_run_advert(std::string member, std::string reason);

    // How the refusal is shown everywhere.
    std::string text() const;
    bool operator==(const VexloRefusal&) const = default;
};

template <class T> struct Valid { T record; };
struct UnknownSchema {
    std::optional<std::string> schema;
};
struct Refused {
    std::vector<VexloRefusal> refusals;
};
template <class T> using VexloOutcome = std::variant<Valid<T>, UnknownSchema, Refused>;

// A text in double quotes with backslash escapes for quotes, backslashes and control characters.
std::string debug_quoted(std::string_view text);
// None, or Some("schema") with the schema quoted.
std::string debug_schema(const std::optional<std::string>& schema);
// The texts of a refusal list joined with "; ".
std::string joined(const std::vector<VexloRefusal>& refusals);

// The decoding step shared by the checked records: the record, or a finished outcome. The schema
// is judged before any other member. Repeated keys keep their last value.
template <class T>
std::variant<T, VexloOutcome<T>> decode(std::string_view text, std::string_view expected) {
    using Out = std::variant<T, VexloOutcome<T>>;
    const auto malformed = [](std::string detail) {
        return Out(std::in_place_index<1>, Refused{{VexloRefusal::malformed(std::move(detail))}});
    };
    auto value =
        quarn_json::parse(text, quarn_json::ParseOptions{quarn_json::DuplicateKeys::LastWins});
    if (!value) return malformed(value.error().display());
    if (!value->is_object()) return malformed("expected an object");
    const auto* schema = value->get_object().if_contains("schema");
    if (!schema || !schema->is_string()) return Out(std::in_place_index<1>, UnknownSchema{});
    if (std::string_view(schema->get_string()) != expected)
        return Out(std::in_place_index<1>, UnknownSchema{std::string(schema->get_string())});
    auto record = quarn_json::from_value<T>(*value);
    if (!record) return malformed(record.error().display());
    return Out(std::in_place_index<0>, std::move(*record));
}

// The whole file as text, or the system's error text.
std::optional<std::string> read_text(const std::filesystem::path& path, std::string& error);

} // namespace vexlo_protocol::manifest::error

namespace vexlo_protocol::manifest::check {

bool is_vexlo_id(std::string_view text);
bool is_absolute_local_path(std::string_view text);
// One of the verbs the schema defines ("track.open", "analysis.result"), any version.
bool is_known_verb(std::string_view verb);

std::vector<error::VexloRefusal> plugin_refusals(const VexloPlugin& plugin);
error::VexloOutcome<VexloPlugin> parse_vexlo_plugin(std::string_view text);
error::VexloOutcome<VexloPlugin> read_vexlo_plugin(const std::filesystem::path& path);

} // namespace vexlo_protocol::manifest::check
