#include "quarn_library/track_attachments.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

namespace attachment_error_reading_test {

namespace {

using quarn_json::from_text;
using quarn_library::track_attachments::AttachmentError;

TEST(AttachmentErrorReading, Reads) {
    for (const char* text : {R"({"code":"timeout","message":"the tool took too long"})",
                             R"({"message":"the tool took too long","code":"timeout","at":5})",
                             R"(["timeout","the tool took too long"])"}) {
        auto e = from_text<AttachmentError>(text);
        ASSERT_OK(e) << text;
        EXPECT_EQ(e->code, "timeout");
        EXPECT_EQ(e->message, "the tool took too long");
    }
}

TEST(AttachmentErrorReading, Refusals) {
    struct Case {
        const char* text;
        const char* display;
    } cases[] = {
        {R"({"code":"c"})", "missing field `message` at line 1 column 12"},
        {R"({"message":"m"})", "missing field `code` at line 1 column 15"},
        {R"({"code":"c","code":"d","message":"m"})", "duplicate field `code` at line 1 column 18"},
        {R"({"code":1,"message":"m"})",
         "invalid type: integer `1`, expected a string at line 1 column 9"},
        {R"(["c"])",
         "invalid length 1, expected struct AttachmentError with 2 elements at line 1 column 5"},
        {R"(["c","m","x"])",
         "invalid length 3, expected fewer elements in array at line 1 column 13"},
        {"false",
         "invalid type: boolean `false`, expected struct AttachmentError at line 1 column 5"},
    };
    for (const auto& c : cases) {
        auto r = from_text<AttachmentError>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.display) << c.text;
    }
}

} // namespace

} // namespace attachment_error_reading_test
