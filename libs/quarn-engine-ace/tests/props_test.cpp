// The engine's "/props" document: its envelope, its strict reader and the profiles it yields.
#include "quarn_engine_ace/props.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

namespace props_test {

namespace {

using namespace quarn_engine_ace::props;
using quarn_json::Value;

const std::string kDoc =
    R"({"models":{"lm":["lm-a","lm-b"],"dit":["v15-xl-turbo","v15-turbo","v15-sft","turbocharged"],)"
    R"("embedding":["e"],"vae":["v"]},"adapters":[],"default":{"lm_model":"","lm_temperature":0.85,)"
    R"("solver":"euler","timesignature":"","use_cot_caption":true,"adapter_scale":1},)"
    R"("presets":{"turbo":{"inference_steps":8,"guidance_scale":1,"shift":3},)"
    R"("sft":{"inference_steps":50,"guidance_scale":1,"shift":1}},"version":"1.0"})";

Value doc() {
    return *quarn_json::parse(kDoc);
}

Value with(std::string_view path, std::optional<Value> v) {
    Value d = doc();
    Value* at = &d;
    std::string p(path);
    std::size_t dot;
    while ((dot = p.find('.')) != std::string::npos) {
        at = &at->as_object()[p.substr(0, dot)];
        p = p.substr(dot + 1);
    }
    if (v)
        at->as_object()[p] = *v;
    else
        at->as_object().erase(p);
    return d;
}

TEST(EngineProps, DocumentFaultsNameTheirPath) {
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value(1), "engine props is not an object"},
        {with("models", Value(1)), "models is not an object"},
        {with("models.lm", *quarn_json::parse(R"([" lm-a"])")), "models.lm[0] is invalid"},
        {with("models.lm", *quarn_json::parse(R"(["a","a"])")), "models.lm has duplicates"},
        {with("adapters", std::nullopt), "adapters is invalid"},
        {with("default.lm_model", Value("LM-A")), "default.lm_model is not installed"},
        {with("default.adapter", Value("x")), "default.adapter is not installed"},
        {with("default.solver", Value("heun")), "default.solver is invalid"},
        {with("default.timesignature", Value("Auto")), "default.timesignature is invalid"},
        {with("default.use_cot_caption", Value("yes")), "default.use_cot_caption is invalid"},
        {with("default.lm_temperature", Value(11)), "default.lm_temperature is invalid"},
        {with("presets.sft",
              *quarn_json::parse(R"({"inference_steps":50.5,"guidance_scale":1,"shift":1})")),
         "presets.sft.inference_steps is invalid"},
        {with("version", Value(std::string(129, 'v'))), "version is invalid"},
    };
    for (const auto& [value, message] : cases) {
        auto parsed = parse_engine_props(value);
        ASSERT_FALSE(parsed) << message;
        EXPECT_EQ(parsed.error(), message);
    }
    Value many = doc();
    auto& lm = many.as_object()["models"].as_object()["lm"].as_array();
    lm.clear();
    for (int i = 0; i < 65; ++i)
        lm.emplace_back("m" + std::to_string(i));
    EXPECT_EQ(parse_engine_props(many).error(), "models.lm is invalid");
}

TEST(EngineProps, ProfilesFollowTheModelsAndPresets) {
    auto p = parse_engine_props(doc());
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->default_lm_model, "lm-a");
    EXPECT_EQ(p->default_synth_model, "v15-xl-turbo");
    auto profiles = profiles_from_props(*p);
    ASSERT_EQ(profiles.size(), 4u);
    EXPECT_EQ(profiles[0].synth_model, "v15-turbo");
    EXPECT_EQ(profiles[1].steps.min, 1);
    EXPECT_EQ(profiles[1].steps.max, 20);
    EXPECT_EQ(profiles[2].synth_model, "v15-xl-turbo");
    EXPECT_EQ(profiles[3].guidance.max, 7);
    EXPECT_FALSE(has_token("turbocharged", "turbo"));
    EXPECT_TRUE(has_token("A.TURBO_x", "turbo"));
    auto sde = parse_engine_props(with("default.solver", Value("sde")));
    ASSERT_TRUE(sde);
    EXPECT_TRUE(profiles_from_props(*sde).empty());
    auto shifted = parse_engine_props(
        with("presets.turbo",
             *quarn_json::parse(R"({"inference_steps":8,"guidance_scale":1,"shift":2.5})")));
    ASSERT_TRUE(shifted);
    ASSERT_EQ(profiles_from_props(*shifted).size(), 1u);
    EXPECT_EQ(profiles_from_props(*shifted)[0].id, "sft-experiment");
    EXPECT_EQ(runtime_from_props(*p).solvers.size(), 4u);
}

TEST(EngineProps, TheAnswersEnvelope) {
    using quarn_sidecar::transport::TransportResponse;
    const auto answer = [](unsigned status, std::string type, std::string body,
                           std::optional<std::string> length = std::nullopt) {
        TransportResponse r;
        r.status = static_cast<std::uint16_t>(status);
        if (!type.empty()) r.headers.emplace_back("content-type", type);
        if (length) r.headers.emplace_back("content-length", *length);
        r.body = std::move(body);
        return r;
    };
    EXPECT_TRUE(
        read_engine_props(answer(200, "Application/JSON; charset=utf-8", "\xEF\xBB\xBF" + kDoc)));
    EXPECT_TRUE(read_engine_props(answer(200, "application/json", kDoc, "262144")));
    const std::vector<std::pair<TransportResponse, std::string>> cases = {
        {answer(503, "application/json", kDoc), "engine /props returned HTTP 503"},
        {answer(200, "text/json", kDoc), "engine /props did not return JSON"},
        {answer(200, "", kDoc), "engine /props did not return JSON"},
        {answer(200, "application/json", kDoc, "262145"), "engine /props response is too large"},
        {answer(200, "application/json", kDoc, "+1"), "engine /props response is too large"},
        {answer(200, "application/json", std::string(262'145, ' ')),
         "engine /props response is too large"},
        {answer(200, "application/json", "\"\xff\""), "engine /props response is not valid UTF-8"},
        {answer(200, "application/json", "{"), "engine /props response is not valid JSON"},
    };
    for (const auto& [response, message] : cases)
        EXPECT_EQ(read_engine_props(response).error(), message);
}

} // namespace

} // namespace props_test
