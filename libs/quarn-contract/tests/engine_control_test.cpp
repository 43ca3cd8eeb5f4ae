#include "quarn_contract/engine_v2.hpp"
#include "quarn_contract/engine_v2/control.hpp"

#include "record_support.hpp"

#include <gtest/gtest.h>

namespace engine_control_test {

namespace {

using namespace quarn_contract::engine_v2;
using namespace quarn_contract::engine_v2::control;
using record_test::from_json;
using record_test::rewritten;
using record_test::value_error;

TEST(EngineAdvancedControl, MadeInCodeIsWrittenInCanonicalOrder) {
    EngineNumericControlV2 n;
    n.id = "guidance_scale";
    n.label = "guidance";
    n.min = 1.0;
    n.max = 10.0;
    n.default_value = 7.5;
    n.step = 0.5;
    auto c = EngineAdvancedControlV2::number(n);
    EXPECT_EQ(
        quarn_json::to_text(c),
        R"({"id":"guidance_scale","label":"guidance","kind":"number","min":1,"max":10,"default":7.5,"step":0.5})");
    EXPECT_EQ(c.id(), "guidance_scale");
    EXPECT_EQ(c.label(), "guidance");

    auto b = EngineAdvancedControlV2::boolean({"x", "X", "help me", true, {}});
    EXPECT_EQ(quarn_json::to_text(b),
              R"({"id":"x","label":"X","help":"help me","kind":"boolean","default":true})");
    auto e = EngineAdvancedControlV2::choice({"m", "Mode", std::nullopt, {"a", "b"}, "a", {}});
    EXPECT_EQ(quarn_json::to_text(e),
              R"({"id":"m","label":"Mode","kind":"enum","values":["a","b"],"default":"a"})");
    EXPECT_EQ(e.kind(), ControlKind::Enum);
    EXPECT_EQ(e.as_numeric(), nullptr);
}

TEST(EngineAdvancedControl, ReadControlKeepsItsDocumentKeyOrder) {
    const char* docs[] = {
        R"({"kind":"integer","id":"inference_steps","label":"steps","min":1,"max":100,"default":8})",
        R"({"default":false,"id":"x","kind":"boolean","label":"X"})",
        R"({"values":["a"],"label":"L","default":"a","id":"e","help":"h","kind":"enum"})",
        R"({"id":"n","step":0.1,"label":"N","min":-1.5,"max":2,"default":0,"kind":"number"})",
    };
    for (const char* d : docs)
        EXPECT_EQ(rewritten<EngineAdvancedControlV2>(d), d);

    auto i = from_json<EngineAdvancedControlV2>(docs[0]);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->kind(), ControlKind::Integer);
    ASSERT_NE(i->as_numeric(), nullptr);
    EXPECT_EQ(i->as_numeric()->default_value, 8.0);
    // an absent help or step is left out; keys the order names but the control lacks are skipped
    EXPECT_EQ(
        rewritten<EngineAdvancedControlV2>(
            R"({"help":null,"kind":"number","id":"n","label":"N","min":0,"max":1,"default":0,"step":null})"),
        R"({"kind":"number","id":"n","label":"N","min":0,"max":1,"default":0})");
}

TEST(EngineAdvancedControl, RefusesControlsOfTheWrongShape) {
    struct Case {
        const char* doc;
        const char* error;
    } cases[] = {
        {R"({"id":"x","label":"X","kind":"boolean","default":true,"min":0})",
         "unknown field `min`, expected one of `id`, `label`, `help`, `default`"},
        {R"({"id":"x","label":"X","kind":"enum","values":["a","b"]})", "missing field `default`"},
        {R"({"id":"x","label":"X","kind":"choice","values":["a"],"default":"a"})",
         "unknown variant `choice`, expected one of `boolean`, `number`, `integer`, `enum`"},
        {R"({"id":"x","label":"X","default":true})", "missing field `kind`"},
        {R"({"id":"x","label":"X","kind":"number","min":0,"max":1,"default":0,"values":[]})",
         "unknown field `values`, expected one of `id`, `label`, `help`, `min`, `max`, "
         "`default`, `step`"},
        {R"({"id":"x","label":"X","kind":"enum","values":["a",1],"default":"a"})",
         "invalid type: integer `1`, expected a string"},
        {R"({"id":"x","label":"X","kind":"enum","values":"a","default":"a"})",
         "invalid type: string \"a\", expected a sequence"},
        {R"({"id":"x","label":"X","kind":"number","min":"0","max":1,"default":0})",
         "invalid type: string \"0\", expected f64"},
        {R"({"id":"x","label":"X","kind":"boolean","default":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"label":"X","kind":"boolean","default":true})", "missing field `id`"},
        {R"([])", "invalid type: sequence, expected a map"},
        {R"("x")", "invalid type: string \"x\", expected a map"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value_error<EngineAdvancedControlV2>(c.doc), c.error) << c.doc;
    // from text the refusal is placed after the object; repeated keys are refused
    EXPECT_EQ(record_test::text_error<EngineAdvancedControlV2>(
                  R"({"kind":"boolean","id":"x","label":"X"})"),
              "missing field `default` at line 1 column 39");
    EXPECT_EQ(
        record_test::text_error<EngineAdvancedControlV2>(R"({"kind":"boolean","kind":"enum"})"),
        "duplicate field `kind` at line 1 column 24");
    // a list fails with its first failing element
    EXPECT_EQ(value_error<std::vector<EngineAdvancedControlV2>>(
                  R"([{"id":"a","label":"A","kind":"boolean","default":true},{"id":"b"}])"),
              "missing field `kind`");
}

TEST(KeyOrder, ArrangeKeepsKnownKeysThenAppendsTheRest) {
    constexpr std::array<std::string_view, 5> canonical{"id", "label", "help", "kind", "default"};
    struct Case {
        std::vector<std::string> stored;
        std::vector<std::string_view> arranged;
    } cases[] = {
        {{}, {"id", "label", "help", "kind", "default"}},
        {{"kind", "default"}, {"kind", "default", "id", "label", "help"}},
        {{"min", "label", "values", "id"}, {"label", "id", "help", "kind", "default"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyOrder{c.stored}.arrange(canonical), c.arranged);
}

TEST(EngineOutputRole, TagsAreCaseSensitive) {
    EXPECT_EQ(from_json<EngineOutputRoleV2>(R"({"mix":null})").value(), EngineOutputRoleV2::Mix);
    EXPECT_EQ(value_error<EngineOutputRoleV2>(R"("Mix")"),
              "unknown variant `Mix`, expected one of `mix`, `vocals`, `accompaniment`, `layer`, "
              "`residual`, `preview`, `metadata`");
    EXPECT_EQ(quarn_json::tag_of(EngineOutputRoleV2::Metadata), "metadata");
    auto list = from_json<std::vector<EngineCommonControlV2>>(R"(["bpm","timeSignature"])");
    ASSERT_TRUE(list);
    EXPECT_EQ(quarn_json::to_text(*list), R"(["bpm","timeSignature"])");
    EXPECT_EQ(value_error<std::vector<EngineCommonControlV2>>(R"(["bpm","tempo","x"])"),
              "unknown variant `tempo`, expected one of `negativePrompt`, `bpm`, `keyscale`, "
              "`timeSignature`");
}

} // namespace

} // namespace engine_control_test
