#pragma once
// The engine registry: the one engine provider the rest of the Core holds. It works out which
// installed packs are engines and of which protocol generation, which engine is selected (the
// default of "music.generate" when that pack is an installed engine, else the first installed
// engine), which driver serves an engine and which driver started each job, and forwards every
// call there.
//
//   auto registry = std::make_shared<EngineRegistry>(host, factory, defaults, runtime);
//   plugin_store.on_change([registry] { registry->invalidate_installed(); });
//
// The installed engines are read through the host once and kept until invalidate_installed()
// (call it on every install, removal or version change of a pack). Drivers are made by the
// factory: the first-generation driver once, at construction; a second-generation driver the
// first time each pack is served, kept for the registry's life.
//
// Thread safety: every operation may be called from any thread. One lock guards the driver cache,
// the job table, the active job and the installed cache; it is never held while awaiting or while
// calling the host (the factory's engine_v2 is the only outside call made under it).
#include "quarn_contract/engine_info.hpp"
#include "quarn_contract/generation_queue.hpp"
#include "quarn_engine/defaults.hpp"
#include "quarn_engine_api/target.hpp"
#include "quarn_engine_api/v2.hpp"
#include "quarn_sdk/manifest.hpp"
#include "quarn_sdk/platform.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn_engine::registry {

using quarn_contract::engine_info::DurationRange;
using quarn_contract::engine_info::InstalledEngineSummary;
using quarn_contract::generation_queue::QueueTarget;
using quarn_engine_api::provider::EngineProvider;
using quarn_sdk::manifest::PluginManifest;

// Protocol generations: one shared first-generation driver, one second-generation driver per pack.
inline constexpr std::uint8_t kFirstGeneration = 1;
inline constexpr std::uint8_t kSecondGeneration = 2;

inline constexpr std::string_view kGenerateOperation = "music.generate";

using Driver = std::shared_ptr<const EngineProvider>;

// One installed pack as the host lists it.
struct InstalledPluginRef {
    std::string plugin_id;
    std::optional<std::string> active_version; // none when no version is active

    bool operator==(const InstalledPluginRef&) const = default;
};

// One installed engine.
struct EngineEntry {
    std::shared_ptr<const PluginManifest> manifest; // of the active version
    std::string plugin_id;
    std::string version;   // the active version
    std::uint8_t protocol; // kFirstGeneration or kSecondGeneration
};

// A second-generation pack's signed descriptor and its hash text (a queue target's
// descriptorHash).
struct SignedDescriptor {
    quarn_engine_api::v2::EngineDescriptorV2 descriptor;
    std::string hash;
};

// What an engine offers for new takes.
struct Surface {
    std::optional<DurationRange> duration;
    std::vector<std::string> models;     // "id@revision"
    std::vector<std::string> operations; // operation id texts
    bool styles = false;                 // takes style adapters
    bool lyrics = false;                 // takes lyrics
};

// The job started last through the registry and not yet settled.
struct ActiveJob {
    std::string job_id;
    std::string plugin_id;

    bool operator==(const ActiveJob&) const = default;
};

class EngineRegistryError {
public:
    struct NotInstalled {
        std::string plugin_id;
        bool operator==(const NotInstalled&) const = default;
    };
    struct Message {
        std::string text;
        bool operator==(const Message&) const = default;
    };
    struct Defaults {
        defaults::EngineDefaultsError error;
        bool operator==(const Defaults&) const = default;
    };
    using Variant = std::variant<NotInstalled, Message, Defaults>;

    template <class V>
    requires std::is_constructible_v<Variant, V> EngineRegistryError(V v) : value_(std::move(v)) {}

    const Variant& variant() const noexcept { return value_; }
    template <class V> const V* get_if() const noexcept { return std::get_if<V>(&value_); }

    // "<id> is not an installed engine"; the message; the defaults error's display text.
    std::string display() const;

    bool operator==(const EngineRegistryError&) const = default;

private:
    Variant value_;
};

template <class T> using RegistryResult = std::expected<T, EngineRegistryError>;

// The installed packs as the Core host sees them.
class EngineHost {
public:
    virtual ~EngineHost() = default;
    // Every installed pack, in an order that is stable between calls (the first engine in it is
    // the fallback selection).
    virtual std::vector<InstalledPluginRef> list_installed() const = 0;
    // The manifest of that installed version; none when it cannot be read.
    virtual std::optional<PluginManifest>
    read_installed_manifest(std::string_view plugin_id, std::string_view version) const = 0;
    // The version's signed descriptor, or a failure text shown as it is.
    virtual std::expected<SignedDescriptor, std::string>
    read_signed_descriptor(std::string_view plugin_id, std::string_view version,
                           const PluginManifest& manifest) const = 0;
    virtual bool sidecar_running(std::string_view plugin_id) const = 0;
    // Where the engine computes (after a fallback from the GPU, say); used only when not empty.
    virtual std::optional<std::string> compute_notice(const PluginManifest& manifest) const = 0;
    virtual quarn_sdk::platform::HostPlatform host_platform() const = 0;
};

// Makes drivers.
class DriverFactory {
public:
    virtual ~DriverFactory() = default;
    // The first-generation driver; asked once, when the registry is built.
    virtual Driver ace_compat() const = 0;
    // A new second-generation driver for the pack; asked at most once per plug-in id.
    virtual Driver engine_v2(std::string_view plugin_id) const = 0;
    // The second-generation canonical-form rule, which needs no driver.
    virtual std::optional<std::string>
    v2_canonical_request_error(const quarn_json::Value& request) const = 0;
};

class EngineRegistry final : public quarn_engine_api::target::EngineTargetProvider {
public:
    // Asks the factory for the first-generation driver; reads nothing. Job watchers run on
    // `runtime`.
    EngineRegistry(std::shared_ptr<const EngineHost> host,
                   std::shared_ptr<const DriverFactory> factory,
                   std::shared_ptr<const defaults::EngineDefaults> defaults,
                   boost::asio::any_io_executor runtime);
    ~EngineRegistry() override;

    // Forgets the installed engines; the next call reads them again through the host.
    void invalidate_installed() const;

    // Engines among the installed packs with an active version and a readable manifest, in the
    // host's order.
    std::vector<EngineEntry> installed_engines() const;
    std::optional<EngineEntry> selected_engine() const;
    // Makes the engine the default of "music.generate". NotInstalled when it is not an installed
    // engine; nothing else changes (no driver is made, running jobs stay where they are).
    RegistryResult<void> select_engine(std::string_view plugin_id) const;
    // Null for a first-generation engine when the factory gave no first-generation driver.
    Driver driver_for(const EngineEntry& engine) const;
    // The first-generation driver (when the factory gave one), then every second-generation
    // driver in creation order.
    std::vector<Driver> all_drivers() const;
    // The driver that started the job, else the first that knows it, else the first-generation
    // driver; a Message error when none knows it and there is no first-generation driver.
    RegistryResult<Driver> driver_of_job(std::string_view job_id) const;
    Surface create_surface(const EngineEntry& engine) const;
    std::vector<InstalledEngineSummary> list_engine_summaries() const;
    std::optional<ActiveJob> active_job() const;

    // The queue target of the selected engine; none when no engine is installed. (As
    // current_target, with the registry's own error.)
    RegistryResult<std::optional<QueueTarget>> selected_target() const;
    // Starts a job on the target's engine (the selected engine without a target) after checking
    // it is still the engine the take was queued for; records it and watches it until it
    // settles. (As start_generate_for, with the registry's own error.)
    RegistryResult<quarn_engine_api::provider::StartResult>
    start_for_target(quarn_engine_api::provider::GenerateRequest request,
                     std::optional<std::string> blueprint, std::optional<QueueTarget> target) const;

    // QueueRecipeRules
    std::optional<std::string>
    canonical_request_error(const quarn_json::Value& request) const override;
    bool valid_blueprint(std::string_view blueprint) const override;
    bool is_comparison_control(
        const quarn_engine_api::provider::GenerateRequest& request) const override;
    std::optional<std::string> comparison_recipe_error(
        const quarn_engine_api::provider::GenerateRequest& control,
        const quarn_engine_api::provider::GenerateRequest& candidate) const override;

    // EngineProvider
    std::string id() const override;
    quarn_engine_api::provider::Async<quarn_engine_api::provider::EngineInfo>
    engine_info() const override;
    std::optional<std::string> active_engine_id() const override;
    std::optional<std::string> request_error(const quarn_json::Value& request) const override;
    quarn_engine_api::provider::Async<quarn_engine_api::provider::GenerateRequest>
    resolve_queued_request(quarn_engine_api::provider::GenerateRequest request) const override;
    quarn_engine_api::provider::Async<quarn_engine_api::provider::ComparisonPair>
    resolve_comparison_pair(quarn_engine_api::provider::GenerateRequest request,
                            quarn_engine_api::provider::ComparisonVariant variant) const override;
    quarn_engine_api::provider::StartResult
    start_generate(quarn_engine_api::provider::GenerateRequest request,
                   std::optional<std::string> blueprint) const override;
    std::expected<quarn_engine_api::provider::JobState, std::string>
    job_state(std::string_view job_id) const override;
    quarn_engine_api::provider::Async<std::optional<quarn_engine_api::provider::JobState>>
    settled(std::string job_id) const override;
    quarn_engine_api::provider::Async<void> cancel_direct(std::string job_id) const override;
    quarn_engine_api::provider::Async<std::optional<std::string>>
    abort_active(std::string code, std::string message) const override;
    std::optional<std::string> blueprint(std::string_view job_id) const override;

    // EngineTargetProvider: the registry's own operations, a registry error becoming a provider
    // error with its display text as message.
    quarn_engine_api::provider::ProviderResult<quarn_engine_api::provider::StartResult>
    start_generate_for(quarn_engine_api::provider::GenerateRequest request,
                       std::optional<std::string> blueprint,
                       std::optional<QueueTarget> target) const override;
    quarn_engine_api::provider::ProviderResult<std::optional<QueueTarget>>
    current_target() const override;

    struct State;

private:
    Driver selected_driver() const;
    std::vector<EngineEntry> read_installed() const;

    std::shared_ptr<const EngineHost> host_;
    std::shared_ptr<const DriverFactory> factory_;
    std::shared_ptr<const defaults::EngineDefaults> defaults_;
    boost::asio::any_io_executor runtime_;
    Driver first_generation_;
    std::shared_ptr<State> state_;
};

} // namespace quarn_engine::registry
