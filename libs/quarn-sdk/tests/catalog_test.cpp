// Catalog documents: document rules, entry rules, every entry's manifest validated, and the typed
// catalog built only when nothing is wrong.
#include "quarn_sdk/validate.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace catalog_test {

namespace {

using namespace quarn_sdk::testing;
using quarn_sdk::validate::CatalogKind;
using quarn_sdk::validate::parse_catalog;

using Messages = std::vector<std::string>;

Messages messages_of(const Value& v, CatalogKind kind = CatalogKind::Public) {
    auto r = parse_catalog(v, kind);
    if (r) return {};
    return r.error().messages();
}

// A catalog with the given entries (JSON texts), schema 1 and a generation time.
Value catalog_of(std::initializer_list<std::string> entries,
                 std::string_view head = R"("schemaVersion":1,"generatedAt":"t")") {
    std::string text = "{" + std::string(head) + ",\"plugins\":[";
    bool first = true;
    for (const auto& e : entries) {
        if (!first) text += ",";
        text += e;
        first = false;
    }
    return json(text + "]}");
}

std::string entry(std::string_view manifest, std::string_view more = "") {
    std::string out = "{\"manifest\":" + std::string(manifest);
    if (!more.empty()) out += "," + std::string(more);
    return out + "}";
}

const std::string kGood = std::string(kMinimal);

std::string evaluated(std::string_view status, std::string_view distribution) {
    return quarn_json::to_string(manifest_with(
        R"({"kind":"processor","evaluation":{"status":")" + std::string(status) +
        R"(","distribution":")" + std::string(distribution) +
        R"(","codeLicense":"MIT","dependencyLicenses":[],"termsUrl":"https://t","noticePath":"N",)"
        R"("upstreamRevision":"r","acknowledgement":"a"}})"));
}

TEST(Catalog, DocumentRules) {
    const std::string restricted =
        "catalog.plugins[0].manifest.evaluation: restricted processor evaluation metadata is "
        "not allowed in the public catalog";
    struct Case {
        Value input;
        Messages want;
    } cases[] = {
        {json("[]"), {"catalog: expected an object"}},
        {json("null"), {"catalog: expected an object"}},
        {json("{}"),
         {"catalog.schemaVersion: expected 1", "catalog.generatedAt: expected an ISO string",
          "catalog.plugins: expected an array"}},
        {catalog_of({}, R"("schemaVersion":2,"generatedAt":"t")"),
         {"catalog.schemaVersion: expected 1"}},
        {catalog_of({}, R"("schemaVersion":"1","generatedAt":"")"),
         {"catalog.schemaVersion: expected 1"}},
        {catalog_of({}, R"("schemaVersion":1.0,"generatedAt":"")"), {}},
        {catalog_of({}, R"("schemaVersion":1,"generatedAt":5)"),
         {"catalog.generatedAt: expected an ISO string"}},
        {json(R"({"schemaVersion":1,"generatedAt":"t","plugins":{}})"),
         {"catalog.plugins: expected an array"}},
        {catalog_of({"7", entry(kGood)}), {"catalog.plugins[0]: expected an object"}},
        {catalog_of({"{}"}), {"catalog.plugins[0].manifest: expected an object"}},
        {catalog_of({entry(kGood, R"("channel":"nightly")")}),
         {"catalog.plugins[0].channel: expected \"stable\" or \"beta\""}},
        {catalog_of({entry(kGood, R"("channel":null,"publishedAt":1)")}),
         {"catalog.plugins[0].channel: expected \"stable\" or \"beta\"",
          "catalog.plugins[0].publishedAt: expected an ISO string"}},
        {catalog_of({entry(evaluated("evaluation-only", "public-catalog"))}), {restricted}},
        {catalog_of({entry(evaluated("commercial-candidate", "vendor-direct-only"))}),
         {restricted}},
        {catalog_of({entry(evaluated("commercial-candidate", "public-catalog"))}), {}},
        // a bad manifest's messages come first, then the entry's own, then the next entry's
        {catalog_of(
             {entry(R"({"id":"x"})", R"("channel":"edge")"), entry(kGood, R"("channel":"Beta")")}),
         {"catalog.plugins[0].manifest.id: expected a reverse-DNS id (e.g. "
          "vx.quarn.engine.acestep)",
          "catalog.plugins[0].manifest.name: expected a non-empty string",
          "catalog.plugins[0].manifest.version: expected a SemVer string",
          "catalog.plugins[0].manifest.kind: unknown plugin kind",
          "catalog.plugins[0].manifest.hostMinVersion: expected a SemVer string",
          "catalog.plugins[0].manifest.license: expected a non-empty string",
          "catalog.plugins[0].manifest.capabilities: expected an array of strings",
          "catalog.plugins[0].manifest.assets: expected an array",
          "catalog.plugins[0].manifest.author: expected an object",
          "catalog.plugins[0].channel: expected \"stable\" or \"beta\"",
          "catalog.plugins[1].channel: expected \"stable\" or \"beta\""}},
        // document rules come before the entries
        {catalog_of({entry("[]")}, R"("schemaVersion":0,"generatedAt":"t")"),
         {"catalog.schemaVersion: expected 1", "catalog.plugins[0].manifest: expected an object"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messages_of(c.input), c.want) << quarn_json::to_string(c.input);
}

TEST(Catalog, PrivateLabCatalogTakesOnlyEvaluatedProcessorsOutsideThePublicDistribution) {
    const std::string only_evaluated = "lab catalog.plugins[0].manifest.evaluation: a private lab "
                                       "catalog may contain only evaluated processor plugins";
    const std::string not_public = "lab catalog.plugins[0].manifest.evaluation: private lab "
                                   "entries must not use the public-catalog distribution";
    const std::string unevaluated_processor =
        quarn_json::to_string(manifest_with(R"({"kind":"processor"})"));
    struct Case {
        std::string entry;
        Messages want;
    } cases[] = {
        {entry(kGood), {only_evaluated}}, // an engine pack
        {entry(unevaluated_processor), {only_evaluated}},
        {entry(evaluated("commercial-candidate", "public-catalog")), {not_public}},
        {entry(evaluated("evaluation-only", "public-catalog")), {not_public}},
        {entry(evaluated("evaluation-only", "private-lab")), {}},
        {entry(evaluated("commercial-candidate", "vendor-direct-only")), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messages_of(catalog_of({c.entry}), CatalogKind::Lab), c.want) << c.entry;
    // Document problems carry the lab catalog's root too.
    EXPECT_EQ(messages_of(json("{}"), CatalogKind::Lab),
              (Messages{"lab catalog.schemaVersion: expected 1",
                        "lab catalog.generatedAt: expected an ISO string",
                        "lab catalog.plugins: expected an array"}));
}

TEST(Catalog, TypedCatalogKeepsEntriesExtrasAndManifestOrder) {
    auto c = parse_catalog(fixture("catalog.json"));
    ASSERT_OK(c);
    EXPECT_EQ(c->schema_version, 1u);
    EXPECT_EQ(c->generated_at, "2025-01-01T00:00:00Z");
    EXPECT_EQ(quarn_json::to_string(Value(c->extra)), R"({"notes":"weekly"})");
    ASSERT_EQ(c->plugins.size(), 2u);
    const auto& first = c->plugins[0];
    EXPECT_EQ(first.manifest.version, "1.0.0");
    EXPECT_EQ(first.channel, quarn_sdk::catalog::CatalogChannel::Stable);
    EXPECT_EQ(first.published_at, "2025-01-01");
    // an entry-level "evaluation" is an extra member, untouched by the rules
    EXPECT_EQ(quarn_json::to_string(Value(first.extra)), R"({"evaluation":{"status":"blocked"}})");
    // the manifest object as given, "name" before "id"
    EXPECT_EQ(first.manifest_object.begin()->key(), "name");
    const auto& second = c->plugins[1];
    EXPECT_FALSE(second.channel);
    EXPECT_FALSE(second.published_at);
    EXPECT_TRUE(second.extra.empty());

    // written back: named members, then the extras, each manifest by the manifest writer
    const std::string m0 = quarn_sdk::manifest::manifest_to_text(first.manifest);
    const std::string m1 = quarn_sdk::manifest::manifest_to_text(second.manifest);
    EXPECT_EQ(m0.rfind(R"({"id":"vx.quarn.skin.night","name":"Night")", 0),
              0u); // table order, not the catalog's
    EXPECT_EQ(
        quarn_json::to_string(quarn_sdk::catalog::catalog_to_value(*c)),
        R"({"schemaVersion":1,"generatedAt":"2025-01-01T00:00:00Z","plugins":[{"manifest":)" + m0 +
            R"(,"channel":"stable","publishedAt":"2025-01-01","evaluation":{"status":"blocked"}},{"manifest":)" +
            m1 + R"(}],"notes":"weekly"})");
}

TEST(Catalog, DuplicateEntriesAndRepeatedMembers) {
    // two entries with one id and version are both kept; a repeated member takes its last value
    auto c = parse_catalog(catalog_of(
        {entry(kGood), entry(kGood),
         entry(std::string(kMinimal).insert(kMinimal.size() - 1, R"(,"version":"9.9.9")"))}));
    ASSERT_OK(c);
    ASSERT_EQ(c->plugins.size(), 3u);
    EXPECT_EQ(c->plugins[0].manifest, c->plugins[1].manifest);
    EXPECT_EQ(c->plugins[2].manifest.version, "9.9.9");
}

} // namespace

} // namespace catalog_test
