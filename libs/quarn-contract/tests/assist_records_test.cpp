#include "quarn_contract/cloud_providers.hpp"
#include "quarn_contract/text_assist.hpp"

#include <gtest/gtest.h>

namespace assist_records_test {

namespace {

using namespace quarn_contract::cloud_providers;
using namespace quarn_contract::text_assist;
using quarn_json::tag_of;
using quarn_json::to_text;

ModelSummaryV1 free_model() {
    ModelSummaryV1 m;
    m.provider = CloudProviderId::Openrouter;
    m.id = "vendor/model:free";
    m.name = "Model";
    m.input_modalities = {"text"};
    m.output_modalities = {"text"};
    m.supported_parameters = {"temperature"};
    m.free = true;
    m.privacy_label = "Prompts may be logged by the provider";
    return m;
}

TEST(CloudRecords, ModelWithoutOptionalFacts) {
    EXPECT_EQ(
        to_text(free_model()),
        R"({"schemaVersion":1,"provider":"openrouter","id":"vendor/model:free","name":"Model",)"
        R"("inputModalities":["text"],"outputModalities":["text"],)"
        R"("supportedParameters":["temperature"],"sizes":[],"free":true,)"
        R"("privacyLabel":"Prompts may be logged by the provider"})");
}

TEST(CloudRecords, ModelWithPricesAndLimits) {
    ModelSummaryV1 m = free_model();
    m.provider = CloudProviderId::Imagerouter;
    m.free = false;
    m.context_window = 131072;
    m.max_output = 8192;
    m.sizes = {"1024x1024"};
    m.price = ModelPriceV1{};
    m.price->input_per_million = 0.5;
    EXPECT_NE(to_text(m).find(R"("contextWindow":131072,"maxOutput":8192,)"
                              R"("supportedParameters":["temperature"],"sizes":["1024x1024"],)"
                              R"("price":{"inputPerMillion":0.5},"free":false)"),
              std::string::npos)
        << to_text(m);
    EXPECT_NE(to_text(m).find(R"("provider":"imagerouter")"), std::string::npos);
    // integral prices are written without a fraction
    EXPECT_EQ(to_text(ModelPriceV1{3.0, 15.0, 0.0, 1.0, 2.5}),
              R"({"inputPerMillion":3,"outputPerMillion":15,"min":0,"typical":1,"max":2.5})");
}

TEST(CloudRecords, ProviderViewAndSnapshot) {
    CloudProviderView p;
    p.id = CloudProviderId::Openrouter;
    p.name = "OpenRouter";
    p.status = CloudProviderStatus::NeedsKey;
    p.enabled = true;
    // set in another order; written in task order
    p.tasks[CloudTask::LyricsAssistance] = false;
    p.tasks[CloudTask::SongIdeas] = true;
    EXPECT_EQ(to_text(p),
              R"({"id":"openrouter","name":"OpenRouter","status":"needs-key","enabled":true,)"
              R"("hasKey":false,"tasks":{"song-ideas":true,"lyrics-assistance":false},)"
              R"("consented":false,"cacheState":"empty"})");
    p.last_error = "401";
    p.last_updated_at = 1700000000000;
    p.cache_state = CloudCacheState::Offline;
    EXPECT_NE(
        to_text(p).find(R"("consented":false,"lastError":"401","lastUpdatedAt":1700000000000,)"
                        R"("cacheState":"offline"})"),
        std::string::npos);

    CloudProvidersSnapshot s;
    EXPECT_EQ(to_text(s),
              R"({"secureStorageAvailable":false,"providers":[],"models":[],"defaults":{}})");
    s.secure_storage_available = true;
    s.defaults[CloudTask::CoverGeneration] = "img/model";
    s.defaults[CloudTask::SongIdeas] = "text/model";
    EXPECT_EQ(to_text(s),
              R"({"secureStorageAvailable":true,"providers":[],"models":[],)"
              R"("defaults":{"song-ideas":"text/model","cover-generation":"img/model"}})");
}

TEST(CloudRecords, TagTexts) {
    const std::pair<std::string_view, std::string_view> tags[] = {
        {tag_of(CloudProviderStatus::Disabled), "disabled"},
        {tag_of(CloudProviderStatus::Ready), "ready"},
        {tag_of(CloudProviderStatus::TestFailed), "test-failed"},
        {tag_of(CloudProviderStatus::OfflineCache), "offline-cache"},
        {tag_of(CloudProviderStatus::AdapterUnavailable), "adapter-unavailable"},
        {tag_of(CloudProviderStatus::SecureStorageUnavailable), "secure-storage-unavailable"},
        {tag_of(CloudCacheState::Fresh), "fresh"},
        {tag_of(CloudCacheState::Stale), "stale"},
        {tag_of(TextProviderId::Local), "local"},
        {tag_of(AssistTask::LyricsAssistance), "lyrics-assistance"},
        {tag_of(LocalHost::Ipv4Loopback), "127.0.0.1"},
        {tag_of(LocalHost::Localhost), "localhost"},
        {tag_of(LocalHost::Ipv6Loopback), "[::1]"},
    };
    for (const auto& [got, want] : tags)
        EXPECT_EQ(got, want);
}

TEST(TextAssistRecords, LocalModelView) {
    LocalModelView v;
    v.host = LocalHost::Ipv6Loopback;
    v.port = 11434;
    EXPECT_EQ(to_text(v), R"({"enabled":false,"host":"[::1]","port":11434,"models":[]})");
    v.enabled = true;
    v.models = {"llama"};
    v.last_model = "llama";
    v.last_error = "refused";
    v.last_checked_at = 12;
    EXPECT_EQ(to_text(v), R"({"enabled":true,"host":"[::1]","port":11434,"models":["llama"],)"
                          R"("lastModel":"llama","lastError":"refused","lastCheckedAt":12})");
}

TEST(TextAssistRecords, Options) {
    AssistOptions o;
    o.task = AssistTask::LyricsAssistance;
    o.running = true;
    AssistProviderOption cloud{
        TextProviderId::Openrouter, "OpenRouter", true, std::nullopt, {}, "m/1"};
    cloud.models = {{"m/1", "One", 0.25, 1.0, false},
                    {"m/2", "Two", std::nullopt, std::nullopt, true}};
    AssistProviderOption local{TextProviderId::Local, "Local model", false, "switched off", {},
                               std::nullopt};
    o.providers = {cloud, local};
    EXPECT_EQ(
        to_text(o),
        R"({"task":"lyrics-assistance","running":true,"providers":[)"
        R"({"id":"openrouter","name":"OpenRouter","available":true,"models":[)"
        R"({"id":"m/1","name":"One","inputPerMillion":0.25,"outputPerMillion":1,"free":false},)"
        R"({"id":"m/2","name":"Two","free":true}],"defaultModel":"m/1"},)"
        R"({"id":"local","name":"Local model","available":false,"reason":"switched off","models":[]}]})");
}

TEST(TextAssistRecords, OutcomeIsTaggedByStatus) {
    EXPECT_EQ(to_text(AssistOutcome{AssistCancelled{}}), R"({"status":"cancelled"})");
    EXPECT_EQ(
        to_text(AssistOutcome{AssistDone{"lofi, tape", TextProviderId::Local, "llama", true}}),
        R"({"status":"done","text":"lofi, tape","provider":"local","model":"llama","truncated":true})");
}

} // namespace

} // namespace assist_records_test
