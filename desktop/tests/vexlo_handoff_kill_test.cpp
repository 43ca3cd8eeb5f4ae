// A Core killed at every step of a hand-off: its next start hands the track over again with
// nothing left pending.
#include "vexlo_world.hpp"

#include "quarn_test/child.hpp"
#include "quarn_test/wait.hpp"

#include "quarn_process/launch.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <sstream>

namespace vexlo_handoff_kill_test {

namespace {

using namespace vexlo_channels_test;

// The Core is killed at each step of one hand-off in turn, from before its first step to after
// the sibling has answered; each next start on the same profile begins with an empty pending
// table and hands the same track over, which the sibling checks.
TEST(VexloHandoffKill, SenderKilledAtEachStepIsRecoveredAtTheNextStart) {
    if (!secret_service()) GTEST_SKIP() << "the Core's sibling tokens need a Secret Service";
    World w;
    ASSERT_EQ(child::run({kSibling, "register", "--id", "com.example.sibling"}).status, 0);
    quarn_process::Spec spec;
    spec.program = kSibling;
    spec.args = {"serve", "--id",  "com.example.sibling", "--answer-after-ms", "300", "--check-wav",
                 "1",     "--log", w.log.native()};
    auto sibling = quarn_process::launch(spec);
    ASSERT_TRUE(sibling);
    ASSERT_TRUE(quarn_test::eventually([&] { return w.advert("com.example.sibling"); }, 30s));
    {
        Harness first(w.dir.path(), w.profile);
        ASSERT_TRUE(first.up());
        ASSERT_TRUE(quarn_test::eventually([&] { return w.advert(kQuarn); }, 60s));
        auto paired = child::run({kSibling, "pair", "--id", "com.example.sibling", "--target",
                                  std::string(kQuarn), "--stay", "1"});
        ASSERT_EQ(paired.status, 0) << paired.output;
        EXPECT_EQ(first.stop(), 0);
    }
    const auto open = [&](const Harness& core) {
        return core.call("vexlo:open-track",
                         {arg({{"siblingId", "com.example.sibling"}, {"trackId", kTrack}})});
    };
    const auto checked = [&] {
        std::size_t n = 0;
        std::istringstream lines(w.log_text());
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("checked ") && line.ends_with(" " + w.sha)) ++n;
        return n;
    };
    const auto arrived = [&] {
        std::size_t n = 0;
        std::istringstream lines(w.log_text());
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("/v1/vexlo/verb/track.open ")) ++n;
        return n;
    };

    // Each point is a state of the hand-off that the test waits for before the kill.
    const std::vector<std::string> points = {"called",  "finding", "pairing",
                                             "sending", "arrived", "answered"};
    for (const auto& point : points) {
        SCOPED_TRACE(point);
        Harness core(w.dir.path(), w.profile);
        ASSERT_TRUE(core.up());
        ASSERT_TRUE(quarn_test::eventually([&] { return w.advert(kQuarn); }, 60s));
        core.listen();
        const auto arrived_before = arrived();
        const auto checked_before = checked();
        auto call = std::async(std::launch::async, [&] { return open(core); });
        const auto stepped = [&](std::string_view step) {
            for (const auto& e : core.events("vexlo:handoff-progress"))
                if (e.at("step").as_string() == step) return true;
            return false;
        };
        bool reached = true;
        if (point == "finding" || point == "sending")
            reached = quarn_test::eventually([&] { return stepped(point); }, 30s);
        else if (point == "pairing")
            // Only the first start pairs; later ones hold the sibling's token already.
            reached = quarn_test::eventually(
                [&] { return stepped("pairing") || stepped("sending"); }, 30s);
        else if (point == "arrived")
            reached = quarn_test::eventually([&] { return arrived() > arrived_before; }, 30s);
        else if (point == "answered")
            reached = quarn_test::eventually([&] { return checked() > checked_before; }, 30s);
        EXPECT_TRUE(reached);
        core.kill();
        (void)call.get();

        // The next start: the killed Core's advert is replaced, nothing is left pending, and
        // the same track is handed over and checked.
        Harness next(w.dir.path(), w.profile);
        ASSERT_TRUE(next.up());
        ASSERT_TRUE(quarn_test::eventually([&] { return w.advert(kQuarn); }, 60s));
        auto kept = next.call("vexlo:pending");
        ASSERT_TRUE(kept.ok) << kept.error;
        EXPECT_EQ(kept.data, Value(quarn_json::Array{}));
        // The killed Core's advert is still there until the new one's boot replaces it and
        // turns its siblings on: until then a hand-off is refused as not enabled, and sent none.
        auto delivered = open(next);
        ASSERT_TRUE(quarn_test::eventually(
            [&] {
                if (delivered.ok || !delivered.error.starts_with("disabled:")) return true;
                delivered = open(next);
                return false;
            },
            60s));
        ASSERT_TRUE(delivered.ok) << delivered.error;
        EXPECT_EQ(delivered.data.at("state").as_string(), "queued");
        // A verb the killed Core had on the wire may still be answered meanwhile: this one is
        // known by its id.
        const std::string id(delivered.data.at("handoffId").as_string());
        EXPECT_NE(w.log_text().find("checked " + id + " " + w.sha), std::string::npos);
        auto listed = next.call("vexlo:siblings");
        ASSERT_TRUE(listed.ok) << listed.error;
        EXPECT_TRUE(find_sibling(listed.data, "com.example.sibling")->at("running").as_bool());
        // The sibling's own pairing with Quarn outlived every kill.
        auto pairs = next.call("vexlo:pairs");
        ASSERT_TRUE(pairs.ok) << pairs.error;
        ASSERT_EQ(pairs.data.as_array().size(), 1u);
        EXPECT_FALSE(pairs.data.as_array()[0].at("revoked").as_bool());
        EXPECT_EQ(next.stop(), 0);
    }
    sibling->process->kill_and_reap();
}

} // namespace

} // namespace vexlo_handoff_kill_test
