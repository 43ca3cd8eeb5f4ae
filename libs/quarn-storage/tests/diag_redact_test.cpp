#include "quarn_storage/diag/redact.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace diag_redact_test {

namespace {

using quarn_storage::diag::redact::DiagLevel;
using quarn_storage::diag::redact::redact_text;
using quarn_storage::diag::redact::redact_value;

struct TextCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(Redaction, TextRules) {
    const std::string hex64(64, 'a');
    const std::string token40 = std::string(40, 'A') + "." + std::string(40, 'b');
    const TextCase cases[] = {
        // Bearer and session values.
        {"bearer", "Authorization: Bearer abc.def", "Authorization: Bearer <redacted>"},
        {"bearer lower case with tab", "bearer\tXYZ", "bearer\t<redacted>"},
        {"bearer with Unicode space", "Bearer\xE2\x80\x83secret rest",
         "Bearer\xE2\x80\x83<redacted> rest"},
        {"bearer needs a space", "Bearer", "Bearer"},
        {"session header", "x-quarn-session: s3cr3t tail", "x-quarn-session: <redacted> tail"},
        {"session header quoted", R"({"X-QUARN-SESSION":"abc"})",
         R"({"X-QUARN-SESSION":"<redacted>)"},
        // URL queries.
        {"url query", "GET https://api.example.com/v1/x?key=1&b=2 HTTP/1.1",
         "GET https://api.example.com/v1/x?<redacted> HTTP/1.1"},
        {"url query ends at a quote", R"("http://h/p?a=b" next)",
         R"("http://h/p?<redacted>" next)"},
        {"url upper-case scheme", "HTTPS://h/p?q", "HTTPS://h/p?<redacted>"},
        {"url without query", "see https://example.com/path here",
         "see https://example.com/path here"},
        {"url query ends at Unicode space", "http://h/?a\xE3\x80\x80z",
         "http://h/?<redacted>\xE3\x80\x80z"},
        // User folders.
        {"windows path", R"(C:\Users\Ann Lee\file.txt)", R"(C:\Users\<user>\file.txt)"},
        {"windows path json-escaped", R"("C:\\Users\\Ann Lee\\file.txt")",
         R"("C:\\Users\\<user>\\file.txt")"},
        {"windows path forward slashes", "d:/users/bob/x", "d:/users/<user>/x"},
        {"unix home", "/home/ann/x", "/home/<user>/x"},
        {"mac users upper case", "/USERS/ann/x", "/USERS/<user>/x"},
        {"unix home to end of text", "cd /home/ann", "cd /home/<user>"},
        // ASCII-only case folding: neither the long s nor the Kelvin sign stands for a letter.
        {"long s is not s",
         "/U\xC5\xBF"
         "ers/ann/x",
         "/U\xC5\xBF"
         "ers/ann/x"},
        {"Kelvin sign is not a drive letter", "\xE2\x84\xAA:\\Users\\ann\\x",
         "\xE2\x84\xAA:\\Users\\ann\\x"},
        {"no ASCII folding of Users with long s",
         "C:\\U\xC5\xBF"
         "ers\\ann\\x",
         "C:\\U\xC5\xBF"
         "ers\\ann\\x"},
        // Provider keys.
        {"api key with hyphen", "key sk-abcdefgh end", "key <redacted> end"},
        {"api key with underscore", "pk_ABCDEFGH12", "<redacted>"},
        {"api key too short", "sk-abcdefg", "sk-abcdefg"},
        {"api key upper-case prefix", "SK-abcdefgh", "SK-abcdefgh"},
        {"api key inside a word", "ask-abcdefgh", "ask-abcdefgh"},
        {"openrouter style", "sk-or-v1-0123abcd", "<redacted>"},
        // Signed tokens.
        {"dotted token", "jwt " + token40 + " end", "jwt <redacted> end"},
        {"dotted token too short", std::string(39, 'x') + "." + std::string(40, 'y'),
         std::string(39, 'x') + "." + std::string(40, 'y')},
        // Long hex runs: the Core's own tokens and digests.
        {"session token", "token=" + hex64, "token=<redacted>"},
        {"approval id", "approval 0123456789abcdef0123456789ABCDEF done",
         "approval <redacted> done"},
        {"short hex is kept", "commit 0123456789abcdef", "commit 0123456789abcdef"},
        {"uuid is kept", "track 3f1e2d4c-5b6a-4978-8a9b-0c1d2e3f4a5b",
         "track 3f1e2d4c-5b6a-4978-8a9b-0c1d2e3f4a5b"},
        // Base64url identifiers.
        {"pairing code", "code Ab3dEf6hIj9kLm2nOp5qRs left", "code <redacted> left"},
        {"ticket with - and _", "t=aZ0-_aZ0-_aZ0-_aZ0-_xy", "t=<redacted>"},
        {"long word kept", "generation-queue-recovered-after-crash",
         "generation-queue-recovered-after-crash"},
        {"camel case without digits kept", "PluginInstallQueueChangedEvent",
         "PluginInstallQueueChangedEvent"},
        {"lower case with digits kept", "engine-v2-worker-thread-0001",
         "engine-v2-worker-thread-0001"},
        {"21 characters kept", "Ab3dEf6hIj9kLm2nOp5qR", "Ab3dEf6hIj9kLm2nOp5qR"},
        // Plain text and invalid UTF-8.
        {"plain", "nothing to hide", "nothing to hide"},
        {"invalid utf-8 does not hide a user name",
         "/home/a\xFF"
         "nn/x",
         "/home/<user>/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_text(c.in), c.out) << c.name;
    }
}

TEST(Redaction, StepsApplyInOrderToEachOthersOutput) {
    // The bearer rule sees the URL rule's output.
    EXPECT_EQ(redact_text("Authorization: Bearer https://h/p?q=1"),
              "Authorization: Bearer <redacted>");
    EXPECT_EQ(redact_text("x-quarn-session: https://h/p?q=1 tail"),
              "x-quarn-session: <redacted> tail");
    EXPECT_EQ(redact_text("a /home/x/1 b /home/y/2"), "a /home/<user>/1 b /home/<user>/2");
}

quarn_json::Value json(const char* text) {
    return quarn_json::parse(text).value();
}

TEST(Redaction, ValuesByLevel) {
    struct Case {
        const char* name;
        const char* in;
        const char* errors;
        const char* verbose;
    };
    const Case cases[] = {
        {"content members omitted below verbose",
         R"({"prompt":"my song","title":{"a":1},"Title":"/home/ann/x","n":5,"lyrics":null})",
         R"({"prompt":"<omitted>","title":"<omitted>","Title":"/home/<user>/x","n":5,"lyrics":"<omitted>"})",
         R"({"prompt":"my song","title":{"a":1},"Title":"/home/<user>/x","n":5,"lyrics":null})"},
        {"inline content in log text",
         R"(["{\"msg\":\"x\",\"prompt\" : \"say \\\"hi\\\" now\",\"fileName\":\"a.wav\"}"])",
         R"(["{\"msg\":\"x\",\"prompt\" : \"<omitted>\",\"fileName\":\"<omitted>\"}"])",
         R"(["{\"msg\":\"x\",\"prompt\" : \"say \\\"hi\\\" now\",\"fileName\":\"a.wav\"}"])"},
        {"keys are never changed", R"({"/home/ann/k":"v","Bearer x":1})",
         R"({"/home/ann/k":"v","Bearer x":1})", R"({"/home/ann/k":"v","Bearer x":1})"},
        {"scalars unchanged", R"([true,null,1.5,-3,18446744073709551615])",
         R"([true,null,1.5,-3,18446744073709551615])",
         R"([true,null,1.5,-3,18446744073709551615])"},
        {"nested arrays and objects", R"({"a":[{"note":"n","b":["Bearer q"]}]})",
         R"({"a":[{"note":"<omitted>","b":["Bearer <redacted>"]}]})",
         R"({"a":[{"note":"n","b":["Bearer <redacted>"]}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const quarn_json::Value in = json(c.in);
        const quarn_json::Value before = in;
        EXPECT_EQ(quarn_json::to_string(redact_value(in, DiagLevel::Errors)), c.errors);
        EXPECT_EQ(quarn_json::to_string(redact_value(in, DiagLevel::Off)), c.errors);
        EXPECT_EQ(quarn_json::to_string(redact_value(in, DiagLevel::Verbose)), c.verbose);
        EXPECT_EQ(in, before);
    }
}

TEST(Redaction, LevelJsonForms) {
    struct Case {
        const char* text;
        std::optional<DiagLevel> level;
        const char* error;
    };
    const Case cases[] = {
        {R"("off")", DiagLevel::Off, ""},
        {R"("errors")", DiagLevel::Errors, ""},
        {R"("verbose")", DiagLevel::Verbose, ""},
        {R"({"verbose":null})", DiagLevel::Verbose, ""},
        {R"("Verbose")", std::nullopt,
         "unknown variant `Verbose`, expected one of `off`, `errors`, `verbose`"},
        {"2", std::nullopt, "invalid type: integer `2`, expected"},
        {"null", std::nullopt, "invalid type: unit value, expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = quarn_json::from_text<DiagLevel>(c.text);
        if (c.level) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(*r, *c.level);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
        }
    }
    EXPECT_EQ(quarn_json::to_text(DiagLevel::Errors), R"("errors")");
}

} // namespace

} // namespace diag_redact_test
