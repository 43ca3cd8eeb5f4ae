// The Core host's sibling seams without a running link: the pending hand-off table on a clock the
// test moves, with the events it publishes, and the channel answers of send outcomes.
#include "quarn_core/host/vexlo_setup.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vexlo_setup_test {
namespace {

using namespace std::chrono_literals;
using quarn_core::host::vexlo_pending::Instant;
using quarn_core::host::vexlo_pending::Pending;
using quarn_core::host::vexlo_pending::SendResult;
namespace outbox = vexlo_protocol::pair::outbox;
using Kind = outbox::SendError::Kind;

class ManualClock final : public quarn_core::host::vexlo_pending::VexloClock {
public:
    Instant at = Instant{} + 1000h;
    Instant now() const override { return at; }
};

std::vector<std::string> drain(quarn_core::events::Subscription& s) {
    std::vector<std::string> out;
    while (auto got = s.try_receive())
        if (auto* e = std::get_if<quarn_core::events::EventPtr>(&*got)) out.push_back((*e)->text());
    return out;
}

vexlo_protocol::pair::handoff::Handoff handoff() {
    return vexlo_protocol::pair::handoff::Handoff::make("track.open", {});
}

SendResult failed(Kind kind, std::string code = {}) {
    return std::unexpected(outbox::SendError{kind, "Sib", code, "m"});
}

TEST(VexloPending, KeepsTheFirstDeadlineAnnouncesAndExpires) {
    auto clock = std::make_shared<ManualClock>();
    Pending table(clock);
    quarn_core::events::EventBus bus;
    auto events = bus.subscribe();
    const auto h = handoff();
    table.settle("com.example.sib", h, failed(Kind::DidNotStart), &bus);
    const std::string head = R"({"channel":"vexlo:handoff-pending","payload":{"handoffId":")" +
                             h.handoff_id +
                             R"(","siblingId":"com.example.sib","verb":"track.open",)";
    EXPECT_EQ(drain(events), std::vector<std::string>{
                                 head + R"("reason":"did_not_start","expiresInMs":600000}})"});
    clock->at += 100s;
    table.settle("com.example.sib", h, failed(Kind::Refused, "resource_locked"), &bus);
    EXPECT_EQ(drain(events), std::vector<std::string>{
                                 head + R"("reason":"resource_locked","expiresInMs":500000}})"});
    ASSERT_TRUE(table.get(h.handoff_id));
    EXPECT_EQ(table.get(h.handoff_id)->second.body, h.body);

    // Past the deadline a listing still shows it, with nothing left, until a sweep.
    clock->at += 500s;
    ASSERT_EQ(table.list().size(), 1u);
    EXPECT_EQ(
        quarn_json::to_string(table.list()[0].to_json()),
        R"({"handoffId":")" + h.handoff_id +
            R"(","siblingId":"com.example.sib","verb":"track.open","reason":"resource_locked","expiresInMs":0})");
    table.sweep(&bus);
    table.sweep(&bus);
    EXPECT_EQ(drain(events),
              std::vector<std::string>{
                  R"({"channel":"vexlo:handoff-expired","payload":{"handoffId":")" + h.handoff_id +
                  R"(","siblingId":"com.example.sib","verb":"track.open"}})"});
    EXPECT_FALSE(table.get(h.handoff_id));
}

TEST(VexloPending, OtherOutcomesRemoveQuietlyAndListingsSortByTimeLeft) {
    auto clock = std::make_shared<ManualClock>();
    Pending table(clock);
    quarn_core::events::EventBus bus;
    auto events = bus.subscribe();
    std::vector<vexlo_protocol::pair::handoff::Handoff> hs{handoff(), handoff(), handoff()};
    // Pending since 590, 300 and 550 seconds ago: 10, 300 and 50 seconds left.
    table.settle("a.b", hs[0], failed(Kind::DidNotStart), nullptr);
    clock->at += 250s;
    table.settle("a.b", hs[2], failed(Kind::DidNotStart), nullptr);
    clock->at += 40s;
    table.settle("a.b", hs[1], failed(Kind::DidNotStart), nullptr);
    clock->at += 300s;
    auto listed = table.list();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].handoff_id, hs[0].handoff_id);
    EXPECT_EQ(listed[1].handoff_id, hs[2].handoff_id);
    EXPECT_EQ(listed[2].handoff_id, hs[1].handoff_id);
    EXPECT_TRUE(drain(events).empty()) << "no bus, no events";

    table.settle("a.b", hs[0], outbox::Delivered{"x", "done", false}, &bus);
    table.settle("a.b", hs[2], failed(Kind::Refused, "bad_request"), &bus);
    EXPECT_EQ(table.list().size(), 1u);
    EXPECT_TRUE(drain(events).empty());
}

TEST(VexloSetupChannels, AnswersWithCodeWords) {
    struct Case {
        SendResult outcome;
        std::string text;
    };
    std::vector<Case> cases = {
        {std::unexpected(outbox::SendError{Kind::Disabled, {}, {}, {}}),
         "disabled: vexlo siblings are not enabled in this host"},
        {std::unexpected(
             outbox::SendError{Kind::NoSuchTrack, "t1: \"not in the library\"", {}, {}}),
         "no_track: no such track: t1: \"not in the library\""},
        {std::unexpected(outbox::SendError{Kind::NotInstalled, "a.b", {}, {}}),
         "not_installed: a.b is not installed"},
        {std::unexpected(outbox::SendError{Kind::NotAccepted, "a.b", "track.open", {}}),
         "not_accepted: a.b does not accept track.open v1 from this app"},
        {std::unexpected(outbox::SendError{Kind::DidNotStart, "Sib", {}, {}}),
         "did_not_start: Sib did not start"},
        {std::unexpected(outbox::SendError{Kind::Declined, "Sib", {}, {}}),
         "declined: the pairing with Sib was declined"},
        {std::unexpected(outbox::SendError{Kind::Refused, "a.b", "scope_denied", "no"}),
         "scope_denied: a.b refused: scope_denied: no"},
        {std::unexpected(outbox::SendError{Kind::Unreachable, "a.b", "timed out", {}}),
         "transport: could not reach a.b: timed out"},
        {std::unexpected(outbox::SendError{Kind::NoPending, "h1", {}, {}}),
         "not_pending: no pending handoff h1 (it expired or was never kept)"},
        {std::unexpected(outbox::SendError{Kind::TokenStorage, "locked", {}, {}}),
         "vault: pair token storage: locked"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quarn_core::host::vexlo::delivered(c.outcome).error(), c.text);
    auto ok = quarn_core::host::vexlo::delivered(outbox::Delivered{"h", "queued", true});
    ASSERT_TRUE(ok);
    EXPECT_EQ(quarn_json::to_string(*ok), R"({"handoffId":"h","state":"queued","replayed":true})");

    // A setup whose link never started sends nothing.
    auto setup = quarn_core::host::vexlo::VexloSetup::make({}, nullptr, nullptr);
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, setup->vexlo_retry("h1"), boost::asio::use_future);
    io.run();
    EXPECT_EQ(f.get().error().kind, Kind::Disabled);
    EXPECT_FALSE(setup->vexlo_routes());
}

} // namespace
} // namespace vexlo_setup_test
