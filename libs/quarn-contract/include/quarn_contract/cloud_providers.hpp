#pragma once
// The outside model services of the writing and cover assistance (OpenRouter for text models,
// ImageRouter for image models) as the renderer sees them: their state, settings and normalised
// model lists. The model records are also what the providers keep in their model caches.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarn_contract::cloud_providers {

using quarn_json::field;

enum class CloudProviderId { Openrouter, Imagerouter };
enum class CloudProviderStatus {
    Disabled,
    NeedsKey,
    Ready,
    TestFailed,
    OfflineCache,
    AdapterUnavailable,
    SecureStorageUnavailable,
};
enum class CloudCacheState { Empty, Fresh, Stale, Offline };
enum class CloudTask { SongIdeas, LyricsAssistance, CoverGeneration };

} // namespace quarn_contract::cloud_providers

template <> struct quarn_json::EnumTags<quarn_contract::cloud_providers::CloudProviderId> {
    static constexpr std::array<std::string_view, 2> tags{"openrouter", "imagerouter"};
};
template <> struct quarn_json::EnumTags<quarn_contract::cloud_providers::CloudProviderStatus> {
    static constexpr std::array<std::string_view, 7> tags{"disabled",
                                                          "needs-key",
                                                          "ready",
                                                          "test-failed",
                                                          "offline-cache",
                                                          "adapter-unavailable",
                                                          "secure-storage-unavailable"};
};
template <> struct quarn_json::EnumTags<quarn_contract::cloud_providers::CloudCacheState> {
    static constexpr std::array<std::string_view, 4> tags{"empty", "fresh", "stale", "offline"};
};
template <> struct quarn_json::EnumTags<quarn_contract::cloud_providers::CloudTask> {
    static constexpr std::array<std::string_view, 3> tags{"song-ideas", "lyrics-assistance",
                                                          "cover-generation"};
};

namespace quarn_contract::cloud_providers {

// Prices of one model; every key is left out when absent.
struct ModelPriceV1 {
    std::optional<double> input_per_million;
    std::optional<double> output_per_million;
    std::optional<double> min;
    std::optional<double> typical;
    std::optional<double> max;

    static constexpr std::string_view json_name = "ModelPriceV1";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("inputPerMillion", &ModelPriceV1::input_per_million),
                                  field("outputPerMillion", &ModelPriceV1::output_per_million),
                                  field("min", &ModelPriceV1::min),
                                  field("typical", &ModelPriceV1::typical),
                                  field("max", &ModelPriceV1::max)};
    }
};

// One model of a provider, normalised from the service's registry.
struct ModelSummaryV1 {
    std::uint8_t schema_version = 1;
    CloudProviderId provider = CloudProviderId::Openrouter;
    std::string id;
    std::string name;
    std::vector<std::string> input_modalities;
    std::vector<std::string> output_modalities;
    std::optional<std::uint64_t> context_window;
    std::optional<std::uint64_t> max_output;
    std::vector<std::string> supported_parameters;
    std::vector<std::string> sizes;
    std::optional<ModelPriceV1> price;
    bool free = false;
    std::string privacy_label;

    static constexpr std::string_view json_name = "ModelSummaryV1";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("schemaVersion", &ModelSummaryV1::schema_version),
            field("provider", &ModelSummaryV1::provider),
            field("id", &ModelSummaryV1::id),
            field("name", &ModelSummaryV1::name),
            field("inputModalities", &ModelSummaryV1::input_modalities),
            field("outputModalities", &ModelSummaryV1::output_modalities),
            field("contextWindow", &ModelSummaryV1::context_window),
            field("maxOutput", &ModelSummaryV1::max_output),
            field("supportedParameters", &ModelSummaryV1::supported_parameters),
            field("sizes", &ModelSummaryV1::sizes),
            field("price", &ModelSummaryV1::price),
            field("free", &ModelSummaryV1::free),
            field("privacyLabel", &ModelSummaryV1::privacy_label)};
    }
};

// One outside service. "tasks" holds the tasks the service offers, written in task order.
struct CloudProviderView {
    CloudProviderId id = CloudProviderId::Openrouter;
    std::string name;
    CloudProviderStatus status = CloudProviderStatus::Disabled;
    bool enabled = false;
    bool has_key = false;
    std::map<CloudTask, bool> tasks;
    bool consented = false;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> last_updated_at; // milliseconds since the Unix epoch
    CloudCacheState cache_state = CloudCacheState::Empty;

    static constexpr std::string_view json_name = "CloudProviderView";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("id", &CloudProviderView::id),
                                  field("name", &CloudProviderView::name),
                                  field("status", &CloudProviderView::status),
                                  field("enabled", &CloudProviderView::enabled),
                                  field("hasKey", &CloudProviderView::has_key),
                                  field("tasks", &CloudProviderView::tasks),
                                  field("consented", &CloudProviderView::consented),
                                  field("lastError", &CloudProviderView::last_error),
                                  field("lastUpdatedAt", &CloudProviderView::last_updated_at),
                                  field("cacheState", &CloudProviderView::cache_state)};
    }
};

// The answer to "cloud-providers:snapshot"; "defaults" names the default model of each task that
// has one, in task order.
struct CloudProvidersSnapshot {
    bool secure_storage_available = false;
    std::vector<CloudProviderView> providers;
    std::vector<ModelSummaryV1> models;
    std::map<CloudTask, std::string> defaults;

    static constexpr std::string_view json_name = "CloudProvidersSnapshot";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("secureStorageAvailable", &CloudProvidersSnapshot::secure_storage_available),
            field("providers", &CloudProvidersSnapshot::providers),
            field("models", &CloudProvidersSnapshot::models),
            field("defaults", &CloudProvidersSnapshot::defaults)};
    }
};

} // namespace quarn_contract::cloud_providers

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::cloud_providers::CloudProvidersSnapshot);
