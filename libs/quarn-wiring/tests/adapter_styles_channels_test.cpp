// The style adapter channels of step 12 and the styles channels of step 25 through the Core's
// whole registration over a real Core server: a fresh profile's empty library and the built-in
// offers, an install refused before any download, removal through both remove channels, and the
// community trainings index from a signed loopback HTTPS stub or, with none, its unreachable text;
// and the training pack's state, which the Training screen reads first.
#include "quarn_core/wiring/register.hpp"
#include "quarn_core/wiring/training.hpp"

#include "quarn_core/host/engine_runtime.hpp"

#include "quarn_adapters/store.hpp"
#include "quarn_host_test/support.hpp"
#include "wiring_support.hpp"

#include "net/stub_server.hpp"
#include "net/test_client.hpp"
#include "quarn_test/ed25519.hpp"
#include "quarn_test/run.hpp"
#include "quarn_test/safetensors.hpp"
#include "quarn_test/scoped_env.hpp"
#include "quarn_test/support.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_test/refused_port.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace adapter_styles_channels_test {

namespace {

namespace fs = std::filesystem;
namespace net = quarn_storage::testing::net;
using namespace quarn_core::wiring;
using quarn_json::Value;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;
using quarn_wiring_test::kNonTextIds;
using quarn_wiring_test::with_value;

using quarn_test::ScopedEnv;

class AdapterAndStyleChannels : public quarn_core::host::testing::HostFixture {
protected:
    deps::SliceDeps bundle() {
        return deps::SliceDeps::create(data(), identity::ShellIdentity("Quarn", "1.0.0", true),
                                       core.bus(), rt.executor());
    }
    // The whole registration with a Core host that trusts the test signer and authority.
    void wire() {
        auto o = options();
        o.catalog_trust.key = signer.pem();
        o.catalog_trust.ca_pem = net::test_pki().ca_cert_pem;
        auto made = quarn_core::host::process::EngineRuntime::build(
            std::move(o), quarn_core::events::EventBus(), rt.executor());
        ASSERT_TRUE(made) << made.error().display();
        runtimes.push_back(*made);
        hosts.push_back((*made)->host());
        ASSERT_TRUE(register_first_slice(core.registry(), bundle().with_engines(**made)));
    }

    ScopedEnv adapters_dir{"QUARN_ADAPTERS_DIR", std::nullopt};
    ScopedEnv data_dir{"QUARN_DATA_DIR", std::nullopt};
    ScopedEnv official{"QUARN_OFFICIAL_BUILD", std::nullopt};
    quarn_test::TestSigner signer;
    quarn_wiring_test::CoreServer core;
};

TEST_F(AdapterAndStyleChannels, AFreshProfileListsNoAdaptersAndTheTwentyOffers) {
    ScopedEnv base("QUARN_TRAININGS_INDEX_BASE",
                   "https://127.0.0.1:" + std::to_string(quarn_test::refused_port()));
    wire();
    EXPECT_EQ(data_of(core.call("adapters:list", R"(["ignored"])")), Value(quarn_json::Array{}));
    const Value offers = data_of(core.call("adapters:offers"));
    ASSERT_EQ(offers.as_array().size(), 20u);
    EXPECT_EQ(offers.as_array()[0].at("id"), Value("kawaii-future-bass-v1"));
    EXPECT_EQ(offers.as_array()[7].at("lane"), Value("community"));
    EXPECT_EQ(offers.as_array()[8].at("lane"), Value("experimental"));
    EXPECT_EQ(offers.as_array()[19].at("id"), Value("demon-reference-v1"));
    for (const auto& offer : offers.as_array())
        EXPECT_FALSE(offer.as_object().contains("download"));

    // No offer carries file data: every install is refused before the acknowledgement counts,
    // and an id that is not a text (the renderer's String() of it, "null" when missing) names
    // no offer at all.
    std::vector<std::string> installs{R"(["kawaii-future-bass-v1",true])",
                                      R"(["demon-reference-v1"])", R"(["nope",1])"};
    for (const auto& bad : kNonTextIds)
        installs.push_back(with_value("[@]", bad.json));
    installs.push_back(R"([["kawaii-future-bass-v1"],true])");
    for (const auto& args : installs)
        EXPECT_EQ(error_of(core.call("adapters:install-offer", args)),
                  "This community style is not available for in-app installation")
            << args;
    EXPECT_EQ(error_of(core.call("styles:index")), "the community trainings index is unreachable");
    EXPECT_EQ(error_of(core.call("styles:download", R"(["some-style"])")),
              "the community trainings index is unreachable");
    EXPECT_EQ(error_of(core.call("styles:download", R"([7])")),
              "the community trainings index is unreachable");
}

TEST_F(AdapterAndStyleChannels, BothRemoveChannelsTakeAnAdapterOut) {
    wire();
    const auto root = data() / "adapters";
    quarn_test::write_file(dir / "a.safetensors", quarn_test::safetensors_bytes(8, 'a'));
    quarn_test::write_file(dir / "b.safetensors", quarn_test::safetensors_bytes(8, 'b'));
    auto lib = quarn_adapters::library::AdapterLibrary::with_system_clock(root);
    quarn_contract::adapters::AdapterImportDisclosure d;
    d.details.display_name = "Style";
    d.acknowledged_at = 1;
    auto a = quarn_test::run_awaitable(lib.import(dir / "a.safetensors", d));
    auto b = quarn_test::run_awaitable(lib.import(dir / "b.safetensors", d));
    ASSERT_TRUE(a && b);
    ASSERT_EQ(data_of(core.call("adapters:list")).as_array().size(), 2u);

    const std::vector<std::string> bad_ids{R"(["safetensors-abc"])",
                                           R"(["SAFETENSORS-)" + std::string(64, 'a') + R"("])"};
    for (const auto& bad : bad_ids)
        EXPECT_EQ(error_of(core.call("adapters:remove", bad)), "adapter identity is invalid");
    // An id that is not a text is the renderer's String() of it, never a record id.
    for (const auto& bad : kNonTextIds)
        for (const char* channel : {"adapters:remove", "styles:remove"})
            EXPECT_EQ(error_of(core.call(channel, with_value("[@]", bad.json))),
                      "adapter identity is invalid")
                << channel << " " << bad.json;
    const std::string unknown = R"(["safetensors-)" + std::string(64, '0') + R"("])";
    EXPECT_EQ(data_of(core.call("adapters:remove", unknown)), Value(nullptr));
    EXPECT_EQ(data_of(core.call("adapters:remove", R"([")" + a->id + R"("])")), Value(nullptr));
    EXPECT_EQ(data_of(core.call("styles:remove", R"([")" + b->id + R"("])")), Value(nullptr));
    EXPECT_EQ(data_of(core.call("adapters:list")), Value(quarn_json::Array{}));
    EXPECT_TRUE(quarn_test::entries(root / "items").empty());
}

TEST_F(AdapterAndStyleChannels, TheIndexComesSignedFromTheTrainingsService) {
    const std::string prefix =
        std::string(quarn_storage::endpoints::builtin_trainings_index_base());
    const std::string index =
        R"({"schema":1,"generatedAt":"2026-01-03","trainings":[{"id":"tr-0123456789abcdef",)"
        R"("name":"Warm","version":1,"categories":["groove"],"tags":["warm"],"bytes":10,)"
        R"("sha256":")" +
        std::string(64, 'a') + R"(","files":[{"name":"adapter_model.safetensors","sha256":")" +
        std::string(64, 'b') + R"(","url":")" + prefix +
        R"(/files/w.safetensors","bytes":10}],"previewUrl":"https://x.test/p.png",)"
        R"("createdAt":"c","updatedAt":"u","downloadCount":4,"minAppVersion":null,)"
        R"("originHash":")" +
        std::string(64, 'c') + R"("}]})";
    const std::string signature = signer.sign_base64(index);
    net::StubServer service(
        [&](const net::StubRequest& r) {
            net::StubReply reply;
            if (r.path == "/idx/index.json")
                reply.body = index;
            else if (r.path == "/idx/index.json.sig")
                reply.body = signature;
            else
                reply.status = 404;
            return reply;
        },
        net::test_tls());
    ScopedEnv base("QUARN_TRAININGS_INDEX_BASE", service.base_url() + "/idx");
    wire();
    for (const std::string& args : std::vector<std::string>{"[]", R"([true])", R"(["true"])"}) {
        const Value view = data_of(core.call("styles:index", args));
        ASSERT_EQ(view.at("entries").as_array().size(), 1u) << args;
        const auto& entry = view.at("entries").as_array()[0];
        EXPECT_EQ(entry.at("id"), Value("tr-0123456789abcdef"));
        EXPECT_EQ(entry.at("hasPreview"), Value(true));
        EXPECT_EQ(entry.at("yours"), Value(false));
        EXPECT_FALSE(entry.as_object().contains("installedAdapterId"));
        EXPECT_EQ(view.at("fromCache"), Value(false));
    }
    // Only the JSON value true refetches: one fetch at first, one for the refresh.
    EXPECT_EQ(service.request_count(), 4u);
    // An id that is not a text is the empty one, which the index does not list.
    for (const char* args : {"[]", "[7]", "[null]", R"([["tr-0123456789abcdef"]])"})
        EXPECT_EQ(error_of(core.call("styles:download", args)),
                  "that training is no longer in the community index")
            << args;
    EXPECT_TRUE(fs::is_regular_file(data() / "cache" / "trainings-index" / "index.json"));
}

TEST_F(AdapterAndStyleChannels, TheTrainingPackStateFollowsTheInstalledPackAndThePlatform) {
    ScopedEnv plugins_dir("QUARN_PLUGINS_DIR", (dir / "plugins").string());
    wire();
    // The packaged program on this (Linux) host: nothing installed, and not its platform.
    EXPECT_EQ(data_of(core.call("training:packState", R"(["ignored"])")),
              Value(quarn_json::Object{{"installed", Value(false)},
                                       {"version", Value(nullptr)},
                                       {"platformSupported", Value(false)}}));
    EXPECT_EQ(quarn_json::to_string(data_of(core.call("training:packState"))),
              R"({"installed":false,"version":null,"platformSupported":false})");

    const quarn_plugins::paths::PluginPaths paths(dir / "plugins");
    const auto install = [&](const std::string& id, const std::string& version) {
        auto version_dir = paths.version_dir(id, version);
        ASSERT_TRUE(version_dir);
        fs::create_directories(*version_dir);
        ASSERT_TRUE(paths.write_pointer(id, version));
    };
    // Only the exact identifier counts, not one that differs in letter case.
    install("VX.quarn.training.acestep", "1.0.0");
    EXPECT_EQ(data_of(core.call("training:packState")).at("installed"), Value(false));
    install("vx.quarn.training.acestep", "1.2.0");
    EXPECT_EQ(data_of(core.call("training:packState")),
              Value(quarn_json::Object{{"installed", Value(true)},
                                       {"version", Value("1.2.0")},
                                       {"platformSupported", Value(false)}}));

    // A program that is not the packaged one offers training on any platform; the packaged one
    // only where the pack runs.
    const quarn_plugins::paths::PluginStore loose(
        paths, quarn_plugins::HostCompatibility{"1.0.0", std::nullopt, false});
    const auto unpackaged = training::training_pack_state(loose, false);
    ASSERT_TRUE(unpackaged);
    EXPECT_TRUE(unpackaged->installed && unpackaged->platform_supported);
    const quarn_plugins::paths::PluginStore windows(
        paths, quarn_plugins::HostCompatibility{
                   "1.0.0", quarn_sdk::platform::HostPlatform{"win32", "x64"}, true});
    const auto on_windows = training::training_pack_state(windows, true);
    ASSERT_TRUE(on_windows);
    EXPECT_TRUE(on_windows->platform_supported);
}

} // namespace

} // namespace adapter_styles_channels_test
