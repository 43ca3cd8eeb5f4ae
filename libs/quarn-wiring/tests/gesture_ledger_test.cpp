// The ticket ledger, the drop box, the shell's report and the small rules every gesture shares,
// with a clock the tests move by hand.
#include "quarn_core/wiring/gesture/attachment.hpp"
#include "quarn_core/wiring/gesture/channels.hpp"
#include "quarn_core/wiring/gesture/ledger.hpp"
#include "quarn_core/wiring/gesture/reply.hpp"

#include "quarn_test/support.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace quarn_core::wiring::gesture::gesture_ledger_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A clock that stands still until the test moves it.
struct ManualClock {
    std::shared_ptr<Instant> now = std::make_shared<Instant>(std::chrono::steady_clock::now());
    Clock clock() const {
        return [now = now] { return *now; };
    }
    void advance(std::chrono::nanoseconds d) { *now += d; }
};

quarn_json::Value json(std::string_view text) {
    auto parsed = quarn_json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : quarn_json::Value(nullptr);
}

std::string text(const quarn_json::Value& v) {
    return quarn_json::to_string(v);
}

Planned::Gesture plan_of(Kind kind, channels::Work work = {}) {
    return Planned::Gesture{kind, json(R"({"path":"/x"})"), std::move(work)};
}

const std::vector<Kind> kAll{Kind::PickFolder, Kind::PickFile, Kind::SaveFile,
                             Kind::Confirm,    Kind::Reveal,   Kind::Drag,
                             Kind::OpenUrl,    Kind::Relaunch, Kind::QuitInstall};

TEST(GestureReplies, KeysInTheirOrder) {
    EXPECT_EQ(text(ok(nullptr)), R"({"ok":true,"data":null})");
    EXPECT_EQ(text(ok(json(R"({"b":1,"a":2})"))), R"({"ok":true,"data":{"b":1,"a":2}})");
    EXPECT_EQ(text(failed("no")), R"({"ok":false,"error":"no"})");
    EXPECT_EQ(text(coded("no", "bad_request")),
              R"({"ok":false,"error":"no","code":"bad_request"})");
    EXPECT_EQ(text(failed_from(std::make_error_code(std::errc::no_such_file_or_directory))),
              R"({"ok":false,"error":"No such file or directory"})");
}

TEST(GestureReplies, PathSpecReplacesBytesThatAreNotUtf8) {
    EXPECT_EQ(text(path_spec("/music/a b.wav")), R"({"path":"/music/a b.wav"})");
    const auto spec = path_spec(fs::path(std::string("/music/caf\xE9.wav")));
    EXPECT_EQ(std::string(spec.at("path").as_string()), "/music/caf\xEF\xBF\xBD.wav");
}

TEST(GestureKinds, ReadFromJson) {
    EXPECT_EQ(kind_from_json(json(R"("open-url")")), Kind::OpenUrl);
    EXPECT_EQ(static_cast<int>(*kind_from_json(json(R"("open-url")"))), 6);
    EXPECT_EQ(kind_from_json(json(R"({"reveal":null})")), Kind::Reveal);
    for (const char* bad : {R"("Reveal")", R"({"reveal":1})", R"({"reveal":null,"drag":null})",
                            R"(4)", R"(null)", R"(["reveal"])"})
        EXPECT_FALSE(kind_from_json(json(bad))) << bad;
    EXPECT_TRUE(is_dialog(Kind::Confirm));
    EXPECT_FALSE(is_dialog(Kind::Reveal));
    EXPECT_EQ(lifetime(Kind::SaveFile), 600s);
    EXPECT_EQ(lifetime(Kind::Drag), 30s);
}

TEST(GestureLedger, SessionsAreNumberedAndReplaceEachOther) {
    ManualClock clock;
    Ledger ledger(clock.clock());
    // Before any hello there is no current session to issue in.
    auto before = ledger.issue(1, "library:reveal", plan_of(Kind::Reveal));
    ASSERT_FALSE(before);
    EXPECT_EQ(text(before.error()),
              R"({"ok":false,"error":"the shell session was replaced","code":"native_required"})");

    EXPECT_EQ(ledger.open(kAll), 1u);
    auto first = ledger.issue(1, "library:reveal", plan_of(Kind::Reveal));
    ASSERT_TRUE(first);
    EXPECT_EQ(ledger.open(kAll), 2u);
    auto stale = ledger.issue(1, "library:reveal", plan_of(Kind::Reveal));
    ASSERT_FALSE(stale);
    EXPECT_EQ(std::string(stale.error().at("error").as_string()), "the shell session was replaced");
    // The ticket of the first session is gone for every session.
    for (std::uint64_t session : {1u, 2u}) {
        auto r = ledger.redeem(session, first->ticket);
        ASSERT_FALSE(r);
        EXPECT_EQ(text(r.error()),
                  R"({"ok":false,"error":"unknown gesture ticket","code":"gesture_unknown"})");
    }
}

TEST(GestureLedger, UndeclaredKindsAreRefused) {
    ManualClock clock;
    Ledger ledger(clock.clock());
    const auto none = ledger.open({});
    auto refused = ledger.issue(none, "storage:choose-location", plan_of(Kind::PickFolder));
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        text(refused.error()),
        R"({"ok":false,"error":"storage:choose-location: the shell cannot perform this gesture","code":"native_required"})");
    const auto some = ledger.open({Kind::Reveal, Kind::Reveal});
    EXPECT_TRUE(ledger.issue(some, "stems:reveal", plan_of(Kind::Reveal)));
    EXPECT_FALSE(ledger.issue(some, "stems:drag-out", plan_of(Kind::Drag)));
}

TEST(GestureLedger, RevealLivesThirtySecondsToTheInstant) {
    ManualClock clock;
    Ledger ledger(clock.clock());
    const auto s = ledger.open(kAll);
    auto on_time = ledger.issue(s, "library:reveal", plan_of(Kind::Reveal));
    auto late = ledger.issue(s, "library:reveal", plan_of(Kind::Reveal));
    ASSERT_TRUE(on_time && late);
    clock.advance(30s);
    auto granted = ledger.redeem(s, on_time->ticket);
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->channel, "library:reveal");
    EXPECT_EQ(granted->kind, Kind::Reveal);
    clock.advance(1ms);
    auto expired = ledger.redeem(s, late->ticket);
    ASSERT_FALSE(expired);
    EXPECT_EQ(text(expired.error()),
              R"({"ok":false,"error":"gesture ticket expired","code":"gesture_expired"})");
    auto again = ledger.redeem(s, late->ticket);
    ASSERT_FALSE(again);
    EXPECT_EQ(text(again.error()),
              R"({"ok":false,"error":"gesture ticket already used","code":"gesture_spent"})");
}

TEST(GestureLedger, DialogLivesTenMinutesAndRedeemsOnce) {
    ManualClock clock;
    Ledger ledger(clock.clock());
    const auto s = ledger.open(kAll);
    auto saved = ledger.issue(
        s, "track:export",
        plan_of(Kind::SaveFile,
                channels::Work{channels::Work::Dialog{dialogs::Work{dialogs::TrainingFolder{}}}}));
    ASSERT_TRUE(saved);
    clock.advance(600s);
    auto granted = ledger.redeem(s, saved->ticket);
    ASSERT_TRUE(granted);
    ASSERT_TRUE(std::holds_alternative<channels::Work::Dialog>(granted->work.value));
    EXPECT_TRUE(std::holds_alternative<dialogs::TrainingFolder>(
        std::get<channels::Work::Dialog>(granted->work.value).work.value));
    auto twice = ledger.redeem(s, saved->ticket);
    ASSERT_FALSE(twice);
    EXPECT_EQ(std::string(twice.error().at("code").as_string()), "gesture_spent");
}

TEST(GestureLedger, AnotherSessionsTicketIsUnknown) {
    ManualClock clock;
    Ledger ledger(clock.clock());
    const auto s = ledger.open(kAll);
    auto t = ledger.issue(s, "update:install", plan_of(Kind::QuitInstall));
    ASSERT_TRUE(t);
    EXPECT_EQ(std::string(ledger.redeem(s + 1, t->ticket).error().at("code").as_string()),
              "gesture_unknown");
    EXPECT_EQ(std::string(ledger.redeem(s, "no-such-ticket").error().at("code").as_string()),
              "gesture_unknown");
    // The refusals above left the ticket as it was.
    EXPECT_TRUE(ledger.redeem(s, t->ticket));
}

TEST(GestureLedger, LaterIssuesSweepExpiredTickets) {
    ManualClock clock;
    Ledger ledger(clock.clock());
    const auto s = ledger.open(kAll);
    auto old = ledger.issue(s, "stems:reveal", plan_of(Kind::Reveal));
    ASSERT_TRUE(old);
    clock.advance(31s);
    ASSERT_TRUE(ledger.issue(s, "stems:reveal", plan_of(Kind::Reveal)));
    // Swept, so no longer "expired" but unknown.
    EXPECT_EQ(std::string(ledger.redeem(s, old->ticket).error().at("code").as_string()),
              "gesture_unknown");
}

TEST(GestureLedger, TicketTextsAreBase64UrlOfSixteenBytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto t = ticket_text();
        EXPECT_EQ(t.size(), 22u);
        for (char c : t)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(GestureDropBox, TakesOnePathAtATimeWhileFresh) {
    ManualClock clock;
    DropBox box(clock.clock());
    EXPECT_EQ(box.stage({"/a", "/b", "/c"}), 3u);
    EXPECT_EQ(box.take(), "/a");
    clock.advance(30s); // exactly 30 s is still fresh, and each take touches the batch
    EXPECT_EQ(box.take(), "/b");
    clock.advance(20s);
    EXPECT_EQ(box.take(), "/c");
    EXPECT_EQ(box.take(), std::nullopt);
}

TEST(GestureDropBox, StaleReplacedAndClearedBatches) {
    ManualClock clock;
    DropBox box(clock.clock());
    box.stage({"/a", "/b"});
    clock.advance(31s);
    EXPECT_EQ(box.take(), std::nullopt);
    EXPECT_EQ(box.take(), std::nullopt);

    box.stage({"/a", "/b"});
    box.stage({"/z"});
    EXPECT_EQ(box.take(), "/z");
    EXPECT_EQ(box.take(), std::nullopt);

    box.stage({"/a"});
    EXPECT_EQ(box.stage({}), 0u);
    EXPECT_EQ(box.take(), std::nullopt);
}

TEST(GestureReport, ReadsObjectsAndFourValueArrays) {
    auto done = channels::read_report(
        json(R"({"outcome":"done","paths":["/a","/b"],"choice":1,"extra":true})"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->outcome, channels::Outcome::Done);
    EXPECT_EQ(done->paths, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_TRUE(done->consent());

    auto tagged = channels::read_report(
        json(R"({"outcome":{"cancelled":null},"paths":null,"error":null,"choice":null})"));
    ASSERT_TRUE(tagged);
    EXPECT_EQ(tagged->outcome, channels::Outcome::Cancelled);
    EXPECT_FALSE(tagged->paths);
    EXPECT_FALSE(tagged->consent());

    auto positional = channels::read_report(json(R"(["failed",null,"disk full",null])"));
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->outcome, channels::Outcome::Failed);
    EXPECT_EQ(positional->error, "disk full");

    auto no_choice = channels::read_report(json(R"({"outcome":"done","choice":0})"));
    ASSERT_TRUE(no_choice);
    EXPECT_FALSE(no_choice->consent());

    for (const char* bad :
         {R"({"outcome":"skipped"})", R"({"paths":["/a"]})", R"({"outcome":"done","choice":-1})",
          R"({"outcome":"done","choice":4294967296})", R"({"outcome":"done","choice":1.5})",
          R"({"outcome":"Done"})", R"({"outcome":"done","paths":"/a"})",
          R"({"outcome":"done","paths":[1]})", R"({"outcome":"failed","error":3})",
          R"(["done",null,null])", R"(["done",null,null,null,null])", R"("done")", R"(null)"})
        EXPECT_FALSE(channels::read_report(json(bad))) << bad;
}

TEST(GestureChannels, TableAndMembership) {
    EXPECT_EQ(channels::kChannels.size(), 26u);
    EXPECT_TRUE(channels::is_gesture_channel("track:export"));
    EXPECT_TRUE(channels::is_gesture_channel("agent:set-connections"));
    EXPECT_FALSE(channels::is_gesture_channel("queue:snapshot"));
    EXPECT_FALSE(channels::is_gesture_channel("Track:export"));
    EXPECT_FALSE(channels::is_gesture_channel("track:export "));
    std::vector<std::string_view> registered;
    for (auto name : channels::kChannels)
        if (name != "library:reveal" && name != "library:dragOut" &&
            name != "agent:set-connections")
            registered.push_back(name);
    EXPECT_EQ(registered, std::vector<std::string_view>(channels::kRegistered.begin(),
                                                        channels::kRegistered.end()));
}

TEST(GestureAttachment, SplitsPluginIdAndDigest) {
    const std::string digest(64, 'a');
    auto parts = attachment::split_id("tool.loud-ness_2/" + digest);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->first, "tool.loud-ness_2");
    EXPECT_EQ(parts->second, digest);
    EXPECT_TRUE(attachment::split_id("p/" + std::string(32, 'A') + std::string(32, 'f')));
    for (const std::string& bad :
         {"p/" + std::string(63, 'a'), "p/" + std::string(65, 'a'),
          "p/" + std::string(63, 'a') + "g", "p" + digest, "../" + digest, "a b/" + digest,
          "/" + digest, "p/" + digest + "/x", "caf\xC3\xA9/" + digest})
        EXPECT_FALSE(attachment::split_id(bad)) << bad;
    EXPECT_FALSE(attachment::plugin_id_ok("."));
    EXPECT_FALSE(attachment::plugin_id_ok(""));
    EXPECT_TRUE(attachment::plugin_id_ok("..."));
}

TEST(GestureAttachment, ContainedKeepsReportsInsideTheFolder) {
    quarn_test::TempDir dir;
    const fs::path root = dir.path() / "attachments" / "track";
    fs::create_directories(root / "p" / "abc");
    fs::create_directories(dir.path() / "elsewhere");
    std::ofstream(root / "p" / "abc" / "report.md") << "# report";
    std::ofstream(dir.path() / "elsewhere" / "secret.md") << "secret";
    fs::create_symlink(dir.path() / "elsewhere" / "secret.md", root / "p" / "link.md");
    fs::create_directories(dir.path() / "attachments" / "trackx");
    std::ofstream(dir.path() / "attachments" / "trackx" / "near.md") << "x";

    auto inside = attachment::contained(root, root / "p" / "abc" / ".." / "abc" / "report.md");
    ASSERT_TRUE(inside);
    EXPECT_EQ(*inside, fs::canonical(root / "p" / "abc" / "report.md"));

    const auto error = [](const auto& r) {
        return r ? std::string() : std::string(r.error().at("error").as_string());
    };
    EXPECT_EQ(error(attachment::contained(root, root / "p" / "link.md")),
              "tool_plugin_outside_store: the report is outside the attachment folder");
    // A sibling folder whose name merely starts like the root is outside too.
    EXPECT_EQ(error(attachment::contained(root, dir.path() / "attachments" / "trackx" / "near.md")),
              "tool_plugin_outside_store: the report is outside the attachment folder");
    EXPECT_EQ(error(attachment::contained(root, root / "p" / "gone.md")),
              "tool_plugin_missing_report: the report file is gone");
    EXPECT_EQ(error(attachment::contained(root, root / "p")),
              "tool_plugin_missing_report: the report is not a file");
    EXPECT_EQ(error(attachment::contained(dir.path() / "nope", root / "p" / "abc" / "report.md")),
              "tool_plugin_missing_report: the attachment folder is gone");
    EXPECT_EQ(text(attachment::refuse("io", "disk")),
              R"({"ok":false,"error":"tool_plugin_io: disk"})");
}

} // namespace
} // namespace quarn_core::wiring::gesture::gesture_ledger_test
