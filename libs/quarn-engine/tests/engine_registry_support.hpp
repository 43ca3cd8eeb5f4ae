#pragma once
// What the engine registry tests share: a signed second-generation descriptor, first-generation
// packs, a plain request, and the fixture over fake drivers and a fake host with the real
// defaults document.
#include "quarn_engine_test/fakes.hpp"

#include "quarn_engine/target.hpp"
#include "quarn_engine_api/v2.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_test/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

namespace registry_test {

using namespace quarn_engine::testing;
using quarn_contract::engine_info::EngineReadiness;
using quarn_sdk::manifest::PluginKind;
namespace fs = std::filesystem;

inline const char* const kDescriptor = R"({
  "protocolVersion": 2, "engineFamily": "ace-step",
  "models": [{"id": "base", "revision": "r1"}, {"id": "turbo", "revision": "r2"}],
  "profiles": [{"id": "studio", "label": "Studio", "modelId": "base"}],
  "phases": ["synth"],
  "operations": [
    {"id": "music.cover", "inputs": [], "prompt": null, "lyrics": null, "duration": null,
     "outputs": [{"role": "mix", "maxCount": 1}], "commonControls": [], "advancedControls": [],
     "profileIds": ["studio"], "adapters": null, "seed": "none", "cancellation": false},
    {"id": "music.generate", "inputs": [], "prompt": {"required": true, "maxBytes": 100},
     "lyrics": {"dialect": "plain", "maxBytes": 100}, "duration": {"minSec": 10, "maxSec": 90},
     "outputs": [{"role": "mix", "maxCount": 1}], "commonControls": [], "advancedControls": [],
     "profileIds": ["studio"], "adapters": {"families": ["lora"], "maxActive": 1},
     "seed": "uint32", "cancellation": true}]
})";

inline SignedDescriptor signed_descriptor(std::string hash = std::string(64, 'a')) {
    auto v = quarn_json::parse(kDescriptor);
    auto d = quarn_engine_api::v2::parse_engine_descriptor_v2(*v);
    EXPECT_TRUE(d) << (d ? "" : d.error().front());
    return SignedDescriptor{*d, std::move(hash)};
}

inline PluginManifest manifest(const std::string& id, const std::string& version, PluginKind kind,
                               std::optional<std::uint8_t> engine_protocol) {
    PluginManifest m;
    m.id = id;
    m.name = "Name of " + id;
    m.version = version;
    m.kind = kind;
    m.license = "MIT";
    m.author.name = "Maker";
    if (engine_protocol) {
        m.engine.emplace();
        m.engine->protocol_version = *engine_protocol;
        m.engine->descriptor_asset = "descriptor.json";
    }
    return m;
}

inline FakeHost::Pack first_gen(const std::string& id, const std::string& version = "1.0.0") {
    return {version, manifest(id, version, PluginKind::Engine, std::nullopt), std::unexpected("")};
}

inline FakeHost::Pack second_gen(const std::string& id, const std::string& version = "1.0.0",
                                 std::string hash = std::string(64, 'a')) {
    return {version, manifest(id, version, PluginKind::Engine, 2), signed_descriptor(hash)};
}

inline GenerateRequest request(std::string prompt = "song") {
    GenerateRequest r;
    r.prompt = std::move(prompt);
    r.duration_sec = 30.0;
    r.preset = "turbo";
    return r;
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        defaults_ =
            std::make_shared<quarn_engine::defaults::EngineDefaults>(dir_ / "engine-defaults.json");
        registry_ =
            std::make_shared<EngineRegistry>(host_, factory_, defaults_, io_.get_executor());
    }
    void TearDown() override {
        // Settle everything still running so that no watcher is left waiting.
        if (factory_->ace) factory_->ace->settle_all();
        for (const auto& d : factory_->made())
            d->settle_all();
        drain();
        registry_.reset();
    }

    // Runs every ready handler (watchers resuming after a settle).
    void drain() {
        io_.restart();
        io_.poll();
    }
    template <class T> T await(boost::asio::awaitable<T> op) {
        std::optional<T> out;
        boost::asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T v) {
            if (e) std::rethrow_exception(e);
            out.emplace(std::move(v));
        });
        drain();
        EXPECT_TRUE(out.has_value());
        return std::move(*out);
    }
    std::string start(std::optional<QueueTarget> target = std::nullopt) {
        auto r = registry_->start_generate_for(request(), std::nullopt, std::move(target));
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        EXPECT_TRUE(r && *r) << (r && !*r ? r->error() : "");
        return r && *r ? **r : std::string();
    }

    boost::asio::io_context io_;
    quarn_test::TempDir tmp_;
    // Not made yet: the defaults document creates it.
    fs::path dir_ = tmp_.path() / "data";
    std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
    std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
    std::shared_ptr<quarn_engine::defaults::EngineDefaults> defaults_;
    std::shared_ptr<EngineRegistry> registry_;
};

} // namespace registry_test
