#include "quarn_adapters/offers.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace offer_catalog_test {

namespace {

using namespace quarn_adapters::offers;
using quarn_json::Array;
using quarn_json::Object;
using quarn_json::Value;

const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";

Object file(const std::string& origin, const std::string& path, std::uint64_t bytes,
            const std::string& revision = kRevision) {
    Object f;
    f["path"] = path;
    f["bytes"] = bytes;
    f["sha256"] = std::string(64, 'd');
    f["url"] = origin + "/maker/repo/resolve/" + revision + "/" + path;
    return f;
}

// A well-formed catalogue entry with two download files of 100 and 50 bytes.
Object entry(const std::string& id, const char* lane,
             const std::string& origin = std::string(kDefaultHubOrigin)) {
    Object o;
    o["id"] = id;
    o["name"] = "Name " + id;
    o["maker"] = "maker";
    o["description"] = "A style.";
    o["tags"] = Array{"bass"};
    o["format"] = "peft";
    o["bytes"] = 150;
    o["sourceUrl"] = "https://example.org/" + id;
    o["sourceRevision"] = kRevision;
    o["claimedLicense"] = "MIT (publisher claim)";
    o["terms"] = "Read them.";
    o["claimedBaseModel"] = "ACE-Step 1.5";
    o["compatibility"] = "unverified";
    o["rights"] = "commercial-claim";
    o["requiresRiskAcknowledgement"] = true;
    o["installable"] = true;
    o["trigger"] = "warm";
    o["defaultScale"] = 0.6;
    o["lane"] = lane;
    o["download"] = Object{{"files", Array{file(origin, "adapter_config.json", 100),
                                           file(origin, "adapter_model.safetensors", 50)}}};
    return o;
}

Object reference_only(const std::string& id) {
    Object o = entry(id, "experimental");
    o["installable"] = false;
    o["bytes"] = 0;
    o["download"].get_object()["files"] = Array{};
    o["availabilityNote"] = "No adapter-weight file is published.";
    return o;
}

std::string lane(std::initializer_list<Object> entries) {
    Array a;
    for (const auto& e : entries)
        a.push_back(e);
    return quarn_json::to_string(Value(a));
}

TEST(OfferCatalog, LoadsBothLanesInOrderAndLooksOffersUp) {
    auto catalog =
        OfferCatalog::from_json(lane({entry("a", "community"), entry("b", "community")}),
                                lane({entry("a", "experimental"), reference_only("ref")}));
    ASSERT_OK(catalog);
    const auto offers = catalog->adapter_offers();
    ASSERT_EQ(offers.size(), 4u);
    EXPECT_EQ(offers[0].id, "a");
    EXPECT_EQ(offers[1].id, "b");
    EXPECT_EQ(offers[2].lane, AdapterOfferLane::Experimental);
    EXPECT_EQ(offers[3].id, "ref");
    EXPECT_EQ(offers[0].default_scale, 0.6);
    EXPECT_FALSE(offers[3].installable);
    EXPECT_EQ(offers[3].availability_note, "No adapter-weight file is published.");

    auto b = catalog->downloadable_adapter_offer("b");
    ASSERT_TRUE(b);
    ASSERT_EQ((*b)->download.files.size(), 2u);
    EXPECT_EQ((*b)->download.files[1].path, "adapter_model.safetensors");
    EXPECT_EQ((*b)->download.files[0].bytes, 100u);
    for (const char* id : {"ref", "missing", ""}) {
        auto r = catalog->downloadable_adapter_offer(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().display(),
                  "This community style is not available for in-app installation");
    }
}

TEST(OfferCatalog, EntryChecksInOrder) {
    using Edit = std::function<void(Object&)>;
    auto files = [](Object& o) -> Array& {
        return o["download"].get_object()["files"].get_array();
    };
    auto first_file = [&](Object& o) -> Object& { return files(o)[0].get_object(); };
    struct Case {
        const char* what;
        Edit edit;
        const char* label;
    } cases[] = {
        {"empty name", [](Object& o) { o["name"] = ""; }, "identity copy"},
        {"maker missing", [](Object& o) { o.erase("maker"); }, "identity copy"},
        {"empty tags", [](Object& o) { o["tags"] = Array{}; }, "tags"},
        {"empty tag",
         [](Object& o) {
             o["tags"] = Array{"a", ""};
         },
         "tags"},
        {"unknown format", [](Object& o) { o["format"] = "lora"; }, "format"},
        {"plain http source", [](Object& o) { o["sourceUrl"] = "http://example.org"; },
         "source url"},
        {"bare scheme", [](Object& o) { o["sourceUrl"] = "https:/"; }, "source url"},
        {"uppercase revision", [](Object& o) { o["sourceRevision"] = std::string(40, 'A'); },
         "source revision"},
        {"short revision", [](Object& o) { o["sourceRevision"] = kRevision.substr(1); },
         "source revision"},
        {"terms empty", [](Object& o) { o["terms"] = ""; }, "publisher claims"},
        {"compatibility", [](Object& o) { o["compatibility"] = "Unverified"; }, "compatibility"},
        {"rights", [](Object& o) { o["rights"] = "all"; }, "rights"},
        {"risk flag false", [](Object& o) { o["requiresRiskAcknowledgement"] = false; },
         "risk acknowledgement flag"},
        {"other lane", [](Object& o) { o["lane"] = "experimental"; }, "lane"},
        {"installable text", [](Object& o) { o["installable"] = "yes"; }, "installable flag"},
        {"empty trigger", [](Object& o) { o["trigger"] = ""; }, "notes"},
        {"null note", [](Object& o) { o["availabilityNote"] = nullptr; }, "notes"},
        {"zero scale", [](Object& o) { o["defaultScale"] = 0; }, "default scale"},
        {"null scale", [](Object& o) { o["defaultScale"] = nullptr; }, "default scale"},
        {"no download", [](Object& o) { o.erase("download"); }, "download files"},
        {"files not a list",
         [](Object& o) {
             o["download"] = Object{{"files", 1}};
         },
         "download files"},
        {"empty path", [&](Object& o) { first_file(o)["path"] = ""; }, "download file path"},
        {"zero file bytes", [&](Object& o) { first_file(o)["bytes"] = 0; }, "download file bytes"},
        {"file digest", [&](Object& o) { first_file(o)["sha256"] = std::string(64, 'D'); },
         "download file sha256"},
        {"other host",
         [&](Object& o) {
             first_file(o) = file("https://example.org", "adapter_config.json", 100);
         },
         "download file url host"},
        {"host as a prefix of another",
         [&](Object& o) {
             first_file(o) = file("https://huggingface.co.example", "adapter_config.json", 100);
         },
         "download file url host"},
        {"other revision",
         [&](Object& o) {
             first_file(o) = file(std::string(kDefaultHubOrigin), "adapter_config.json", 100,
                                  std::string(40, 'e'));
         },
         "download file revision pin"},
        {"installable without files",
         [&](Object& o) {
             files(o).clear();
             o["bytes"] = 0;
         },
         "installable without files"},
        {"bytes off by one", [](Object& o) { o["bytes"] = 151; },
         "bytes must equal the sum of download file bytes"},
        {"fractional sizes that add up",
         [&](Object& o) {
             first_file(o)["bytes"] = 99.5;
             o["bytes"] = 149.5;
         },
         "invalid type: floating point `149.5`, expected u64"},
    };
    for (const auto& c : cases) {
        Object e = entry("kawaii-future-bass-v1", "community");
        c.edit(e);
        auto r = OfferCatalog::from_json(lane({e}), "[]");
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().display(),
                  std::string("Malformed curated style offer kawaii-future-bass-v1: ") + c.label)
            << c.what;
    }

    // without a usable id the entry is named "(missing id)"
    for (Value id : {Value(nullptr), Value(""), Value(7)}) {
        Object e = entry("x", "community");
        if (id.is_null())
            e.erase("id");
        else
            e["id"] = id;
        auto r = OfferCatalog::from_json(lane({e}), "[]");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Malformed curated style offer (missing id): id");
    }
    // a reference-only entry needs no files
    EXPECT_TRUE(OfferCatalog::from_json("[]", lane({reference_only("demon-reference-v1")})));
    // an experimental entry claiming the community lane
    auto wrong_lane = OfferCatalog::from_json("[]", lane({entry("e", "community")}));
    ASSERT_FALSE(wrong_lane);
    EXPECT_EQ(wrong_lane.error().display(), "Malformed curated style offer e: lane");
}

TEST(OfferCatalog, LaneFailures) {
    auto not_json = OfferCatalog::from_json("[", "[]");
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().display(), "Curated community offer data is not valid JSON: EOF "
                                          "while parsing a list at line 1 column 1");
    auto not_array = OfferCatalog::from_json("[]", R"({"entries":[]})");
    ASSERT_FALSE(not_array);
    EXPECT_EQ(not_array.error().display(), "Curated experimental offer data is not an array");
    auto repeated =
        OfferCatalog::from_json(lane({entry("a", "community"), entry("a", "community")}), "[]");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().display(), "Curated community offer data repeats an id");
    // a malformed entry after the repetition is reported first: every entry is checked before ids
    Object broken = entry("b", "community");
    broken["tags"] = Array{};
    auto both = OfferCatalog::from_json(
        lane({entry("a", "community"), entry("a", "community"), broken}), "[]");
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().display(), "Malformed curated style offer b: tags");
    // the community lane fails first
    auto first = OfferCatalog::from_json("{}", "[");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().lane, AdapterOfferLane::Community);
}

TEST(OfferCatalog, HubOriginIsASetting) {
    const std::string origin = "https://models.example.internal";
    auto catalog = OfferCatalog::from_json(lane({entry("a", "community", origin)}), "[]", origin);
    ASSERT_OK(catalog);

    // the default origin is not the configured one
    auto other = OfferCatalog::from_json(lane({entry("a", "community")}), "[]", origin);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().display(), "Malformed curated style offer a: download file url host");
    // the comparison covers the configured origin's whole length, then "/"
    auto longer =
        OfferCatalog::from_json(lane({entry("a", "community", origin + "x")}), "[]", origin);
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().display(), "Malformed curated style offer a: download file url host");
    auto shorter_origin = OfferCatalog::from_json(lane({entry("a", "community", "https://hf.co")}),
                                                  "[]", "https://hf.co");
    EXPECT_TRUE(shorter_origin);
}

} // namespace

} // namespace offer_catalog_test
