// The gesture broker driven the way a desktop shell in another process drives it: hello, begin,
// native action (played by the test), report; over the real Core server's shell routes.
#include "gesture_support.hpp"

#include "quarn_core/wiring/gesture/channels.hpp"
#include "quarn_core/wiring/gesture/reveal.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/proof.hpp"

#include "quarn_async/oneshot.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_library/identity.hpp"
#include "quarn_library/track_attachments.hpp"
#include "quarn_plugins/channels.hpp"
#include "quarn_plugins/install_queue.hpp"
#include "quarn_storage/storage.hpp"

namespace quarn_wiring_test::gesture_shell_test {
namespace {

using quarn_json::Value;
namespace gesture = quarn_core::wiring::gesture;

std::string text(const Value& v) {
    return quarn_json::to_string(v);
}

std::string jstr(std::string_view s) {
    return quarn_json::to_string(Value(quarn_json::String(s)));
}

TEST_F(GestureShell, OrdinaryRouteRefusesEveryGestureChannelOfThisStep) {
    wire(false);
    EXPECT_EQ(text(core.call("track:export", R"([{"id":"t"}])")),
              R"({"ok":false,"error":"native_required: this call needs the desktop shell"})");
    std::size_t registered = 0;
    for (const auto name : gesture::channels::kChannels) {
        const bool left_to_others = name == "library:reveal" || name == "library:dragOut" ||
                                    name == "agent:set-connections";
        const bool has = core.registry().handler(name) != nullptr;
        EXPECT_EQ(has, !left_to_others) << name;
        registered += has;
    }
    EXPECT_EQ(registered, 23u);
    auto again = gesture::channels::register_from(core.registry(), deps);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(),
              "Attempted to register a second handler for 'storage:choose-location'");
}

TEST_F(GestureShell, RevealOfALibraryTrack) {
    wire();
    const auto id = take("reveal me");
    const auto audio = rt.sync([&] { return library->track_audio_file(id); });
    ASSERT_TRUE(audio);
    hello();
    auto begun = ticket("library:reveal", "[" + jstr(id) + "]");
    EXPECT_EQ(begun.at("kind"), Value("reveal"));
    EXPECT_EQ(text(begun.at("spec")), R"({"path":)" + jstr(audio->string()) + "}");
    EXPECT_EQ(begun.at("expiresInSec"), Value(30u));
    EXPECT_EQ(id_of(begun).size(), 22u);

    EXPECT_EQ(text(report(id_of(begun), R"({"outcome":"done"})")), R"({"ok":true,"data":null})");
    EXPECT_EQ(text(report(id_of(begun), R"({"outcome":"done"})")),
              R"({"ok":false,"error":"gesture ticket already used","code":"gesture_spent"})");

    // A reveal reports no paths; the refusal comes before the outcome is read.
    auto second = ticket("library:reveal", "[" + jstr(id) + "]");
    EXPECT_EQ(
        text(report(id_of(second), R"({"outcome":"cancelled","paths":[]})")),
        R"({"ok":false,"error":"library:reveal: this gesture returns no paths","code":"bad_request"})");
}

TEST_F(GestureShell, DragOutOfAnUnlistedTrackIsNothing) {
    wire();
    const auto id = take("drag me");
    hello();
    auto drag = ticket("library:dragOut", "[" + jstr(id) + "]");
    EXPECT_EQ(drag.at("kind"), Value("drag"));
    EXPECT_EQ(text(begin("library:dragOut", R"(["no-such-track"])")), R"({"ok":true,"data":null})");
    auto reveal = begin("library:reveal", R"(["no-such-track"])");
    EXPECT_FALSE(reveal.at("ok").as_bool());
    EXPECT_FALSE(reveal.as_object().contains("code"));
    // An id that is not a text: the reveal looks up the renderer's String() of it, which names no
    // track; the drag, which would answer null for it, refuses it. No ticket either way.
    for (const auto& bad : kNonTextIds) {
        EXPECT_EQ(text(begin("library:reveal", with_value("[@]", bad.json))),
                  R"({"ok":false,"error":"unknown track )" + std::string(bad.text) + R"("})")
            << bad.json;
        EXPECT_EQ(text(begin("library:dragOut", with_value("[@]", bad.json))),
                  R"({"ok":false,"error":"id is invalid"})")
            << bad.json;
    }
}

TEST_F(GestureShell, WithoutALibraryTheLibraryGesturesAreNotPorted) {
    wire(false);
    hello();
    const std::string not_ported =
        R"({"ok":false,"error":"the library is not wired in this Core","code":"not_ported"})";
    EXPECT_EQ(text(begin("library:reveal", R"(["t"])")), not_ported);
    EXPECT_EQ(text(begin("library:dragOut", R"(["t"])")), not_ported);
    EXPECT_EQ(text(begin("stems:reveal", R"(["t","s","vocals"])")), not_ported);
}

TEST_F(GestureShell, ChoosingTheDataLocation) {
    wire(false);
    hello();
    auto begun = ticket("storage:choose-location");
    EXPECT_EQ(begun.at("kind"), Value("pick-folder"));
    EXPECT_EQ(
        text(begun.at("spec")),
        R"({"title":"Choose the folder for Quarn data","button":"Use this folder","filters":[],"mayCreate":true})");
    EXPECT_EQ(begun.at("expiresInSec"), Value(600u));

    const quarn_storage::storage::Storage storage(data());
    const auto current = storage.storage_location();
    ASSERT_TRUE(current);
    const Value unchanged = quarn_json::to_value(*current);

    // Cancelled, or two picked folders: nothing changes, the current location is the answer.
    EXPECT_EQ(text(report(id_of(begun), R"({"outcome":"cancelled"})")),
              text(Value{{"ok", true}, {"data", unchanged}}));
    auto two = ticket("storage:choose-location");
    EXPECT_EQ(text(report(id_of(two), R"({"outcome":"done","paths":["/a","/b"]})")),
              text(Value{{"ok", true}, {"data", unchanged}}));

    auto relative = ticket("storage:choose-location");
    EXPECT_EQ(
        text(report(id_of(relative), R"({"outcome":"done","paths":["data"]})")),
        R"({"ok":false,"error":"a picked folder must be an absolute path","code":"bad_request"})");

    auto failed = ticket("storage:choose-location");
    EXPECT_EQ(text(report(id_of(failed), R"({"outcome":"failed"})")),
              R"({"ok":false,"error":"storage:choose-location: the gesture failed"})");
    auto failed_text = ticket("storage:choose-location");
    EXPECT_EQ(text(report(id_of(failed_text), R"({"outcome":"failed","error":""})")),
              R"({"ok":false,"error":""})");

    // One absolute empty folder becomes the pending location.
    const fs::path target = dir.path() / "new-home";
    fs::create_directories(target);
    auto picked = ticket("storage:choose-location");
    auto chosen =
        report(id_of(picked), R"({"outcome":"done","paths":[)" + jstr(target.string()) + "]}");
    ASSERT_TRUE(chosen.at("ok").as_bool()) << text(chosen);
    EXPECT_EQ(chosen.at("data").at("pendingDataPath"), Value(target.string()));
    EXPECT_EQ(storage.read_settings()->pending_data_path, target.string());
}

TEST_F(GestureShell, UnreadableReportsAndUnknownChannels) {
    wire(false);
    hello();
    EXPECT_EQ(
        text(begin("queue:snapshot")),
        R"({"ok":false,"error":"queue:snapshot is not a gesture channel","code":"bad_request"})");
    for (const char* bad :
         {R"({"outcome":"skipped"})", R"({"paths":["/a"]})", R"({"outcome":"done","choice":-1})"}) {
        auto begun = ticket("update:install");
        EXPECT_EQ(begun.at("kind"), Value("quit-install"));
        EXPECT_EQ(text(begun.at("spec")), "{}");
        EXPECT_EQ(text(report(id_of(begun), bad)),
                  R"({"ok":false,"error":"gesture report is invalid","code":"bad_request"})")
            << bad;
        // The ticket was spent by the unreadable report.
        EXPECT_EQ(std::string(report(id_of(begun), R"({"outcome":"done"})").at("code").as_string()),
                  "gesture_spent");
    }
    EXPECT_EQ(text(report("AAAAAAAAAAAAAAAAAAAAAA", R"({"outcome":"done"})")),
              R"({"ok":false,"error":"unknown gesture ticket","code":"gesture_unknown"})");
}

TEST_F(GestureShell, ShellsWithoutTheKindAndReplacedSessions) {
    wire();
    const auto id = take("kinds");
    hello("[]");
    EXPECT_EQ(
        text(begin("library:reveal", "[" + jstr(id) + "]")),
        R"({"ok":false,"error":"library:reveal: the shell cannot perform this gesture","code":"native_required"})");
    // An answer that needs no native action still reaches it.
    EXPECT_EQ(text(begin("library:dragOut", R"(["gone"])")), R"({"ok":true,"data":null})");

    hello(R"(["reveal","not-a-kind"])");
    const std::string first_session = session;
    auto first = ticket("library:reveal", "[" + jstr(id) + "]");
    hello();
    // The first session's ticket died with it, even under the new session's header.
    EXPECT_EQ(std::string(report(id_of(first), R"({"outcome":"done"})").at("code").as_string()),
              "gesture_unknown");
    session = first_session;
    EXPECT_EQ(text(begin("library:reveal", "[" + jstr(id) + "]")),
              R"({"ok":false,"error":"the shell session was replaced","code":"native_required"})");
}

// An install that runs until the test lets it end.
boost::asio::awaitable<
    quarn_plugins::install_queue::JobResult<quarn_core::wiring::deps::InstallReply>>
held_install(std::shared_ptr<quarn_async::OneshotReceiver<bool>> gate) {
    co_await gate->receive();
    co_return quarn_core::wiring::deps::InstallReply(
        std::unexpect, quarn_contract::envelope::IpcFailure{"stopped by the test"});
}

TEST_F(GestureShell, RestartWaitsForQueuedDownloads) {
    wire(false);
    hello();
    auto relaunch = ticket("storage:restart-to-apply");
    EXPECT_EQ(relaunch.at("kind"), Value("relaunch"));
    EXPECT_EQ(text(relaunch.at("spec")), "{}");

    using Reply = quarn_core::wiring::deps::InstallReply;
    auto [release, released] = quarn_async::oneshot<bool>();
    auto gate = std::make_shared<quarn_async::OneshotReceiver<bool>>(std::move(released));
    quarn_plugins::install_queue::JobHooks<Reply> hooks;
    // Not a coroutine lambda: the install's coroutine must own the gate, not the hook object.
    hooks.start = [gate](quarn_plugins::CancelSignal) { return held_install(gate); };
    hooks.cancelled = [] {
        return Reply(std::unexpect, quarn_contract::envelope::IpcFailure{"x"});
    };
    hooks.failed = [](const quarn_plugins::install_queue::JobFailure& f) {
        return Reply(std::unexpect, quarn_contract::envelope::IpcFailure{f.text});
    };
    hooks.describe = [](const Reply&) {
        return quarn_plugins::install_queue::InstallDescription{};
    };
    auto receiver = deps.install_queue->enqueue("vx.pack", "1.0.0", hooks);
    ASSERT_TRUE(receiver);
    EXPECT_EQ(
        text(begin("storage:restart-to-apply")),
        R"({"ok":false,"error":"Wait for queued plugin downloads to finish or cancel them before restarting."})");
    release.send(true);
    (void)core.rt.run([&]() { return receiver->receive(); });
    EXPECT_EQ(ticket("storage:restart-to-apply").at("kind"), Value("relaunch"));
}

TEST_F(GestureShell, StemFilesAreRevealedAndDragged) {
    wire();
    const fs::path vocals = dir.path() / "vocals.wav";
    quarn_test::write_file(vocals, "RIFF");
    const std::string long_id(200, 't');
    stems->files["track-1/set-1/vocals"] = vocals;
    stems->files[std::string(128, 't') + "/set-1/vocals"] = vocals;
    hello();
    auto reveal = ticket("stems:reveal", R"(["track-1","set-1","vocals"])");
    EXPECT_EQ(reveal.at("kind"), Value("reveal"));
    EXPECT_EQ(text(reveal.at("spec")), R"({"path":)" + jstr(vocals.string()) + "}");
    EXPECT_EQ(ticket("stems:drag-out", R"(["track-1","set-1","vocals"])").at("kind"),
              Value("drag"));
    EXPECT_EQ(text(begin("stems:reveal", R"(["track-1","set-1"])")),
              R"({"ok":false,"error":"unknown stem"})");
    EXPECT_EQ(text(begin("stems:reveal", R"(["track-1","set-2","drums"])")),
              R"({"ok":false,"error":"stem is unavailable"})");
    // Identifiers are cut to 128 UTF-16 code units before the lookup.
    EXPECT_EQ(ticket("stems:reveal", "[" + jstr(long_id) + R"(,"set-1","vocals"])").at("kind"),
              Value("reveal"));
}

TEST_F(GestureShell, ProofAudioPathsAreCheckedNotLookedFor) {
    wire(false);
    hello();
    const std::string proof = "0123abcd-ABCD-4ef0-9abc-0123456789ab";
    auto begun = ticket("adapters:reveal-compatibility-proof", "[" + jstr(proof) + "]");
    const quarn_storage::storage::Storage storage(data());
    const auto heavy = storage.heavy_data_root();
    ASSERT_TRUE(heavy);
    EXPECT_EQ(text(begun.at("spec")),
              R"({"path":)" +
                  jstr((*heavy / "engine-compatibility" / proof / "audio" / "A.wav").string()) +
                  "}");
    for (const char* bad : {R"(["../../../../etc/passwd-0000000000000000"])",
                            R"(["0123abcd-ABCD-4ef0-9abc-0123456789a"])"})
        EXPECT_EQ(text(begin("adapters:reveal-compatibility-proof", bad)),
                  R"({"ok":false,"error":"proof identity is invalid"})")
            << bad;
    // An id that is not a text is the renderer's String() of it, never a proof's.
    for (const auto& bad : kNonTextIds)
        EXPECT_EQ(text(begin("adapters:reveal-compatibility-proof", with_value("[@]", bad.json))),
                  R"({"ok":false,"error":"proof identity is invalid"})")
            << bad.json;
}

TEST_F(GestureShell, AdapterRevealChecksTheIdentityAndTheDocument) {
    wire(false);
    hello();
    EXPECT_EQ(text(begin("adapters:reveal", R"(["LORA-)" + std::string(64, 'a') + R"("])")),
              R"({"ok":false,"error":"adapter identity is invalid"})");
    for (const auto& bad : kNonTextIds)
        EXPECT_EQ(text(begin("adapters:reveal", with_value("[@]", bad.json))),
                  R"({"ok":false,"error":"adapter identity is invalid"})")
            << bad.json;
    const std::string id = "lora-" + std::string(64, 'b');
    EXPECT_EQ(text(begin("adapters:reveal", "[" + jstr(id) + "]")),
              R"({"ok":false,"error":"unknown adapter )" + id + R"("})");
}

TEST_F(GestureShell, HandOffFolderRevealFollowsTheLastExport) {
    wire(false);
    gesture::Ctx ctx = gestures->ctx();
    const auto error_of_plan = [&] {
        auto planned = gesture::export_reveal::plan(ctx);
        return planned.as_reply() ? text(planned.as_reply()->reply) : std::string("gesture");
    };
    EXPECT_EQ(error_of_plan(), R"({"ok":false,"error":"no hand-off folder to show"})");
    const fs::path first = dir.path() / "handoff-1";
    const fs::path second = dir.path() / "handoff-2";
    fs::create_directories(first);
    fs::create_directories(second);
    gesture::export_reveal::remember(data(), first);
    gesture::export_reveal::remember(data(), second);
    auto planned = gesture::export_reveal::plan(ctx);
    ASSERT_TRUE(planned.as_gesture());
    EXPECT_EQ(planned.as_gesture()->kind, gesture::Kind::Reveal);
    EXPECT_EQ(text(planned.as_gesture()->spec), R"({"path":)" + jstr(second.string()) + "}");
    fs::remove_all(second);
    EXPECT_EQ(error_of_plan(), R"({"ok":false,"error":"no hand-off folder to show"})");
}

TEST_F(GestureShell, AttachmentReportsAreRevealedFromInsideTheirFolder) {
    wire();
    const auto track = take("analysed");
    namespace ta = quarn_library::track_attachments;
    const auto store = ta::TrackAttachmentStore::for_profile(data());
    const std::string digest = "ab" + std::string(62, 'c');
    const auto attach = [&](std::string plugin, std::string status, bool md, bool js) {
        auto out = store.out_dir(track, plugin, digest);
        EXPECT_TRUE(out) << out.error().display();
        fs::create_directories(*out);
        ta::TrackAttachment a;
        a.track_id = track;
        a.plugin_id = plugin;
        a.plugin_version = "1.0.0";
        a.kind = "analysis";
        a.status = std::move(status);
        a.content_sha256 = digest;
        if (md) {
            a.report_md = (*out / "report.md").string();
            quarn_test::write_file(*a.report_md, "# report");
        }
        if (js) {
            a.report_json = (*out / "report.json").string();
            quarn_test::write_file(*a.report_json, "{}");
        }
        auto saved = rt.sync([&] { return store.record(a); });
        EXPECT_TRUE(saved) << saved.error().display();
        return out ? *out : fs::path();
    };
    const fs::path both = attach("vx.both", "ok", true, true);
    const fs::path json_only = attach("vx.json", "ok", false, true);
    attach("vx.failed", "failed", true, false);
    attach("vx.none", "ok", false, false);
    hello();
    const auto request = [&](const std::string& plugin, const std::string& hex) {
        return R"([{"trackId":)" + jstr(track) + R"(,"attachmentId":)" + jstr(plugin + "/" + hex) +
               "}]";
    };
    std::string upper = digest;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto md = ticket("track:attachment-reveal", request("vx.both", upper));
    EXPECT_EQ(md.at("kind"), Value("reveal"));
    EXPECT_EQ(text(md.at("spec")),
              R"({"path":)" + jstr(fs::canonical(both / "report.md").string()) + "}");
    auto js = ticket("track:attachment-reveal", request("vx.json", digest));
    EXPECT_EQ(text(js.at("spec")),
              R"({"path":)" + jstr(fs::canonical(json_only / "report.json").string()) + "}");

    const auto refusal = [&](const std::string& args) {
        return std::string(begin("track:attachment-reveal", args).at("error").as_string());
    };
    EXPECT_EQ(refusal(request("vx.failed", digest)),
              "tool_plugin_unknown_attachment: vx.failed/" + digest);
    EXPECT_EQ(refusal(request("vx.none", digest)), "tool_plugin_missing_report: vx.none/" + digest);
    EXPECT_EQ(refusal(R"(["not an object"])"), "tool_plugin_bad_args: trackId must be a track id");
    EXPECT_EQ(refusal(R"([{"trackId":)" + jstr(track) + R"(,"attachmentId":"vx.both"}])"),
              "tool_plugin_bad_args: attachmentId must be <pluginId>/<sha256>");
    const std::string other = "0123456789abcdefghjkmnpqrs";
    ASSERT_TRUE(quarn_library::identity::is_track_id(other));
    EXPECT_EQ(
        refusal(R"([{"trackId":")" + other + R"(","attachmentId":"vx.both/)" + digest + R"("}])"),
        "tool_plugin_unknown_track: " + other);

    // A report swapped for a link to a file elsewhere is outside the attachment folder.
    const fs::path elsewhere = dir.path() / "elsewhere.md";
    quarn_test::write_file(elsewhere, "secret");
    fs::remove(both / "report.md");
    fs::create_symlink(elsewhere, both / "report.md");
    EXPECT_EQ(refusal(request("vx.both", digest)),
              "tool_plugin_outside_store: the report is outside the attachment folder");
}

TEST_F(GestureShell, CompatibilityProofRunsOnlyWithConsent) {
    wire(false);
    auto ctx = gestures->ctx();
    const auto finish = [&](gesture::Ctx c, const char* report) {
        gesture::channels::Grant grant{"adapters:run-compatibility-proof",
                                       {gesture::channels::Work::CompatibilityProof{"lora-x"}},
                                       gesture::Kind::Confirm};
        return text(core.rt.run([&] {
            return gesture::channels::finish(c, grant, quarn_json::parse(report).value());
        }));
    };
    const std::string not_ported =
        R"({"ok":false,"error":"the library is not wired in this Core","code":"not_ported"})";
    EXPECT_EQ(finish(ctx, R"({"outcome":"done","choice":0})"), not_ported);
    EXPECT_EQ(finish(ctx, R"({"outcome":"done","choice":1})"), not_ported);

    // A library whose proof service is not there yet.
    quarn_core::wiring::deps::SliceDeps without = deps;
    auto handle = std::make_shared<quarn_core::host::TrackLibrary>();
    handle->proofs =
        quarn_core::host::slots::make_slot<quarn_core::host::proof::CompatibilityProofs>();
    without.track_library = handle;
    auto bare = quarn_core::wiring::gesture::Ctx::make(without,
                                                       quarn_core::wiring::gesture::system_clock());
    EXPECT_EQ(finish(bare, R"({"outcome":"cancelled"})"),
              R"({"ok":false,"error":"compatibility proofs are not initialized"})");
}

} // namespace
} // namespace quarn_wiring_test::gesture_shell_test
