#include "quarn_library/identity.hpp"
#include "quarn_library/lineage_name.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace identity_test {

namespace {

using namespace quarn_library::identity;
using quarn_library::lineage_name::derived_track_name;

std::string ulid(double t, std::vector<unsigned char> bytes) {
    return make_ulid(t, bytes);
}

TEST(TrackIdentity, TimePart) {
    const std::vector<unsigned char> zeros(16, 0);
    EXPECT_EQ(ulid(0, zeros), std::string(26, '0'));
    EXPECT_EQ(ulid(1, zeros).substr(0, 10), "0000000001");
    EXPECT_EQ(ulid(1.9, zeros).substr(0, 10), "0000000001");
    EXPECT_EQ(ulid(32, zeros).substr(0, 10), "0000000010");
    EXPECT_EQ(ulid(-1, zeros).substr(0, 10), "zzzzzzzzzz");
    EXPECT_EQ(ulid(std::nan(""), zeros).substr(0, 10), "0000000000");
    EXPECT_EQ(ulid(std::numeric_limits<double>::infinity(), zeros).substr(0, 10), "0000000000");
    // The time modulo 2^50.
    EXPECT_EQ(ulid(1125899906842624.0 + 5, zeros).substr(0, 10), "0000000005");
    EXPECT_EQ(ulid(1700000000000, zeros).substr(0, 10), "01hf7yat00");
}

TEST(TrackIdentity, RandomPart) {
    EXPECT_EQ(ulid(0, {0x20, 0x00, 0xff, 0x1f}).substr(10), "00zz000000000000");
    EXPECT_EQ(ulid(0, {1, 2, 3, 4}).substr(10), "1234000000000000");
    EXPECT_EQ(ulid(0, std::vector<unsigned char>(16, 10)).substr(10), std::string(16, 'a'));
}

TEST(TrackIdentity, Recognition) {
    const std::vector<unsigned char> bytes{9, 31, 17, 200, 5,  6,  7,  8,
                                           9, 10, 11, 12,  13, 14, 15, 16};
    for (double t : {0.0, 1.0, 1700000000123.0, -5.0})
        EXPECT_TRUE(is_track_id(ulid(t, bytes)));
    const std::string good(26, '0');
    EXPECT_TRUE(is_track_id(good));
    EXPECT_FALSE(is_track_id(std::string(25, '0')));
    EXPECT_FALSE(is_track_id(std::string(27, '0')));
    for (char bad : {'A', 'i', 'l', 'o', 'u', '-', '/'}) {
        std::string id = good;
        id[5] = bad;
        EXPECT_FALSE(is_track_id(id)) << bad;
    }
    EXPECT_FALSE(is_track_id(std::string(24, '0') + "\xc3\xa9"));
}

TEST(TrackNames, NameFromPrompt) {
    struct Case {
        std::string prompt;
        std::optional<double> seed;
        std::string name;
    } cases[] = {
        {" \n \n  ", std::nullopt, "Untitled"},
        {"Night drive\nwith rain", std::nullopt, "Night drive"},
        {"  Night drive  \r\nwith rain", std::nullopt, "Night drive"},
        {"one\rtwo", std::nullopt, "one two"}, // a carriage return parts no lines, but words
        // Controls that would hide or reverse what follows are not kept.
        {"\u202Efdp.exe\nrest", std::nullopt, "fdp.exe"},
        {"\x1B[31mred\u2066", 1.0, "[31mred \u2014 1"},
        {"", 2.0, "Untitled \u2014 2"},
        {"Song", 2.5, "Song \u2014 2.5"},
        {"\xef\xbb\xbfSong\xef\xbb\xbf", std::nullopt, "Song"},
        {"zero\u200Bwidth\u2028line", std::nullopt, "zerowidth line"},
        {std::string(48, 'a'), std::nullopt, std::string(48, 'a')},
        {std::string(49, 'a'), std::nullopt, std::string(47, 'a') + "\u2026"},
        // A pair that straddles the cut is left out whole; trailing space is trimmed.
        {std::string(46, 'a') + "\xf0\x9f\x8e\xb5" + "bbb", std::nullopt,
         std::string(46, 'a') + "\u2026"},
        {std::string(45, 'a') + "  " + std::string(10, 'b'), std::nullopt,
         std::string(45, 'a') + "\u2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(derive_track_name(c.prompt, c.seed), c.name) << c.prompt;
}

TEST(TrackNames, DerivedName) {
    struct Case {
        const char* parent;
        const char* operation;
        const char* name;
    } cases[] = {
        {"Night drive", "extend", "Night drive (extended)"},
        {"   ", "", "Untitled (derived)"},
        {"Song", " stem-mix ", "Song (stem mix)"},
        {"Song", "cover", "Song (cover)"},
        {"Song", "repaint", "Song (repaint)"},
        {"\xc2\x85Song\xc2\xa0", "Extend", "Song (Extend)"},
        {"\u202ESong\u200F", "cover", "Song (cover)"}, // a name kept before the rule held
        // A byte order mark, zero-width characters and tags are hidden too: none stays.
        {"\xef\xbb\xbfSong", "cover", "Song (cover)"},
        {"S\u200Bo\u200Dn\u2060g\U000E0041", "cover", "Song (cover)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(derived_track_name(c.parent, c.operation), c.name)
            << c.parent << "/" << c.operation;
    // A long parent's name gives way, so that the whole keeps to the one cap of 80 and still says
    // how the take was made.
    EXPECT_EQ(derived_track_name(std::string(100, 'a'), "extend"),
              std::string(69, 'a') + " (extended)");
    EXPECT_EQ(derived_track_name(std::string(69, 'a'), "extend"),
              std::string(69, 'a') + " (extended)");
    EXPECT_EQ(derived_track_name(std::string(68, 'a') + " b", "extend"),
              std::string(68, 'a') + " (extended)");
}

} // namespace

} // namespace identity_test
