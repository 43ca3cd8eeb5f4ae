#include "quarn_adapters/library.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <string>

namespace disclosure_test {

namespace {

using quarn_adapters::library::clean_disclosure;
using quarn_adapters::library::DisclosureError;
using quarn_contract::adapters::AdapterImportDisclosure;
using quarn_contract::adapters::AdapterOrigin;
using quarn_contract::adapters::AdapterVisibility;

AdapterImportDisclosure acknowledged(std::string name) {
    AdapterImportDisclosure d;
    d.details.display_name = std::move(name);
    d.acknowledged_at = 1700000000000;
    return d;
}

TEST(DisclosureCleanUp, AcknowledgementTimeMustBeASafePositiveInteger) {
    struct Case {
        std::int64_t at;
        bool accepted;
    } cases[] = {
        {0, false}, {-1, false}, {1, true}, {9007199254740991, true}, {9007199254740992, false}};
    for (const auto& c : cases) {
        auto d = acknowledged("x");
        d.acknowledged_at = c.at;
        auto r = clean_disclosure(d);
        EXPECT_EQ(r.has_value(), c.accepted) << c.at;
        if (!r) {
            EXPECT_EQ(r.error().display(), "adapter warning must be acknowledged");
        }
    }
}

TEST(DisclosureCleanUp, TextsAreTrimmedBoundedOrDropped) {
    auto d = acknowledged(" \t\u00a0Warm Tape\u3000\n");
    d.details.source_url = "  https://example.org/x  ";
    d.details.terms = " \u2028 ";
    d.details.claimed_license = "";
    d.details.source_revision = "\ufeffabc"; // the byte order mark is renderer whitespace
    d.details.training_id = "\u0085id";      // NEL is not
    d.details.origin = AdapterOrigin::Downloaded;
    d.details.visibility = AdapterVisibility::Private;
    d.details.training_version = 0;
    auto r = clean_disclosure(d);
    ASSERT_OK(r);
    const auto& c = r->details;
    EXPECT_EQ(c.display_name, "Warm Tape");
    EXPECT_EQ(c.source_url, "https://example.org/x");
    EXPECT_FALSE(c.terms);
    EXPECT_FALSE(c.claimed_license);
    EXPECT_EQ(c.source_revision, "abc");
    EXPECT_EQ(c.training_id, "\u0085id");
    EXPECT_EQ(c.origin, AdapterOrigin::Downloaded);
    EXPECT_EQ(c.visibility, AdapterVisibility::Private);
    EXPECT_FALSE(c.training_version); // dropped without error
    EXPECT_EQ(r->acknowledged_at, d.acknowledged_at);

    for (std::uint64_t v : {1ull, 9007199254740991ull, 9007199254740992ull}) {
        auto t = acknowledged("x");
        t.details.training_version = v;
        auto rt = clean_disclosure(t);
        ASSERT_TRUE(rt);
        EXPECT_EQ(rt->details.training_version.has_value(), v <= 9007199254740991ull) << v;
    }
}

TEST(DisclosureCleanUp, RefusalsNameTheText) {
    const std::string at_limit(16384, 'x');
    const std::string over_limit(16385, 'x');

    auto blank = clean_disclosure(acknowledged("   "));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().display(), "adapter name is required");
    auto long_name = clean_disclosure(acknowledged(" " + over_limit));
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().display(), "adapter name is too large");
    EXPECT_TRUE(clean_disclosure(acknowledged("  " + at_limit + "  ")));

    using Member = std::optional<std::string> quarn_contract::adapters::AdapterImportDetails::*;
    struct Case {
        Member member;
        const char* message;
    } cases[] = {
        {&quarn_contract::adapters::AdapterImportDetails::source_offer_id,
         "source offer ID is too large"},
        {&quarn_contract::adapters::AdapterImportDetails::source_url, "source URL is too large"},
        {&quarn_contract::adapters::AdapterImportDetails::source_revision,
         "source revision is too large"},
        {&quarn_contract::adapters::AdapterImportDetails::claimed_license,
         "claimed license is too large"},
        {&quarn_contract::adapters::AdapterImportDetails::terms, "adapter terms is too large"},
        {&quarn_contract::adapters::AdapterImportDetails::claimed_base_model,
         "claimed base model is too large"},
        {&quarn_contract::adapters::AdapterImportDetails::training_id, "training id is too large"},
    };
    for (const auto& c : cases) {
        auto d = acknowledged("x");
        d.details.*c.member = " " + over_limit + " ";
        auto r = clean_disclosure(d);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().display(), c.message);
        d.details.*c.member = " " + at_limit + " ";
        auto ok = clean_disclosure(d);
        ASSERT_TRUE(ok) << c.message;
        EXPECT_EQ(ok->details.*c.member, at_limit);
    }

    // the first text in key order is reported
    auto both = acknowledged("x");
    both.details.terms = over_limit;
    both.details.source_url = over_limit;
    EXPECT_EQ(clean_disclosure(both).error().display(), "source URL is too large");
    // the acknowledgement is checked before the texts
    auto unacknowledged = acknowledged("");
    unacknowledged.acknowledged_at = 0;
    EXPECT_EQ(clean_disclosure(unacknowledged).error().kind,
              DisclosureError::Kind::NotAcknowledged);
}

} // namespace

} // namespace disclosure_test
