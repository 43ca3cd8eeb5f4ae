#include "vexlo_shell/gesture/check.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace gesture_test {

namespace gesture = vexlo_shell::gesture;
using gesture::Kind;
using gesture::Report;
using quarn_json::Value;

namespace {

Value json(const char* text) {
    return *quarn_json::parse(text);
}
std::string text(const Value& v) {
    return quarn_json::to_string(v);
}

// The broker's side: plans what the test sets and records each redemption.
class Broker final : public gesture::GestureRedeemer {
public:
    std::string ticket = "AAAAAAAAAAAAAAAAAAAAAA";
    Kind kind = Kind::Confirm;
    Value spec = json(R"({"buttons":["Cancel","OK"]})");
    std::optional<Value> refusal;
    Value reply = json(R"({"ok":true,"data":null})");
    int begun = 0;
    std::vector<Value> completed;

    std::expected<gesture::Planned, Value> begin(const std::string&,
                                                 const quarn_json::Array&) override {
        ++begun;
        if (refusal) return std::unexpected(*refusal);
        return gesture::Planned{*gesture::GestureTicket::parse(ticket), kind, spec};
    }
    Value complete(const gesture::GestureTicket& t, const Report& report) override {
        EXPECT_EQ(t.text(), ticket);
        completed.push_back(report.to_value());
        return reply;
    }
};

class Performer final : public gesture::spec::GesturePerformer {
public:
    Report answer = Report{gesture::Outcome::Done, std::nullopt, 1u, std::nullopt};
    std::vector<gesture::spec::Gesture> seen;
    Report perform(const gesture::spec::Gesture& g) override {
        seen.push_back(g);
        return answer;
    }
};

struct Road {
    Broker broker;
    Performer performer;
    gesture::Ledger ledger;
    std::vector<std::string> table{"library:reveal", "feedback:open", "storage:restart-to-apply"};
    gesture::check::Ran run(const std::string& channel = "library:reveal") {
        return gesture::check::run(broker, performer, ledger, table, channel, quarn_json::Array{});
    }
};

} // namespace

TEST(Gesture, ReportsAndEnvelopesKeepTheirKeyOrder) {
    EXPECT_EQ(text(Report::cancelled().to_value()), R"({"outcome":"cancelled"})");
    EXPECT_EQ(text(Report{gesture::Outcome::Done, std::nullopt, 1u, std::nullopt}.to_value()),
              R"({"outcome":"done","choice":1})");
    EXPECT_EQ(text(Report{gesture::Outcome::Done, std::vector<std::string>{"/a", "/b"},
                          std::nullopt, std::nullopt}
                       .to_value()),
              R"({"outcome":"done","paths":["/a","/b"]})");
    EXPECT_EQ(text(Report::failed("no").to_value()), R"({"outcome":"failed","error":"no"})");
    EXPECT_EQ(text(gesture::envelope_err("m", "c")), R"({"ok":false,"error":"m","code":"c"})");
}

TEST(Gesture, KindsCrossByName) {
    const char* names[] = {"pick-folder", "pick-file", "save-file", "confirm",     "reveal",
                           "drag",        "open-url",  "relaunch",  "quit-install"};
    for (std::size_t i = 0; i < gesture::kKindCount; ++i) {
        EXPECT_EQ(gesture::kind_name(static_cast<Kind>(i)), names[i]);
        EXPECT_EQ(gesture::kind_from_name(names[i]), static_cast<Kind>(i));
    }
    EXPECT_FALSE(gesture::kind_from_name("Confirm"));
}

TEST(Gesture, TicketsAreTwentyTwoBase64UrlCharacters) {
    const std::pair<const char*, bool> cases[] = {
        {"AAAAAAAAAAAAAAAAAAAAAA", true},  {"abcdefghijklmnopqrs-_9", true},
        {"AAAAAAAAAAAAAAAAAAAAA", false},  {"AAAAAAAAAAAAAAAAAAAAAAA", false},
        {"AAAAAAAAAAAAAAAAAAAA+A", false}, {"AAAAAAAAAAAAAAAAAAAA/A", false},
        {"AAAAAAAAAAAAAAAAAAAAA=", false}, {"", false},
    };
    for (const auto& [t, ok] : cases) {
        auto parsed = gesture::GestureTicket::parse(t);
        EXPECT_EQ(parsed.has_value(), ok) << t;
        if (!parsed) {
            EXPECT_EQ(parsed.error(), "gesture ticket is not 16 bytes base64url");
        }
    }
}

TEST(Gesture, LedgerRecordsEachTicketOnceAcrossThreads) {
    gesture::Ledger ledger;
    auto t = *gesture::GestureTicket::parse("BBBBBBBBBBBBBBBBBBBBBB");
    std::atomic<int> firsts = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { firsts += ledger.first_use(t) ? 1 : 0; });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(firsts.load(), 1);
}

TEST(Gesture, ConfirmTextAddsANonEmptyDetail) {
    gesture::spec::ConfirmSpec c;
    c.message = "Delete?";
    EXPECT_EQ(c.text(), "Delete?");
    c.detail = "";
    EXPECT_EQ(c.text(), "Delete?");
    c.detail = "It is gone then.";
    EXPECT_EQ(c.text(), "Delete?\n\nIt is gone then.");
}

TEST(GestureCheck, SpecsAreCheckedByKind) {
    struct Case {
        Kind kind;
        const char* spec;
        const char* refusal; // nullptr: accepted
    };
    const Case cases[] = {
        {Kind::SaveFile, R"({"defaultName":"take.wav"})", nullptr},
        {Kind::SaveFile, R"({"defaultName":"a/b.wav"})",
         "a default file name may not carry a path"},
        {Kind::SaveFile, R"({"defaultName":"a\\b.wav"})",
         "a default file name may not carry a path"},
        {Kind::PickFile, R"({"defaultName":"c:x"})", "a default file name may not carry a path"},
        {Kind::PickFolder, R"({"defaultName":""})", "a default file name may not carry a path"},
        {Kind::SaveFile, R"({"defaultName":"."})", "a default file name may not carry a path"},
        {Kind::SaveFile, R"({"defaultName":".."})", "a default file name may not carry a path"},
        {Kind::PickFile, R"(["Title", null, [{"name":"Audio","extensions":["wav"]}], null, true])",
         nullptr},
        {Kind::PickFile, R"({"title":"T","unknown":1})", nullptr},
        {Kind::Confirm, R"({"buttons":["Cancel","OK","More"]})",
         "confirm needs exactly two buttons (cancel, accept)"},
        {Kind::Confirm, R"({})", "confirm needs exactly two buttons (cancel, accept)"},
        {Kind::Confirm, R"({"buttons":["OK","OK"],"secure":true})",
         "a security confirm needs distinct cancel and accept labels"},
        {Kind::Confirm, R"({"buttons":["OK","OK"]})", nullptr},
        {Kind::Confirm, R"(["T", "M", null, ["No","Yes"], true])", nullptr},
        {Kind::Reveal, R"({"path":"/home/u/a.wav"})", nullptr},
        {Kind::Reveal, R"({"path":"/home/./u/a.wav"})", nullptr},
        {Kind::Reveal, R"({"path":"//server/share"})", "network and device paths are refused"},
        {Kind::Reveal, R"({"path":"\\\\server\\share"})", "network and device paths are refused"},
        {Kind::Drag, R"({"path":"/a\u0000b"})", "network and device paths are refused"},
        {Kind::Drag, R"({"path":"a.wav"})", "path must be absolute"},
        {Kind::Drag, R"({"path":""})", "path must be absolute"},
        {Kind::Reveal, R"({"path":"/home/u/../etc"})", "path may not contain . or .."},
        {Kind::Reveal, R"({"path":5})", "spec has no path"},
        {Kind::Reveal, R"({})", "spec has no path"},
        {Kind::OpenUrl, R"({"url":"https://example.com"})", nullptr},
        {Kind::OpenUrl, R"({"url":"http://example.com"})", "only https links can be opened"},
        {Kind::OpenUrl, R"({})", "open-url spec has no url"},
        {Kind::Relaunch, R"(null)", nullptr},
        {Kind::QuitInstall, R"({})", "this shell has no updater to install with"},
    };
    for (const auto& c : cases) {
        auto checked = gesture::spec::check(c.kind, json(c.spec));
        if (c.refusal)
            EXPECT_EQ(checked ? std::string("accepted") : checked.error(), c.refusal) << c.spec;
        else
            EXPECT_TRUE(checked.has_value()) << c.spec << ": " << (checked ? "" : checked.error());
    }
    // The checked path is the text as it arrived.
    auto r = gesture::spec::check(Kind::Reveal, json(R"({"path":"/home//u/./a.wav"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<gesture::spec::Reveal>(*r).path, "/home//u/./a.wav");
}

TEST(GestureCheck, UnreadableSpecsNameTheReader) {
    auto d = gesture::spec::check(Kind::PickFile, json(R"({"mayCreate":"yes"})"));
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().starts_with("bad dialog spec: invalid type: string \"yes\""))
        << d.error();
    auto c = gesture::spec::check(Kind::Confirm, json(R"({"buttons":"OK"})"));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().starts_with("bad confirm spec: ")) << c.error();
}

TEST(GestureRun, ChannelOutsideTheTableNeverReachesTheBroker) {
    Road road;
    auto ran = road.run("queue:snapshot");
    EXPECT_EQ(
        text(ran.envelope),
        R"({"ok":false,"error":"queue:snapshot: not a gesture channel","code":"bad_request"})");
    EXPECT_EQ(road.broker.begun, 0);
}

TEST(GestureRun, BrokerRefusalPassesThrough) {
    Road road;
    road.broker.refusal = json(R"({"ok":false,"error":"nope","code":"x"})");
    auto ran = road.run();
    EXPECT_EQ(ran.envelope, *road.broker.refusal);
    EXPECT_TRUE(road.broker.completed.empty());
    EXPECT_TRUE(road.performer.seen.empty());
}

TEST(GestureRun, PerformedReportGoesToTheBrokerAndItsReplyToThePage) {
    Road road;
    auto ran = road.run();
    EXPECT_EQ(ran.envelope, road.broker.reply);
    ASSERT_EQ(road.broker.completed.size(), 1u);
    EXPECT_EQ(text(road.broker.completed[0]), R"({"outcome":"done","choice":1})");
    ASSERT_EQ(road.performer.seen.size(), 1u);
    EXPECT_FALSE(ran.relaunch);
}

TEST(GestureRun, SpentTicketCallsNeitherPerformerNorComplete) {
    Road road;
    road.run();
    auto again = road.run();
    EXPECT_EQ(
        text(again.envelope),
        R"({"ok":false,"error":"library:reveal: gesture ticket already used","code":"gesture_spent"})");
    EXPECT_EQ(road.broker.completed.size(), 1u);
    EXPECT_EQ(road.performer.seen.size(), 1u);
}

TEST(GestureRun, RefusedSpecIsReportedAsFailedWithoutActing) {
    Road road;
    road.broker.spec = json(R"({"buttons":["a","b","c"]})");
    road.run();
    EXPECT_TRUE(road.performer.seen.empty());
    ASSERT_EQ(road.broker.completed.size(), 1u);
    EXPECT_EQ(
        text(road.broker.completed[0]),
        R"j({"outcome":"failed","error":"confirm needs exactly two buttons (cancel, accept)"})j");

    road.broker.ticket = "CCCCCCCCCCCCCCCCCCCCCC";
    road.broker.kind = Kind::QuitInstall;
    road.run();
    EXPECT_EQ(text(road.broker.completed[1]),
              R"({"outcome":"failed","error":"this shell has no updater to install with"})");
}

TEST(GestureRun, RelaunchOnlyAfterDoneAndAcknowledged) {
    struct Case {
        gesture::Outcome outcome;
        const char* reply;
        bool relaunch;
    };
    const Case cases[] = {
        {gesture::Outcome::Done, R"({"ok":true,"data":null})", true},
        {gesture::Outcome::Done, R"({"ok":false,"error":"x"})", false},
        {gesture::Outcome::Done, R"({"ok":"true"})", false},
        {gesture::Outcome::Cancelled, R"({"ok":true,"data":null})", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        Road road;
        road.broker.ticket = std::string(21, 'A') + char('a' + n++);
        road.broker.kind = Kind::Relaunch;
        road.broker.spec = nullptr;
        road.broker.reply = json(c.reply);
        road.performer.answer = Report{c.outcome, {}, {}, {}};
        EXPECT_EQ(road.run("storage:restart-to-apply").relaunch, c.relaunch) << c.reply;
    }
}

TEST(GestureRun, WithoutACoreEveryGestureIsNativeRequired) {
    auto service = gesture::GestureService::of(nullptr, {"feedback:open"}, "");
    Performer performer;
    auto ran = service->run(performer, "feedback:open", {});
    EXPECT_EQ(
        text(ran.envelope),
        R"({"ok":false,"error":"feedback:open: Core has no gesture service yet","code":"native_required"})");
    gesture::NotWired nw;
    EXPECT_EQ(
        text(nw.complete(*gesture::GestureTicket::parse("AAAAAAAAAAAAAAAAAAAAAA"), Report::done())),
        R"({"ok":false,"error":"Core has no gesture service yet","code":"native_required"})");
    EXPECT_TRUE(performer.seen.empty());
}

} // namespace gesture_test
