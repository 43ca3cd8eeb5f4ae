// The descriptor reader: its steps and their order, the typed pass, lookups and the writer.
#include "quarn_engine_api/v2.hpp"
#include "quarn_engine_api_test/support.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

namespace descriptor_test {

namespace {

using namespace quarn_engine_api;
using quarn_engine_api::testing::descriptor_text;
using quarn_engine_api::testing::edit;
using quarn_engine_api::testing::json;
using quarn_engine_api::testing::jstr;
using quarn_engine_api::testing::repeat;
using quarn_json::Value;

json::ErrorList errors_of(const Value& v, std::string_view root = "descriptor") {
    auto r = v2::parse_engine_descriptor_v2_at(v, root);
    if (r) return {};
    EXPECT_FALSE(r.error().empty());
    return r.error();
}

Value descriptor() {
    return json(descriptor_text());
}

std::string list_of(std::size_t n, const std::string& element_prefix, const char* element_suffix) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i)
        out += (i ? "," : "") + element_prefix + std::to_string(i) + element_suffix;
    return out + "]";
}

TEST(DescriptorReader, ValidDescriptorReads) {
    auto d = v2::parse_engine_descriptor_v2(descriptor());
    ASSERT_TRUE(d) << d.error().front();
    EXPECT_EQ(d->engine_family, "ace-step");
    EXPECT_EQ(d->models.size(), 2u);
    EXPECT_EQ(d->profiles[1], (v2::EngineProfileV2{"draft", "Draft", "turbo"}));
    EXPECT_EQ(d->phases, (std::vector<std::string>{"lm", "synth"}));
    ASSERT_EQ(d->operations.size(), 2u);
    const auto* generate = d->operation(v2::EngineOperationIdV2::MusicGenerate);
    ASSERT_NE(generate, nullptr);
    EXPECT_EQ(generate->advanced_controls.size(), 4u);
    EXPECT_EQ(generate->prompt, (v2::EnginePromptClaimV2{true, 2048}));
    EXPECT_FALSE(d->operation(v2::EngineOperationIdV2::MusicCover)->prompt);
    EXPECT_EQ(d->operation(v2::EngineOperationIdV2::MusicExtend), nullptr);
    EXPECT_FALSE(d->loop_mode());
}

TEST(DescriptorReader, NotAnObjectIsOneMessage) {
    for (const char* text : {"[]", "\"descriptor\"", "null", "2"}) {
        EXPECT_EQ(errors_of(json(text)), json::ErrorList{"descriptor: expected an object"});
        EXPECT_EQ(errors_of(json(text), "live"), json::ErrorList{"live: expected an object"});
    }
}

TEST(DescriptorReader, EmptyObjectMessagesInStepOrder) {
    EXPECT_EQ(
        errors_of(json("{}")),
        (json::ErrorList{
            "descriptor.protocolVersion: field is required",
            "descriptor.engineFamily: field is required", "descriptor.models: field is required",
            "descriptor.profiles: field is required", "descriptor.phases: field is required",
            "descriptor.operations: field is required", "descriptor.protocolVersion: expected 2",
            "descriptor.engineFamily: expected a bounded identifier",
            "descriptor.models: expected 1 through 64 models",
            "descriptor.profiles: expected 1 through 32 profiles",
            "descriptor.phases: expected 1 through 16 phase ids",
            "descriptor.operations: expected 1 through 16 operations"}));
}

TEST(DescriptorReader, MembersTable) {
    // base, turbo and 63 more
    const std::string models63 = list_of(63, R"({"id": "m)", R"(", "revision": "r"})");
    const std::string models65_with_base =
        "[" + std::string(R"({"id": "base", "revision": "r"},{"id": "turbo", "revision": "r"},)") +
        models63.substr(1);
    const std::string profiles33 =
        list_of(33, R"({"modelId": "base", "label": "P", "id": "p)", R"("})");
    const std::string label129 = jstr(repeat("a", 129));
    const std::string label128 = jstr(repeat("\u00e9", 64));
    struct Case {
        const char* name;
        const char* pointer;
        std::optional<std::string> text;
        json::ErrorList expected;
    } cases[] = {
        {"protocolVersion 2.0", "protocolVersion", "2.0", {}},
        {"protocolVersion 2e0", "protocolVersion", "2e0", {}},
        {"protocolVersion string",
         "protocolVersion",
         "\"2\"",
         {"descriptor.protocolVersion: expected 2"}},
        {"protocolVersion 3", "protocolVersion", "3", {"descriptor.protocolVersion: expected 2"}},
        {"protocolVersion missing",
         "protocolVersion",
         std::nullopt,
         {"descriptor.protocolVersion: field is required",
          "descriptor.protocolVersion: expected 2"}},
        {"unknown key", "vendor", "\"x\"", {"descriptor.vendor: unknown field"}},
        {"family with a space",
         "engineFamily",
         "\"ace step\"",
         {"descriptor.engineFamily: expected a bounded identifier"}},
        {"65 models, profile naming one",
         "models",
         models65_with_base,
         {"descriptor.models: expected 1 through 64 models"}},
        {"two models named base",
         "models/1/id",
         "\"base\"",
         {"descriptor.models: duplicate ids", "descriptor.profiles[1].modelId: not "
                                              "a declared model"}},
        {"models empty",
         "models",
         "[]",
         {"descriptor.models: expected 1 through 64 models",
          "descriptor.profiles[0].modelId: not a declared model",
          "descriptor.profiles[1].modelId: not a declared model"}},
        {"model not an object",
         "models/1",
         "\"turbo\"",
         {"descriptor.models[1]: expected an object",
          "descriptor.profiles[1].modelId: not a declared model"}},
        {"model revision missing",
         "models/0/revision",
         std::nullopt,
         {"descriptor.models[0].revision: field is required",
          "descriptor.models[0].revision: expected a bounded identifier"}},
        {"model id too long",
         "models/0/id",
         jstr(repeat("m", 129)),
         {"descriptor.models[0].id: expected a bounded identifier",
          "descriptor.profiles[0].modelId: not a declared model"}},
        {"model id 128 bytes",
         "models/0/id",
         jstr(repeat("m", 128)),
         {"descriptor.profiles[0].modelId: not a declared model"}},
        // A list of the wrong length still supplies its identifiers, and "studio" is not one.
        {"33 profiles",
         "profiles",
         profiles33,
         {"descriptor.profiles: expected 1 through 32 profiles",
          "descriptor.operations[0].profileIds: studio is not a declared profile",
          "descriptor.operations[1].profileIds: studio is not a declared profile",
          "descriptor.operations[1].profileIds: draft is not a declared profile"}},
        {"profile label leading space",
         "profiles/0/label",
         "\" Fast\"",
         {"descriptor.profiles[0].label: expected bounded plain text"}},
        {"profile label empty",
         "profiles/0/label",
         "\"\"",
         {"descriptor.profiles[0].label: expected bounded plain text"}},
        {"profile label 129 bytes",
         "profiles/0/label",
         label129,
         {"descriptor.profiles[0].label: expected bounded plain text"}},
        {"profile label tab",
         "profiles/0/label",
         "\"Fa\\tst\"",
         {"descriptor.profiles[0].label: expected bounded plain text"}},
        {"profile label 128 non-ASCII bytes", "profiles/0/label", label128, {}},
        {"profile model undeclared",
         "profiles/0/modelId",
         "\"huge\"",
         {"descriptor.profiles[0].modelId: not a declared model"}},
        {"profile without model",
         "profiles/0/modelId",
         std::nullopt,
         {"descriptor.profiles[0].modelId: field is required",
          "descriptor.profiles[0].modelId: not a declared model"}},
        {"two profiles named draft",
         "profiles/0/id",
         "\"draft\"",
         {"descriptor.profiles: duplicate ids",
          "descriptor.operations[0].profileIds: studio is not a declared profile",
          "descriptor.operations[1].profileIds: studio is not a declared profile"}},
        {"phases repeated",
         "phases",
         R"(["lm", "synth", "lm"])",
         {"descriptor.phases: duplicate ids"}},
        {"phases with a number",
         "phases",
         R"(["lm", 5, "lm"])",
         {"descriptor.phases: expected 1 through 16 phase ids"}},
        {"phases empty", "phases", "[]", {"descriptor.phases: expected 1 through 16 phase ids"}},
        {"operations empty",
         "operations",
         "[]",
         {"descriptor.operations: expected 1 through 16 operations"}},
        {"operations repeated",
         "operations/1/id",
         "\"music.generate\"",
         {"descriptor.operations: duplicate ids"}},
        {"operation damaged",
         "operations/1/seed",
         "\"always\"",
         {"descriptor.operations[1].seed: unknown seed mode"}},
        {"operation for undeclared profile",
         "operations/1/profileIds",
         R"(["lofi"])",
         {"descriptor.operations[1].profileIds: lofi is not a declared profile"}},
    };
    for (const auto& c : cases) {
        const Value v = edit(descriptor(), c.pointer,
                             c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
        EXPECT_EQ(errors_of(v), c.expected) << c.name;
    }
}

TEST(DescriptorReader, MessagesFollowStepsAcrossMembers) {
    Value v = descriptor();
    v = edit(std::move(v), "operations/0/cancellation", "1");
    v = edit(std::move(v), "phases", "[]");
    v = edit(std::move(v), "engineFamily", "7");
    v = edit(std::move(v), "extra", "1");
    EXPECT_EQ(errors_of(v, "live"),
              (json::ErrorList{"live.extra: unknown field",
                               "live.engineFamily: expected a bounded identifier",
                               "live.phases: expected 1 through 16 phase ids",
                               "live.operations[0].cancellation: expected a boolean"}));
}

TEST(DescriptorReader, TypedPassRefusesWhatScalarKeysLetThrough) {
    Value v = edit(descriptor(), "models/0/id", "\"5\"");
    v = edit(std::move(v), "profiles/0/modelId", "5");
    EXPECT_EQ(errors_of(v),
              json::ErrorList{"descriptor: invalid type: integer `5`, expected a string"});
}

TEST(DescriptorRecord, LookupsLoopModeAndWriter) {
    Value v = edit(descriptor(), "operations/1/id", "\"audio.loop\"");
    v = edit(std::move(v), "protocolVersion", "2.0");
    auto d = v2::parse_engine_descriptor_v2(v);
    ASSERT_TRUE(d) << d.error().front();
    EXPECT_TRUE(d->loop_mode());
    EXPECT_EQ(d->operation(v2::EngineOperationIdV2::AudioLoop), &d->operations[1]);

    const Value written = quarn_json::to_value(*d);
    std::vector<std::string> keys;
    for (const auto& m : written.get_object())
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "engineFamily", "models",
                                              "profiles", "phases", "operations"}));
    EXPECT_TRUE(written.at("protocolVersion").is_uint64());
    EXPECT_EQ(written.at("protocolVersion").get_uint64(), 2u);
    EXPECT_EQ(quarn_json::to_string(written.at("profiles").at(0)),
              R"({"id":"studio","label":"Studio","modelId":"base"})");
    // The written form is read back by the strict reader as the same record.
    EXPECT_EQ(v2::parse_engine_descriptor_v2(written), *d);
}

TEST(ProtocolVersion, ReaderMessages) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"2", ""},
        {"2.0", ""},
        {"3", "expected protocolVersion 2"},
        {"2.5", "expected protocolVersion 2"},
        {"\"2\"", "invalid type: string \"2\", expected f64"},
        {"null", "invalid type: null, expected f64"},
    };
    for (const auto& c : cases) {
        auto r = quarn_json::value_readers::read<v2::ProtocolVersionV2>(json(c.text));
        EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.text;
    }
}

} // namespace

} // namespace descriptor_test
