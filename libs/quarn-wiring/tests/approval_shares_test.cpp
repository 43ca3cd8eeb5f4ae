// The shares of a full approval ledger between the sources that ask.
#include "agent_approval_support.hpp"

#include "quarn_core/agent_approvals.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quarn_wiring_test::agent_writes_test {
namespace {

namespace approvals = quarn_core::agent_approvals;

// The shares of a full ledger: a source's requests beyond the free places take the places of its
// own processes' pending requests, never another source's, and a source holding one request
// keeps it whatever the others ask.
TEST(ApprovalShares, ARequestFindingTheLedgerFullTakesThePlaceOfTheLargestSource) {
    approvals::Ledger ledger;
    std::map<std::string, approvals::Source> of; // approval id -> who asked
    auto ask = [&](const approvals::Source& who) {
        auto id = ledger.open(any_request(), who);
        if (id) of[*id] = who;
        return id;
    };
    auto held = [&](auto by) {
        std::size_t n = 0;
        for (const auto& row : ledger.pending())
            n += by(of.at(row.approval_id));
        return n;
    };
    auto of_agent = [&](int group, int agent) {
        return held([&](const approvals::Source& s) { return s == source(group, agent); });
    };
    auto of_group = [&](int group) {
        return held([&](const approvals::Source& s) { return s.group == source(group, 0).group; });
    };

    // Ten processes of one source ask eight times each: the first eight fill the ledger, the
    // others take the places of the source's own fullest processes until all hold about as
    // many. The list stays at 64.
    for (int agent = 0; agent < 10; ++agent)
        for (int n = 0; n < 8; ++n)
            if (auto id = ask(source(1, agent)); !id) {
                EXPECT_EQ(id.error(), kTooMany);
            }
    EXPECT_EQ(ledger.pending().size(), 64u);
    for (int agent = 0; agent < 10; ++agent) {
        EXPECT_GE(of_agent(1, agent), 6u) << agent;
        EXPECT_LE(of_agent(1, agent), 7u) << agent;
    }

    // Another source asks: the flood gives way. Its request stays however much the flood's old
    // and new processes ask again.
    const auto other = ask(source(2, 100));
    ASSERT_TRUE(other) << other.error();
    for (int agent = 0; agent < 30; ++agent)
        for (int n = 0; n < 8; ++n)
            (void)ask(source(1, agent));
    EXPECT_TRUE(ledger.get(*other));
    EXPECT_EQ(of_group(2), 1u);
    EXPECT_EQ(ledger.pending().size(), 64u);

    // The other source takes places until the two hold even shares, and no more.
    for (int agent = 100; agent < 110; ++agent)
        for (int n = 0; n < 8; ++n)
            (void)ask(source(2, agent));
    EXPECT_EQ(of_group(1), 32u);
    EXPECT_EQ(of_group(2), 32u);
    EXPECT_EQ(ledger.pending().size(), 64u);

    // One process still has its own cap of eight, with room or without.
    approvals::Ledger roomy;
    for (int n = 0; n < 8; ++n)
        ASSERT_TRUE(roomy.open(any_request(), source(3, 3)));
    EXPECT_EQ(roomy.open(any_request(), source(3, 3)).error(), kTooMany);
    EXPECT_TRUE(roomy.open(any_request(), source(3, 4)));
}

// Sources made at will, one request each, fill the list; a source holding none still finds room,
// and one that already holds a request does not take another's place.
TEST(ApprovalShares, ASourceHoldingNoneFindsRoomInAListOfOneRequestSources) {
    approvals::Ledger ledger;
    for (int group = 0; group < 64; ++group)
        ASSERT_TRUE(ledger.open(any_request(), source(100 + group, group)));
    EXPECT_EQ(ledger.open(any_request(), source(100, 64)).error(), kTooMany);
    const auto newcomer = ledger.open(any_request(), source(1, 1));
    ASSERT_TRUE(newcomer) << newcomer.error();
    EXPECT_EQ(ledger.pending().size(), 64u);
    // Holding one now, it takes no second place.
    EXPECT_EQ(ledger.open(any_request(), source(1, 2)).error(), kTooMany);
    EXPECT_TRUE(ledger.get(*newcomer));
}

// Only a pending request gives way: one the user has confirmed waits for its agent's consume.
TEST(ApprovalShares, AConfirmedRequestKeepsItsPlace) {
    approvals::Ledger ledger;
    for (int agent = 0; agent < 8; ++agent)
        for (int n = 0; n < 8; ++n) {
            auto id = ledger.open(any_request(), source(1, agent));
            ASSERT_TRUE(id);
            ASSERT_TRUE(ledger.answer(*id, true));
        }
    EXPECT_EQ(ledger.open(any_request(), source(2, 100)).error(), kTooMany);
    EXPECT_EQ(ledger.pending().size(), 64u);
}

// A request whose question the user has been shown keeps its place, so the dialog open on it is
// answered; the source's other requests still give way.
TEST(ApprovalShares, ARequestTheUserIsAskedAboutKeepsItsPlace) {
    approvals::Ledger ledger;
    std::vector<std::string> flood;
    for (int agent = 0; agent < 8; ++agent)
        for (int n = 0; n < 8; ++n) {
            auto id = ledger.open(any_request(), source(1, agent));
            ASSERT_TRUE(id);
            flood.push_back(*id);
        }
    // Each process's newest request is the one that gives way first: ask about all of them.
    std::vector<std::string> shown;
    for (int agent = 0; agent < 8; ++agent) {
        const auto& newest = flood[static_cast<std::size_t>(agent * 8 + 7)];
        ASSERT_TRUE(ledger.ask(newest));
        shown.push_back(newest);
    }
    for (int agent = 100; agent < 132; ++agent)
        ASSERT_TRUE(ledger.open(any_request(), source(2, agent)));
    EXPECT_EQ(ledger.pending().size(), 64u);
    for (const auto& id : shown) {
        ASSERT_TRUE(ledger.get(id)) << id;
        EXPECT_TRUE(ledger.answer(id, true)) << id;
    }
    // Only a pending request can be asked about.
    EXPECT_FALSE(ledger.ask(shown.front()));
    EXPECT_FALSE(ledger.ask("no-such-id"));
}
} // namespace
} // namespace quarn_wiring_test::agent_writes_test
