// The processor evaluation disclosure, model licence notices and their acknowledgements.
#include "quarn_contract/model_license.hpp"
#include "quarn_contract/processor_evaluation.hpp"

#include "quarn_contract_test/record_testing.hpp"

#include <gtest/gtest.h>

namespace evaluation_and_licence_test {

namespace {

using namespace quarn_contract::processor_evaluation;
using namespace quarn_contract::model_license;
using quarn_contract::sdk_types::EvaluationStatus;
using quarn_json::Finite;
using quarn_json::to_text;
using record_testing::read_ok;
using record_testing::text_error;
using record_testing::value_error;

constexpr const char* kEvaluation =
    R"({"status":"licence-required","distribution":"private-lab","codeLicense":"Apache-2.0",)"
    R"("dependencyLicenses":[],"termsUrl":"https://example.org/t","noticePath":"NOTICE.txt",)"
    R"("upstreamRevision":"abc123","acknowledgement":"Evaluation only."})";

TEST(ProcessorEvaluation, OptionalKeysAreLeftOutNeverNull) {
    auto e = read_ok<ProcessorEvaluationV1>(kEvaluation);
    EXPECT_EQ(e.status, EvaluationStatus::LicenceRequired);
    EXPECT_EQ(e.distribution, EvaluationDistribution::PrivateLab);
    EXPECT_EQ(to_text(e), kEvaluation);

    e.model_license = "CC-BY-NC-4.0";
    e.release_blocker = "Model licence under review";
    e.dependency_licenses = {"MIT", "BSD-3-Clause"};
    EXPECT_EQ(record_testing::keys_of(e),
              (std::vector<std::string>{"status", "distribution", "codeLicense", "modelLicense",
                                        "dependencyLicenses", "termsUrl", "noticePath",
                                        "upstreamRevision", "acknowledgement", "releaseBlocker"}));
    EXPECT_EQ(read_ok<ProcessorEvaluationV1>(to_text(e)), e);

    // null optional keys read as absent and are not written back
    const std::string with_nulls =
        std::string(kEvaluation).insert(1, R"("modelLicense":null,"releaseBlocker":null,)");
    EXPECT_EQ(to_text(read_ok<ProcessorEvaluationV1>(with_nulls)), kEvaluation);
}

TEST(ProcessorEvaluation, StrictReader) {
    const std::string all_keys =
        "one of `status`, `distribution`, `codeLicense`, `modelLicense`, "
        "`dependencyLicenses`, `termsUrl`, `noticePath`, `upstreamRevision`, "
        "`acknowledgement`, `releaseBlocker`";
    const auto with = [](std::string_view member) {
        return std::string(kEvaluation).insert(1, std::string(member) + ",");
    };
    const auto without = [](std::string_view key) {
        quarn_json::Object o = quarn_json::parse(kEvaluation)->as_object();
        o.erase(key);
        return quarn_json::to_string(quarn_json::Value(o));
    };
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {with(R"("notes":"x")"), "unknown field `notes`, expected " + all_keys},
        {with(R"("releaseBlockers":"x")"), "unknown field `releaseBlockers`, expected " + all_keys},
        {without("noticePath"), "missing field `noticePath`"},
        {without("acknowledgement"), "missing field `acknowledgement`"},
        {R"({"status":"blocked","distribution":"public-catalog","dependencyLicenses":[],"termsUrl":"",)"
         R"("upstreamRevision":"","acknowledgement":""})",
         "missing field `codeLicense`"},
        {with(R"("status":"blocked")"), "duplicate field `status`"},
        {R"({"status":"license-required"})", "unknown variant `license-required`, expected one of "
                                             "`commercial-candidate`, `evaluation-only`, "
                                             "`licence-required`, `blocked`"},
        {R"({"status":"blocked","distribution":"public catalog"})",
         "unknown variant `public catalog`, expected one of `public-catalog`, `private-lab`, "
         "`vendor-direct-only`"},
        {R"({"status":"blocked","distribution":"Public-Catalog"})",
         "unknown variant `Public-Catalog`, expected one of `public-catalog`, `private-lab`, "
         "`vendor-direct-only`"},
        {R"({"status":"blocked","distribution":"public_catalog"})",
         "unknown variant `public_catalog`, expected one of `public-catalog`, `private-lab`, "
         "`vendor-direct-only`"},
        {R"({"dependencyLicenses":"MIT"})", R"(invalid type: string "MIT", expected a sequence)"},
        {R"({"dependencyLicenses":["MIT",1]})", "invalid type: integer `1`, expected a string"},
        {R"({"codeLicense":null})", "invalid type: unit value, expected a string"},
        {R"({"termsUrl":5})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_error<ProcessorEvaluationV1>(c.text), c.error) << c.text;
    // the same rules for a parsed value
    EXPECT_EQ(value_error<ProcessorEvaluationV1>(with(R"("notes":"x")")),
              "unknown field `notes`, expected " + all_keys);
}

TEST(ProcessorEvaluation, OptionalEvaluationOfAManifest) {
    auto none = quarn_json::from_text<OptionalEvaluation>("null");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(to_text(*none), "null");
    auto some = quarn_json::from_text<OptionalEvaluation>(kEvaluation);
    ASSERT_TRUE(some);
    ASSERT_TRUE(*some);
    EXPECT_EQ((*some)->upstream_revision, "abc123");
}

TEST(ModelLicenseNotice, WritesRequiredKeysThenPresentOptionalOnes) {
    ModelLicenseNotice n{"Apache-2.0", "base",       "Use freely.", "https://example.org/l",
                         "r1",         std::nullopt, std::nullopt,  std::nullopt};
    EXPECT_EQ(to_text(n), R"({"spdx":"Apache-2.0","model":"base","summary":"Use freely.",)"
                          R"("termsUrl":"https://example.org/l","revision":"r1"})");
    n.commercial = ModelCommercialUse::CreatorOnly;
    n.revenue_cap_usd = 200;
    n.attribution = "Made with base";
    EXPECT_EQ(to_text(n),
              R"({"spdx":"Apache-2.0","model":"base","summary":"Use freely.",)"
              R"("termsUrl":"https://example.org/l","revision":"r1","commercial":"creatorOnly",)"
              R"("revenueCapUsd":200,"attribution":"Made with base"})");
    EXPECT_EQ(read_ok<ModelLicenseNotice>(to_text(n)), n);
    EXPECT_TRUE(quarn_json::to_text(n, {.indent = 2})
                    .starts_with("{\n  \"spdx\": \"Apache-2.0\",\n  \"model\""));
    EXPECT_EQ(display(n), "base (Apache-2.0)");

    // null optional values and unknown keys read as nothing and are not written back
    auto back = read_ok<ModelLicenseNotice>(
        R"({"foo":1,"spdx":"","model":"","summary":"","termsUrl":"","revision":"",)"
        R"("commercial":null,"revenueCapUsd":null,"attribution":null})");
    EXPECT_EQ(to_text(back), R"({"spdx":"","model":"","summary":"","termsUrl":"","revision":""})");
}

TEST(ModelLicenseNotice, Refusals) {
    const std::string head =
        R"({"spdx":"MIT","model":"m","summary":"s","termsUrl":"u","revision":"r")";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {head + R"(,"revenueCapUsd":5000})", ""},
        {head + R"(,"revenueCapUsd":0})", ""},
        {head + R"(,"revenueCapUsd":18446744073709551615})", ""},
        {head + R"(,"revenueCapUsd":5000.0})",
         "invalid type: floating point `5000.0`, expected u64"},
        {head + R"(,"revenueCapUsd":1e3})", "invalid type: floating point `1000.0`, expected u64"},
        {head + R"(,"revenueCapUsd":-1})", "invalid value: integer `-1`, expected u64"},
        {head + R"(,"commercial":"creatorOnly"})", ""},
        {head + R"(,"commercial":"Yes"})",
         "unknown variant `Yes`, expected one of `yes`, `creatorOnly`, `no`"},
        {head + R"(,"commercial":"creator-only"})",
         "unknown variant `creator-only`, expected one of `yes`, `creatorOnly`, `no`"},
        {R"({"model":"m","summary":"s","termsUrl":"u","revision":"r"})", "missing field `spdx`"},
        {R"({"spdx":"MIT","summary":"s"})", "missing field `model`"},
        {R"({"spdx":"MIT","model":"m","summary":"s","revision":"r"})", "missing field `termsUrl`"},
        {R"({"spdx":1})", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_error<ModelLicenseNotice>(c.text), c.error) << c.text;

    // a failing notice fails the list that holds it
    using Notices = std::vector<ModelLicenseNotice>;
    EXPECT_EQ(text_error<Notices>("[" + head + "}," + head + R"(,"commercial":"maybe"}])"),
              "unknown variant `maybe`, expected one of `yes`, `creatorOnly`, `no`");
    EXPECT_EQ(read_ok<Notices>("[" + head + "}," + head + "}]").size(), 2u);
}

TEST(ModelLicenseAcknowledgement, StampIsWrittenAsPlainDigits) {
    ModelLicenseAcknowledgement a{"vx.quarn.engine.acestep", "base", "r1", "Apache-2.0",
                                  1734000000123.0};
    EXPECT_EQ(to_text(a), R"({"pluginId":"vx.quarn.engine.acestep","model":"base","revision":"r1",)"
                          R"("spdx":"Apache-2.0","acknowledgedAt":1734000000123})");
    EXPECT_EQ(read_ok<ModelLicenseAcknowledgement>(to_text(a)), a);
    EXPECT_EQ(
        text_error<ModelLicenseAcknowledgement>(
            R"({"pluginId":"p","model":"m","revision":"r","spdx":"s","acknowledgedAt":"now"})"),
        R"(invalid type: string "now", expected f64)");
}

} // namespace

} // namespace evaluation_and_licence_test
