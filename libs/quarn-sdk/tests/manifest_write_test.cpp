// Writing pack manifests, catalogs, the reduced sidecar manifest and installed skins: member order,
// omission of absent members, number printing, and read-write round trips.
#include "quarn_sdk/catalog.hpp"
#include "quarn_sdk/manifest.hpp"
#include "quarn_sdk/sidecar.hpp"
#include "quarn_sdk/skin.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace manifest_write_test {

namespace {

using namespace quarn_sdk::testing;
using namespace quarn_sdk::manifest;

std::vector<std::string> keys_of(const Value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.get_object())
        out.emplace_back(kv.key());
    return out;
}

const char* const kFixtures[] = {"engine-manifest.json", "processor-manifest.json",
                                 "cloud-manifest.json", "minimal-manifest.json"};

TEST(ManifestWrite, MembersInTableOrderThenExtras) {
    auto m = read_manifest_text(fixture_text("engine-manifest.json"));
    ASSERT_OK(m);
    const Value out = manifest_to_value(*m);
    EXPECT_EQ(keys_of(out),
              (std::vector<std::string>{
                  "id", "name", "version", "kind", "hostMinVersion", "platforms", "capabilities",
                  "slots", "assets", "executable", "presets", "engine", "configSchema", "license",
                  "modelLicenses", "author", "bugUrl", "homepage", "x-build"}));
    // the whole written form, indented as the store writes "manifest.json"
    EXPECT_EQ(manifest_to_text(*m, 2) + "\n", fixture_text("engine-manifest.written.json"));
    // text and value writers agree
    EXPECT_EQ(manifest_to_text(*m), quarn_json::to_string(out));
}

TEST(ManifestWrite, AbsentMembersAreLeftOut) {
    auto m = read_manifest_value(fixture("minimal-manifest.json"));
    ASSERT_TRUE(m);
    EXPECT_EQ(manifest_to_text(*m),
              R"({"id":"vx.quarn.skin.night","name":"Night","version":"1.0.0","kind":"skin",)"
              R"("hostMinVersion":"0.1.0","capabilities":[],"assets":[],"license":"MIT",)"
              R"("author":{"name":"A"}})");
    m->bug_url = "https://b";
    m->executable.emplace();
    m->executable->bin = "run";
    m->extra.emplace("later", 1.0);
    EXPECT_EQ(manifest_to_text(*m),
              R"({"id":"vx.quarn.skin.night","name":"Night","version":"1.0.0","kind":"skin",)"
              R"("hostMinVersion":"0.1.0","capabilities":[],"assets":[],)"
              R"("executable":{"bin":"run"},"license":"MIT","author":{"name":"A"},)"
              R"("bugUrl":"https://b","later":1})");
}

TEST(ManifestWrite, ReadWriteReadIsStable) {
    for (const char* name : kFixtures) {
        auto first = read_manifest_text(fixture_text(name));
        ASSERT_TRUE(first) << name;
        const std::string written = manifest_to_text(*first, 2);
        auto second = read_manifest_text(written);
        ASSERT_OK(second) << name;
        EXPECT_EQ(*second, *first) << name;
        EXPECT_EQ(manifest_to_text(*second, 2), written) << name;
        // through parsed values as well
        auto third = read_manifest_value(manifest_to_value(*second));
        ASSERT_TRUE(third) << name;
        EXPECT_EQ(*third, *first) << name;
    }
}

TEST(ManifestWrite, NumbersSettleAfterOnePass) {
    // non-canonical numbers change once (1.0 to 1, 1.50 to 1.5) and then stay
    const Value v =
        manifest_with(R"({"x":[1.0,1.50,-0.0,1e2,12345678901234567890],"configSchema":{"a":2.0},)"
                      R"("assets":[{"path":"p","sha256":"s","bytes":1e3,"sources":[]}]})");
    auto first = read_manifest_value(v);
    ASSERT_TRUE(first);
    const std::string once = manifest_to_text(*first);
    EXPECT_NE(once.find(R"("x":[1,1.5,0,100,12345678901234567000])"), std::string::npos) << once;
    EXPECT_NE(once.find(R"("configSchema":{"a":2})"), std::string::npos) << once;
    EXPECT_NE(once.find(R"("bytes":1000,)"), std::string::npos) << once;
    auto second = read_manifest_text(once);
    ASSERT_TRUE(second);
    EXPECT_EQ(manifest_to_text(*second), once);
}

TEST(ManifestWrite, CopiesAreIndependent) {
    auto m = read_manifest_text(fixture_text("engine-manifest.json"));
    ASSERT_TRUE(m);
    PluginManifest copy = *m;
    copy.executable->args->push_back("--extra");
    copy.assets[0].sources[0].extra["mirror"] = "us";
    copy.config_schema->erase("type");
    EXPECT_EQ(m->executable->args->size(), 1u);
    EXPECT_EQ(m->assets[0].sources[0].extra.at("mirror"), "eu");
    EXPECT_TRUE(m->config_schema->contains("type"));
    EXPECT_NE(copy, *m);
}

TEST(SidecarManifest, IsReadFromTheWrittenManifest) {
    auto engine = read_manifest_text(fixture_text("engine-manifest.json"));
    ASSERT_TRUE(engine);
    auto s = quarn_sdk::sidecar::sidecar_manifest(*engine);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->id, "vx.quarn.engine.acestep");
    EXPECT_EQ(s->version, "2.1.0-beta.1+build.5");
    EXPECT_EQ(s->kind, "engine");
    ASSERT_TRUE(s->executable);
    EXPECT_EQ(*s->executable, *engine->executable); // overrides and extra members included

    auto skin = read_manifest_text(fixture_text("minimal-manifest.json"));
    ASSERT_TRUE(skin);
    auto reduced = quarn_sdk::sidecar::sidecar_manifest(*skin);
    ASSERT_TRUE(reduced);
    EXPECT_EQ(reduced->kind, "skin");
    EXPECT_FALSE(reduced->executable);
}

TEST(CatalogWrite, EntriesWriteManifestChannelPublishedAtThenExtras) {
    auto m = read_manifest_value(fixture("minimal-manifest.json"));
    ASSERT_TRUE(m);
    quarn_sdk::catalog::Catalog c;
    c.generated_at = "2025-01-01T00:00:00Z";
    quarn_sdk::catalog::CatalogEntry bare{*m, std::nullopt, std::nullopt,
                                          json(R"({"rank":2.0})").get_object(),
                                          json(R"({"ignored":true})").get_object()};
    quarn_sdk::catalog::CatalogEntry full{
        *m, quarn_sdk::catalog::CatalogChannel::Beta, "2025-01-02", {}, {}};
    c.plugins = {bare, full};
    c.extra = json(R"({"notes":"n","count":3.0})").get_object();
    const std::string manifest = manifest_to_text(*m);
    EXPECT_EQ(quarn_json::to_string(quarn_sdk::catalog::catalog_to_value(c)),
              R"({"schemaVersion":1,"generatedAt":"2025-01-01T00:00:00Z","plugins":[{"manifest":)" +
                  manifest + R"(,"rank":2},{"manifest":)" + manifest +
                  R"(,"channel":"beta","publishedAt":"2025-01-02"}],"notes":"n","count":3})");
}

TEST(InstalledSkinWrite, OptionalMembersOnlyWhenPresentAndTokensByName) {
    quarn_sdk::skin::InstalledSkin s{"night",      "Night",
                                     "1.0.0",      std::nullopt,
                                     std::nullopt, {{"wave.fg", "#fff"}, {"color.accent", "#f06"}},
                                     std::nullopt};
    EXPECT_EQ(
        quarn_json::to_text(s),
        R"({"id":"night","name":"Night","version":"1.0.0","tokens":{"color.accent":"#f06","wave.fg":"#fff"}})");
    s.theme = quarn_sdk::skin::SkinTheme::Light;
    s.extends = "default";
    s.css = "a{}";
    s.tokens.clear();
    EXPECT_EQ(
        quarn_json::to_text(s),
        R"({"id":"night","name":"Night","version":"1.0.0","theme":"light","extends":"default","tokens":{},"css":"a{}"})");
}

} // namespace

} // namespace manifest_write_test
