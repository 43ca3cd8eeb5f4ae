// Model licence notices: the rules of a manifest's "modelLicenses" list and the acknowledgement
// key.
#include "quarn_sdk/model_license.hpp"
#include "quarn_sdk/validate/model_license.hpp"

#include "quarn_json/writer.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace model_license_test {

namespace {

using namespace quarn_sdk::testing;
using quarn_sdk::model_license::model_license_key;
using quarn_sdk::validate::Errors;
using quarn_sdk::validate::model_license::validate_model_licenses;

using Messages = std::vector<std::string>;

Messages messages_of(const Value& notices) {
    Errors errors;
    validate_model_licenses(errors, notices, "L");
    return errors.messages();
}

// A valid notice with the members of `overrides` set (JSON object text) and `removed` taken out.
Value notice(std::string_view overrides = "{}",
             std::initializer_list<std::string_view> removed = {}) {
    Value n = json(
        R"({"spdx":"MIT","model":"m","summary":"s","termsUrl":"HTTPS://example.com/t","revision":"v1"})");
    const Value changes = json(overrides);
    for (const auto& kv : changes.get_object())
        n.get_object().insert_or_assign(kv.key(), kv.value());
    for (auto name : removed)
        n.get_object().stable_erase(name);
    return n;
}

Value list(std::initializer_list<Value> notices) {
    return Value(quarn_json::Array(notices.begin(), notices.end()));
}

std::string text(std::string_view s) {
    return quarn_json::to_string(Value(boost::json::string_view(s)));
}

// `units` UTF-16 code units of text: ASCII letters, or characters outside the BMP (two units each).
std::string ascii(std::size_t units) {
    return std::string(units, 'a');
}
std::string astral(std::size_t characters) {
    std::string out;
    for (std::size_t i = 0; i < characters; ++i)
        out += "\xF0\x9F\x8E\xB5"; // U+1F3B5
    return out;
}

struct Case {
    Value input;
    Messages want;
};

void run(const std::vector<Case>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(messages_of(cases[i].input), cases[i].want)
            << "case " << i << ": " << quarn_json::to_string(cases[i].input);
}

TEST(ModelLicenses, ListShape) {
    std::vector<Value> nine;
    for (int i = 0; i < 9; ++i)
        nine.push_back(notice(R"({"model":"m)" + std::to_string(i) + R"("})"));
    std::vector<Value> nine_bad = nine;
    nine_bad[8] = json("1");
    run({
        {list({notice()}), {}},
        {json("[]"), {"L: expected a non-empty array"}},
        {json("{}"), {"L: expected a non-empty array"}},
        {json("null"), {"L: expected a non-empty array"}},
        {Value(quarn_json::Array(nine.begin(), nine.end())), {"L: at most 8 notices"}},
        // the rules go on beyond the eighth element
        {Value(quarn_json::Array(nine_bad.begin(), nine_bad.end())),
         {"L: at most 8 notices", "L[8]: expected an object"}},
    });
}

TEST(ModelLicenses, NoticeRules) {
    run({
        {list({notice(
             R"({"spdx":"Apache-2.0","commercial":"creatorOnly","revenueCapUsd":250000,"attribution":"By X"})")}),
         {}},
        {list({notice(R"({"spdx":"CC-BY-NC-4.0+"})"),
               notice(R"({"spdx":"LicenseRef-Custom","model":"n"})")}),
         {}},
        {list({json("[]"), notice()}), {"L[0]: expected an object"}},
        // unknown members first, in document order, then the other rows
        {list({notice(R"({"url":"x","summary":""})")}),
         {"L[0].url: unknown model licence field", "L[0].summary: expected a non-empty string"}},
        {list({json(R"({"b":1,"a":2})")}),
         {"L[0].b: unknown model licence field", "L[0].a: unknown model licence field",
          "L[0].spdx: expected a non-empty string", "L[0].model: expected a non-empty string",
          "L[0].summary: expected a non-empty string", "L[0].termsUrl: expected a non-empty string",
          "L[0].revision: expected a non-empty string"}},
        {list({notice(R"({"termsUrl":"https:// x"})")}),
         {"L[0].termsUrl: expected an https:// URL"}},
        {list({notice(R"({"termsUrl":"https://x\u00a0y"})")}),
         {"L[0].termsUrl: expected an https:// URL"}},
        {list({notice(R"({"termsUrl":"https://x\u000by"})")}),
         {"L[0].termsUrl: expected an https:// URL"}},
        {list({notice(R"({"termsUrl":"https://"})")}), {"L[0].termsUrl: expected an https:// URL"}},
        {list({notice(R"({"termsUrl":"https://x\n"})")}),
         {"L[0].termsUrl: expected an https:// URL"}},
        {list({notice(R"({"termsUrl":"http://x"})")}), {"L[0].termsUrl: expected an https:// URL"}},
        {list({notice(R"({"termsUrl":"https://ex\u00e4mple.com/t"})")}), {}},
        {list({notice(R"({"termsUrl":""})")}),
         {"L[0].termsUrl: expected a non-empty string", "L[0].termsUrl: expected an https:// URL"}},
        {list({notice(R"({"termsUrl":5})")}), {"L[0].termsUrl: expected a non-empty string"}},
        {list({notice(R"({"spdx":"MIT OR Apache-2.0"})")}),
         {"L[0].spdx: expected an SPDX id or LicenseRef-*"}},
        {list({notice(R"({"spdx":"-x"})")}), {"L[0].spdx: expected an SPDX id or LicenseRef-*"}},
        {list({notice(R"({"spdx":"LicenseRef-"})")}),
         {}}, // the prefix is optional, so this is an identifier
        {list({notice("{\"revision\":\"" + ascii(32) + "\"}")}), {}},
        {list({notice("{\"revision\":\"" + ascii(33) + "\"}")}),
         {"L[0].revision: expected a short revision token"}},
        {list({notice(R"({"revision":"_abc"})")}),
         {"L[0].revision: expected a short revision token"}},
        {list({notice(R"({"revision":"v1.2_rc-3"})")}), {}},
        {list({notice(R"({"commercial":"Yes"})")}),
         {"L[0].commercial: expected yes, creatorOnly or no"}},
        {list({notice(R"({"commercial":"creator-only"})")}),
         {"L[0].commercial: expected yes, creatorOnly or no"}},
        {list({notice(R"({"commercial":null})")}),
         {"L[0].commercial: expected yes, creatorOnly or no"}},
        {list({notice(R"({"commercial":"no","attribution":""})")}),
         {"L[0].attribution: expected a non-empty string"}},
        {list({notice(R"({"attribution":null})")}),
         {"L[0].attribution: expected a non-empty string"}},
    });
}

TEST(ModelLicenses, RevenueCapIsWholeDollarsAboveZero) {
    const std::string bad = "L[0].revenueCapUsd: expected a whole number of US dollars above zero";
    for (const char* ok : {"1", "1.0", "250000", "1e15", "1000000000000000"})
        EXPECT_EQ(messages_of(list({notice(std::string(R"({"revenueCapUsd":)") + ok + "}")})),
                  Messages{})
            << ok;
    for (const char* no :
         {"0", "2.5", "-3", R"("100")", "2e15", "1000000000000001", "null", "-0.0"})
        EXPECT_EQ(messages_of(list({notice(std::string(R"({"revenueCapUsd":)") + no + "}")})),
                  Messages{bad})
            << no;
}

TEST(ModelLicenses, LengthsCountUtf16Units) {
    const auto summary = [](const std::string& s) {
        return list({notice("{\"summary\":" + text(s) + "}")});
    };
    const std::string at_most_600 = "L[0].summary: must be at most 600 characters";
    run({
        {summary(ascii(600)), {}},
        {summary(ascii(601)), {at_most_600}},
        {summary(astral(300)), {}}, // 300 characters, 600 units
        {summary(astral(300) + "a"), {at_most_600}},
        {list({notice("{\"model\":" + text(ascii(120)) + ",\"attribution\":" + text(astral(60)) +
                      "}")}),
         {}},
        {list({notice("{\"spdx\":" + text(ascii(121)) + ",\"model\":" + text(ascii(121)) +
                      ",\"termsUrl\":" + text("https://" + ascii(113)) + ",\"revision\":" +
                      text(ascii(121)) + ",\"attribution\":" + text(astral(61)) + "}")}),
         {"L[0].spdx: must be at most 120 characters", "L[0].model: must be at most 120 characters",
          "L[0].termsUrl: must be at most 120 characters",
          "L[0].revision: must be at most 120 characters",
          "L[0].revision: expected a short revision token",
          "L[0].attribution: must be at most 120 characters"}},
    });
}

TEST(ModelLicenses, ModelNamesMustDiffer) {
    const std::string distinct = "L: model names must be distinct";
    run({
        {list({notice(R"({"model":"a"})"), notice(R"({"model":"a"})")}), {distinct}},
        {list({notice(R"({"model":"a"})"), notice(R"({"model":"A"})")}), {}},
        // numbers compare as doubles: 1 and 1.0, 100 and 1e2 are one model
        {list({notice(R"({"model":1})"), notice(R"({"model":1.0})")}),
         {"L[0].model: expected a non-empty string", "L[1].model: expected a non-empty string",
          distinct}},
        {list({notice(R"({"model":100})"), notice(R"({"model":1e2})")}),
         {"L[0].model: expected a non-empty string", "L[1].model: expected a non-empty string",
          distinct}},
        {list({notice(R"({"model":"1"})"), notice(R"({"model":1})")}),
         {"L[1].model: expected a non-empty string"}},
        {list({notice(R"({"model":true})"), notice(R"({"model":"true"})")}),
         {"L[0].model: expected a non-empty string"}},
        // elements without a model, and non-objects, share one key
        {list({json("1"), notice("{}", {"model"})}),
         {"L[0]: expected an object", "L[1].model: expected a non-empty string", distinct}},
        {list({notice(R"({"model":null})"), notice(R"({"model":null})")}),
         {"L[0].model: expected a non-empty string", "L[1].model: expected a non-empty string",
          distinct}},
        // array and object models are passed over
        {list({notice(R"({"model":[]})"), notice(R"({"model":[]})")}),
         {"L[0].model: expected a non-empty string", "L[1].model: expected a non-empty string"}},
        // reported once, after every element
        {list({notice(R"({"model":"a"})"), notice(R"({"model":"a","spdx":""})"),
               notice(R"({"model":"a"})")}),
         {"L[1].spdx: expected a non-empty string", distinct}},
    });
}

TEST(ModelLicenses, AcknowledgementKey) {
    EXPECT_EQ(model_license_key("vx.quarn.engine.acestep", "base", "r1"),
              R"(["vx.quarn.engine.acestep","base","r1"])");
    EXPECT_EQ(model_license_key("p", "say \"hi\"\\", "r"), R"(["p","say \"hi\"\\","r"])");
    EXPECT_EQ(model_license_key("p", "a\nb\x01", "r\xC3\xA9"),
              "[\"p\",\"a\\nb\\u0001\",\"r\xC3\xA9\"]");
    // the key tells the three texts apart even when their characters run together
    EXPECT_NE(model_license_key("a", "b,c", "d"), model_license_key("a", "b", "c,d"));
}

} // namespace

} // namespace model_license_test
