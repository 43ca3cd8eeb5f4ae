// Skin descriptors: member rules and the known tokens kept, by name.
#include "quarn_sdk/validate.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skin_test {

namespace {

using namespace quarn_sdk::testing;
using quarn_sdk::validate::parse_skin_descriptor_at;

using Messages = std::vector<std::string>;

constexpr std::string_view P = "plugins/vx.skin/1.0.0/skin.json";

Value descriptor(std::string_view overrides, std::initializer_list<std::string_view> removed = {}) {
    Value d = json(
        R"({"id":"night","name":"Night","version":"1.0.0","tokens":{"color.accent":"#ff0066"}})");
    const Value changes = json(overrides);
    for (const auto& kv : changes.get_object())
        d.get_object().insert_or_assign(kv.key(), kv.value());
    for (auto name : removed)
        d.get_object().stable_erase(name);
    return d;
}

Messages messages_of(const Value& v) {
    auto r = parse_skin_descriptor_at(v, P);
    if (r) return {};
    return r.error().messages();
}

std::string at(std::string_view rest) {
    return std::string(P) + std::string(rest);
}

TEST(SkinDescriptor, Rules) {
    const std::string no_token = at(".tokens: expected at least one known SkinContract token");
    struct Case {
        Value input;
        Messages want;
    } cases[] = {
        {descriptor("{}"), {}},
        {json("[]"), {at(": expected an object")}},
        {json("{}"),
         {at(".id: expected a non-empty string"), at(".name: expected a non-empty string"),
          at(".version: expected a SemVer string"), no_token}},
        {descriptor(R"({"id":"night sky"})"), {}},
        {descriptor(R"({"id":""})"), {at(".id: expected a non-empty string")}},
        {descriptor(R"({"version":"1.0"})"), {at(".version: expected a SemVer string")}},
        {descriptor(R"({"extends":1,"css":null})"),
         {at(".extends: expected a string"), at(".css: expected a string")}},
        {descriptor(R"({"extends":"","css":""})"), {}},
        {descriptor(R"({"theme":"Dark"})"), {at(".theme: expected \"dark\" or \"light\"")}},
        {descriptor(R"({"theme":null})"), {at(".theme: expected \"dark\" or \"light\"")}},
        {descriptor(R"({"tokens":{"color.acent":"#fff","color.bg.base":5}})"), {no_token}},
        {descriptor(R"({"tokens":[]})"), {no_token}},
        {descriptor("{}", {"tokens"}), {no_token}},
        {descriptor("{\"tokens\":{\"color.accent\":\"" + std::string(201, 'a') + "\"}}"),
         {no_token}},
        {descriptor("{\"tokens\":{\"color.accent\":\"" + std::string(200, 'a') + "\"}}"), {}},
        // 100 characters outside the BMP are 200 units
        {descriptor("{\"tokens\":{\"font.family.ui\":\"" +
                    [] {
                        std::string s;
                        for (int i = 0; i < 100; ++i)
                            s += "\xF0\x9F\x8E\xB5";
                        return s;
                    }() +
                    "\"}}"),
         {}},
        {descriptor(R"({"version":"x","theme":"dim","tokens":{}})"),
         {at(".version: expected a SemVer string"), at(".theme: expected \"dark\" or \"light\""),
          no_token}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messages_of(c.input), c.want) << quarn_json::to_string(c.input);
}

TEST(SkinDescriptor, KeepsKnownTokensOrderedByName) {
    auto s = parse_skin_descriptor_at(fixture("skin.json"), P);
    ASSERT_OK(s);
    EXPECT_EQ(
        quarn_json::to_text(*s),
        R"({"id":"night","name":"Night","version":"1.0.0","theme":"dark","extends":"default",)"
        R"("tokens":{"color.accent":"#ff0066","font.family.ui":"Inter, sans-serif","wave.fg":"#fff"},"css":".app{}"})");

    auto plain = parse_skin_descriptor_at(descriptor("{}"), P);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->theme);
    EXPECT_FALSE(plain->extends);
    EXPECT_FALSE(plain->css);
}

TEST(SkinDescriptor, EveryContractTokenIsKnown) {
    std::string tokens = "{";
    for (std::size_t i = 0; i < quarn_sdk::skin::kSkinTokens.size(); ++i) {
        if (i) tokens += ",";
        tokens += "\"" + std::string(quarn_sdk::skin::kSkinTokens[i]) + "\":\"v\"";
    }
    tokens += "}";
    auto s = parse_skin_descriptor_at(descriptor("{\"tokens\":" + tokens + "}"), P);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tokens.size(), 60u);
    EXPECT_EQ(s->tokens.begin()->first, "color.accent");
    for (const char* name :
         {"space.12", "motion.ease-standard", "stem.piano", "font.size.display", "radius.full"})
        EXPECT_TRUE(quarn_sdk::skin::is_skin_token(name)) << name;
    for (const char* name : {"space.7", "color.accent ", "Color.accent", "stem.vocal"})
        EXPECT_FALSE(quarn_sdk::skin::is_skin_token(name)) << name;
}

} // namespace

} // namespace skin_test
