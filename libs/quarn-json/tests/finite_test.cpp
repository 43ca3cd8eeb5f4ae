#include "quarn_json/finite.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace finite_test {

namespace {

using namespace quarn_json;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

struct Span {
    Finite start;
    std::optional<std::string> note;
    static constexpr std::string_view json_name = "Span";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("start", &Span::start), field("note", &Span::note)};
    }
};

TEST(Finite, MakeRefusesWhatCannotBeWrittenAsANumber) {
    EXPECT_FALSE(Finite::make(kNan));
    EXPECT_FALSE(Finite::make(kInf));
    EXPECT_FALSE(Finite::make(-kInf));
    ASSERT_TRUE(Finite::make(-kMax));
    EXPECT_EQ(Finite::make(-kMax)->value(), -kMax);
    EXPECT_EQ(*Finite::make(12.5), 12.5);
}

TEST(Finite, ClampAndSaturateKeepValuesInRange) {
    struct Case {
        double in, lo, hi, out;
    } cases[] = {
        {0.5, 0, 1, 0.5}, {kNan, 0, 1, 0}, {kInf, 0, 1, 1}, {-kInf, 0, 1, 0},
        {-3, 0, 1, 0},    {7, 0, 1, 1},    {kNan, 2, 3, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Finite::clamp(c.in, c.lo, c.hi).value(), c.out) << c.in;
    EXPECT_EQ(Finite::saturate(kNan).value(), 0);
    EXPECT_EQ(Finite::saturate(kInf).value(), kMax);
    EXPECT_EQ(Finite::saturate(-kInf).value(), -kMax);
    EXPECT_EQ(Finite::saturate(-2.5).value(), -2.5);
}

TEST(Finite, ReadsAnyNumberAndWritesTheRendererForm) {
    auto a = from_text<Span>(R"({"start":30})");
    ASSERT_OK(a);
    EXPECT_EQ(a->start, 30.0);
    EXPECT_EQ(to_text(*a), R"({"start":30})");
    auto b = from_text<Span>(R"({"start":-1.25e2})");
    ASSERT_TRUE(b);
    EXPECT_EQ(to_text(*b), R"({"start":-125})");

    struct Case {
        const char* text;
        const char* display;
    } cases[] = {
        {R"({"start":null})", "invalid type: unit value, expected f64 at line 1 column 13"},
        {R"({"start":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 12"},
        {R"({})", "missing field `start` at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto r = from_text<Span>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.display);
    }
    // a value built in code may hold an infinity; the reader refuses it
    Object o;
    o.emplace("start", kInf);
    auto inf = from_value<Span>(Value(std::move(o)));
    ASSERT_FALSE(inf);
    EXPECT_EQ(inf.error().message, "invalid value: floating point `inf`, expected a finite f64");
}

TEST(Finite, EveryBuiltValueReadsBack) {
    const double inputs[] = {0, -0.0, 1e-300, 5e-324, 1e21, -kMax, kMax, 0.1, kNan, kInf, -kInf};
    for (double x : inputs) {
        for (Finite f : {Finite::saturate(x), Finite::clamp(x, -1, 1)}) {
            Span s{f, std::nullopt};
            auto back = from_text<Span>(to_text(s));
            ASSERT_OK(back) << x;
            EXPECT_EQ(back->start.value(), f.value() == 0 ? 0.0 : f.value());
        }
    }
}

struct Ref {
    std::string id;
    std::optional<std::string> version;
    std::optional<std::string> note;
    static constexpr std::string_view json_name = "Ref";
    static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("id", &Ref::id),
            field("version", &Ref::version).null_when_absent().required_in_array(),
            field("note", &Ref::note)};
    }
};

TEST(CodecRequiredInArray, KeyMayBeMissingButPlaceMustBeFilled) {
    EXPECT_TRUE(from_text<Ref>(R"({"id":"a"})"));
    EXPECT_TRUE(from_text<Ref>(R"(["a",null])"));
    auto full = from_text<Ref>(R"(["a","1","n"])");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->version, "1");
    auto short_form = from_text<Ref>(R"(["a"])");
    ASSERT_FALSE(short_form);
    EXPECT_EQ(short_form.error().message, "invalid length 1, expected struct Ref with 3 elements");
}

} // namespace

} // namespace finite_test
