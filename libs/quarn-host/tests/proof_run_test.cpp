// A consented compatibility proof end to end: the fake first-generation engine installed as the
// signed ACE-Step pack, started and restarted by the real supervisor as a child process, reached
// through the real engine client, with a real adapter library in the heavy data root. The fault
// modes of the fake engine give the run's errors, a failure record and the ordinary engine back.
#include "quarn_host_test/support.hpp"
#include "quarn_sidecar_test/idle_deps.hpp"

#include "quarn_adapters/proof.hpp"
#include "quarn_adapters/store.hpp"
#include "quarn_core/host/ace.hpp"
#include "quarn_core/host/proof.hpp"
#include "quarn_core/host/proof_runner.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/safetensors.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace proof_run_test {

namespace {

using namespace quarn_core::host;
using namespace quarn_core::host::testing;
namespace co = quarn_sidecar::coordinator;
using quarn_adapters::library::AdapterLibrary;
using quarn_json::Value;

constexpr std::string_view kPack = "vx.quarn.engine.acestep";
constexpr std::string_view kUsage =
    "usage: ace-server --models DIR [--host ADDR] [--port N] [--adapters DIR] [--keep-loaded]\n";

using quarn_sidecar::testing::IdleDeps;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Value parse(std::string_view text) {
    auto value = quarn_json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Value();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class AdapterProofRun : public HostFixture {
protected:
    AdapterProofRun() {
        queue->coord = co::ResourceCoordinator::create(std::make_shared<IdleDeps>(), rt.executor());
    }

    fs::path version_dir() const { return plugins() / std::string(kPack) / "0.1.4"; }

    // The fake sidecar copied in as the pack's executable, its digest and size in the manifest;
    // `modes` in "ace-modes" of the version folder drive the fake engine.
    void install_engine(const std::string& modes) {
        fs::create_directories(version_dir());
        const auto exe = version_dir() / "ace-server.exe";
        fs::copy_file(fake_sidecar(), exe, fs::copy_options::overwrite_existing);
        fs::permissions(exe, fs::perms::owner_all);
        if (!modes.empty()) std::ofstream(version_dir() / "ace-modes") << modes << "\n";
        auto hashed = quarn_storage::hash::sha256_file_blocking(exe);
        ASSERT_TRUE(hashed);
        exe_sha256 = hashed->digest;
        std::ofstream(version_dir() / "manifest.json")
            << R"({"id":"vx.quarn.engine.acestep","name":"ACE-Step","version":"0.1.4",)"
            << R"("kind":"engine","hostMinVersion":"0.1.0","platforms":["linux"],)"
            << R"("capabilities":[],"assets":[{"path":"ace-server.exe","sha256":")" << exe_sha256
            << R"(","bytes":)" << hashed->bytes << R"(,"sources":[]}],"license":"MIT",)"
            << R"("author":{"name":"A"},"executable":{"bin":"ace-server.exe",)"
            << R"("args":["--models",".","--host","127.0.0.1","--keep-loaded"]}})";
        std::ofstream(plugins() / std::string(kPack) / "current.txt") << "0.1.4\n";
    }

    std::shared_ptr<process::EngineRuntime> runtime() {
        auto o = options();
        o.services.engine_client = ace::engine_client_factory(rt.executor());
        o.services.proof_runner = proof::adapter_proof_runner();
        auto made = process::EngineRuntime::build(std::move(o), bus, rt.executor());
        EXPECT_TRUE(made);
        hosts.push_back((*made)->host());
        runtimes.push_back(*made);
        return *made;
    }

    std::string import(const fs::path& heavy, bool peft) {
        const auto library =
            AdapterLibrary::with_system_clock(quarn_adapters::library::adapters_root(heavy));
        const auto src = dir.path() / "src";
        fs::path source = src / "warm.safetensors";
        if (peft) {
            source = src / "peft";
            fs::create_directories(source);
            std::ofstream(source / "adapter_model.safetensors")
                << quarn_test::safetensors_bytes(32);
            std::ofstream(source / "adapter_config.json") << R"({"r":8})";
        } else {
            fs::create_directories(src);
            std::ofstream(source) << quarn_test::safetensors_bytes(32);
        }
        quarn_contract::adapters::AdapterImportDisclosure d;
        d.details.display_name = "Warm";
        d.acknowledged_at = 1000;
        auto record = rt.sync([&] { return library.import(source, d); });
        EXPECT_TRUE(record) << record.error().display();
        return record ? record->id : std::string();
    }

    std::vector<std::string> stages() {
        std::vector<std::string> out;
        while (auto got = events.try_receive())
            if (auto* event = std::get_if<quarn_core::events::EventPtr>(&*got)) {
                auto v = parse((*event)->text());
                out.push_back(std::string(v.at("payload").at("stage").get_string()));
            }
        return out;
    }

    // The pack runs again with its signed arguments and the engine adapter root, as every
    // ordinary start gives it: no proof folder.
    void expect_ordinary_engine(const std::shared_ptr<CoreHost>& host) {
        auto sidecar = host->supervisor().get(std::string(kPack));
        ASSERT_TRUE(sidecar);
        auto state = sidecar->state();
        const auto args =
            read(fs::path("/proc") / std::to_string(*state->instance.child.pid()) / "cmdline");
        const auto engine_root =
            (quarn_adapters::library::adapters_root(host->heavy_root()) / "engine-root").string();
        EXPECT_NE(args.find(std::string("--keep-loaded\0--adapters\0", 25) + engine_root + '\0'),
                  std::string::npos)
            << args;
        EXPECT_EQ(args.find("adapter-proof-"), std::string::npos) << args;
    }

    void expect_cleaned(const fs::path& heavy) {
        for (const auto& name : names_in(heavy))
            EXPECT_FALSE(name.starts_with("adapter-proof-")) << name;
        EXPECT_EQ(queue->coord->snapshot().state, co::ResourceStateName::Idle);
    }

    quarn_core::events::EventBus bus;
    quarn_core::events::Subscription events = bus.subscribe();
    std::string exe_sha256;
};

TEST_F(AdapterProofRun, ConsentedProofWritesItsDocumentAndAudio) {
    struct Case {
        const char* name;
        bool peft;
    };
    for (const auto& c : {Case{"safetensors file", false}, Case{"PEFT folder", true}}) {
        SCOPED_TRACE(c.name);
        install_engine("");
        auto rtm = runtime();
        auto host = rtm->host();
        const auto heavy = host->heavy_root();
        const auto id = import(heavy, c.peft);
        auto proofs = host->proofs->get();
        ASSERT_TRUE(proofs);

        auto outcome = rt.sync([proofs, id] { return proofs->run_confirmed(id); });
        ASSERT_TRUE(outcome) << outcome.error();
        const Value& proof = *outcome;
        const std::string proof_id(proof.at("proofId").get_string());
        const auto folder = heavy / "engine-compatibility" / proof_id;

        // The document on disk is the record the channel answers.
        EXPECT_EQ(parse(read(folder / "proof.json")), proof);
        EXPECT_EQ(proof.at("adapter").at("id").get_string(), id);
        const auto& engine = proof.at("engine");
        EXPECT_EQ(engine.at("version").get_string(), "0.1.4");
        EXPECT_EQ(engine.at("executableSha256").get_string(), exe_sha256);
        EXPECT_EQ(engine.at("help").get_string(), std::string(kUsage) + "\n");
        EXPECT_TRUE(engine.at("ordinaryEngineRestored").get_bool());
        EXPECT_EQ(quarn_json::to_string(proof.at("empty").at("adapters")), "[]");
        // A file is listed by its name, a PEFT folder (named by the id) by the folder's.
        const std::string selected = c.peft ? id : "adapter";
        EXPECT_EQ(quarn_json::to_string(proof.at("loaded").at("adapters")),
                  "[\"" + selected + "\"]");
        EXPECT_EQ(proof.at("selectedAdapter").get_string(), selected);
        EXPECT_EQ(quarn_json::to_string(proof.at("loaded").at("lmModels")),
                  R"(["acestep-5Hz-lm-1.7B"])");

        // Both takes are on disk under the digests the document names.
        EXPECT_EQ(names_in(folder / "audio"), (std::vector<std::string>{"A.wav", "B.wav"}));
        const auto& audio = proof.at("audio");
        EXPECT_EQ(quarn_storage::hash::sha256_hex(read(folder / "audio" / "A.wav")),
                  audio.at("firstSha256").get_string());
        EXPECT_EQ(quarn_storage::hash::sha256_hex(read(folder / "audio" / "B.wav")),
                  audio.at("secondSha256").get_string());
        EXPECT_TRUE(read(folder / "audio" / "A.wav").starts_with("RIFF"));

        // What "adapters:reveal-compatibility-proof" reveals is there.
        auto reveal = quarn_adapters::proof::proof_audio_reveal_path(heavy, proof_id);
        ASSERT_TRUE(reveal);
        EXPECT_TRUE(fs::is_regular_file(*reveal));

        EXPECT_EQ(stages(),
                  (std::vector<std::string>{"validating", "help", "empty-engine", "adapter-engine",
                                            "comparison", "restoring", "complete"}));
        expect_ordinary_engine(host);
        expect_cleaned(heavy);
        stop_host(host);
    }
}

TEST_F(AdapterProofRun, EngineFaultsEndTheRunWithItsErrors) {
    struct Case {
        const char* modes;
        std::string error;
        std::vector<std::string> stages;
        bool engine_started; // the pack was verified and the clean-up restarted it
    };
    const std::vector<Case> cases = {
        {"two-adapters",
         "The engine did not expose exactly one adapter from the temporary proof root",
         {"validating", "help", "empty-engine", "adapter-engine", "restoring"},
         true},
        {"endless-help", "ACE-Step --help failed: ", {"validating", "help", "restoring"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modes);
        install_engine(c.modes);
        auto rtm = runtime();
        auto host = rtm->host();
        const auto heavy = host->heavy_root();
        const auto id = import(heavy, false);
        auto proofs = host->proofs->get();
        ASSERT_TRUE(proofs);

        auto outcome = rt.sync([proofs, id] { return proofs->run_confirmed(id); });
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);

        // One proof folder, holding the failure record.
        const auto proofs_dir = heavy / "engine-compatibility";
        const auto ids = names_in(proofs_dir);
        ASSERT_EQ(ids.size(), 1u);
        const auto record = parse(read(proofs_dir / ids.front() / "proof.json"));
        EXPECT_EQ(record.at("outcome").get_string(), "failed");
        EXPECT_EQ(record.at("error").get_string(), c.error);
        EXPECT_EQ(record.at("adapterId").get_string(), id);
        EXPECT_EQ(record.at("proofId").get_string(), ids.front());

        EXPECT_EQ(stages(), c.stages);
        if (c.engine_started) expect_ordinary_engine(host);
        expect_cleaned(heavy);
        stop_host(host);
        fs::remove_all(heavy / "engine-compatibility");
    }
}

} // namespace

} // namespace proof_run_test
