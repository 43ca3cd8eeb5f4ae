#pragma once
// The pack manifest: one JSON object per pack version, the "manifest.json" of every installed
// version and the "manifest" of every catalog entry.
//
// Reading: members by exact name, in any order; a member of the wrong type, or a word outside its
// enumeration, refuses the whole manifest; an optional member given null is absent; the first
// missing required member in table order is reported. Records that keep unknown members store
// them in `extra` (first position, last value); the engine section and executable overrides skip
// them. Writing: named members in table order, absent optional members left out, then `extra`;
// every number as the renderer prints it (1.0 is written 1). What the contents must look like
// (identifier syntax, safe paths, which kind carries which section) is the validator's business.
#include "quarn_contract/engine_info.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/value.hpp"
#include "quarn_sdk/internal.hpp"
#include "quarn_sdk/model_license.hpp"
#include "quarn_sdk/platform.hpp"
#include "quarn_sdk/processor_evaluation.hpp"
#include "quarn_sdk/slots.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_sdk::manifest {

enum class PluginKind : std::uint8_t {
    Engine,
    Processor,
    ImageGen,
    CloudProvider,
    Visualizer,
    UiPack,
    Skin,
    Training
};
enum class AssetSourceKind : std::uint8_t { Vendor, Gcs, Bundled };
enum class AssetUnpack : std::uint8_t { Zip };
enum class AssetAccelerator : std::uint8_t { Cuda, Vulkan, Metal };
enum class AdapterIngress : std::uint8_t { QuarnRootV1 };
enum class CloudProviderId : std::uint8_t { Openrouter, Imagerouter };

} // namespace quarn_sdk::manifest

#define QUARN_SDK_WORDS(E, N, ...)                                                                 \
    template <> struct quarn_json::EnumTags<quarn_sdk::manifest::E> {                              \
        static constexpr std::array<std::string_view, N> tags{__VA_ARGS__};                        \
    };                                                                                             \
    template <>                                                                                    \
    struct quarn_json::Codec<quarn_sdk::manifest::E>                                               \
        : quarn_sdk::internal::Word<quarn_sdk::manifest::E> {};

QUARN_SDK_WORDS(PluginKind, 8, "engine", "processor", "image-gen", "cloud-provider", "visualizer",
                "ui-pack", "skin", "training")
QUARN_SDK_WORDS(AssetSourceKind, 3, "vendor", "gcs", "bundled")
QUARN_SDK_WORDS(AssetUnpack, 1, "zip")
QUARN_SDK_WORDS(AssetAccelerator, 3, "cuda", "vulkan", "metal")
QUARN_SDK_WORDS(AdapterIngress, 1, "quarn-root-v1")
QUARN_SDK_WORDS(CloudProviderId, 2, "openrouter", "imagerouter")
#undef QUARN_SDK_WORDS

namespace quarn_sdk::manifest {

// The execution word is the engine records' own; manifests read it as a word (string only).
using quarn_contract::engine_info::EngineExecution;
using quarn_json::Object;
using quarn_json::Value;

struct AssetSource {
    AssetSourceKind kind = AssetSourceKind::Vendor;
    std::string url;
    Object extra;

    bool operator==(const AssetSource&) const = default;

    static constexpr std::string_view json_name = "AssetSource";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("kind", &AssetSource::kind),
                                  field("url", &AssetSource::url)};
    }
};

struct PluginAsset {
    std::string path;
    std::string sha256;
    double bytes = 0;
    std::vector<AssetSource> sources;
    std::optional<bool> executable;
    std::optional<AssetUnpack> unpack;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::vector<AssetAccelerator>> accel;
    Object extra;

    bool operator==(const PluginAsset&) const = default;

    static constexpr std::string_view json_name = "PluginAsset";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        using A = PluginAsset;
        return quarn_json::Fields{field("path", &A::path),
                                  field("sha256", &A::sha256),
                                  field("bytes", &A::bytes),
                                  field("sources", &A::sources),
                                  field("executable", &A::executable),
                                  field("unpack", &A::unpack),
                                  field("platforms", &A::platforms),
                                  field("accel", &A::accel)};
    }
};

struct ExecutableSpec {
    std::string bin;
    std::optional<std::vector<std::string>> args;
    std::optional<std::string> port_arg;
    std::optional<std::string> session_env;
    std::optional<std::string> health_path;
    std::optional<double> health_timeout_ms;
    std::optional<double> idle_unload_minutes;
    std::optional<std::vector<platform::ExecutableOverride>> platforms;
    Object extra;

    bool operator==(const ExecutableSpec&) const = default;

    static constexpr std::string_view json_name = "ExecutableSpec";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        using X = ExecutableSpec;
        return quarn_json::Fields{field("bin", &X::bin),
                                  field("args", &X::args),
                                  field("portArg", &X::port_arg),
                                  field("sessionEnv", &X::session_env),
                                  field("healthPath", &X::health_path),
                                  field("healthTimeoutMs", &X::health_timeout_ms),
                                  field("idleUnloadMinutes", &X::idle_unload_minutes),
                                  field("platforms", &X::platforms)};
    }
};

struct EnginePreset {
    std::string id;
    std::string name;
    double min_vram_mb = 0;
    Object extra;

    bool operator==(const EnginePreset&) const = default;

    static constexpr std::string_view json_name = "EnginePreset";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("id", &EnginePreset::id),
                                  field("name", &EnginePreset::name),
                                  field("minVramMb", &EnginePreset::min_vram_mb)};
    }
};

// Members it does not name are skipped when read, so they are lost on rewrite.
struct EngineManifestSection {
    std::uint8_t protocol_version = 0;
    std::string descriptor_asset;
    EngineExecution execution = EngineExecution::LocalSidecar;
    std::optional<AdapterIngress> adapter_ingress;

    bool operator==(const EngineManifestSection&) const = default;

    static constexpr std::string_view json_name = "EngineManifestSection";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        using S = EngineManifestSection;
        return quarn_json::Fields{
            field<internal::WholeU8>("protocolVersion", &S::protocol_version),
            field("descriptorAsset", &S::descriptor_asset),
            field<internal::Word<EngineExecution>>("execution", &S::execution),
            field("adapterIngress", &S::adapter_ingress)};
    }
};

struct PluginAuthor {
    std::string name;
    std::optional<std::string> url;
    Object extra;

    bool operator==(const PluginAuthor&) const = default;

    static constexpr std::string_view json_name = "PluginAuthor";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("name", &PluginAuthor::name),
                                  field("url", &PluginAuthor::url)};
    }
};

struct CloudProviderRef {
    CloudProviderId id = CloudProviderId::Openrouter;
    Object extra;

    bool operator==(const CloudProviderRef&) const = default;

    static constexpr std::string_view json_name = "CloudProviderRef";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{quarn_json::field("id", &CloudProviderRef::id)};
    }
};

struct SlotRegistration {
    slots::SlotId slot = slots::SlotId::LibraryToolbar;
    std::string entry;
    std::optional<double> priority;
    Object extra;

    bool operator==(const SlotRegistration&) const = default;

    static constexpr std::string_view json_name = "SlotRegistration";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("slot", &SlotRegistration::slot),
                                  field("entry", &SlotRegistration::entry),
                                  field("priority", &SlotRegistration::priority)};
    }
};

struct PluginManifest {
    std::string id;
    std::string name;
    std::string version;
    PluginKind kind = PluginKind::Engine;
    std::string host_min_version;
    std::optional<std::vector<std::string>> platforms;
    std::vector<std::string> capabilities;
    std::optional<std::vector<SlotRegistration>> slots;
    std::vector<PluginAsset> assets;
    std::optional<ExecutableSpec> executable;
    std::optional<std::vector<EnginePreset>> presets;
    std::optional<EngineManifestSection> engine;
    std::optional<Object> config_schema;
    std::optional<processor_evaluation::ProcessorEvaluationV1> evaluation;
    std::optional<CloudProviderRef> cloud_provider;
    std::string license;
    std::optional<std::vector<model_license::ModelLicenseNotice>> model_licenses;
    PluginAuthor author;
    std::optional<std::string> bug_url;
    Object extra;

    bool operator==(const PluginManifest&) const = default;

    static constexpr std::string_view json_name = "PluginManifest";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        using M = PluginManifest;
        return quarn_json::Fields{field("id", &M::id),
                                  field("name", &M::name),
                                  field("version", &M::version),
                                  field("kind", &M::kind),
                                  field("hostMinVersion", &M::host_min_version),
                                  field("platforms", &M::platforms),
                                  field("capabilities", &M::capabilities),
                                  field("slots", &M::slots),
                                  field("assets", &M::assets),
                                  field("executable", &M::executable),
                                  field("presets", &M::presets),
                                  field("engine", &M::engine),
                                  field<internal::JsJsonObject>("configSchema", &M::config_schema),
                                  field("evaluation", &M::evaluation),
                                  field("cloudProvider", &M::cloud_provider),
                                  field("license", &M::license),
                                  field("modelLicenses", &M::model_licenses),
                                  field("author", &M::author),
                                  field("bugUrl", &M::bug_url)};
    }
};

// True exactly for the eight kind words.
bool is_plugin_kind(std::string_view text);

// The value reader: a JSON object in (left unchanged). Refusals carry no position and name a
// found null "null"; the catalog validation reports them.
quarn_json::Result<PluginManifest> read_manifest_value(const Value& value);

// The text reader of an installed "manifest.json": exactly one object, white space around it. A
// known member given twice is refused; refusals end with " at line L column C".
quarn_json::Result<PluginManifest> read_manifest_text(std::string_view text);

Value manifest_to_value(const PluginManifest& manifest);
// The same members as manifest_to_value, as compact text or indented by `indent` spaces a level.
std::string manifest_to_text(const PluginManifest& manifest, unsigned indent = 0);

} // namespace quarn_sdk::manifest
