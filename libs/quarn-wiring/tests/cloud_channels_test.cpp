// The cloud-provider and local-model channels over a real Core server: a provider's whole life
// against the loopback registries (the key never in a reply, an event or the log), the argument
// checks in their order, the re-entry flag of an old encrypted key, a secret store that is off, a
// bundle without an HTTP client, agents refused, and the local model server as a child process.
#include "cloud_support.hpp"

#include "quarn_core/wiring/cloud_providers.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_test/refused_port.hpp"

#include <gtest/gtest.h>

namespace cloud_channels_test {
namespace {

using namespace cloud_channels_support;
using cloud_local_support::FakeLocalServer;
using quarn_json::Value;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;
using quarn_wiring_test::json;

const Value& provider(const Value& snapshot, std::string_view id) {
    for (const auto& p : snapshot.at("providers").as_array())
        if (p.at("id").as_string() == id) return p;
    throw std::runtime_error("no provider " + std::string(id));
}

// The last member of every provider view, which the screen reads as the re-entry flag.
std::vector<std::pair<std::string, bool>> reentry_flags(const Value& snapshot) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& p : snapshot.at("providers").as_array()) {
        const auto& o = p.as_object();
        EXPECT_EQ((o.end() - 1)->key(), "keyNeedsReentry");
        out.emplace_back(std::string(o.at("id").as_string()), o.at("keyNeedsReentry").as_bool());
    }
    return out;
}

const std::vector<std::string> kChannels{"cloud-providers:snapshot",
                                         "cloud-providers:save-key",
                                         "cloud-providers:remove-key",
                                         "cloud-providers:test",
                                         "cloud-providers:refresh-models",
                                         "cloud-providers:set-enabled",
                                         "cloud-providers:acknowledge-consent",
                                         "cloud-providers:set-task",
                                         "cloud-providers:set-default",
                                         "local-model:snapshot",
                                         "local-model:configure",
                                         "local-model:set-enabled",
                                         "local-model:test",
                                         "text-assist:options",
                                         "text-assist:generate",
                                         "text-assist:cancel"};

class CloudChannels : public ::testing::Test, public CloudRig {
protected:
    void SetUp() override { start(); }
};

TEST_F(CloudChannels, AProviderIsKeyedConsentedEnabledTestedAndGivenDefaults) {
    quarn_core::test::LogCapture log;
    const std::string key = "sk-or-secret-4711";
    std::vector<std::string> replies;
    auto ok = [&](const std::string& channel, const std::string& args) {
        auto envelope = call(channel, args);
        replies.push_back(quarn_json::to_string(envelope));
        return data_of(envelope);
    };

    auto first = ok("cloud-providers:snapshot", R"(["ignored",1])");
    EXPECT_TRUE(first.at("secureStorageAvailable").as_bool());
    EXPECT_EQ(reentry_flags(first), (std::vector<std::pair<std::string, bool>>{
                                        {"openrouter", false}, {"imagerouter", false}}));
    EXPECT_FALSE(provider(first, "openrouter").at("hasKey").as_bool());

    // Stored trimmed; the reply says only that a key is there.
    auto keyed = ok("cloud-providers:save-key", R"(["openrouter","  )" + key + R"(\n"])");
    EXPECT_TRUE(provider(keyed, "openrouter").at("hasKey").as_bool());
    EXPECT_EQ(secrets->get("cloud.openrouter.api-key").value(), key);

    // A capability needs the disclosure read first; switching one off never does.
    EXPECT_EQ(
        error_of(call("cloud-providers:set-task", R"(["openrouter","lyrics-assistance",true])")),
        "read and acknowledge the cloud privacy disclosure before enabling a capability");
    ok("cloud-providers:set-task", R"(["openrouter","lyrics-assistance",false])");
    ok("cloud-providers:acknowledge-consent", R"(["openrouter"])");
    auto twice = ok("cloud-providers:acknowledge-consent", R"(["openrouter"])");
    EXPECT_TRUE(provider(twice, "openrouter").at("consented").as_bool());
    ok("cloud-providers:set-task", R"(["openrouter","lyrics-assistance",true])");

    // Switched off, a test sends nothing.
    EXPECT_EQ(error_of(call("cloud-providers:test", R"(["openrouter"])")),
              "OpenRouter is disabled");
    EXPECT_TRUE(stub.requests().empty());
    ok("cloud-providers:set-enabled", R"(["openrouter",true])");

    // Test and refresh are one operation: the registry fetch with the saved key.
    for (const char* channel : {"cloud-providers:test", "cloud-providers:refresh-models"}) {
        auto tested = ok(channel, R"(["openrouter"])");
        EXPECT_EQ(provider(tested, "openrouter").at("status"), "ready") << channel;
        ASSERT_FALSE(stub.requests().empty());
        EXPECT_EQ(stub.requests().back().path, "/api/v1/models");
        EXPECT_EQ(stub.requests().back().header("authorization"), "Bearer " + key);
    }

    auto set = ok("cloud-providers:set-default", R"(["lyrics-assistance","or/writer"])");
    EXPECT_EQ(set.at("defaults").at("lyrics-assistance"), "or/writer");
    const std::pair<const char*, const char*> refused[] = {
        {R"(["lyrics-assistance","or/none"])", "select a model from the cached registry"},
        {R"(["cover-generation","or/writer"])", "select a ImageRouter model for this default"},
        {R"(["lyrics-assistance",null])", "invalid model selection"},
        {R"(["nope",null])", "invalid cloud task"},
    };
    for (const auto& [args, text] : refused)
        EXPECT_EQ(error_of(call("cloud-providers:set-default", args)), text) << args;
    EXPECT_EQ(data_of(call("cloud-providers:snapshot")).at("defaults").at("lyrics-assistance"),
              "or/writer");
    // Leaving the model out or giving the empty text clears; nothing set is no error.
    for (const char* args : {R"(["lyrics-assistance"])", R"(["lyrics-assistance",""])"})
        EXPECT_TRUE(ok("cloud-providers:set-default", args).at("defaults").as_object().empty());

    auto removed = ok("cloud-providers:remove-key", R"(["openrouter"])");
    EXPECT_FALSE(provider(removed, "openrouter").at("hasKey").as_bool());
    EXPECT_EQ(secrets->get("cloud.openrouter.api-key").value(), std::nullopt);
    EXPECT_TRUE(provider(removed, "openrouter").at("consented").as_bool());

    // The settings reached the disk.
    const auto settings = json(quarn_test::read_file(data() / "cloud-providers.json"));
    EXPECT_TRUE(settings.at("providers").at("openrouter").at("enabled").as_bool());

    // The key is in none of the replies, the events, the log or the files.
    for (const auto& reply : replies)
        EXPECT_EQ(reply.find(key), std::string::npos) << reply;
    while (auto got = events.try_receive()) {
        if (auto* e = std::get_if<quarn_core::events::EventPtr>(&*got)) {
            EXPECT_EQ((*e)->text().find(key), std::string::npos) << (*e)->text();
        }
    }
    for (const auto& e : log.events()) {
        EXPECT_EQ(e.message.find(key), std::string::npos) << e.message;
        for (const auto& [name, value] : e.fields)
            EXPECT_EQ(value.find(key), std::string::npos) << name << ": " << value;
    }
    for (const auto& entry : std::filesystem::directory_iterator(data())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(quarn_test::read_file(entry.path()).find(key), std::string::npos)
                << entry.path();
        }
    }
}

TEST_F(CloudChannels, ArgumentsAreReadInOrderAndABadOneChangesNothing) {
    const auto before = quarn_json::to_string(data_of(call("cloud-providers:snapshot")));
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"cloud-providers:save-key", "[]", "invalid cloud provider"},
        {"cloud-providers:save-key", R"(["openrouter"])", "enter a valid API key"},
        {"cloud-providers:save-key", R"(["openrouter",7])", "enter a valid API key"},
        {"cloud-providers:save-key", R"(["openrouter"," \t "])", "enter a valid API key"},
        {"cloud-providers:save-key", R"(["openrouter","a\nb"])", "enter a valid API key"},
        {"cloud-providers:remove-key", R"(["OpenRouter"])", "invalid cloud provider"},
        {"cloud-providers:test", R"([null])", "invalid cloud provider"},
        {"cloud-providers:refresh-models", R"([1])", "invalid cloud provider"},
        {"cloud-providers:set-enabled", R"(["imagerouter"])", "invalid enabled value"},
        {"cloud-providers:set-enabled", R"(["imagerouter","true"])", "invalid enabled value"},
        {"cloud-providers:acknowledge-consent", R"(["nope"])", "invalid cloud provider"},
        {"cloud-providers:set-task", R"(["nope","x",1])", "invalid cloud provider"},
        {"cloud-providers:set-task", R"(["openrouter","x",1])", "invalid cloud task"},
        {"cloud-providers:set-task", R"(["openrouter","song-ideas",1])", "invalid enabled value"},
        {"cloud-providers:set-task", R"(["openrouter","cover-generation",true])",
         "OpenRouter does not provide this capability"},
        {"cloud-providers:set-task", R"(["imagerouter","song-ideas",false])",
         "ImageRouter does not provide this capability"},
        {"cloud-providers:set-default", R"([])", "invalid cloud task"},
        {"cloud-providers:set-default", R"(["song-ideas",5])", "invalid model selection"},
        {"local-model:configure", R"([])", "the local model address must be on this computer"},
        {"local-model:configure", R"(["192.168.1.20",11434])",
         "the local model address must be on this computer"},
        {"local-model:set-enabled", R"(["yes"])", "invalid enabled value"},
    };
    for (const auto& [channel, args, text] : cases)
        EXPECT_EQ(error_of(call(channel, args)), text) << channel << " " << args;
    // A 513-unit key is one too long.
    EXPECT_EQ(error_of(call("cloud-providers:save-key",
                            R"(["openrouter",")" + std::string(513, 'k') + R"("])")),
              "enter a valid API key");
    EXPECT_EQ(quarn_json::to_string(data_of(call("cloud-providers:snapshot"))), before);
    EXPECT_EQ(secrets->get("cloud.openrouter.api-key").value(), std::nullopt);
}

TEST_F(CloudChannels, AnOldEncryptedKeyIsFlaggedUntilAKeyIsSaved) {
    quarn_test::write_file(data() / "cloud-provider-keys.json",
                           R"({"openrouter":"enc:AAAA","imagerouter":"plain-looking"})");
    EXPECT_EQ(
        reentry_flags(data_of(call("cloud-providers:snapshot"))),
        (std::vector<std::pair<std::string, bool>>{{"openrouter", true}, {"imagerouter", false}}));
    EXPECT_EQ(
        reentry_flags(data_of(call("cloud-providers:set-enabled", R"(["imagerouter",true])"))),
        (std::vector<std::pair<std::string, bool>>{{"openrouter", true}, {"imagerouter", false}}));
    auto saved = data_of(call("cloud-providers:save-key", R"(["openrouter","sk-new"])"));
    EXPECT_EQ(reentry_flags(saved), (std::vector<std::pair<std::string, bool>>{
                                        {"openrouter", false}, {"imagerouter", false}}));
    const auto file = json(quarn_test::read_file(data() / "cloud-provider-keys.json"));
    EXPECT_EQ(file.as_object().if_contains("openrouter"), nullptr);
}

TEST_F(CloudChannels, AnUnavailableSecretStoreRefusesKeysAndLeavesTheFilesAlone) {
    quarn_test::write_file(data() / "cloud-provider-keys.json", R"({"openrouter":"enc:AAAA"})");
    ASSERT_TRUE(data_of(call("cloud-providers:snapshot")).is_object());
    const auto keys_before = quarn_test::read_file(data() / "cloud-provider-keys.json");
    const bool had_settings = std::filesystem::exists(data() / "cloud-providers.json");
    secrets->up = false;
    EXPECT_EQ(error_of(call("cloud-providers:save-key", R"(["openrouter","sk-1"])")),
              "secure key storage is unavailable on this system");
    EXPECT_EQ(error_of(call("cloud-providers:remove-key", R"(["openrouter"])")),
              "secure key storage is unavailable on this system");
    EXPECT_EQ(quarn_test::read_file(data() / "cloud-provider-keys.json"), keys_before);
    EXPECT_EQ(std::filesystem::exists(data() / "cloud-providers.json"), had_settings);
    EXPECT_FALSE(data_of(call("cloud-providers:snapshot")).at("secureStorageAvailable").as_bool());
}

TEST_F(CloudChannels, AgentsAreRefusedBeforeDispatchAndByTheHandlers) {
    for (const auto& channel : kChannels) {
        // The server turns the agent token away before any handler runs...
        EXPECT_EQ(agent_call(channel, R"(["openrouter","sk-agent"])").first, 403u) << channel;
        // ...and each handler refuses an agent caller on its own.
        auto outcome = core.rt.run([&]() {
            quarn_core::registry::CallContext ctx;
            ctx.channel = channel;
            ctx.caller = quarn_core::registry::CallerKind::Agent;
            return core.registry().dispatch(
                std::move(ctx),
                quarn_core::registry::Args(json(R"(["openrouter","sk-agent"])").as_array()));
        });
        auto* refused = std::get_if<quarn_core::registry::HandlerError>(&outcome);
        ASSERT_NE(refused, nullptr) << channel;
        EXPECT_EQ(refused->display(), quarn_core::agent_token::refusal(channel));
    }
    EXPECT_EQ(secrets->get("cloud.openrouter.api-key").value(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(data() / "cloud-providers.json"));
}

TEST_F(CloudChannels, ASecondRegistrationStopsAtTheFirstChannel) {
    auto again = cloud::register_from(core.registry(), *deps_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(),
              "Attempted to register a second handler for 'cloud-providers:snapshot'");
}

// Without an HTTP client no service exists: every channel answers the fixed text, the provider
// and local channels before any argument is read, the text channels after theirs.
TEST(CloudChannelsWithoutClient, EveryChannelAnswersTheFailureText) {
    CloudRig rig;
    rig.deps_->cloud_hosts =
        std::make_shared<const cloud::Hosts>(std::unexpected(std::string(cloud::kNoClient)));
    ASSERT_TRUE(cloud::register_from(rig.core.registry(), *rig.deps_));
    for (const auto& channel : kChannels) {
        const bool text = channel.starts_with("text-assist:");
        EXPECT_EQ(error_of(rig.call(channel, R"([7,null])")),
                  text ? "invalid assistance task" : std::string(cloud::kNoClient))
            << channel;
        const std::string good =
            channel == "text-assist:generate"
                ? R"([{"task":"song-ideas","provider":"local","model":"llama3","brief":{}}])"
                : R"(["song-ideas"])";
        EXPECT_EQ(error_of(rig.call(channel, good)), std::string(cloud::kNoClient)) << channel;
    }
}

// The registration builds the production bundle when the slice dependencies carry none.
TEST(CloudChannelsProduction, TheRegistrationBuildsTheBundleItself) {
    CloudRig rig;
    ASSERT_TRUE(cloud::register_from(rig.core.registry(), *rig.deps_));
    const auto snapshot = data_of(rig.call("cloud-providers:snapshot"));
    // No Core host here: its secret store refuses, and no adapter pack is installed.
    EXPECT_FALSE(snapshot.at("secureStorageAvailable").as_bool());
    EXPECT_EQ(provider(snapshot, "openrouter").at("status"), "secure-storage-unavailable");
    EXPECT_EQ(data_of(rig.call("local-model:snapshot")),
              json(R"({"enabled":false,"host":"127.0.0.1","port":11434,"models":[]})"));
    EXPECT_EQ(error_of(rig.call("cloud-providers:test", R"(["openrouter"])")),
              "secure key storage is unavailable on this system");
}

// A pack folder in the data folder's plug-in store, as an install leaves it.
void write_pack(const std::filesystem::path& plugins, const std::string& id,
                const std::string& kind, const std::string& provider, bool active = true) {
    const auto dir = plugins / id / "1.0.0";
    std::filesystem::create_directories(dir);
    quarn_test::write_file(
        dir / "manifest.json",
        R"({"id":")" + id + R"(","name":"Pack","version":"1.0.0","kind":")" + kind +
            R"(","hostMinVersion":"0.1.0","platforms":["linux"],"capabilities":[],"assets":[],)"
            R"("license":"MIT","author":{"name":"A"})" +
            (provider.empty() ? "" : R"(,"cloudProvider":{"id":")" + provider + R"("})") + "}");
    if (active) quarn_test::write_file(plugins / id / "current.txt", "1.0.0\n");
}

// The production probe over the plug-in store of the data folder.
TEST(CloudChannelsAdapters, TheProbeNamesTheProvidersWhoseAdapterPackIsActive) {
    CloudRig rig;
    const auto plugins = rig.data() / "plugins";
    const auto storage = quarn_storage::storage::Storage::from_env(rig.data());
    EXPECT_TRUE(cloud::installed_adapters(*rig.deps_, storage).empty());

    write_pack(plugins, "vx.quarn.cloud.openrouter", "cloud-provider", "openrouter");
    // Not active, another pack's id, no declaration, a manifest that does not read: none counts.
    write_pack(plugins, "vx.quarn.cloud.imagerouter", "cloud-provider", "imagerouter", false);
    write_pack(plugins, "vx.other.cloud", "cloud-provider", "imagerouter");
    write_pack(plugins, "vx.quarn.cloud.imagerouter2", "cloud-provider", "");
    std::filesystem::create_directories(plugins / "vx.broken" / "1.0.0");
    quarn_test::write_file(plugins / "vx.broken" / "1.0.0" / "manifest.json", "{");
    quarn_test::write_file(plugins / "vx.broken" / "current.txt", "1.0.0\n");
    EXPECT_EQ(cloud::installed_adapters(*rig.deps_, storage),
              (std::set{cp::CloudProviderId::Openrouter}));

    // The bundle asks the probe for every snapshot.
    cloud::Overrides o;
    o.secrets = rig.secrets;
    rig.deps_->cloud_hosts =
        std::make_shared<const cloud::Hosts>(cloud::cloud_hosts(*rig.deps_, o));
    ASSERT_TRUE(cloud::register_from(rig.core.registry(), *rig.deps_));
    auto snapshot = data_of(rig.call("cloud-providers:snapshot"));
    EXPECT_EQ(provider(snapshot, "openrouter").at("status"), "disabled");
    EXPECT_EQ(provider(snapshot, "imagerouter").at("status"), "adapter-unavailable");
    write_pack(plugins, "vx.quarn.cloud.imagerouter", "cloud-provider", "imagerouter");
    snapshot = data_of(rig.call("cloud-providers:snapshot"));
    EXPECT_EQ(provider(snapshot, "imagerouter").at("status"), "disabled");

    // A store that cannot be listed counts as nothing installed.
    std::filesystem::remove_all(plugins);
    quarn_test::write_file(plugins, "not a folder");
    EXPECT_TRUE(cloud::installed_adapters(*rig.deps_, storage).empty());
    snapshot = data_of(rig.call("cloud-providers:snapshot"));
    EXPECT_EQ(provider(snapshot, "openrouter").at("status"), "adapter-unavailable");
}

class LocalModelChannels : public CloudChannels {};

TEST_F(LocalModelChannels, ConfigureSwitchOnAndTestAgainstTheServer) {
    FakeLocalServer server({"--models", "llama3,qwen2"});
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(error_of(call("local-model:test")), "turn on Local model first");
    EXPECT_EQ(data_of(call("local-model:snapshot")).as_object().if_contains("lastCheckedAt"),
              nullptr);

    // A whole number written as a double is a port; the others are not.
    auto configured = data_of(call("local-model:configure", R"(["localhost",)" + port + ".0]"));
    EXPECT_EQ(configured.at("host"), "localhost");
    EXPECT_EQ(configured.at("port").to_number<std::uint64_t>(), server.port());
    for (const char* bad : {"0", "65536", "80.5", "\"80\"", "-1"})
        EXPECT_EQ(
            error_of(call("local-model:configure", std::string(R"(["localhost",)") + bad + "]")),
            "enter a port from 1 to 65535")
            << bad;

    EXPECT_FALSE(data_of(call("local-model:set-enabled", "[true,\"extra\"]")).is_null());
    auto tested = data_of(call("local-model:test"));
    EXPECT_EQ(tested.at("models"), json(R"(["llama3","qwen2"])"));
    EXPECT_TRUE(tested.at("lastCheckedAt").is_number());

    // The same address keeps what the test found; another name for it starts over.
    auto same = data_of(call("local-model:configure", R"(["localhost",)" + port + "]"));
    EXPECT_EQ(same.at("models"), json(R"(["llama3","qwen2"])"));
    auto other = data_of(call("local-model:configure", R"(["127.0.0.1",)" + port + "]"));
    EXPECT_EQ(other.at("models"), json("[]"));
    EXPECT_EQ(other.as_object().if_contains("lastCheckedAt"), nullptr);
    if (server.ipv6()) {
        ASSERT_TRUE(
            data_of(call("local-model:configure", R"(["[::1]",)" + port + "]")).is_object());
        EXPECT_EQ(data_of(call("local-model:test")).at("models"), json(R"(["llama3","qwen2"])"));
    }

    // Switching off keeps the list; the settings are on disk.
    auto off = data_of(call("local-model:set-enabled", "[false]"));
    EXPECT_FALSE(off.at("enabled").as_bool());
    const auto file = json(quarn_test::read_file(data() / "local-model.json"));
    EXPECT_FALSE(file.at("enabled").as_bool());
}

TEST_F(LocalModelChannels, AFailedTestRecordsItsSentenceAndKeepsTheLastList) {
    FakeLocalServer listing;
    ASSERT_TRUE(data_of(call("local-model:set-enabled", "[true]")).is_object());
    ASSERT_TRUE(data_of(call("local-model:configure",
                             "[\"127.0.0.1\"," + std::to_string(listing.port()) + "]"))
                    .is_object());
    ASSERT_EQ(data_of(call("local-model:test")).at("models"), json(R"(["llama3","qwen2"])"));

    FakeLocalServer empty({"--models-body", R"({"data":[]})"});
    FakeLocalServer garbled({"--models-body", "not json"});
    const std::pair<std::uint16_t, std::string> cases[] = {
        {empty.port(),
         "The local server answered but lists no models. Load or pull a model first."},
        {garbled.port(), "The local model server sent a reply Quarn could not read."},
        {quarn_test::refused_port(),
         "Nothing answered on the port you set. Start Ollama, LM Studio, or llama-server and try "
         "again."},
    };
    for (const auto& [port, sentence] : cases) {
        // Only the address changes here, so the list of the last good test is put back first.
        ASSERT_TRUE(data_of(call("local-model:configure",
                                 "[\"127.0.0.1\"," + std::to_string(listing.port()) + "]"))
                        .is_object());
        ASSERT_TRUE(data_of(call("local-model:test")).is_object());
        // A different port empties the list, as any change of address does.
        ASSERT_TRUE(
            data_of(call("local-model:configure", "[\"127.0.0.1\"," + std::to_string(port) + "]"))
                .is_object());
        EXPECT_EQ(error_of(call("local-model:test")), sentence);
        const auto after = data_of(call("local-model:snapshot"));
        EXPECT_EQ(after.at("lastError"), Value(sentence));
        EXPECT_TRUE(after.at("lastCheckedAt").is_number());
    }
    // A later good test clears the recorded failure.
    ASSERT_TRUE(data_of(call("local-model:configure",
                             "[\"127.0.0.1\"," + std::to_string(listing.port()) + "]"))
                    .is_object());
    EXPECT_EQ(data_of(call("local-model:test")).as_object().if_contains("lastError"), nullptr);
}

} // namespace
} // namespace cloud_channels_test
