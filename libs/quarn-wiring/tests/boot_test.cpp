// The application channels over a real Core server: the program's facts before and after a
// shell hello, the data location, the installed packs and skins of a real plug-in store, the
// set-up view, the install queue and its events, an unusable data location setting, and the
// signed catalog served by a loopback HTTPS server (with its cache on disk).
#include "quarn_core/wiring/boot.hpp"

#include "quarn_host_test/support.hpp"
#include "quarn_jobs_test/machine_fakes.hpp"
#include "wiring_support.hpp"

#include "quarn_plugins/channels.hpp"
#include "quarn_plugins/install_queue.hpp"
#include "quarn_trust/b64.hpp"
#include "quarn_trust/catalog/cache.hpp"
#include "quarn_trust/fetch/http.hpp"
#include "quarn_trust/keys.hpp"

#include "net/stub_server.hpp"
#include "net/test_client.hpp"
#include "quarn_test/ed25519.hpp"
#include "quarn_test/refused_port.hpp"
#include "quarn_test/scoped_env.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace boot_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_core::wiring;
using quarn_json::Value;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;

using quarn_test::ScopedEnv;

std::vector<std::string> keys_of(const Value& v) {
    std::vector<std::string> out;
    for (const auto& m : v.as_object())
        out.emplace_back(m.key());
    return out;
}

const std::string kCatalog = R"({"schemaVersion":1,"generatedAt":"2026-01-01T00:00:00Z","plugins":[
{"manifest":{"id":"vx.quarn.skin.night","name":"Night","version":"1.0.0","kind":"skin",
"hostMinVersion":"0.1.0","capabilities":[],"assets":[],"license":"MIT","author":{"name":"A"}}}],
"notes":"kept"})";

// The catalog service: whatever the test publishes under its path, 404 for the rest.
class CatalogService {
public:
    CatalogService()
        : server_(
              [this](const quarn_storage::testing::net::StubRequest& r) {
                  std::lock_guard lock(mutex_);
                  quarn_storage::testing::net::StubReply reply;
                  auto it = files_.find(r.path);
                  if (it == files_.end())
                      reply.status = 404;
                  else
                      reply.body = it->second;
                  return reply;
              },
              quarn_storage::testing::net::test_tls()) {}

    void put(const std::string& path, std::string body) {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(body);
    }
    std::string base() const { return server_.base_url() + "/v2"; }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    quarn_storage::testing::net::StubServer server_;
};

class Boot : public ::testing::Test {
protected:
    Boot()
        : host(std::make_shared<quarn_jobs_test::FixedHost>(8)),
          facts(quarn_jobs_test::facts_over(host)) {
        fs::create_directories(data());
    }

    fs::path data() const { return dir.path() / "data"; }
    fs::path plugins() const { return data() / "plugins"; }

    deps::SliceDeps bundle() {
        auto d = deps::SliceDeps::create(data(), identity, core.bus(), core.rt.executor());
        d.host_facts = facts;
        return d;
    }
    void wire(boot::CatalogFetcher fetcher = nullptr) {
        if (fetcher && !*fetcher)
            fetcher = std::make_shared<quarn_trust::fetch::http::HttpFetcher>(
                quarn_storage::testing::net::test_https_client());
        auto d = bundle();
        queue = d.install_queue;
        ASSERT_TRUE(boot::register_channels(
            core.registry(),
            boot::Services{d, quarn_storage::storage::Storage(data()), fetcher, signer.pem()}));
    }
    void make_unusable() {
        // A settings file from a later version is left alone and the location is unusable.
        quarn_test::write_file(data() / "storage-location.json", R"({"version":2})");
    }

    quarn_test::TempDir dir;
    identity::ShellIdentity identity{"Quarn", "1.4.0", false};
    std::shared_ptr<quarn_jobs_test::FixedHost> host;
    std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts;
    std::shared_ptr<deps::InstallQueue> queue;
    quarn_test::TestSigner signer;
    quarn_wiring_test::CoreServer core;
};

TEST_F(Boot, AppInfoCarriesTheLastHellosVersions) {
    ScopedEnv official("QUARN_OFFICIAL_BUILD", std::nullopt);
    wire();
    const Value before = data_of(core.call("app:getInfo"));
    EXPECT_EQ(quarn_json::to_string(before),
              R"({"name":"Quarn","version":"1.4.0","electron":"unknown","chrome":"unknown",)"
              R"("node":"unknown","platform":"linux","arch":"x64","packaged":false,)"
              R"("officialBuild":false})");
    // Every copy of the identity sees the shell's hello; the next call is computed afresh.
    identity.live->set("0.9.1", "126.0.6478.0");
    const Value after = data_of(core.call("app:getInfo", R"(["ignored"])"));
    EXPECT_EQ(after.at("electron"), Value("0.9.1"));
    EXPECT_EQ(after.at("chrome"), Value("126.0.6478.0"));
    EXPECT_EQ(after.at("node"), Value("unknown"));
}

TEST_F(Boot, TheNodeVersionRecordedAtStartIsShown) {
    identity.runtime.node = "20.11.1";
    wire();
    EXPECT_EQ(data_of(core.call("app:getInfo")).at("node"), Value("20.11.1"));
}

TEST_F(Boot, OnlyTheExactTextTrueMakesAnOfficialBuild) {
    wire();
    const std::pair<const char*, bool> cases[] = {
        {"true", true}, {"TRUE", false}, {"1", false}, {" true", false}, {"", false}};
    for (const auto& [value, official] : cases) {
        ScopedEnv env("QUARN_OFFICIAL_BUILD", value);
        EXPECT_EQ(data_of(core.call("app:getInfo")).at("officialBuild"), Value(official))
            << "'" << value << "'";
    }
}

TEST_F(Boot, TheDataLocationIsTheDataFolder) {
    wire();
    const Value location = data_of(core.call("storage:location"));
    EXPECT_EQ(keys_of(location), (std::vector<std::string>{"dataPath", "defaultPath"}));
    EXPECT_EQ(location.at("dataPath"), Value(data().string()));
    EXPECT_EQ(location.at("defaultPath"), Value(data().string()));
}

TEST_F(Boot, AMissingPluginsFolderListsNothing) {
    wire();
    EXPECT_EQ(data_of(core.call("plugins:list")), Value(quarn_json::Array{}));
    EXPECT_EQ(data_of(core.call("skins:list")), Value(quarn_json::Array{}));
    fs::create_directories(plugins());
    EXPECT_EQ(data_of(core.call("plugins:list")), Value(quarn_json::Array{}));
    EXPECT_EQ(data_of(core.call("skins:list")), Value(quarn_json::Array{}));
}

TEST_F(Boot, InstalledPacksAreListedFromTheStore) {
    using quarn_core::host::testing::install_pack;
    using quarn_core::host::testing::PackSpec;
    install_pack(plugins(), PackSpec("vx.quarn.engine.b").kind_("engine"));
    install_pack(plugins(), PackSpec("vx.quarn.engine.a").kind_("engine").inactive());
    wire();
    const Value listed = data_of(core.call("plugins:list"));
    ASSERT_EQ(listed.as_array().size(), 2u) << quarn_json::to_string(listed);
    EXPECT_EQ(listed.as_array()[0].at("id"), Value("vx.quarn.engine.a"));
    EXPECT_EQ(listed.as_array()[0].at("activeVersion"), Value(nullptr));
    EXPECT_EQ(keys_of(listed.as_array()[1]),
              (std::vector<std::string>{"id", "activeVersion", "versions"}));
    EXPECT_EQ(listed.as_array()[1].at("id"), Value("vx.quarn.engine.b"));
    EXPECT_TRUE(listed.as_array()[1].at("activeVersion").is_string());
    // Engines are not skins.
    EXPECT_EQ(data_of(core.call("skins:list")), Value(quarn_json::Array{}));
}

TEST_F(Boot, AnUnusableDataLocationFailsOnlyTheChannelsThatNeedIt) {
    make_unusable();
    wire();
    const std::string text = "storage location settings are unavailable";
    for (const char* channel :
         {"storage:location", "skins:list", "plugins:list", "setup:view", "catalog:list"})
        EXPECT_EQ(error_of(core.call(channel)), text) << channel;
    EXPECT_EQ(data_of(core.call("app:getInfo")).at("name"), Value("Quarn"));
    EXPECT_EQ(quarn_json::to_string(data_of(core.call("plugins:install-queue"))),
              R"({"entries":[],"history":[]})");
    // The newer settings file is left as it was.
    EXPECT_EQ(quarn_test::read_file(data() / "storage-location.json"), R"({"version":2})");
}

TEST_F(Boot, TheSetupViewProbesOnAFirstStartAndCachesTheReport) {
    auto events = core.bus().subscribe();
    wire();
    const Value view = data_of(core.call("setup:view"));
    EXPECT_EQ(keys_of(view), (std::vector<std::string>{"hardware", "recommendation",
                                                       "defaultEngine", "installed"}));
    EXPECT_EQ(view.at("hardware"), Value("No graphics card detected"));
    EXPECT_EQ(view.at("defaultEngine"), Value(nullptr));
    EXPECT_EQ(view.at("installed"), Value(quarn_json::Array{}));
    EXPECT_EQ(facts->probes(), 1);
    EXPECT_TRUE(fs::exists(data() / "hardware-report.json"));
    // A first start announces nothing.
    while (auto got = events.try_receive()) {
        auto* event = std::get_if<quarn_core::events::EventPtr>(&*got);
        if (event) {
            EXPECT_NE((*event)->event().channel, "setup:hardware-changed");
        }
    }
    // The engine defaults name the default engine.
    quarn_test::write_file(data() / "engine-defaults.json",
                           R"({"version":1,"operations":{"music.generate":"vx.quarn.engine.b"}})");
    EXPECT_EQ(data_of(core.call("setup:view")).at("defaultEngine"), Value("vx.quarn.engine.b"));
    EXPECT_EQ(facts->probes(), 1);
}

TEST_F(Boot, EveryQueueChangeIsPushedAndTheSnapshotIsAnswered) {
    wire();
    auto events = core.bus().subscribe();
    using Reply = deps::InstallReply;
    quarn_plugins::install_queue::JobHooks<Reply> hooks;
    hooks.start = [](quarn_plugins::CancelSignal)
        -> boost::asio::awaitable<quarn_plugins::install_queue::JobResult<Reply>> {
        co_return Reply(std::unexpect, quarn_contract::envelope::IpcFailure{"no such pack"});
    };
    hooks.cancelled = [] {
        return Reply(std::unexpect, quarn_contract::envelope::IpcFailure{"install cancelled"});
    };
    hooks.failed = [](const quarn_plugins::install_queue::JobFailure& f) {
        return Reply(std::unexpect, quarn_contract::envelope::IpcFailure{f.text});
    };
    hooks.describe = &quarn_plugins::channels::describe_install;
    auto receiver = queue->enqueue("vx.a", "1.0.0", hooks);
    ASSERT_TRUE(receiver);
    const Reply outcome = core.rt.run([&]() { return receiver->receive(); }).value();
    EXPECT_FALSE(outcome);

    std::vector<Value> pushed;
    ASSERT_TRUE(quarn_test::eventually([&] {
        while (auto got = events.try_receive()) {
            auto* event = std::get_if<quarn_core::events::EventPtr>(&*got);
            if (event && (*event)->event().channel == "plugins:install-queue")
                pushed.push_back((*event)->event().payload);
        }
        return !pushed.empty() && pushed.back().at("history").as_array().size() == 1;
    }));
    EXPECT_GE(pushed.size(), 2u);
    EXPECT_EQ(pushed.front().at("entries").as_array().size(), 1u);
    const Value answered = data_of(core.call("plugins:install-queue"));
    EXPECT_EQ(answered, pushed.back());
    EXPECT_EQ(answered.at("history").as_array()[0].at("id"), Value("vx.a"));
}

TEST_F(Boot, RegisteringTwiceStopsAtTheFirstChannel) {
    wire();
    auto d = bundle();
    auto again = boot::register_channels(
        core.registry(), boot::Services{d, quarn_storage::storage::Storage(data()), nullptr, {}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Attempted to register a second handler for 'app:getInfo'");
}

// ---- the signed catalog ----------------------------------------------------------------------

class Catalog : public Boot {
protected:
    void publish(const std::string& document, const std::string& signature) {
        service.put("/v2/catalog.json", document);
        service.put("/v2/catalog.json.sig", signature);
    }
    fs::path cache_dir() const { return data() / "cache"; }

    CatalogService service;
    ScopedEnv official{"QUARN_OFFICIAL_BUILD", std::nullopt};
    ScopedEnv cache_env{"QUARN_CATALOG_CACHE_DIR", std::nullopt};
    ScopedEnv base{"QUARN_CATALOG_BASE", service.base()};
};

TEST_F(Catalog, AVerifiedCatalogIsAnsweredAndCachedExactly) {
    const std::string signature = signer.sign_base64(kCatalog);
    publish(kCatalog, signature);
    wire(boot::CatalogFetcher(nullptr));
    const Value catalog = data_of(core.call("catalog:list"));
    EXPECT_EQ(keys_of(catalog),
              (std::vector<std::string>{"schemaVersion", "generatedAt", "plugins", "notes"}));
    EXPECT_EQ(catalog.at("plugins").as_array()[0].at("manifest").at("id"),
              Value("vx.quarn.skin.night"));
    EXPECT_EQ(quarn_test::read_file(cache_dir() / "catalog-v2.json"), kCatalog);
    EXPECT_EQ(quarn_test::read_file(cache_dir() / "catalog-v2.json.sig"), signature);
}

TEST_F(Catalog, ABuildWithoutACatalogKeyOrAddressSaysNoCatalogIsConfigured) {
    publish(kCatalog, signer.sign_base64(kCatalog));
    // The placeholder address of the maker's services never resolves: no catalog, whatever key.
    {
        ScopedEnv placeholder("QUARN_CATALOG_BASE", "https://api.quarn.example/v2");
        wire(boot::CatalogFetcher(nullptr));
        EXPECT_EQ(error_of(core.call("catalog:list")),
                  "No plug-in catalog is configured for this build.");
    }
    if (quarn_trust::keys::parse_ed25519_public_key_pem(
            quarn_trust::keys::builtin_catalog_key_pem()))
        GTEST_SKIP() << "this build carries a catalog key";
    // Without a key of its own and with the empty built-in placeholder key nothing could verify.
    quarn_wiring_test::CoreServer keyless;
    auto d = bundle();
    ASSERT_TRUE(boot::register_channels(
        keyless.registry(), boot::Services{d, quarn_storage::storage::Storage(data()),
                                           std::make_shared<quarn_trust::fetch::http::HttpFetcher>(
                                               quarn_storage::testing::net::test_https_client()),
                                           std::nullopt}));
    EXPECT_EQ(error_of(keyless.call("catalog:list")),
              "No plug-in catalog is configured for this build.");
    EXPECT_FALSE(fs::exists(cache_dir() / "catalog-v2.json"));
}

TEST_F(Catalog, OfflineTheVerifiedCacheIsServed) {
    publish(kCatalog, signer.sign_base64(kCatalog));
    wire(boot::CatalogFetcher(nullptr));
    const Value online = data_of(core.call("catalog:list"));
    ScopedEnv gone("QUARN_CATALOG_BASE",
                   "https://127.0.0.1:" + std::to_string(quarn_test::refused_port()) + "/v2");
    EXPECT_EQ(data_of(core.call("catalog:list")), online);
}

TEST_F(Catalog, OfflineWithoutACacheIsTheFetchError) {
    ScopedEnv gone("QUARN_CATALOG_BASE",
                   "https://127.0.0.1:" + std::to_string(quarn_test::refused_port()) + "/v2");
    wire(boot::CatalogFetcher(nullptr));
    EXPECT_TRUE(error_of(core.call("catalog:list")).starts_with("catalog fetch failed: "));
    EXPECT_FALSE(fs::exists(cache_dir() / "catalog-v2.json"));
}

TEST_F(Catalog, OfflineWithAnAlteredCachedSignatureIsTheFetchError) {
    publish(kCatalog, signer.sign_base64(kCatalog));
    wire(boot::CatalogFetcher(nullptr));
    ASSERT_TRUE(data_of(core.call("catalog:list")).is_object());
    quarn_test::write_file(cache_dir() / "catalog-v2.json.sig", signer.sign_base64("other"));
    ScopedEnv gone("QUARN_CATALOG_BASE",
                   "https://127.0.0.1:" + std::to_string(quarn_test::refused_port()) + "/v2");
    EXPECT_TRUE(error_of(core.call("catalog:list")).starts_with("catalog fetch failed: "));
}

TEST_F(Catalog, ABadSignatureOnlineIsRefusedAndTheCacheStays) {
    const std::string good = signer.sign_base64(kCatalog);
    publish(kCatalog, good);
    wire(boot::CatalogFetcher(nullptr));
    ASSERT_TRUE(data_of(core.call("catalog:list")).is_object());
    std::string tampered = kCatalog;
    tampered[tampered.find("Night")] = 'm';
    publish(tampered, good);
    EXPECT_EQ(error_of(core.call("catalog:list")), "catalog signature verification failed");
    EXPECT_EQ(quarn_test::read_file(cache_dir() / "catalog-v2.json"), kCatalog);
    // Not JSON, and JSON that is not a catalog.
    publish("not json", signer.sign_base64("not json"));
    EXPECT_EQ(error_of(core.call("catalog:list")), "catalog is not valid JSON");
    publish("{}", signer.sign_base64("{}"));
    EXPECT_TRUE(error_of(core.call("catalog:list")).starts_with("catalog failed validation: "));
}

TEST_F(Catalog, TheCacheFolderFollowsTheEnvironment) {
    publish(kCatalog, signer.sign_base64(kCatalog));
    {
        ScopedEnv empty("QUARN_CATALOG_CACHE_DIR", "");
        wire(boot::CatalogFetcher(nullptr));
        ASSERT_TRUE(data_of(core.call("catalog:list")).is_object());
        EXPECT_TRUE(fs::exists(cache_dir() / "catalog-v2.json"));
    }
    const fs::path elsewhere = dir.path() / "elsewhere";
    ScopedEnv set("QUARN_CATALOG_CACHE_DIR", elsewhere.string());
    ASSERT_TRUE(data_of(core.call("catalog:list")).is_object());
    EXPECT_TRUE(fs::exists(elsewhere / "catalog-v2.json"));
}

TEST_F(Catalog, ACacheThatCannotBeWrittenFailsTheCallAndServesNothingLater) {
    publish(kCatalog, signer.sign_base64(kCatalog));
    // A file where the cache folder should be: the verified pair cannot be kept.
    quarn_test::write_file(cache_dir(), "not a folder");
    wire(boot::CatalogFetcher(nullptr));
    EXPECT_EQ(error_of(core.call("catalog:list")),
              "catalog cache write failed: " +
                  std::make_error_code(std::errc::not_a_directory).message());
    // Once the folder can be made the same catalog is answered and kept.
    fs::remove(cache_dir());
    ASSERT_TRUE(data_of(core.call("catalog:list")).is_object());
    EXPECT_EQ(quarn_test::read_file(cache_dir() / "catalog-v2.json"), kCatalog);
}

TEST_F(Catalog, AFetcherThatCouldNotBeMadeIsTheReply) {
    publish(kCatalog, signer.sign_base64(kCatalog));
    wire(std::unexpected(std::string("the TLS roots could not be loaded")));
    EXPECT_EQ(error_of(core.call("catalog:list")),
              "catalog fetch failed: the TLS roots could not be loaded");
    EXPECT_FALSE(fs::exists(cache_dir()));
}

} // namespace

} // namespace boot_test
