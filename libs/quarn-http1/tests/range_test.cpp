// The two Range readings, each as a table of header texts against a length: the media routes',
// which answer a range that breaks the grammar with 416, and the LAN listener's, which ignores a
// range it cannot read and serves the whole, as HTTP lets a server do.
#include "quarn_http1/range.hpp"

#include <gtest/gtest.h>

#include <span>

namespace range_test {
namespace {

using namespace quarn_http1::range;

struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size;
    ByteRange expected;
};
const auto r = ByteRange::of;
const ByteRange whole = ByteRange::whole(), none = ByteRange::unsatisfiable();

void expect_read_as(ByteRange (*read)(std::optional<std::string_view>, std::uint64_t),
                    std::span<const Case> cases) {
    for (const auto& c : cases)
        EXPECT_EQ(read(c.header, c.size), c.expected)
            << c.header.value_or("<none>") << " of " << c.size;
}

TEST(Http1Range, ReadingTheHeader) {
    const Case cases[] = {
        {std::nullopt, 1000, whole},
        {"bytes=0-0", 1000, r(0, 0)},
        {"bytes=0-", 1000, r(0, 999)},
        {"bytes=500-", 1000, r(500, 999)},
        {"bytes=1000-", 1000, none},
        {"bytes=-100", 1000, r(900, 999)},
        {"bytes=-200", 1000, r(800, 999)},
        {"bytes=-5000", 1000, r(0, 999)},
        {"bytes=-0", 1000, none},
        {"bytes=990-5000", 1000, r(990, 999)},
        {"bytes=990-2000", 1000, r(990, 999)},
        {"bytes=00000000000000000000000007-9", 1000, r(7, 9)},
        {"bytes=0-99999999999999999999999", 1000, r(0, 999)},
        {"bytes=-99999999999999999999999", 1000, r(0, 999)},
        {"bytes=99999999999999999999999-", 1000, none},
        // The unit in any case, blanks around the "=" and the value.
        {" Bytes = 0-9 ", 1000, r(0, 9)},
        {"BYTES=1-2", 1000, r(1, 2)},
        {"\xC2\xA0"
         "bytes=3-4\xEF\xBB\xBF",
         1000, r(3, 4)}, // the renderer's trim: no-break space, BOM
        // Not a byte range, or several: the whole.
        {"items=0-9", 1000, whole},
        {"items=0-1", 1000, whole},
        {"0-9", 1000, whole},
        {"", 1000, whole},
        {"bytes=0-1,5-6", 1000, whole},
        // Broken grammar and reversed intervals.
        {"bytes=5-3", 1000, none},
        {"bytes=a-b", 1000, none},
        {"bytes=+1-2", 1000, none},
        {"bytes=0 -9", 1000, none},
        {"bytes=1-2-3", 1000, none},
        {"bytes=", 1000, none},
        {"bytes=5", 1000, none},
        // An empty representation satisfies no range.
        {"bytes=0-", 0, none},
        {"bytes=-5", 0, none},
        // Where the LAN listener's reading answers otherwise.
        {"bytes=5-2", 1000, none},
        {"bytes=abc", 1000, none},
        {"BYTES = 10 - 20", 1000, none},
        {"bytes=-", 1000, none},
        {"bytes=10-99999999999999999999", 1000, r(10, 999)},
    };
    expect_read_as(&parse, cases);
}

TEST(Http1Range, TheLanListenerIgnoresARangeItCannotRead) {
    const Case cases[] = {
        {std::nullopt, 1000, whole},
        {"bytes=0-", 1000, r(0, 999)},
        {"bytes=0-0", 1000, r(0, 0)},
        {"bytes=500-", 1000, r(500, 999)},
        {"bytes=990-5000", 1000, r(990, 999)},
        {"bytes=-200", 1000, r(800, 999)},
        {"bytes=-1000", 1000, r(0, 999)},
        {"bytes=-5000", 1000, r(0, 999)},
        {"bytes=00000000000000000000000007-9", 1000, r(7, 9)},
        // The unit in any letter case, blanks around the parts and the numbers.
        {"BYTES = 10 - 20", 1000, r(10, 20)},
        {" bytes=1-2 ", 1000, r(1, 2)},
        {"bytes=\t3-4", 1000, r(3, 4)},
        // Well formed but satisfied by no byte.
        {"bytes=1000-", 1000, none},
        {"bytes=1000-2000", 1000, none},
        {"bytes=-0", 1000, none},
        {"bytes=0-", 0, none},
        {"bytes=0-0", 0, none},
        {"bytes=-5", 0, none},
        // Malformed, reversed, several, another unit or a number too large to count: the whole.
        {"bytes=5-2", 1000, whole},
        {"bytes=2000-1000", 1000, whole},
        {"bytes=0-1,5-6", 1000, whole},
        {"items=0-1", 1000, whole},
        {"bytes=+1-2", 1000, whole},
        {"bytes=abc", 1000, whole},
        {"bytes=a-b", 1000, whole},
        {"bytes=0 1-2", 1000, whole},
        {"bytes=1-2-3", 1000, whole},
        {"bytes=-", 1000, whole},
        {"bytes=-x", 1000, whole},
        {"bytes=-+5", 1000, whole},
        {"bytes=", 1000, whole},
        {"bytes=5", 1000, whole},
        {"bytes 0-1", 1000, whole},
        {"=0-1", 1000, whole},
        {"bytes=10-99999999999999999999", 1000, whole},
        {"bytes=99999999999999999999-", 1000, whole},
        {"bytes=-99999999999999999999", 1000, whole},
        {"bytes=5-2", 0, whole},
        {std::nullopt, 0, whole},
    };
    expect_read_as(&parse_ignoring_malformed, cases);
}

TEST(Http1Range, Digits) {
    EXPECT_EQ(digits("000").value, 0u);
    EXPECT_EQ(digits("").value, 0u);
    EXPECT_EQ(digits("18446744073709551615").value, 18446744073709551615u);
    EXPECT_TRUE(digits("18446744073709551616").overflowed);
    EXPECT_FALSE(digits("000018446744073709551615").overflowed);
}

} // namespace
} // namespace range_test
