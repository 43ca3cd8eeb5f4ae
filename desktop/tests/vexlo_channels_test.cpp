// The sibling channels of the real Core (the Core harness with --vexlo allow) against the sibling
// test program, each a real process with the test's own per-user folders: the sibling list with
// its verbs, the channels' refusals, a library track with a real WAV handed to a sibling that is
// launched on demand and checks the file, kept as pending while the sibling is busy and
// retried, a slow hand-off cancelled from its progress events, pairings listed, revoked and a
// caller forgiven.
#include "vexlo_world.hpp"

#include "quarn_test/child.hpp"
#include "quarn_test/wait.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>

namespace vexlo_channels_core_test {

namespace {

using namespace vexlo_channels_test;

TEST(VexloChannels, ListHandOffRetryCancelAndPairingsThroughTheRealCore) {
    if (!secret_service()) GTEST_SKIP() << "the Core's sibling tokens need a Secret Service";
    World w;
    // A launch on demand starts the registered program without arguments: it reads these.
    const std::string serve =
        "serve --id com.example.sibling --locked-first 1 --check-wav 1 --log " + w.log.native();
    ::setenv("VEXLO_TEST_SIBLING", serve.c_str(), 1);
    Harness core(w.dir.path(), w.profile);
    ASSERT_TRUE(core.up());
    ASSERT_TRUE(quarn_test::eventually([&] { return w.advert(kQuarn); }, 60s));
    core.listen();

    // Nothing registered yet; the link has started, so its pairings are listed.
    auto listed = core.call("vexlo:siblings");
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(listed.data, Value(quarn_json::Array{}));
    auto pairs = core.call("vexlo:pairs");
    ASSERT_TRUE(pairs.ok) << pairs.error;
    EXPECT_EQ(pairs.data, Value(quarn_json::Array{}));

    ASSERT_EQ(child::run({kSibling, "register", "--id", "com.example.sibling"}).status, 0);
    ASSERT_EQ(child::run({kSibling, "register", "--id", "com.example.deaf", "--track-open-v", "0"})
                  .status,
              0);
    listed = core.call("vexlo:siblings");
    ASSERT_TRUE(listed.ok) << listed.error;
    ASSERT_EQ(listed.data.as_array().size(), 2u);
    const Value* sib = find_sibling(listed.data, "com.example.sibling");
    ASSERT_TRUE(sib);
    EXPECT_EQ(quarn_json::to_string(*sib),
              R"({"id":"com.example.sibling","name":"Sib","version":"1.0.0","publisher":"Test",)"
              R"("running":false,"paired":false,"sendVerbs":["track.open"],)"
              R"("offers":[{"verb":"analysis.result","v":1}],)"
              R"("accepts":[{"verb":"track.open","v":1,"formats":["wav"]}]})");
    // A sibling that accepts nothing this application sends.
    const Value* newer = find_sibling(listed.data, "com.example.deaf");
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->at("sendVerbs"), Value(quarn_json::Array{}));

    // Refusals, argument first where the channel has one.
    const struct {
        std::string channel;
        quarn_json::Array args;
        std::string error;
    } refusals[] = {
        {"vexlo:open-track", {}, "bad_args: siblingId is required"},
        {"vexlo:open-track",
         {arg({{"siblingId", "com.example.sibling"}})},
         "bad_args: trackId is required"},
        {"vexlo:retry", {Value(7)}, "bad_args: handoffId is required"},
        {"vexlo:revoke", {}, "bad_args: pairId is required"},
        {"vexlo:revoke",
         {Value(quarn_json::Object{{"pairId", 1}})},
         "bad_args: pairId is required"},
        {"vexlo:forgive", {}, "bad_args: callerId is required"},
        {"vexlo:cancel", {}, "bad_args: handoffId is required"},
        {"vexlo:open-track",
         {arg({{"siblingId", "com.example.nobody"}, {"trackId", kTrack}})},
         "not_installed: com.example.nobody is not installed"},
        {"vexlo:open-track",
         {arg({{"siblingId", "com.example.deaf"}, {"trackId", kTrack}})},
         "not_accepted: com.example.deaf does not accept track.open v1 from this app"},
        {"vexlo:open-track",
         {arg({{"siblingId", "com.example.sibling"}, {"trackId", "01HF7YAT00AAAAAAAA00000001"}})},
         "no_track: no such track: 01HF7YAT00AAAAAAAA00000001: \"not in the library\""},
        {"vexlo:retry",
         {arg({{"handoffId", "0f8fad5b-d9cb-469f-a165-70867728950e"}})},
         "not_pending: no pending handoff 0f8fad5b-d9cb-469f-a165-70867728950e (it expired or "
         "was never kept)"},
    };
    for (const auto& r : refusals) {
        auto got = core.call(r.channel, r.args);
        EXPECT_FALSE(got.ok) << r.channel;
        EXPECT_EQ(got.error, r.error) << r.channel;
    }
    EXPECT_FALSE(w.advert("com.example.sibling")) << "a refused hand-off launched the sibling";

    // The sibling is not running: launched, paired after the user's yes, and busy at first.
    auto busy = core.call("vexlo:open-track",
                          {arg({{"siblingId", "com.example.sibling"}, {"trackId", kTrack}})});
    EXPECT_FALSE(busy.ok);
    EXPECT_EQ(busy.error, "resource_locked: com.example.sibling refused: resource_locked: busy");
    EXPECT_NE(quarn_test::read_file(w.dir / "questions.txt").find("Sib 1.0.0"), std::string::npos);
    auto kept = core.call("vexlo:pending");
    ASSERT_TRUE(kept.ok) << kept.error;
    ASSERT_EQ(kept.data.as_array().size(), 1u);
    const auto& entry = kept.data.as_array()[0];
    const std::string handoff(entry.at("handoffId").as_string());
    EXPECT_EQ(entry.at("siblingId").as_string(), "com.example.sibling");
    EXPECT_EQ(entry.at("verb").as_string(), "track.open");
    EXPECT_EQ(entry.at("reason").as_string(), "resource_locked");
    const auto left = entry.at("expiresInMs").to_number<std::uint64_t>();
    EXPECT_GT(left, 0u);
    EXPECT_LE(left, 600'000u);

    // Retried with its own id: the sibling takes the very file and its digest checks.
    auto taken = core.call("vexlo:retry", {arg({{"handoffId", handoff}})});
    ASSERT_TRUE(taken.ok) << taken.error;
    EXPECT_EQ(quarn_json::to_string(taken.data),
              R"({"handoffId":")" + handoff + R"(","state":"queued","replayed":false})");
    EXPECT_NE(w.log_text().find("checked " + handoff + " " + w.sha), std::string::npos)
        << w.log_text();
    kept = core.call("vexlo:pending");
    ASSERT_TRUE(kept.ok);
    EXPECT_EQ(kept.data, Value(quarn_json::Array{}));
    listed = core.call("vexlo:siblings");
    ASSERT_TRUE(listed.ok);
    EXPECT_TRUE(find_sibling(listed.data, "com.example.sibling")->at("running").as_bool());

    // Its progress: the steps in order, repeats of one step at least 100 ms apart, then the end.
    // The retry answers when the hand-off is queued; its steps come after, the end last.
    EXPECT_TRUE(quarn_test::eventually(
        [&] {
            for (const auto& e : core.events("vexlo:handoff-progress"))
                if (e.at("handoffId").as_string() == handoff &&
                    e.at("step").as_string() == "delivered")
                    return true;
            return false;
        },
        10s))
        << "the hand-off was delivered";
    std::vector<std::string> steps;
    std::map<std::string, std::uint64_t> last_at;
    for (const auto& e : core.events("vexlo:handoff-progress")) {
        if (e.at("handoffId").as_string() != handoff) continue;
        const std::string step(e.at("step").as_string());
        const auto at = e.at("elapsedMs").to_number<std::uint64_t>();
        if (!steps.empty() && steps.back() == step && last_at.count(step)) {
            EXPECT_GE(at - last_at[step], 100u) << step;
        }
        last_at[step] = at;
        if (steps.empty() || steps.back() != step) steps.push_back(step);
    }
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), "finding");
    EXPECT_NE(std::find(steps.begin(), steps.end(), "starting"), steps.end());
    EXPECT_NE(std::find(steps.begin(), steps.end(), "pairing"), steps.end());
    EXPECT_EQ(steps.back(), "delivered");
    std::size_t pending_events = 0;
    for (const auto& e : core.events("vexlo:handoff-pending"))
        if (e.at("handoffId").as_string() == handoff) ++pending_events;
    EXPECT_EQ(pending_events, 1u);

    // A slow sibling: the hand-off is cancelled while its verb is on the wire.
    ASSERT_EQ(child::run({kSibling, "register", "--id", "com.example.slow"}).status, 0);
    quarn_process::Spec slow_spec;
    slow_spec.program = kSibling;
    slow_spec.args = {"serve", "--id", "com.example.slow", "--answer-after-ms", "60000"};
    auto slow = quarn_process::launch(slow_spec);
    ASSERT_TRUE(slow);
    ASSERT_TRUE(quarn_test::eventually([&] { return w.advert("com.example.slow"); }, 30s));
    auto sending = std::async(std::launch::async, [&] {
        return core.call("vexlo:open-track",
                         {arg({{"siblingId", "com.example.slow"}, {"trackId", kTrack}})});
    });
    std::string slow_id;
    ASSERT_TRUE(quarn_test::eventually(
        [&] {
            for (const auto& e : core.events("vexlo:handoff-progress"))
                if (e.at("siblingId").as_string() == "com.example.slow" &&
                    e.at("step").as_string() == "sending")
                    slow_id = std::string(e.at("handoffId").as_string());
            return !slow_id.empty();
        },
        30s));
    auto cancelled = core.call("vexlo:cancel", {arg({{"handoffId", slow_id}})});
    ASSERT_TRUE(cancelled.ok) << cancelled.error;
    EXPECT_EQ(cancelled.data, Value(quarn_json::Object{{"cancelled", true}}));
    auto answer = sending.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, "cancelled: the hand-off to com.example.slow was cancelled");
    kept = core.call("vexlo:pending");
    ASSERT_TRUE(kept.ok);
    EXPECT_EQ(kept.data, Value(quarn_json::Array{}));
    cancelled = core.call("vexlo:cancel", {arg({{"handoffId", slow_id}})});
    ASSERT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.data, Value(quarn_json::Object{{"cancelled", false}}));
    slow->process->kill_and_reap();

    // The sibling pairs with Quarn and stays paired: listed, revoked once, then gone.
    auto paired = child::run({kSibling, "pair", "--id", "com.example.sibling", "--target",
                              std::string(kQuarn), "--stay", "1"});
    ASSERT_EQ(paired.status, 0) << paired.output;
    pairs = core.call("vexlo:pairs");
    ASSERT_TRUE(pairs.ok) << pairs.error;
    ASSERT_EQ(pairs.data.as_array().size(), 1u);
    const auto& row = pairs.data.as_array()[0];
    EXPECT_EQ(row.at("callerId").as_string(), "com.example.sibling");
    EXPECT_EQ(row.at("callerName").as_string(), "Sib");
    EXPECT_FALSE(row.at("revoked").as_bool());
    EXPECT_FALSE(row.as_object().contains("tokenSha256"));
    listed = core.call("vexlo:siblings");
    EXPECT_TRUE(find_sibling(listed.data, "com.example.sibling")->at("paired").as_bool());
    const std::string pair_id(row.at("pairId").as_string());
    EXPECT_EQ(core.call("vexlo:revoke", {arg({{"pairId", pair_id}})}).data,
              Value(quarn_json::Object{{"revoked", true}}));
    EXPECT_EQ(core.call("vexlo:revoke", {arg({{"pairId", pair_id}})}).data,
              Value(quarn_json::Object{{"revoked", false}}));
    listed = core.call("vexlo:siblings");
    EXPECT_FALSE(find_sibling(listed.data, "com.example.sibling")->at("paired").as_bool());
    EXPECT_TRUE(core.call("vexlo:pairs").data.as_array()[0].at("revoked").as_bool());
    EXPECT_EQ(core.call("vexlo:forgive", {arg({{"callerId", "com.example.never"}})}).data,
              Value(quarn_json::Object{{"forgiven", true}}));

    end_sibling(w.run_root, "com.example.sibling");
    EXPECT_EQ(core.stop(), 0);
}

} // namespace

} // namespace vexlo_channels_core_test
