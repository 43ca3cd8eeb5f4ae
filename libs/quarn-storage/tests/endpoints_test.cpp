#include "quarn_storage/endpoints.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace endpoints_test {

namespace {

using namespace quarn_storage::endpoints;

using Vars = std::map<std::string, std::string, std::less<>>;

// A lookup over a map the test may change between calls.
EnvLookup lookup_over(std::shared_ptr<Vars> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars->find(name);
        if (it == vars->end()) return std::nullopt;
        return it->second;
    };
}

const std::string kBase(builtin_service_base());

constexpr ServiceKind kKinds[] = {ServiceKind::Trainings, ServiceKind::DiagUpload,
                                  ServiceKind::ProcessorLab};

TEST(Endpoints, OfficialOnlyForTheExactTextTrue) {
    struct Case {
        std::optional<std::string> value;
        bool official;
    } cases[] = {
        {"true", true},   {std::nullopt, false}, {"", false},  {"TRUE", false},
        {" true", false}, {"true ", false},      {"1", false}, {"yes", false},
    };
    for (const auto& c : cases) {
        auto vars = std::make_shared<Vars>();
        if (c.value) (*vars)["QUARN_OFFICIAL_BUILD"] = *c.value;
        const Endpoints e(lookup_over(vars));
        EXPECT_EQ(e.is_official_build(), c.official) << c.value.value_or("(unset)");
        EXPECT_EQ(e.build_kind(), c.official ? BuildKind::Official : BuildKind::Unofficial);
    }
    // a fixed mode leaves the environment out of play
    auto vars = std::make_shared<Vars>(Vars{{"QUARN_OFFICIAL_BUILD", "true"}});
    EXPECT_FALSE(Endpoints(lookup_over(vars), BuildKind::Unofficial).is_official_build());
    vars->clear();
    EXPECT_TRUE(Endpoints(lookup_over(vars), BuildKind::Official).is_official_build());
}

TEST(Endpoints, OfficialBuildUsesBuiltInAddressesAndIgnoresOverrides) {
    auto vars = std::make_shared<Vars>(Vars{{"QUARN_OFFICIAL_BUILD", "true"},
                                            {"QUARN_TRAININGS_BASE", "http://127.0.0.1:1"},
                                            {"QUARN_DIAG_ENDPOINT", "http://127.0.0.1:2"},
                                            {"QUARN_LAB_CATALOG_BASE", "http://127.0.0.1:3"},
                                            {"QUARN_CATALOG_BASE", "http://127.0.0.1:4"},
                                            {"QUARN_TRAININGS_INDEX_BASE", "http://127.0.0.1:5"},
                                            {"QUARN_WEVO_FEED_BASE", "http://127.0.0.1:6"}});
    const Endpoints e(lookup_over(vars));
    EXPECT_EQ(e.wevo_feed_base(), builtin_wevo_feed_base());
    EXPECT_EQ(e.service_endpoint(ServiceKind::Trainings), kBase + "/v1/trainings");
    EXPECT_EQ(e.service_endpoint(ServiceKind::DiagUpload), kBase + "/v1/diag.php");
    EXPECT_EQ(e.require_service_endpoint(ServiceKind::ProcessorLab).value(), kBase + "/labs");
    EXPECT_EQ(e.catalog_base(false), kBase + "/v1");
    EXPECT_EQ(e.catalog_base(true), kBase + "/v2");
    EXPECT_EQ(e.trainings_index_base(), builtin_trainings_index_base());
}

TEST(Endpoints, SourceBuildWithoutOverridesHasNoOptionalServices) {
    auto vars = std::make_shared<Vars>(Vars{{"QUARN_DIAG_ENDPOINT", ""}, // empty counts as unset
                                            {"QUARN_CATALOG_BASE", ""},
                                            {"QUARN_WEVO_FEED_BASE", ""}});
    const Endpoints e(lookup_over(vars));
    EXPECT_EQ(e.wevo_feed_base(), builtin_wevo_feed_base());
    const char* texts[] = {"Community uploads are not available in this build.",
                           "Diagnostics uploads are not available in this build.",
                           "The processor lab is not available in this build."};
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        EXPECT_EQ(e.service_endpoint(kKinds[i]), std::nullopt);
        auto r = e.require_service_endpoint(kKinds[i]);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), NotConfiguredError{kKinds[i]});
        EXPECT_EQ(r.error().display(), texts[i]);
    }
    EXPECT_EQ(e.catalog_base(false), kBase + "/v1");
    EXPECT_EQ(e.catalog_base(true), kBase + "/v2");
    EXPECT_EQ(e.trainings_index_base(), builtin_trainings_index_base());
}

TEST(Endpoints, SourceBuildTakesOverridesUnchangedAndReadsThemAfresh) {
    auto vars = std::make_shared<Vars>();
    const Endpoints e(lookup_over(vars));
    for (ServiceKind kind : kKinds) {
        const std::string value =
            " http://127.0.0.1:9/" + std::string(override_variable(kind)) + "/";
        (*vars)[std::string(override_variable(kind))] = value;
        EXPECT_EQ(e.service_endpoint(kind), value);
        EXPECT_EQ(e.require_service_endpoint(kind).value(), value);
    }
    (*vars)["QUARN_CATALOG_BASE"] = "http://127.0.0.1:9/catalog/v2";
    EXPECT_EQ(e.catalog_base(false), "http://127.0.0.1:9/catalog/v2");
    EXPECT_EQ(e.catalog_base(true), "http://127.0.0.1:9/catalog/v2");
    (*vars)["QUARN_TRAININGS_INDEX_BASE"] = "http://127.0.0.1:9/index";
    EXPECT_EQ(e.trainings_index_base(), "http://127.0.0.1:9/index");
    (*vars)["QUARN_WEVO_FEED_BASE"] = "https://127.0.0.1:9/feed/";
    EXPECT_EQ(e.wevo_feed_base(), "https://127.0.0.1:9/feed/");

    // switching to an official build takes effect on the next call
    (*vars)["QUARN_OFFICIAL_BUILD"] = "true";
    EXPECT_EQ(e.service_endpoint(ServiceKind::Trainings), kBase + "/v1/trainings");
    EXPECT_EQ(e.catalog_base(true), kBase + "/v2");
    EXPECT_EQ(e.wevo_feed_base(), builtin_wevo_feed_base());
}

TEST(Endpoints, ProcessLookupSkipsUnsetAndNonUtf8Values) {
    const EnvLookup env = process_lookup();
    ::setenv("QUARN_TEST_ENDPOINT_VALUE", "http://127.0.0.1:7", 1);
    EXPECT_EQ(env("QUARN_TEST_ENDPOINT_VALUE"), "http://127.0.0.1:7");
    ::setenv("QUARN_TEST_ENDPOINT_VALUE", "http://\xff", 1);
    EXPECT_EQ(env("QUARN_TEST_ENDPOINT_VALUE"), std::nullopt);
    ::unsetenv("QUARN_TEST_ENDPOINT_VALUE");
    EXPECT_EQ(env("QUARN_TEST_ENDPOINT_VALUE"), std::nullopt);
}

TEST(Endpoints, BuiltInAddressesAreHttpsWithoutTrailingSlash) {
    for (std::string_view base : {builtin_service_base(), builtin_trainings_index_base()}) {
        EXPECT_TRUE(base.starts_with("https://")) << base;
        EXPECT_FALSE(base.ends_with("/")) << base;
    }
}

} // namespace

} // namespace endpoints_test
