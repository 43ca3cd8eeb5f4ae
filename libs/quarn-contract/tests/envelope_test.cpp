#include "quarn_contract/envelope.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

namespace envelope_test {

namespace {

using namespace quarn_contract::envelope;
using quarn_json::Value;

TEST(Envelope, RepliesAreWrittenCompactInFixedOrder) {
    EXPECT_EQ(reply_text(IpcResult<std::uint32_t>(1)), R"({"ok":true,"data":1})");
    EXPECT_EQ(reply_text(ipc_ok(Value(nullptr))), R"({"ok":true,"data":null})");
    EXPECT_EQ(reply_text(ipc_err("not_found: no such track")),
              R"({"ok":false,"error":"not_found: no such track"})");
}

// The text of a success is the envelope object's own text, for data of every kind.
TEST(Envelope, ReplyTextIsTheTextOfTheEnvelopeValue) {
    for (const char* data :
         {"null", "true", "0", "-1.5e+300", R"("a \"quoted\" line\nbreak \u0001 é")", "[]", "{}",
          R"({"z":1,"a":[1,{"b":null}],"":"empty key"})", R"([[[[[[[[[[1]]]]]]]]]])"}) {
        auto v = quarn_json::parse(data);
        ASSERT_TRUE(v) << data;
        const auto r = ipc_ok(*v);
        EXPECT_EQ(reply_text(r), quarn_json::to_string(reply_value(r))) << data;
    }
    const IpcResult<std::string> text(std::string("with \"quotes\""));
    EXPECT_EQ(reply_text(text), quarn_json::to_string(reply_value(text)));
    EXPECT_EQ(reply_text(text), R"({"ok":true,"data":"with \"quotes\""})");
}

TEST(Envelope, ReplyReader) {
    struct Case {
        const char* text;
        bool ok;
        const char* data_or_error; // data as compact JSON, or the failure text, or the reader error
        bool reader_error;
    } cases[] = {
        {R"({"ok":true})", true, "null", false},
        {R"({"ok":true,"data":{"a":[1]}})", true, R"({"a":[1]})", false},
        {R"({"ok":false,"error":"scope_denied: no","code":"scope_denied"})", false,
         "scope_denied: no", false},
        {R"({"data":1,"ok":true,"extra":2})", true, "1", false},
        {R"({"ok":false})", false, "IpcResult: `error` must be a string", true},
        {R"({"ok":false,"error":3})", false, "IpcResult: `error` must be a string", true},
        {R"({"ok":"yes","data":1})", false, "IpcResult: `ok` must be a boolean", true},
        {R"({"data":1})", false, "IpcResult: `ok` must be a boolean", true},
        {R"([true,1])", false, "invalid type: sequence, expected a map", true},
    };
    for (const auto& c : cases) {
        auto v = quarn_json::parse(c.text);
        ASSERT_TRUE(v) << c.text;
        auto r = reply_from_value(*v);
        if (c.reader_error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().display(), c.data_or_error);
            continue;
        }
        ASSERT_TRUE(r) << c.text;
        ASSERT_EQ(r->has_value(), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(quarn_json::to_string(**r), c.data_or_error);
        else
            EXPECT_EQ(r->error().error, c.data_or_error);
    }
}

TEST(Envelope, TypedDataUsesItsOwnReader) {
    auto ok = reply_from_text<std::uint32_t>(R"({"ok":true,"data":7})");
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(**ok, 7u);
    // a data type that refuses null fails with its own reader's error
    auto null_data = reply_from_text<std::uint32_t>(R"({"ok":true})");
    ASSERT_FALSE(null_data);
    EXPECT_EQ(null_data.error().message, "invalid type: unit value, expected u32");
    auto optional_data = reply_from_text<std::optional<std::uint32_t>>(R"({"ok":true})");
    ASSERT_TRUE(optional_data && *optional_data);
    EXPECT_FALSE(**optional_data);
    // from text, the reply's own errors say where reading stopped
    auto bad = reply_from_text(R"({"ok":1})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "IpcResult: `ok` must be a boolean at line 1 column 8");
}

TEST(Envelope, EventsAreWrittenOnceAsCompactText) {
    EXPECT_EQ(event_text(Event{"queue:snapshot", Value(quarn_json::Object{})}),
              R"({"channel":"queue:snapshot","payload":{}})");
    Event e{"a\"b", Value(quarn_json::Array{1, "x"})};
    EXPECT_EQ(event_text(e), quarn_json::to_text(e));
}

} // namespace

} // namespace envelope_test
