// The provider settings, model caches and old keys file on real files: exact document bytes,
// the tolerant readers, and documents that must not be replaced.
#include "quarn_cloud/store.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

namespace cloud_store_test {
namespace {

using quarn_json::Value;
using quarn_test::read_file;
using quarn_test::run_awaitable;
using quarn_test::TempDir;
using quarn_test::write_file;
namespace st = quarn_cloud::store;
namespace cp = quarn_contract::cloud_providers;

Value json(std::string_view text) {
    auto v = quarn_json::parse(text);
    if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
    return *v;
}

constexpr std::string_view kFreshDocument = R"({
 "version": 1,
 "providers": {
  "openrouter": {
   "enabled": false,
   "consented": false,
   "tasks": {
    "song-ideas": false,
    "lyrics-assistance": false,
    "cover-generation": false
   }
  },
  "imagerouter": {
   "enabled": false,
   "consented": false,
   "tasks": {
    "song-ideas": false,
    "lyrics-assistance": false,
    "cover-generation": false
   }
  }
 },
 "defaults": {}
})";

std::string model_json(std::string_view id, std::string_view provider = "openrouter",
                       std::string_view outputs = R"(["text"])") {
    return fmt::format(R"({{"schemaVersion":1,"provider":"{}","id":"{}","name":"{}",)"
                       R"("inputModalities":["text"],"outputModalities":{},)"
                       R"("supportedParameters":[],"sizes":[],"free":true,"privacyLabel":"x"}})",
                       provider, id, id, outputs);
}

TEST(CloudStoreSettings, FreshDocumentBytesAndFolderCreation) {
    TempDir dir;
    st::FileCloudStore store(dir / "nested" / "data");
    EXPECT_TRUE(run_awaitable(store.load_settings()).is_null());
    EXPECT_EQ(st::parse_settings(nullptr), st::CloudSettingsDocument::fresh());
    auto saved = run_awaitable(store.save_settings(st::parse_settings(nullptr)));
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_EQ(read_file(dir / "nested" / "data" / "cloud-providers.json"), kFreshDocument);
}

TEST(CloudStoreSettings, TolerantReader) {
    const std::string long_error(181, 'e');
    struct Case {
        std::string name;
        std::string doc;
        std::function<void(const st::CloudSettingsDocument&)> check;
    };
    const auto fresh = st::CloudSettingsDocument::fresh();
    const std::vector<Case> cases = {
        {"version 2 reads as defaults",
         R"({"version":2,"providers":{"openrouter":{"enabled":true,"consented":true}},"defaults":{"song-ideas":"m"}})",
         [&](const auto& d) { EXPECT_EQ(d, fresh); }},
        {"no version", R"({"providers":{"openrouter":{"enabled":true}}})",
         [&](const auto& d) { EXPECT_EQ(d, fresh); }},
        {"version 1.0 counts",
         R"({"version":1.0,"providers":{"openrouter":{"enabled":true,"consented":true,"tasks":{"song-ideas":true,"lyrics-assistance":1}}}})",
         [](const auto& d) {
             const auto& o = d.providers.at(cp::CloudProviderId::Openrouter);
             EXPECT_TRUE(o.enabled);
             EXPECT_TRUE(o.consented);
             EXPECT_TRUE(o.tasks.at(cp::CloudTask::SongIdeas));
             EXPECT_FALSE(o.tasks.at(cp::CloudTask::LyricsAssistance));
             EXPECT_EQ(o.tasks.size(), 3u);
         }},
        {"tasks need consent",
         R"({"version":1,"providers":{"openrouter":{"enabled":"yes","consented":false,"tasks":{"song-ideas":true}}}})",
         [](const auto& d) {
             const auto& o = d.providers.at(cp::CloudProviderId::Openrouter);
             EXPECT_FALSE(o.enabled);
             EXPECT_FALSE(o.tasks.at(cp::CloudTask::SongIdeas));
         }},
        {"last error bounds and re-entry flag",
         R"({"version":1,"providers":{"openrouter":{"lastError":")" + long_error +
             R"(","keyReentryNotified":false},"imagerouter":{"lastError":"","keyReentryNotified":true}}})",
         [](const auto& d) {
             EXPECT_FALSE(d.providers.at(cp::CloudProviderId::Openrouter).last_error);
             EXPECT_FALSE(d.providers.at(cp::CloudProviderId::Openrouter).key_reentry_notified);
             EXPECT_FALSE(d.providers.at(cp::CloudProviderId::Imagerouter).last_error);
             EXPECT_EQ(d.providers.at(cp::CloudProviderId::Imagerouter).key_reentry_notified, true);
         }},
        {"defaults kept unchanged, bad ones dropped",
         R"({"version":1,"defaults":{"song-ideas":" a/b ","lyrics-assistance":"","cover-generation":7}})",
         [](const auto& d) {
             EXPECT_EQ(d.defaults.size(), 1u);
             EXPECT_EQ(d.defaults.at(cp::CloudTask::SongIdeas), " a/b ");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(st::parse_settings(json(c.doc)));
    }
    // A false re-entry flag is not written back.
    const auto doc = st::parse_settings(
        json(R"({"version":1,"providers":{"openrouter":{"keyReentryNotified":false}}})"));
    EXPECT_EQ(quarn_json::to_string(st::settings_json(doc)).find("keyReentryNotified"),
              std::string::npos);
}

TEST(CloudStoreSettings, NewerVersionIsNeverReplaced) {
    TempDir dir;
    st::FileCloudStore store(dir.path());
    const std::string newer = R"({"version":2,"providers":{},"future":[1,2,3]})";
    write_file(dir / "cloud-providers.json", newer);
    EXPECT_EQ(st::parse_settings(run_awaitable(store.load_settings())),
              st::CloudSettingsDocument::fresh());
    auto saved = run_awaitable(store.save_settings(st::CloudSettingsDocument::fresh()));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().display(), st::kNewerSettings);
    EXPECT_EQ(read_file(dir / "cloud-providers.json"), newer);
    EXPECT_EQ(quarn_test::entries(dir.path()), std::vector<std::string>{"cloud-providers.json"});
}

// A settings file that cannot be read (a named pipe in its place, or one larger than settings can
// be) is not damaged: it may be the user's settings, so no save is written over it.
TEST(CloudStoreSettings, AFileThatCannotBeReadIsNeverReplaced) {
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a named pipe" : "over the cap");
        TempDir dir;
        st::FileCloudStore store(dir.path());
        const auto file = dir / "cloud-providers.json";
        if (fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            write_file(file, "{");
            std::filesystem::resize_file(file, (std::uintmax_t{16} << 20) + 1);
        }
        EXPECT_TRUE(run_awaitable(store.load_settings()).is_null());
        auto saved = run_awaitable(store.save_settings(st::CloudSettingsDocument::fresh()));
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(std::filesystem::symlink_status(file).type(),
                  fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::regular);
        EXPECT_EQ(quarn_test::entries(dir.path()),
                  std::vector<std::string>{"cloud-providers.json"});
    }
}

TEST(CloudStoreSettings, UnparsableDocumentIsSetAsideUnderUniqueNames) {
    TempDir dir;
    st::FileCloudStore store(dir.path());
    for (const std::string damaged : {"{\"version\":1,", "not json at all"}) {
        write_file(dir / "cloud-providers.json", damaged);
        EXPECT_TRUE(run_awaitable(store.load_settings()).is_null());
        EXPECT_FALSE(std::filesystem::exists(dir / "cloud-providers.json"));
    }
    std::vector<std::string> aside;
    for (const auto& name : quarn_test::entries(dir.path()))
        aside.push_back(read_file(dir / name));
    std::sort(aside.begin(), aside.end());
    EXPECT_EQ(aside, (std::vector<std::string>{"not json at all", "{\"version\":1,"}));
    // A damaged file found only at save time is set aside before the new one is written.
    write_file(dir / "cloud-providers.json", "[[[");
    ASSERT_TRUE(run_awaitable(store.save_settings(st::CloudSettingsDocument::fresh())).has_value());
    EXPECT_EQ(read_file(dir / "cloud-providers.json"), kFreshDocument);
    EXPECT_EQ(quarn_test::entries(dir.path()).size(), 4u);
}

TEST(CloudStoreCache, TolerantReader) {
    const auto cache = [](std::string_view updated, std::string models, std::string extra = "") {
        return json(fmt::format(R"({{"updatedAt":{},"models":[{}]{}}})", updated, models, extra));
    };
    const std::string one = model_json("a/one");
    for (const auto* bad : {"0", "-5", "1.5", "9007199254740992", "\"5\""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(st::parse_model_cache(cp::CloudProviderId::Openrouter, cache(bad, one)));
    }
    for (const auto* good : {"1.0", "9007199254740991"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(st::parse_model_cache(cp::CloudProviderId::Openrouter, cache(good, one)));
    }
    EXPECT_FALSE(
        st::parse_model_cache(cp::CloudProviderId::Openrouter, json(R"({"updatedAt":1})")));

    std::string many;
    for (int i = 0; i < 600; ++i)
        many += (i ? "," : "") + model_json(fmt::format("m{}", i));
    auto capped = st::parse_model_cache(cp::CloudProviderId::Openrouter, cache("5", many));
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->models.size(), 500u);

    // Position 501 is never read, even when earlier entries were dropped.
    std::string late = model_json("wrong", "imagerouter");
    for (int i = 1; i < 500; ++i)
        late += "," + model_json(fmt::format("m{}", i));
    late += "," + model_json("m501");
    auto trimmed = st::parse_model_cache(cp::CloudProviderId::Openrouter, cache("5", late));
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->models.size(), 499u);
    EXPECT_EQ(trimmed->models.back().id, "m499");

    EXPECT_FALSE(
        st::parse_model_cache(cp::CloudProviderId::Openrouter,
                              cache("5", model_json("x", "imagerouter") + "," +
                                             model_json("y", "openrouter", R"(["image"])"))));
    auto long_tag =
        st::parse_model_cache(cp::CloudProviderId::Openrouter,
                              cache("5", one, R"(,"etag":")" + std::string(257, 't') + "\""));
    ASSERT_TRUE(long_tag);
    EXPECT_FALSE(long_tag->etag);
    auto tagged = st::parse_model_cache(
        cp::CloudProviderId::Imagerouter,
        cache("5", model_json("i", "imagerouter", R"(["image"])"), R"(,"etag":"W/\"1\"")"));
    ASSERT_TRUE(tagged);
    EXPECT_EQ(tagged->etag, "W/\"1\"");
    EXPECT_EQ(tagged->models[0].privacy_label,
              "Prompts logged; forwarded to an external image provider");
    EXPECT_FALSE(tagged->models[0].free); // no prices, whatever the stored flag says
}

TEST(CloudStoreCache, RoundTripKeepsEveryMember) {
    TempDir dir;
    st::FileCloudStore store(dir.path());
    cp::ModelSummaryV1 m;
    m.id = "a/b";
    m.name = "A B";
    m.input_modalities = {"text"};
    m.output_modalities = {"text"};
    m.context_window = 8192;
    m.price.emplace();
    m.price->input_per_million = 0.0;
    m.price->output_per_million = 0.0;
    m.free = true;
    m.privacy_label = "No provider fallback by default; routing choice shown before use";
    st::ModelCacheEntry entry{.updated_at = 1700000000123, .models = {m}, .etag = "\"abc\""};
    ASSERT_TRUE(
        run_awaitable(store.save_cache(cp::CloudProviderId::Openrouter, entry)).has_value());
    const std::string text = read_file(dir / "cloud-models-openrouter.json");
    EXPECT_TRUE(text.starts_with(
        "{\n \"updatedAt\": 1700000000123,\n \"models\": [\n  {\n   \"schemaVersion\": 1,"));
    EXPECT_TRUE(text.ends_with("\n ],\n \"etag\": \"\\\"abc\\\"\"\n}"));
    auto back =
        st::parse_model_cache(cp::CloudProviderId::Openrouter,
                              run_awaitable(store.load_cache(cp::CloudProviderId::Openrouter)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->updated_at, entry.updated_at);
    EXPECT_EQ(back->etag, entry.etag);
    EXPECT_EQ(quarn_json::to_value(back->models[0]), quarn_json::to_value(m));
}

TEST(CloudStoreKeys, EmptyMapIsOwnerOnly) {
    TempDir dir;
    st::FileCloudStore store(dir.path());
    ASSERT_TRUE(run_awaitable(store.save_keys({})).has_value());
    EXPECT_EQ(read_file(dir / "cloud-provider-keys.json"), "{}");
    EXPECT_EQ(quarn_test::file_mode(dir / "cloud-provider-keys.json"), 0600u);
    ASSERT_TRUE(run_awaitable(store.save_keys({{cp::CloudProviderId::Imagerouter, "enc:x"},
                                               {cp::CloudProviderId::Openrouter, "plain:y"}}))
                    .has_value());
    EXPECT_EQ(read_file(dir / "cloud-provider-keys.json"),
              "{\n \"openrouter\": \"plain:y\",\n \"imagerouter\": \"enc:x\"\n}");
}

} // namespace
} // namespace cloud_store_test

namespace cloud_store_test {
namespace {

TEST(CloudStoreSettings, LeftoverTemporariesAreSweptAtStart) {
    TempDir dir;
    write_file(dir / "cloud-providers.json.tmp", "x");
    write_file(dir / "cloud-models-openrouter.json.0b5e3d1c-51c4-4a53-9f6b-3a2e8f0d7c11.tmp", "x");
    write_file(dir / "notes.tmp", "mine");
    st::FileCloudStore store(dir.path());
    EXPECT_EQ(quarn_test::entries(dir.path()), std::vector<std::string>{"notes.tmp"});
}

} // namespace
} // namespace cloud_store_test
