// The registry normalisers on replies shaped as the two services send them, and on the broken
// ones they must survive.
#include "quarn_cloud/adapters.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace cloud_adapters_test {
namespace {

using quarn_json::Value;
namespace ad = quarn_cloud::adapters;
namespace cp = quarn_contract::cloud_providers;

Value json(std::string_view text) {
    auto v = quarn_json::parse(text);
    if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
    return *v;
}

std::string text_entry(std::string_view id, std::string_view extra = "") {
    return fmt::format(R"({{"id":"{}","name":"N {}","architecture":{{"input_modalities":["text"],)"
                       R"("output_modalities":["text"]}}{}}})",
                       id, id, extra);
}

std::optional<cp::ModelSummaryV1> one_or(const std::string& entry) {
    return ad::open_router(json(entry));
}

TEST(ModelRegistryValueReaders, CountNumberStrings) {
    struct CountCase {
        std::string in;
        std::optional<std::uint64_t> out;
    };
    for (const auto& c : std::vector<CountCase>{{"8192", 8192},
                                                {"8192.0", 8192},
                                                {"-0.0", 0},
                                                {"0", 0},
                                                {"8192.5", std::nullopt},
                                                {"-1", std::nullopt},
                                                {R"("8192")", std::nullopt},
                                                {"9007199254740991", 9007199254740991ULL},
                                                {"9007199254740992", std::nullopt},
                                                {"1e300", std::nullopt},
                                                {"null", std::nullopt}}) {
        SCOPED_TRACE(c.in);
        const Value v = json(c.in);
        EXPECT_EQ(ad::count(&v), c.out);
    }
    EXPECT_EQ(ad::count(nullptr), std::nullopt);

    struct NumberCase {
        std::string in;
        std::optional<double> out;
    };
    for (const auto& c : std::vector<NumberCase>{{"0", 0.0},
                                                 {"-0.0", 0.0},
                                                 {"2.5", 2.5},
                                                 {"-0.1", std::nullopt},
                                                 {R"("2")", std::nullopt},
                                                 {"true", std::nullopt}}) {
        SCOPED_TRACE(c.in);
        const Value v = json(c.in);
        EXPECT_EQ(ad::number(&v), c.out);
    }

    std::string thirty = "[";
    for (int i = 0; i < 30; ++i)
        thirty += fmt::format(R"({}"p{}",1)", i ? "," : "", i);
    thirty += R"(,"","x"])";
    const Value list = json(thirty);
    const auto got = ad::strings(&list);
    ASSERT_EQ(got.size(), 24u); // numbers skipped without counting
    EXPECT_EQ(got.front(), "p0");
    EXPECT_EQ(got.back(), "p23");
    const Value with_empty = json(R"([1,"",")" + std::string(181, 'x') + R"(","ok"])");
    EXPECT_EQ(ad::strings(&with_empty), (std::vector<std::string>{"", "ok"}));
    const Value not_array = json(R"("text")");
    EXPECT_TRUE(ad::strings(&not_array).empty());
    EXPECT_TRUE(ad::includes({"a", "text"}, "text"));
    EXPECT_FALSE(ad::includes({"Text"}, "text"));
}

TEST(ModelRegistryNormalise, ReplyShapes) {
    const std::string entries = "[" + text_entry("a") + "," + text_entry("b") + "]";
    const auto bare = ad::normalize_models(cp::CloudProviderId::Openrouter, json(entries));
    const auto wrapped =
        ad::normalize_models(cp::CloudProviderId::Openrouter, json(R"({"data":)" + entries + "}"));
    ASSERT_EQ(bare.size(), 2u);
    ASSERT_EQ(wrapped.size(), 2u);
    EXPECT_EQ(quarn_json::to_value(bare[1]), quarn_json::to_value(wrapped[1]));
    EXPECT_TRUE(
        ad::normalize_models(cp::CloudProviderId::Openrouter, json(R"({"data":{}})")).empty());
    EXPECT_TRUE(ad::normalize_models(cp::CloudProviderId::Openrouter, json(R"("data")")).empty());
    // Duplicates survive, in order.
    const auto dup = ad::normalize_models(
        cp::CloudProviderId::Openrouter, json("[" + text_entry("a") + "," + text_entry("a") + "]"));
    EXPECT_EQ(dup.size(), 2u);
}

TEST(ModelRegistryNormalise, OnlyTheFirst500EntriesAreExamined) {
    std::string reply = R"({"data":[{"id":""})";
    for (int i = 1; i < 501; ++i)
        reply += "," + text_entry(fmt::format("m{}", i));
    reply += "]}";
    const auto got = ad::normalize_models(cp::CloudProviderId::Openrouter, json(reply));
    ASSERT_EQ(got.size(), 499u);
    EXPECT_EQ(got.back().id, "m499");
}

TEST(ModelRegistryNormalise, OpenRouterEntry) {
    const auto full = one_or(
        R"({"id":"vendor/model","name":"Model","architecture":{"input_modalities":["text","image"],)"
        R"("output_modalities":["text"]},"pricing":{"prompt":"0.000002","completion":0.000008},)"
        R"("context_length":8192.0,"top_provider":{"max_completion_tokens":4096},)"
        R"("supported_parameters":["temperature","max_tokens"]})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->provider, cp::CloudProviderId::Openrouter);
    EXPECT_EQ(full->schema_version, 1);
    EXPECT_EQ(full->name, "Model");
    EXPECT_EQ(full->input_modalities, (std::vector<std::string>{"text", "image"}));
    ASSERT_TRUE(full->price.has_value());
    EXPECT_NEAR(*full->price->input_per_million, 2.0, 1e-9);
    EXPECT_NEAR(*full->price->output_per_million, 8.0, 1e-9);
    EXPECT_FALSE(full->price->min.has_value());
    EXPECT_FALSE(full->free);
    EXPECT_EQ(full->context_window, 8192u);
    EXPECT_EQ(full->max_output, 4096u);
    EXPECT_TRUE(full->sizes.empty());
    EXPECT_EQ(full->privacy_label, ad::kOpenRouterPrivacy);

    struct PriceCase {
        std::string name;
        std::string pricing;
        std::optional<double> input, output;
        bool free;
    };
    const std::vector<PriceCase> prices = {
        {"zero string and empty string", R"({"prompt":"0","completion":""})", 0.0, 0.0, true},
        {"only prompt", R"({"prompt":0})", 0.0, std::nullopt, false},
        {"negative", R"({"prompt":-0.1,"completion":0})", std::nullopt, 0.0, false},
        {"not a number", R"({"prompt":"abc","completion":"1e-6"})", std::nullopt, 1.0, false},
        {"hex and whitespace", R"({"prompt":" 0x0 ","completion":"0"})", 0.0, 0.0, true},
        {"41 characters", R"({"prompt":")" + std::string(40, ' ') + R"(1","completion":"0"})",
         std::nullopt, 0.0, false},
        {"40 characters", R"({"prompt":")" + std::string(39, ' ') + R"(0","completion":"0"})", 0.0,
         0.0, true},
        {"Infinity", R"({"prompt":"Infinity","completion":"0"})", std::nullopt, 0.0, false},
        {"not an object", R"("free")", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : prices) {
        SCOPED_TRACE(c.name);
        const auto m = one_or(text_entry("x", R"(,"pricing":)" + c.pricing));
        ASSERT_TRUE(m.has_value());
        const bool any = c.input || c.output;
        ASSERT_EQ(m->price.has_value(), any);
        if (any) {
            EXPECT_EQ(m->price->input_per_million, c.input);
            EXPECT_EQ(m->price->output_per_million, c.output);
        }
        EXPECT_EQ(m->free, c.free);
    }

    struct Refused {
        std::string name;
        std::string entry;
    };
    for (const auto& c : std::vector<Refused>{
             {"no architecture", R"({"id":"x"})"},
             {"no output list", R"({"id":"x","architecture":{"input_modalities":["text"]}})"},
             {"Text", R"({"id":"x","architecture":{"output_modalities":["Text"]}})"},
             {"image only", R"({"id":"x","architecture":{"output_modalities":["image"]}})"},
             {"empty id", R"({"id":"","architecture":{"output_modalities":["text"]}})"},
             {"long id", R"({"id":")" + std::string(181, 'i') +
                             R"(","architecture":{"output_modalities":["text"]}})"},
             {"not an object", R"(["text"])"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(one_or(c.entry).has_value());
    }

    const auto long_name = one_or(R"({"id":"x","name":")" + std::string(181, 'n') +
                                  R"(","architecture":{"output_modalities":["text"]}})");
    ASSERT_TRUE(long_name.has_value());
    EXPECT_EQ(long_name->name, "x");
    for (const auto* length : {"8192.5", "-1", R"("8192")"}) {
        SCOPED_TRACE(length);
        const auto m = one_or(text_entry("x", std::string(R"(,"context_length":)") + length));
        ASSERT_TRUE(m.has_value());
        EXPECT_FALSE(m->context_window.has_value());
    }
}

TEST(ModelRegistryNormalise, ImageRouterEntry) {
    const auto image = [](std::string_view extra) {
        return ad::image_router(json(fmt::format(
            R"({{"id":"img/one","name":"Ignored","architecture":{{"input_modalities":["text"],)"
            R"("output_modalities":["image"]}}{}}})",
            extra)));
    };
    const auto free = image(
        R"(,"pricing":{"min":0,"average":0,"max":0},"parameters":{"size":["1024x1024","auto"]},"context_length":77,"top_provider":{"max_completion_tokens":5})");
    ASSERT_TRUE(free.has_value());
    EXPECT_EQ(free->provider, cp::CloudProviderId::Imagerouter);
    EXPECT_EQ(free->name, "img/one"); // the name is never read
    EXPECT_TRUE(free->free);
    EXPECT_EQ(free->price->typical, 0.0);
    EXPECT_FALSE(free->price->input_per_million.has_value());
    EXPECT_EQ(free->sizes, (std::vector<std::string>{"1024x1024", "auto"}));
    EXPECT_EQ(free->context_window, 77u);
    EXPECT_FALSE(free->max_output.has_value());
    EXPECT_EQ(free->privacy_label, ad::kImageRouterPrivacy);

    const auto partly = image(R"(,"pricing":{"min":0,"max":0})");
    ASSERT_TRUE(partly.has_value());
    EXPECT_FALSE(partly->free);
    EXPECT_FALSE(partly->price->typical.has_value());
    const auto paid = image(R"(,"pricing":{"min":0.01,"average":0.04,"max":0.08})");
    EXPECT_EQ(paid->price->max, 0.08); // stored unchanged
    const auto unpriced = image(R"(,"pricing":{"min":"0"})");
    EXPECT_FALSE(unpriced->price.has_value());

    EXPECT_FALSE(
        ad::image_router(json(R"({"id":"x","architecture":{"output_modalities":["text"]}})")));
    EXPECT_TRUE(
        ad::normalize_models(cp::CloudProviderId::Imagerouter, json("[" + text_entry("t") + "]"))
            .empty());
}

} // namespace
} // namespace cloud_adapters_test
