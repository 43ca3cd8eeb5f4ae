// A compatibility proof through the production Core: the fake first-generation engine installed
// in a fresh profile as the signed ACE-Step pack, the Core started and booted as the program
// starts it, an adapter in the profile's library, and the two gestures run through the shell's
// checks against the Core's broker by a user who confirms. The proof saves its document and both
// takes, and the reveal gesture then names the saved take.
// The case runs in a fresh process: the Core log is installed once per process.
#include "quarn_desktop_lib/core_process.hpp"
#include "quarn_desktop_lib/gesture_broker.hpp"
#include "quarn_desktop_lib/stop.hpp"

#include "support.hpp"

#include "vexlo_shell/gesture/check.hpp"
#include "vexlo_shell/runtime.hpp"

#include "quarn_adapters/store.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/storage.hpp"
#include "quarn_test/run.hpp"
#include "quarn_test/safetensors.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace proof_e2e_test {
namespace {

using namespace quarn_desktop_lib::embedded_core;
using quarn_desktop_test::eventually;
using quarn_desktop_test::finish;
using quarn_desktop_test::slurp;
using quarn_desktop_test::TempDir;
using quarn_desktop_test::write_file;
namespace fs = std::filesystem;
namespace gesture = vexlo_shell::gesture;

CoreConfig config_for(const fs::path& profile) {
    CoreConfig c;
    c.profile_dir = profile;
    c.session_token = std::string(64, 'a');
    c.product_name = "Quarn";
    c.app_version = "0.1.0";
    c.node = std::string("this build carries no Node runtime; Node-script sidecars are refused");
    return c;
}

// The fake sidecar as the pack's executable, signed by digest and size in its manifest.
void install_engine(const fs::path& profile) {
    const auto version_dir = profile / "plugins" / "vx.quarn.engine.acestep" / "0.1.4";
    fs::create_directories(version_dir);
    const auto exe = version_dir / "ace-server.exe";
    fs::copy_file(QUARN_FAKE_SIDECAR, exe);
    fs::permissions(exe, fs::perms::owner_all);
    const auto hashed = quarn_storage::hash::sha256_file_blocking(exe);
    write_file(version_dir / "manifest.json",
               R"({"id":"vx.quarn.engine.acestep","name":"ACE-Step","version":"0.1.4",)"
               R"("kind":"engine","hostMinVersion":"0.1.0","platforms":["linux"],)"
               R"("capabilities":[],"assets":[{"path":"ace-server.exe","sha256":")" +
                   (hashed ? hashed->digest : std::string()) + R"(","bytes":)" +
                   std::to_string(hashed ? hashed->bytes : 0) +
                   R"(,"sources":[]}],"license":"MIT","author":{"name":"A"},)"
                   R"("executable":{"bin":"ace-server.exe",)"
                   R"("args":["--models",".","--host","127.0.0.1","--keep-loaded"]}})");
    write_file(profile / "plugins" / "vx.quarn.engine.acestep" / "current.txt", "0.1.4\n");
}

// Confirms every question and reveals by noting the path; dismisses anything else.
class ConfirmingUser final : public gesture::spec::GesturePerformer {
public:
    gesture::Report perform(const gesture::spec::Gesture& g) override {
        if (std::holds_alternative<gesture::spec::Confirm>(g))
            return {gesture::Outcome::Done, std::nullopt, 1u, std::nullopt};
        if (const auto* reveal = std::get_if<gesture::spec::Reveal>(&g)) {
            revealed.push_back(reveal->path);
            return gesture::Report::done();
        }
        return gesture::Report::cancelled();
    }
    std::vector<std::string> revealed;
};

bool boot_done(const fs::path& profile) {
    return eventually(
        [&] {
            return slurp(profile / "logs" / "main.log").find("boot: done") != std::string::npos;
        },
        std::chrono::seconds(20));
}

TEST(AdapterProofThroughTheCore, ConsentedProofIsSavedAndItsTakeRevealed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    auto body = [&] {
        const fs::path profile = dir / "Quarn";
        fs::create_directories(profile);
        install_engine(profile);
        const auto heavy = quarn_storage::storage::Storage(profile).heavy_data_root();
        if (!heavy) finish(dir.path(), "no heavy data root");
        const auto source = dir / "warm.safetensors";
        write_file(source, quarn_test::safetensors_bytes(32));
        quarn_contract::adapters::AdapterImportDisclosure disclosure;
        disclosure.details.display_name = "Warm";
        disclosure.acknowledged_at = 1000;
        const auto library = quarn_adapters::library::AdapterLibrary::with_system_clock(
            quarn_adapters::library::adapters_root(*heavy));
        auto record = quarn_test::run_awaitable(library.import(source, disclosure));
        if (!record) finish(dir.path(), "import: " + record.error().display());

        auto running = CoreProcess::start(config_for(profile), std::nullopt);
        if (!running) finish(dir.path(), "start: " + running.error());
        CoreProcess process;
        process.keep(std::move(*running));
        if (!process.boot.open("boot gate: first page load"))
            finish(dir.path(), "the gate did not open");
        const bool booted = boot_done(profile);

        broker::GestureSlot slot;
        in_process_gestures::fill(slot, process.gestures());
        auto gestures = gesture::GestureService::of(in_process_gestures::gesture_redeemer(slot),
                                                    in_process_gestures::channels(), "");
        ConfirmingUser user;
        quarn_json::Array args;
        args.emplace_back(record->id);
        const auto ran = gestures->run(user, "adapters:run-compatibility-proof", args);
        const std::string reply = quarn_json::to_string(ran.envelope);
        std::string proof_id;
        if (const auto* o = ran.envelope.if_object(); o && o->contains("data")) {
            const auto* data = o->at("data").if_object();
            if (data && data->contains("proofId") && data->at("proofId").is_string())
                proof_id = std::string(data->at("proofId").get_string());
        }
        std::vector<std::string> revealed;
        if (!proof_id.empty()) {
            quarn_json::Array reveal_args;
            reveal_args.emplace_back(proof_id);
            (void)gestures->run(user, "adapters:reveal-compatibility-proof", reveal_args);
            revealed = user.revealed;
        }
        const bool stopped = stopping::stop(process).complete();

        if (!booted) finish(dir.path(), "no \"boot: done\"");
        if (proof_id.empty()) finish(dir.path(), "no proof: " + reply);
        const auto folder = *heavy / "engine-compatibility" / proof_id;
        const auto document = quarn_json::parse(slurp(folder / "proof.json"));
        if (!document || !document->is_object() ||
            document->as_object().at("proofId") != quarn_json::Value(proof_id))
            finish(dir.path(), "proof.json: " + slurp(folder / "proof.json"));
        for (const char* take : {"A.wav", "B.wav"})
            if (!slurp(folder / "audio" / take).starts_with("RIFF"))
                finish(dir.path(), std::string("no take ") + take);
        if (revealed != std::vector<std::string>{(folder / "audio" / "A.wav").string()})
            finish(dir.path(), "revealed: " + (revealed.empty() ? "nothing" : revealed.front()));
        if (!stopped) finish(dir.path(), "the exit steps did not finish");
        finish(dir.path());
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "checked");
}

} // namespace
} // namespace proof_e2e_test
