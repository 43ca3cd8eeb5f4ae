// The compatibility proof run over a recording engine host: real library files, a real
// executable (a shell script) hashed and asked for its help, and an engine double that lists
// the adapter folder it was started with. Covers the order of the run, the pack checks, the
// engine's adapter list, the comparison and the clean-up after every failure.
#include "adapter_files.hpp"

#include "quarn_adapters/proof.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/sync_log.hpp"

#include <fstream>
#include <set>

namespace quarn_adapters_test::proof_run_test {
namespace {

namespace proof = quarn_adapters::proof;
using quarn_adapters::error::AdapterError;
using quarn_contract::adapters::AdapterProofProgress;
using quarn_engine_ace::props::EngineProps;
using quarn_sdk::manifest::PluginManifest;

const std::vector<std::string> kArgs = {"--models", ".", "--host", "127.0.0.1", "--keep-loaded"};

// The engine as the run sees it. Starts are recorded by the folder after "--adapters"
// ("ordinary" without one); the properties list that folder's entries.
class EngineDouble final : public proof::ProofHost {
public:
    boost::asio::awaitable<bool> confirm(std::string id) override {
        calls.push_back("confirm " + id);
        co_return confirms;
    }
    boost::asio::awaitable<std::expected<void, AdapterError>> begin_engine_mutation() override {
        calls.push_back("begin");
        if (refuse_mutation)
            co_return std::unexpected(quarn_adapters::error::msg(*refuse_mutation));
        co_return std::expected<void, AdapterError>{};
    }
    boost::asio::awaitable<void> end_engine_mutation() override {
        calls.push_back("end");
        co_return;
    }
    std::optional<std::string> active_version(std::string_view) const override { return version; }
    std::optional<PluginManifest> read_installed_manifest(std::string_view,
                                                          std::string_view) const override {
        return manifest;
    }
    fs::path version_dir(std::string_view, std::string_view) const override { return folder; }
    boost::asio::awaitable<std::expected<void, AdapterError>> hot_swap(PluginManifest m) override {
        const auto& args = *m.executable->args;
        const auto flag = std::find(args.begin(), args.end(), "--adapters");
        EXPECT_TRUE(std::equal(kArgs.begin(), kArgs.end(), args.begin()));
        root = flag == args.end() ? fs::path() : fs::path(*(flag + 1));
        starts.push_back(root.empty() ? "ordinary" : root.filename().string());
        calls.push_back("start " + starts.back());
        if (fail_start && starts.size() == *fail_start)
            co_return std::unexpected(quarn_adapters::error::msg("start failed"));
        co_return std::expected<void, AdapterError>{};
    }
    boost::asio::awaitable<std::expected<EngineProps, AdapterError>>
    read_props(std::string) override {
        EngineProps p = props;
        if (!root.empty()) {
            p.adapters.clear();
            for (const auto& name : quarn_test::entries(root))
                p.adapters.push_back(
                    name.ends_with(".safetensors") ? name.substr(0, name.size() - 12) : name);
        }
        if (listed && !root.empty() && root.filename() == "adapters") p.adapters = *listed;
        co_return p;
    }
    boost::asio::awaitable<std::optional<std::uint64_t>> vram_used_mb() override { co_return vram; }
    boost::asio::awaitable<std::expected<proof::ProofGeneration, AdapterError>>
    generate(quarn_contract::engine::GenerateRequest request,
             std::optional<std::string> plan) override {
        requests.push_back(quarn_json::to_string(quarn_json::to_value(request)));
        plans.push_back(plan);
        const bool on = request.config->adapter.has_value();
        proof::ProofGeneration g;
        g.wav = same_takes ? "RIFF-take" : on ? "RIFF-on" : "RIFF-off";
        g.lm_plan = plan ? plan : first_plan;
        co_return g;
    }

    bool confirms = true;
    std::optional<std::string> refuse_mutation;
    std::optional<std::string> version = "0.1.4";
    std::optional<PluginManifest> manifest;
    fs::path folder;
    EngineProps props;
    std::optional<std::vector<std::string>> listed; // what the adapter-root start reports
    std::optional<std::uint64_t> vram = 512;
    std::optional<std::string> first_plan = "plan-1";
    std::optional<std::size_t> fail_start; // the start (1-based) that fails
    bool same_takes = false;

    fs::path root;
    std::vector<std::string> calls;
    std::vector<std::string> starts;
    std::vector<std::string> requests;
    std::vector<std::optional<std::string>> plans;
};

class AdapterProofRunner : public StoreFixture {
protected:
    AdapterProofRunner() {
        engine.folder = dir.path() / "pack";
        fs::create_directories(engine.folder);
        set_executable("#!/bin/sh\necho usage\n");
        engine.props.lm_models = {"lm-1"};
        engine.props.dit_models = {"turbo-1"};
        engine.props.turbo = quarn_engine_ace::props::EnginePreset{8, 1, 3};
    }

    fs::path data() const { return dir.path() / "data"; }

    // Writes the executable and a manifest that signs exactly these bytes.
    void set_executable(const std::string& text) {
        const auto exe = engine.folder / "ace-server.exe";
        quarn_test::write_file(exe, text);
        fs::permissions(exe, fs::perms::owner_all);
        PluginManifest m;
        m.id = "vx.quarn.engine.acestep";
        m.version = "0.1.4";
        m.kind = quarn_sdk::manifest::PluginKind::Engine;
        m.executable.emplace();
        m.executable->bin = "ace-server.exe";
        m.executable->args = kArgs;
        quarn_sdk::manifest::PluginAsset asset;
        asset.path = "ace-server.exe";
        asset.sha256 = quarn_storage::hash::sha256_hex(text);
        asset.bytes = static_cast<double>(text.size());
        m.assets = {asset};
        engine.manifest = m;
    }

    std::string imported(bool peft = false) {
        auto library = open();
        auto r = peft ? import(library, peft_folder())
                      : import(library, file("w.safetensors", safetensors_bytes(24)));
        EXPECT_TRUE(r);
        return r ? r->id : std::string();
    }
    fs::path peft_folder() { return peft("p", safetensors_bytes(16, 'p')); }

    std::expected<std::optional<quarn_contract::adapters::AdapterCompatibilityProof>, AdapterError>
    run(const std::string& id) {
        auto library = open();
        proof::RunContext context{
            engine, library, data(), [this] { return clock_(); },
            [this](AdapterProofProgress p) {
                stages.push_back(std::string(quarn_json::to_string(quarn_json::to_value(p.stage))));
            }};
        return quarn_test::run_awaitable(proof::run_adapter_compatibility_proof(context, id));
    }

    std::string
    error_of(const std::expected<std::optional<quarn_contract::adapters::AdapterCompatibilityProof>,
                                 AdapterError>& r) {
        return r ? std::string("(completed)") : r.error().display();
    }

    // The one proof folder of a run.
    fs::path only_proof() const {
        const auto ids = quarn_test::entries(data() / "engine-compatibility");
        EXPECT_EQ(ids.size(), 1u);
        return ids.empty() ? fs::path() : data() / "engine-compatibility" / ids.front();
    }

    void expect_no_temporaries() const {
        for (const auto& name : quarn_test::entries(data()))
            EXPECT_FALSE(name.starts_with("adapter-proof-")) << name;
    }

    EngineDouble engine;
    std::function<std::uint64_t()> clock_ = [n = std::uint64_t{1000}]() mutable { return n += 7; };
    std::vector<std::string> stages;
};

TEST_F(AdapterProofRunner, DeclinedRunTouchesNothing) {
    engine.confirms = false;
    auto got = run(imported());
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_EQ(engine.calls.size(), 1u);
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_TRUE(stages.empty());
}

TEST_F(AdapterProofRunner, CompletedRunKeepsItsDocumentAndTakes) {
    for (const bool peft : {false, true}) {
        SCOPED_TRACE(peft ? "peft" : "safetensors");
        fs::remove_all(data());
        engine.calls.clear();
        engine.starts.clear();
        engine.requests.clear();
        engine.plans.clear();
        stages.clear();
        const auto id = imported(peft);
        // Left by a run that was stopped midway; swept by the next.
        fs::create_directories(data() / "adapter-proof-Ab12cd" / "adapters");
        quarn_test::SyncLog log;
        auto got = run(id);
        ASSERT_TRUE(got) << error_of(got);
        ASSERT_TRUE(*got);
        const auto& p = **got;

        EXPECT_EQ(engine.starts,
                  (std::vector<std::string>{"empty", "adapters", "empty", "adapters", "ordinary"}));
        EXPECT_EQ(engine.calls.front(), "confirm " + id);
        EXPECT_EQ(engine.calls.back(), "end");
        EXPECT_EQ(stages,
                  (std::vector<std::string>{R"("validating")", R"("help")", R"("empty-engine")",
                                            R"("adapter-engine")", R"("comparison")",
                                            R"("restoring")", R"("complete")"}));
        const std::string selected = peft ? id : "adapter";
        EXPECT_EQ(p.selected_adapter, selected);
        EXPECT_EQ(p.empty.adapters, std::vector<std::string>{});
        EXPECT_EQ(p.loaded.adapters, std::vector<std::string>{selected});
        EXPECT_EQ(p.loaded.lm_models, std::vector<std::string>{"lm-1"});
        EXPECT_EQ(p.loaded.synth_models, std::vector<std::string>{"turbo-1"});
        EXPECT_EQ(p.empty.vram_mb, 512.0);
        // The clock moves 7 ms per reading: one before the start, one after the readings.
        EXPECT_EQ(p.empty.startup_ms.value(), 7.0);
        EXPECT_EQ(p.engine.help, "usage\n\n");
        EXPECT_EQ(p.engine.executable_sha256, engine.manifest->assets[0].sha256);
        EXPECT_EQ(p.adapter.id, id);

        // The adapter-on request differs only in its adapter and reuses the first plan.
        ASSERT_EQ(engine.requests.size(), 2u);
        auto off = engine.requests[0];
        auto on = engine.requests[1];
        const std::string with = R"(,"adapter":")" + selected + "\"";
        ASSERT_NE(on.find(with), std::string::npos) << on;
        on.erase(on.find(with), with.size());
        EXPECT_EQ(off, on);
        EXPECT_EQ(engine.plans[0], std::nullopt);
        EXPECT_EQ(engine.plans[1], "plan-1");

        const auto folder = only_proof();
        EXPECT_EQ(folder.filename(), p.proof_id);
        const auto text = quarn_test::read_file(folder / "proof.json");
        EXPECT_FALSE(text.ends_with("\n"));
        EXPECT_NE(text.find("\n    \"adapters\": []"), std::string::npos) << text;
        EXPECT_EQ(*quarn_json::parse(text), quarn_json::to_value(p));
        EXPECT_EQ(quarn_storage::hash::sha256_hex(quarn_test::read_file(folder / "audio/A.wav")),
                  p.audio.first_sha256);
        EXPECT_EQ(quarn_storage::hash::sha256_hex(quarn_test::read_file(folder / "audio/B.wav")),
                  p.audio.second_sha256);
        auto reveal = proof::proof_audio_reveal_path(data(), p.proof_id);
        ASSERT_TRUE(reveal);
        EXPECT_EQ(*reveal, folder / "audio" / "A.wav");
        // The takes and their folder reached the device before the record naming their digests.
        const auto record = log.first([&](const fs::path& synced) {
            return synced.parent_path() == folder &&
                   synced.filename().native().starts_with("proof.json");
        });
        ASSERT_TRUE(record);
        EXPECT_TRUE(quarn_test::folder_synced_before(log, folder / "audio", *record));
        expect_no_temporaries();
    }
}

TEST_F(AdapterProofRunner, LabelsAreDrawnAndEqualTakesStillComplete) {
    const auto id = imported();
    const auto off = quarn_storage::hash::sha256_hex("RIFF-off");
    std::set<bool> off_first;
    // Each draw is a fair coin: both orders turn up within 64 runs but for a chance of 2^-63.
    for (int i = 0; i < 64 && off_first.size() < 2; ++i) {
        auto got = run(id);
        ASSERT_TRUE(got && *got) << error_of(got);
        off_first.insert((*got)->audio.first_sha256 == off);
        EXPECT_NE((*got)->audio.first_sha256, (*got)->audio.second_sha256);
    }
    EXPECT_EQ(off_first.size(), 2u);

    engine.same_takes = true;
    auto same = run(id);
    ASSERT_TRUE(same && *same) << error_of(same);
    EXPECT_EQ((*same)->audio.first_sha256, (*same)->audio.second_sha256);
}

TEST_F(AdapterProofRunner, RefusalsBeforeTheEngineIsVerified) {
    const auto id = imported();
    const auto good = *engine.manifest;
    const std::string pack =
        "The active engine manifest is not the expected signed ACE-Step 0.1.4 pack";
    const std::string integrity =
        "The active engine manifest has no valid executable integrity record";
    const std::string requires_active =
        "Engine compatibility proof requires active vx.quarn.engine.acestep@0.1.4";
    struct Case {
        const char* name;
        std::function<void(EngineDouble&)> arrange;
        std::string error;
    };
    const auto with_args = [](std::vector<std::string> args) {
        return [args](EngineDouble& e) { e.manifest->executable->args = args; };
    };
    const auto with_bytes = [](double bytes) {
        return [bytes](EngineDouble& e) { e.manifest->assets[0].bytes = bytes; };
    };
    const std::vector<Case> cases = {
        {"version 0.1.5", [](EngineDouble& e) { e.version = "0.1.5"; }, requires_active},
        {"no active version", [](EngineDouble& e) { e.version.reset(); }, requires_active},
        {"not installed", [](EngineDouble& e) { e.manifest.reset(); }, pack},
        {"sixth argument",
         with_args({"--models", ".", "--host", "127.0.0.1", "--keep-loaded", "--x"}), pack},
        {"other order", with_args({"--host", "127.0.0.1", "--models", ".", "--keep-loaded"}), pack},
        {"no arguments", [](EngineDouble& e) { e.manifest->executable->args.reset(); }, pack},
        {"not an engine",
         [](EngineDouble& e) { e.manifest->kind = quarn_sdk::manifest::PluginKind::Processor; },
         pack},
        {"other program", [](EngineDouble& e) { e.manifest->executable->bin = "bin/ace"; }, pack},
        {"fractional bytes", with_bytes(12.5), integrity},
        {"negative bytes", with_bytes(-1), integrity},
        {"bytes past 2^53", with_bytes(9007199254740992.0), integrity},
        {"upper-case digest",
         [](EngineDouble& e) {
             auto& s = e.manifest->assets[0].sha256;
             for (auto& c : s)
                 if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
         },
         integrity},
        {"no integrity record", [](EngineDouble& e) { e.manifest->assets[0].path = "other.exe"; },
         integrity},
        {"mutation refused",
         [](EngineDouble& e) { e.refuse_mutation = "A training is already running."; },
         "A training is already running."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        engine.manifest = good;
        engine.version = "0.1.4";
        engine.refuse_mutation.reset();
        engine.calls.clear();
        engine.starts.clear();
        stages.clear();
        c.arrange(engine);
        EXPECT_EQ(error_of(run(id)), c.error);
        // The engine is never touched; the right to change it is given back when it was held.
        EXPECT_TRUE(engine.starts.empty());
        const bool held = !engine.refuse_mutation;
        EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "end"), held ? 1 : 0);
        EXPECT_EQ(stages, std::vector<std::string>{R"("validating")"});
        const auto record = quarn_json::parse(quarn_test::read_file(only_proof() / "proof.json"));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->at("error").as_string(), c.error);
        EXPECT_TRUE(record->at("completedAt").is_int64() || record->at("completedAt").is_uint64());
        EXPECT_EQ(record->at("adapterId").as_string(), id);
        expect_no_temporaries();
    }
    // A negative zero counts as 0 bytes: an empty executable then matches.
    engine.refuse_mutation.reset();
    set_executable("");
    engine.manifest->assets[0].bytes = -0.0;
    EXPECT_EQ(error_of(run(id)), "ACE-Step --help failed: Exec format error");
}

TEST_F(AdapterProofRunner, FailuresAfterTheEngineIsVerifiedRestoreIt) {
    const auto id = imported();
    const std::string script = "#!/bin/sh\necho usage\n";
    const auto managed = root() / "items" / id / "adapter.safetensors";
    const auto original = quarn_test::read_file(managed);
    struct Case {
        const char* name;
        std::function<void(EngineDouble&)> arrange;
        std::string error;
        std::vector<std::string> starts;
    };
    const auto signed_for = [&](std::string installed) {
        return [this, installed, script](EngineDouble&) {
            set_executable(script);
            quarn_test::write_file(engine.folder / "ace-server.exe", installed);
        };
    };
    const std::string one_adapter =
        "The engine did not expose exactly one adapter from the temporary proof root";
    const std::vector<Case> cases = {
        {"executable one byte longer",
         signed_for(script + "#"),
         "Engine executable bytes exceed the signed manifest",
         {"ordinary"}},
        {"executable one byte shorter",
         signed_for(script.substr(1)),
         "Engine executable bytes differ from the signed manifest",
         {"ordinary"}},
        {"executable edited",
         signed_for("#!/bin/sh\necho usagf\n"),
         "The installed ACE-Step executable does not match the signed manifest",
         {"ordinary"}},
        {"help fails",
         [this](EngineDouble&) { set_executable("#!/bin/sh\necho no >&2\nexit 3\n"); },
         "ACE-Step --help failed: no\n",
         {"ordinary"}},
        {"adapter edited after import",
         [&](EngineDouble&) {
             auto edited = original;
             edited.back() = static_cast<char>(edited.back() ^ 1);
             quarn_test::write_file(managed, edited);
         },
         "adapter bytes no longer match their recorded hash",
         {"ordinary"}},
        {"two adapters",
         [](EngineDouble& e) {
             e.listed = std::vector<std::string>{"a", "b"};
         },
         one_adapter,
         {"empty", "adapters", "ordinary"}},
        {"no adapter",
         [](EngineDouble& e) { e.listed = std::vector<std::string>{}; },
         one_adapter,
         {"empty", "adapters", "ordinary"}},
        {"an empty name",
         [](EngineDouble& e) { e.listed = std::vector<std::string>{""}; },
         one_adapter,
         {"empty", "adapters", "ordinary"}},
        {"no plan",
         [](EngineDouble& e) { e.first_plan.reset(); },
         "The empty-root comparison did not return a reusable LM blueprint",
         {"empty", "adapters", "empty", "ordinary"}},
        {"empty plan",
         [](EngineDouble& e) { e.first_plan = ""; },
         "The empty-root comparison did not return a reusable LM blueprint",
         {"empty", "adapters", "empty", "ordinary"}},
        // The restart in the run fails; the clean-up tries once more.
        {"restore fails",
         [](EngineDouble& e) { e.fail_start = 5; },
         "start failed",
         {"empty", "adapters", "empty", "adapters", "ordinary", "ordinary"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        set_executable(script);
        quarn_test::write_file(managed, original);
        engine.listed.reset();
        engine.first_plan = "plan-1";
        engine.fail_start.reset();
        engine.calls.clear();
        engine.starts.clear();
        stages.clear();
        c.arrange(engine);
        EXPECT_EQ(error_of(run(id)), c.error);
        EXPECT_EQ(engine.starts, c.starts);
        EXPECT_EQ(engine.calls.back(), "end");
        EXPECT_EQ(stages.back(), R"("restoring")");
        const auto folder = only_proof();
        EXPECT_EQ(quarn_json::parse(quarn_test::read_file(folder / "proof.json"))
                      ->at("outcome")
                      .as_string(),
                  "failed");
        // A take written before the failure stays.
        const auto takes = quarn_test::entries(folder / "audio");
        EXPECT_EQ(takes.size(), c.starts.size() == 4 ? 1u : c.starts.size() == 6 ? 2u : 0u);
        expect_no_temporaries();
    }
}

TEST_F(AdapterProofRunner, StartupTimeOfABackwardClockIsZero) {
    const auto id = imported();
    clock_ = [n = std::uint64_t{1'000'000}]() mutable { return n -= 5; };
    auto got = run(id);
    ASSERT_TRUE(got && *got) << error_of(got);
    EXPECT_EQ((*got)->empty.startup_ms.value(), 0.0);
    EXPECT_EQ((*got)->loaded.startup_ms.value(), 0.0);
    engine.vram.reset();
    auto unknown = run(id);
    ASSERT_TRUE(unknown && *unknown);
    EXPECT_EQ((*unknown)->empty.vram_mb, std::nullopt);
}

TEST(AdapterProofRecords, FixedRequest) {
    EngineProps props;
    props.default_lm_temperature = 0.85;
    props.default_adapter_scale = 1;
    props.default_lm_model = "lm";
    props.default_synth_model = "dit";
    props.default_time_signature = "4";
    props.default_use_cot_caption = true;
    const auto text = [](const quarn_contract::engine::GenerateRequest& r) {
        return quarn_json::to_string(quarn_json::to_value(r));
    };
    // Without a turbo preset: 8 steps, guidance 1 and shift 3.
    EXPECT_EQ(text(proof::fixed_request(props, std::nullopt)),
              R"({"prompt":"instrumental compatibility reference, short neutral rhythm",)"
              R"("durationSec":8,"seed":1857349211,"preset":"turbo-validated","config":{)"
              R"("steps":8,"guidance":1,"solver":"euler","temperature":0.85,)"
              R"("rewritePrompt":true,"autoLyrics":false,"lmModel":"lm","synthModel":"dit",)"
              R"("timeSignature":"4","shift":3,"adapterScale":1,"lmSeed":1285977421}})");
    props.turbo = quarn_engine_ace::props::EnginePreset{6, 1.5, 2};
    const auto on = proof::fixed_request(props, std::string("warm"));
    EXPECT_EQ(on.config->steps, 6);
    EXPECT_EQ(on.config->guidance, 1.5);
    EXPECT_EQ(on.config->shift, 2);
    EXPECT_EQ(on.config->adapter, "warm");
}

TEST(AdapterProofRecords, ProofFolders) {
    const fs::path data = "/data";
    struct Case {
        std::string id;
        bool ok;
    };
    const std::vector<Case> cases = {
        {std::string(36, '-'), true},        {"0123ABCD-abcd-4000-8000-0123456789ab", true},
        {std::string(35, 'a'), false},       {std::string(37, 'a'), false},
        {"g" + std::string(35, 'a'), false}, {"../" + std::string(33, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto folder = proof::proof_folder(data, c.id);
        auto reveal = proof::proof_audio_reveal_path(data, c.id);
        if (c.ok) {
            ASSERT_TRUE(folder && reveal);
            EXPECT_EQ(*folder, data / "engine-compatibility" / c.id);
            EXPECT_EQ(*reveal, data / "engine-compatibility" / c.id / "audio" / "A.wav");
        } else {
            ASSERT_FALSE(folder);
            EXPECT_EQ(folder.error().display(), "proof identity is invalid");
            ASSERT_FALSE(reveal);
            EXPECT_EQ(reveal.error().display(), "proof identity is invalid");
        }
    }
}

} // namespace
} // namespace quarn_adapters_test::proof_run_test
