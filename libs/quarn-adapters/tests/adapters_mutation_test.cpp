// The library document and the offer catalogue are read from text the user's disk or the
// program holds; damaged text must be refused, never crash, and whatever is accepted must write
// back into a document that is accepted again.
#include "quarn_adapters/library.hpp"
#include "quarn_adapters/offers.hpp"

#include "json_mutator.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

namespace adapters_mutation_test {

namespace {

using namespace quarn_adapters;

constexpr int kRounds = 2000;

const std::string kHex(64, 'a');

std::string library_text() {
    const std::string entry =
        R"({"id":"peft-)" + kHex + R"(","format":"peft","sha256":")" + kHex +
        R"(","bytes":150,"importedAt":1,"files":[{"name":"adapter_model.safetensors",)"
        R"("sha256":")" +
        kHex + R"(","bytes":100},{"name":"adapter_config.json","sha256":")" + kHex +
        R"(","bytes":50}],"displayName":"Warm","sourceOfferId":"o","origin":"yours",)"
        R"("visibility":"private","trainingVersion":1,"acknowledgedAt":1})";
    const std::string single =
        R"({"id":"safetensors-)" + kHex + R"(","format":"safetensors","sha256":")" + kHex +
        R"(","bytes":7,"importedAt":-3,"files":[{"name":"adapter.safetensors",)"
        R"("sha256":")" +
        kHex + R"(","bytes":7}],"displayName":"","acknowledgedAt":9})";
    return R"({"version":1,"adapters":[)" + entry + "," + single + "]}";
}

TEST(AdapterLibraryDocument, SurvivesMutatedTextAndRewritesWhatItAccepts) {
    quarn_test::JsonMutator m(7301);
    const std::string seed = library_text();
    const auto seed_value = *quarn_json::parse(seed);
    ASSERT_TRUE(library::parse_document(seed));
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < kRounds; ++i) {
        const std::string texts[] = {m.mutate_text(seed),
                                     quarn_json::to_string(m.mutate_value(seed_value))};
        for (const auto& text : texts) {
            auto r = library::parse_document(text);
            if (!r) {
                ++refused;
                EXPECT_FALSE(r.error().display().empty());
                continue;
            }
            ++accepted;
            const std::string rewritten = library::document_text({1, *r});
            auto again = library::parse_document(rewritten);
            ASSERT_OK(again) << text;
            EXPECT_EQ(*again, *r) << text;
        }
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, kRounds / 2);
}

TEST(OfferCatalog, SurvivesMutatedLanes) {
    const std::string rev = "0123456789abcdef0123456789abcdef01234567";
    const std::string url = std::string(offers::kDefaultHubOrigin) + "/m/r/resolve/" + rev + "/w";
    const std::string seed =
        R"([{"id":"a","name":"A","maker":"m","description":"d","tags":["t"],"format":"safetensors","bytes":9,)"
        R"("sourceUrl":"https://example.org","sourceRevision":")" +
        rev +
        R"(","claimedLicense":"MIT","terms":"t","claimedBaseModel":"b","compatibility":"unverified",)"
        R"("rights":"unknown","requiresRiskAcknowledgement":true,"installable":true,"defaultScale":0.5,)"
        R"("lane":"community","download":{"files":[{"path":"w","bytes":9,"sha256":")" +
        kHex + R"(","url":")" + url + R"("}]}}])";
    quarn_test::JsonMutator m(7302);
    const auto seed_value = *quarn_json::parse(seed);
    ASSERT_TRUE(offers::OfferCatalog::from_json(seed, "[]"));
    int accepted = 0;
    for (int i = 0; i < kRounds; ++i) {
        const std::string texts[] = {m.mutate_text(seed),
                                     quarn_json::to_string(m.mutate_value(seed_value))};
        for (const auto& text : texts) {
            auto catalog = offers::OfferCatalog::from_json(text, "[]");
            if (!catalog) {
                EXPECT_FALSE(catalog.error().display().empty());
                continue;
            }
            ++accepted;
            // what loads keeps the catalogue's promises
            for (const auto& e : catalog->entries()) {
                std::uint64_t sum = 0;
                for (const auto& f : e.download.files) {
                    EXPECT_GT(f.bytes, 0u);
                    EXPECT_TRUE(f.url.starts_with(std::string(offers::kDefaultHubOrigin) + "/"));
                    sum += f.bytes;
                }
                EXPECT_EQ(sum, e.offer.bytes);
                EXPECT_TRUE(!e.offer.installable || !e.download.files.empty());
                EXPECT_TRUE(e.offer.requires_risk_acknowledgement);
                EXPECT_TRUE(!e.offer.default_scale || *e.offer.default_scale > 0);
            }
        }
    }
    EXPECT_GT(accepted, 0);
}

TEST(AdapterLibraryDocument, EntryCheckNeverCrashes) {
    quarn_test::JsonMutator m(7303);
    const auto seed = *quarn_json::parse(library_text());
    const auto& entry = seed.at("adapters").at(0);
    int passed = 0;
    for (int i = 0; i < kRounds; ++i) {
        const auto v = m.mutate_value(entry);
        if (library::entry_passes_check(v)) {
            ++passed;
            // an entry that passes the check has the shape the reader relies on
            EXPECT_TRUE(v.at("files").is_array());
        }
    }
    EXPECT_GT(passed, 0);
}

} // namespace

} // namespace adapters_mutation_test
