// The structural check of one declared operation: every rule's message, in step order, driven
// by a table of single damages to a valid declaration.
#include "quarn_engine_api/v2.hpp"
#include "quarn_engine_api_test/support.hpp"
#include "quarn_json/codec.hpp"

#include <gtest/gtest.h>

namespace operation_test {

namespace {

using namespace quarn_engine_api;
using quarn_engine_api::testing::edit;
using quarn_engine_api::testing::json;
using quarn_engine_api::testing::jstr;
using quarn_engine_api::testing::kOperation;
using quarn_engine_api::testing::repeat;
using quarn_json::Value;

const std::string P = "descriptor.operations[0]";
const std::vector<std::string> kProfiles{"studio"};

json::ErrorList check(const Value& op) {
    json::ErrorList errors;
    v2::validate_operation(op, P, kProfiles, errors);
    return errors;
}

// Messages with the operation's path in front: at(".id: x") is P + ".id: x".
json::ErrorList at(std::initializer_list<std::string_view> rest) {
    json::ErrorList out;
    for (auto r : rest)
        out.push_back(P + std::string(r));
    return out;
}

struct Edit {
    const char* pointer;
    std::optional<const char*> text; // nullopt removes the member
};

struct Case {
    const char* name;
    std::vector<Edit> edits;
    json::ErrorList expected;
};

Value apply(const std::vector<Edit>& edits) {
    Value v = json(kOperation);
    for (const auto& e : edits)
        v = edit(std::move(v), e.pointer,
                 e.text ? std::optional<std::string_view>(*e.text) : std::nullopt);
    return v;
}

const std::string k128 = jstr(repeat("a", 128));
const std::string k129 = jstr(repeat("a", 129));
const std::string k43x3 = jstr(repeat("\u20ac", 43));
const std::string k42x3 = jstr(repeat("\u20ac", 42));
const std::string k512 = jstr(repeat("h", 512));
const std::string k513 = jstr(repeat("h", 513));

TEST(OperationCheck, ValidDeclarationPasses) {
    EXPECT_EQ(check(json(kOperation)), json::ErrorList{});
}

TEST(OperationCheck, NotAnObjectIsOneMessage) {
    for (const char* text : {"[]", "\"op\"", "null", "3"})
        EXPECT_EQ(check(json(text)), at({": expected an object"})) << text;
}

TEST(OperationCheck, EmptyObjectYieldsTwentyMessagesInStepOrder) {
    EXPECT_EQ(check(json("{}")),
              at({".id: field is required",
                  ".inputs: field is required",
                  ".prompt: field is required",
                  ".lyrics: field is required",
                  ".duration: field is required",
                  ".outputs: field is required",
                  ".commonControls: field is required",
                  ".advancedControls: field is required",
                  ".profileIds: field is required",
                  ".adapters: field is required",
                  ".seed: field is required",
                  ".cancellation: field is required",
                  ".id: unknown operation id",
                  ".inputs: expected at most 4 inputs",
                  ".outputs: expected 1 through 8 outputs",
                  ".commonControls: expected unique controls from the closed set",
                  ".advancedControls: expected at most 32 controls",
                  ".profileIds: expected 1 through 32 profile ids",
                  ".seed: unknown seed mode",
                  ".cancellation: expected a boolean"}));
}

TEST(OperationCheck, MembersTable) {
    const std::string five_inputs = R"([{"role":"source"},{"role":"reference"},{},{},{}])";
    const Case cases[] = {
        // keys and id
        {"unknown key first",
         {{"extra", "1"}, {"id", "\"music.loop\""}},
         at({".extra: unknown field", ".id: unknown operation id"})},
        {"id music.loop", {{"id", "\"music.loop\""}}, at({".id: unknown operation id"})},
        {"id with capital", {{"id", "\"Music.generate\""}}, at({".id: unknown operation id"})},
        {"id number", {{"id", "1"}}, at({".id: unknown operation id"})},
        {"id audio.loop", {{"id", "\"audio.loop\""}}, {}},
        {"id music.extract-layer", {{"id", "\"music.extract-layer\""}}, {}},
        // claims null or missing
        {"claims null",
         {{"prompt", "null"}, {"lyrics", "null"}, {"duration", "null"}, {"adapters", "null"}},
         {}},
        {"claims missing",
         {{"prompt", {}}, {"lyrics", {}}, {"duration", {}}, {"adapters", {}}},
         at({".prompt: field is required", ".lyrics: field is required",
             ".duration: field is required", ".adapters: field is required"})},
        // inputs
        {"no inputs", {{"inputs", "[]"}}, {}},
        {"five inputs",
         {{"inputs", five_inputs.c_str()}},
         at({".inputs: expected at most 4 inputs"})},
        {"inputs not a list", {{"inputs", "{}"}}, at({".inputs: expected at most 4 inputs"})},
        {"two sources",
         {{"inputs/1", R"({"role": "source", "required": true, "formats": ["mp3"],
                          "maxDurationSec": 10, "maxRanges": 0})"}},
         at({".inputs: duplicate ids"})},
        {"source and reference",
         {{"inputs/1", R"({"role": "reference", "required": true, "formats": ["mp3"],
                          "maxDurationSec": 10, "maxRanges": 0})"}},
         {}},
        {"input not an object", {{"inputs/0", "7"}}, at({".inputs[0]: expected an object"})},
        {"input empty object, twice",
         {{"inputs", "[{}, {}]"}},
         at({".inputs[0].role: field is required",
             ".inputs[0].required: field is required",
             ".inputs[0].formats: field is required",
             ".inputs[0].maxDurationSec: field is required",
             ".inputs[0].maxRanges: field is required",
             ".inputs[0].role: unknown input role",
             ".inputs[0].required: expected a boolean",
             ".inputs[0].formats: expected unique formats from the closed set",
             ".inputs[0].maxDurationSec: expected 1 through 3600",
             ".inputs[0].maxRanges: expected an integer 0 through 8",
             ".inputs[1].role: field is required",
             ".inputs[1].required: field is required",
             ".inputs[1].formats: field is required",
             ".inputs[1].maxDurationSec: field is required",
             ".inputs[1].maxRanges: field is required",
             ".inputs[1].role: unknown input role",
             ".inputs[1].required: expected a boolean",
             ".inputs[1].formats: expected unique formats from the closed set",
             ".inputs[1].maxDurationSec: expected 1 through 3600",
             ".inputs[1].maxRanges: expected an integer 0 through 8",
             ".inputs: duplicate ids"})},
        {"input unknown key", {{"inputs/0/codec", "1"}}, at({".inputs[0].codec: unknown field"})},
        {"role voice",
         {{"inputs/0/role", "\"voice\""}},
         at({".inputs[0].role: unknown input role"})},
        {"required string",
         {{"inputs/0/required", "\"yes\""}},
         at({".inputs[0].required: expected a boolean"})},
        {"maxDurationSec 2.5", {{"inputs/0/maxDurationSec", "2.5"}}, {}},
        {"maxDurationSec 3600", {{"inputs/0/maxDurationSec", "3600"}}, {}},
        {"maxDurationSec 0.5",
         {{"inputs/0/maxDurationSec", "0.5"}},
         at({".inputs[0].maxDurationSec: expected 1 through 3600"})},
        {"maxDurationSec 3600.5",
         {{"inputs/0/maxDurationSec", "3600.5"}},
         at({".inputs[0].maxDurationSec: expected 1 through 3600"})},
        {"maxRanges 0", {{"inputs/0/maxRanges", "0"}}, {}},
        {"maxRanges 8.0", {{"inputs/0/maxRanges", "8.0"}}, {}},
        {"maxRanges 8.5",
         {{"inputs/0/maxRanges", "8.5"}},
         at({".inputs[0].maxRanges: expected an integer 0 through 8"})},
        {"maxRanges 9",
         {{"inputs/0/maxRanges", "9"}},
         at({".inputs[0].maxRanges: expected an integer 0 through 8"})},
        {"maxRanges -1",
         {{"inputs/0/maxRanges", "-1"}},
         at({".inputs[0].maxRanges: expected an integer 0 through 8"})},
        {"formats all three", {{"inputs/0/formats", R"(["wav", "mp3", "flac"])"}}, {}},
        {"formats empty",
         {{"inputs/0/formats", "[]"}},
         at({".inputs[0].formats: expected unique formats from the closed set"})},
        {"formats repeated",
         {{"inputs/0/formats", R"(["wav", "wav"])"}},
         at({".inputs[0].formats: expected unique formats from the closed set"})},
        {"formats ogg",
         {{"inputs/0/formats", R"(["ogg"])"}},
         at({".inputs[0].formats: expected unique formats from the closed set"})},
        {"formats four",
         {{"inputs/0/formats", R"(["wav", "mp3", "flac", "ogg"])"}},
         at({".inputs[0].formats: expected unique formats from the closed set"})},
        // prompt, lyrics, duration
        {"prompt limit", {{"prompt", R"({"required": true, "maxBytes": 16384})"}}, {}},
        {"prompt over limit",
         {{"prompt/maxBytes", "16385"}},
         at({".prompt.maxBytes: expected 1 through 16384"})},
        {"prompt zero",
         {{"prompt/maxBytes", "0"}},
         at({".prompt.maxBytes: expected 1 through 16384"})},
        {"prompt false", {{"prompt", "false"}}, at({".prompt: expected null or an object"})},
        {"prompt empty object",
         {{"prompt", "{}"}},
         at({".prompt.required: field is required", ".prompt.maxBytes: field is required",
             ".prompt.required: expected a boolean",
             ".prompt.maxBytes: expected 1 through 16384"})},
        {"lyrics dialect",
         {{"lyrics/dialect", "\"markdown\""}},
         at({".lyrics.dialect: unknown lyrics dialect"})},
        {"lyrics limit",
         {{"lyrics/maxBytes", "32769"}},
         at({".lyrics.maxBytes: expected 1 through 32768"})},
        {"lyrics list", {{"lyrics", "[]"}}, at({".lyrics: expected null or an object"})},
        {"duration equal", {{"duration", R"({"minSec": 30, "maxSec": 30})"}}, {}},
        {"duration reversed",
         {{"duration", R"({"minSec": 40, "maxSec": 30})"}},
         at({".duration: expected 1 <= minSec <= maxSec <= 3600"})},
        {"duration below one",
         {{"duration", R"({"minSec": 0.5, "maxSec": 30})"}},
         at({".duration: expected 1 <= minSec <= maxSec <= 3600"})},
        {"duration without max",
         {{"duration", R"({"minSec": 30})"}},
         at({".duration.maxSec: field is required",
             ".duration: expected 1 <= minSec <= maxSec <= 3600"})},
        {"duration extra key", {{"duration/step", "1"}}, at({".duration.step: unknown field"})},
        // outputs
        {"outputs empty", {{"outputs", "[]"}}, at({".outputs: expected 1 through 8 outputs"})},
        {"outputs nine",
         {{"outputs", R"([{},{},{},{},{},{},{},{},{}])"}},
         at({".outputs: expected 1 through 8 outputs"})},
        {"two mix outputs", {{"outputs/1/role", "\"mix\""}}, at({".outputs: duplicate ids"})},
        {"maxCount 9", {{"outputs/0/maxCount", "9"}}, {}},
        {"maxCount 10",
         {{"outputs/0/maxCount", "10"}},
         at({".outputs[0].maxCount: expected an integer 1 through 9"})},
        {"maxCount 0",
         {{"outputs/0/maxCount", "0"}},
         at({".outputs[0].maxCount: expected an integer 1 through 9"})},
        {"role stems",
         {{"outputs/0/role", "\"stems\""}},
         at({".outputs[0].role: unknown output role"})},
        {"output not an object",
         {{"outputs/1", "\"mix\""}},
         at({".outputs[1]: expected an object"})},
        // common controls
        {"common empty", {{"commonControls", "[]"}}, {}},
        {"common all four",
         {{"commonControls", R"(["negativePrompt", "bpm", "keyscale", "timeSignature"])"}},
         {}},
        {"common repeated",
         {{"commonControls", R"(["bpm", "bpm"])"}},
         at({".commonControls: expected unique controls from the closed set"})},
        {"common tempo",
         {{"commonControls", R"(["tempo"])"}},
         at({".commonControls: expected unique controls from the closed set"})},
        {"common number",
         {{"commonControls", "[1]"}},
         at({".commonControls: expected unique controls from the closed set"})},
        {"common null",
         {{"commonControls", "null"}},
         at({".commonControls: expected unique controls from the closed set"})},
        // profile ids
        {"profile ids repeated",
         {{"profileIds", R"(["studio", "studio"])"}},
         at({".profileIds: duplicate ids"})},
        {"profile id undeclared",
         {{"profileIds", R"(["lofi"])"}},
         at({".profileIds: lofi is not a declared profile"})},
        {"profile ids undeclared repeated",
         {{"profileIds", R"(["lofi", "lofi", "studio"])"}},
         at({".profileIds: duplicate ids", ".profileIds: lofi is not a declared profile",
             ".profileIds: lofi is not a declared profile"})},
        {"profile ids with a number",
         {{"profileIds", R"(["studio", 3])"}},
         at({".profileIds: expected 1 through 32 profile ids"})},
        {"profile ids empty",
         {{"profileIds", "[]"}},
         at({".profileIds: expected 1 through 32 profile ids"})},
        // adapters
        {"adapters empty object",
         {{"adapters", "{}"}},
         at({".adapters.families: field is required", ".adapters.maxActive: field is required",
             ".adapters.families: expected 1 through 8 unique family ids",
             ".adapters.maxActive: expected an integer 1 through 4"})},
        {"adapters repeated family",
         {{"adapters/families", R"(["a", "a"])"}},
         at({".adapters.families: expected 1 through 8 unique family ids"})},
        {"adapters bad family",
         {{"adapters/families", R"(["-a"])"}},
         at({".adapters.families: expected 1 through 8 unique family ids"})},
        {"adapters maxActive 5",
         {{"adapters/maxActive", "5"}},
         at({".adapters.maxActive: expected an integer 1 through 4"})},
        {"adapters string",
         {{"adapters", "\"lora\""}},
         at({".adapters: expected null or an object"})},
        // seed and cancellation
        {"seed uint64", {{"seed", "\"uint64\""}}, at({".seed: unknown seed mode"})},
        {"seed none", {{"seed", "\"none\""}}, {}},
        {"cancellation yes",
         {{"cancellation", "\"yes\""}},
         at({".cancellation: expected a boolean"})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(apply(c.edits)), c.expected) << c.name;
}

TEST(OperationCheck, AdvancedControlsTable) {
    const std::string E = ".advancedControls[0]";
    const auto control = [](const char* text) {
        return std::vector<Edit>{{"advancedControls/0", text}};
    };
    const auto label = [](const std::string& text) {
        return "{\"id\": \"x\", \"label\": " + text + ", \"kind\": \"boolean\", \"default\": true}";
    };
    const auto help = [](const std::string& text) {
        return R"({"id": "x", "label": "X", "kind": "boolean", "default": true, "help": )" + text +
               "}";
    };
    const std::vector<std::string> labels_ok{"\"Tempo\"", k128, k42x3, "\"Mix \\u0085 level\""};
    const std::vector<std::string> labels_bad{
        "\" Tempo\"", "\"Tempo \"",       "\"\"", "\"Tem\\tpo\"", "\"Tem\\u007fpo\"", k129,
        k43x3,        "\"\\u00a0Tempo\"", "3",    "null"};
    for (const auto& l : labels_ok)
        EXPECT_EQ(check(apply(control(label(l).c_str()))), json::ErrorList{}) << l;
    for (const auto& l : labels_bad)
        EXPECT_EQ(check(apply(control(label(l).c_str()))),
                  at({".advancedControls[0].label: expected bounded plain text"}))
            << l;
    EXPECT_EQ(check(apply(control(help(k512).c_str()))), json::ErrorList{});
    for (const std::string& h : {k513, std::string("null"), std::string("\"\"")})
        EXPECT_EQ(check(apply(control(help(h).c_str()))),
                  at({".advancedControls[0].help: expected bounded plain text"}))
            << h;

    const Case cases[] = {
        {"unknown kind only", control(R"({"kind": "slider", "bogus": 1})"),
         at({".advancedControls[0].kind: unknown control kind"})},
        {"missing kind", control(R"({"id": "x"})"),
         at({".advancedControls[0].kind: unknown control kind"})},
        {"not an object", control("[]"), at({".advancedControls[0]: expected an object"})},
        {"boolean without anything", control(R"({"kind": "boolean"})"),
         at({".advancedControls[0].id: expected a bounded identifier",
             ".advancedControls[0].label: expected bounded plain text",
             ".advancedControls[0].default: expected a boolean"})},
        {"boolean with min", control(R"({"id": "x", "label": "X", "kind": "boolean",
                                          "default": true, "min": 1})"),
         at({".advancedControls[0].min: unknown field"})},
        {"number zero range", control(R"({"id": "x", "label": "X", "kind": "number",
                                           "min": 0, "max": 0, "default": 5, "step": 9})"),
         at({".advancedControls[0]: expected finite min < max within +-1000000"})},
        {"number widest range",
         control(R"({"id": "x", "label": "X", "kind": "number",
                                             "min": -1000000, "max": 1000000, "default": 0})"),
         {}},
        {"number max too large", control(R"({"id": "x", "label": "X", "kind": "number",
                                              "min": 0, "max": 1000001, "default": 0})"),
         at({".advancedControls[0]: expected finite min < max within +-1000000"})},
        {"number without default", control(R"({"id": "x", "label": "X", "kind": "number",
                                                "min": 0, "max": 1})"),
         at({".advancedControls[0].default: expected a value between min and max"})},
        {"number default outside", control(R"({"id": "x", "label": "X", "kind": "number",
                                                "min": 0, "max": 1, "default": 2})"),
         at({".advancedControls[0].default: expected a value between min and max"})},
        {"number fine step",
         control(R"({"id": "x", "label": "X", "kind": "number",
                                          "min": 0, "max": 1, "default": 0.5, "step": 0.25})"),
         {}},
        {"number step zero", control(R"({"id": "x", "label": "X", "kind": "number",
                                          "min": 0, "max": 1, "default": 0.5, "step": 0})"),
         at({".advancedControls[0].step: expected a positive step no larger than the range"})},
        {"number step two", control(R"({"id": "x", "label": "X", "kind": "number",
                                         "min": 0, "max": 1, "default": 0.5, "step": 2})"),
         at({".advancedControls[0].step: expected a positive step no larger than the range"})},
        {"integer with fractions", control(R"({"id": "x", "label": "X", "kind": "integer",
                                                "min": 0, "max": 1, "default": 0.5,
                                                "step": 0.25})"),
         at({".advancedControls[0].default: expected an integer",
             ".advancedControls[0].step: expected an integer"})},
        {"integer without step", control(R"({"id": "x", "label": "X", "kind": "integer",
                                              "min": 0.5, "max": 4, "default": 2})"),
         at({".advancedControls[0].min: expected an integer"})},
        {"integer with values key", control(R"({"id": "x", "label": "X", "kind": "integer",
                                                 "min": 0, "max": 4, "default": 2,
                                                 "values": []})"),
         at({".advancedControls[0].values: unknown field"})},
        {"enum default undeclared", control(R"({"id": "x", "label": "X", "kind": "enum",
                                                 "values": ["low", "high"], "default": "mid"})"),
         at({".advancedControls[0].default: expected one of the declared values"})},
        {"enum default number", control(R"({"id": "x", "label": "X", "kind": "enum",
                                             "values": ["low", "high"], "default": 1})"),
         at({".advancedControls[0].default: expected one of the declared values"})},
        {"enum repeated values", control(R"({"id": "x", "label": "X", "kind": "enum",
                                              "values": ["low", "low"], "default": 1})"),
         at({".advancedControls[0].values: expected 1 through 16 unique values"})},
        {"enum seventeen values",
         control(R"({"id": "x", "label": "X", "kind": "enum", "values": ["a","b","c","d","e","f",
                    "g","h","i","j","k","l","m","n","o","p","q"], "default": "a"})"),
         at({".advancedControls[0].values: expected 1 through 16 unique values"})},
        {"bad id", control(R"({"id": "x y", "label": "X", "kind": "boolean", "default": true})"),
         at({".advancedControls[0].id: expected a bounded identifier"})},
        {"same id twice",
         {{"advancedControls/1/id", "\"steps\""}},
         at({".advancedControls: duplicate ids"})},
        {"no controls", {{"advancedControls", "[]"}}, {}},
        {"controls not a list",
         {{"advancedControls", "{}"}},
         at({".advancedControls: expected at most 32 controls"})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(apply(c.edits)), c.expected) << c.name;

    std::string many = "[";
    for (int i = 0; i < 33; ++i)
        many += std::string(i ? "," : "") + R"({"id": "c)" + std::to_string(i) +
                R"(", "label": "C", "kind": "boolean", "default": true})";
    many += "]";
    EXPECT_EQ(check(apply({{"advancedControls", many.c_str()}})),
              at({".advancedControls: expected at most 32 controls"}));
}

TEST(OperationRecord, WrittenDeclarationChecksCleanAndReadsBack) {
    auto op = quarn_json::value_readers::read<v2::EngineOperationV2>(json(kOperation));
    ASSERT_TRUE(op) << op.error().message;
    const Value written = quarn_json::to_value(*op);
    EXPECT_EQ(check(written), json::ErrorList{});
    EXPECT_EQ(quarn_json::value_readers::read<v2::EngineOperationV2>(written), *op);

    v2::EngineOperationV2 bare;
    bare.outputs = {{quarn_contract::engine_v2::EngineOutputRoleV2::Mix, 1}};
    bare.profile_ids = {"studio"};
    bare.inputs = {{v2::EngineInputRoleV2::Source, true, {v2::EngineAudioFormatV2::Wav}, 30, 0}};
    const Value written_bare = quarn_json::to_value(bare);
    EXPECT_EQ(check(written_bare), json::ErrorList{});
    EXPECT_EQ(quarn_json::to_text(bare),
              R"({"id":"music.generate","inputs":[{"role":"source","required":true,)"
              R"("formats":["wav"],"maxDurationSec":30.0,"maxRanges":0}],"prompt":null,)"
              R"("lyrics":null,"duration":null,"outputs":[{"role":"mix","maxCount":1}],)"
              R"("commonControls":[],"advancedControls":[],"profileIds":["studio"],)"
              R"("adapters":null,"seed":"none","cancellation":false})");
}

} // namespace

} // namespace operation_test
