#include "quarn_adapters/offers.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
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

// An entry listed for display only may lack the catalogue data an install needs; once it is
// installable every check holds again.
TEST(OfferCatalog, DataChecksHoldForInstallableEntriesOnly) {
    const std::vector<std::pair<std::string, std::function<void(Object&)>>> missing{
        {"identity copy", [](Object& e) { e["maker"] = ""; }},
        {"identity copy", [](Object& e) { e["description"] = ""; }},
        {"source url", [](Object& e) { e["sourceUrl"] = ""; }},
        {"source revision", [](Object& e) { e["sourceRevision"] = ""; }},
        {"publisher claims", [](Object& e) { e["terms"] = ""; }},
        {"bytes must equal the sum of download file bytes", [](Object& e) { e["bytes"] = 150; }},
    };
    for (const auto& [label, edit] : missing) {
        Object listed = reference_only("listed");
        edit(listed);
        EXPECT_TRUE(OfferCatalog::from_json("[]", lane({listed}))) << label;
        Object installable = entry("inst", "experimental");
        edit(installable);
        if (label.starts_with("bytes")) installable["bytes"] = 149;
        auto r = OfferCatalog::from_json("[]", lane({installable}));
        ASSERT_FALSE(r) << label;
        EXPECT_EQ(r.error().display(), "Malformed curated style offer inst: " + label);
    }
    // What the table fixes is still required of every entry.
    const std::vector<std::pair<std::string, std::function<void(Object&)>>> fixed{
        {"identity copy", [](Object& e) { e["name"] = ""; }},
        {"publisher claims", [](Object& e) { e["claimedLicense"] = ""; }},
        {"publisher claims", [](Object& e) { e["claimedBaseModel"] = ""; }},
        {"bytes must equal the sum of download file bytes", [](Object& e) { e["bytes"] = "0"; }},
    };
    for (const auto& [label, edit] : fixed) {
        Object listed = reference_only("listed");
        edit(listed);
        auto r = OfferCatalog::from_json("[]", lane({listed}));
        ASSERT_FALSE(r) << label;
        EXPECT_EQ(r.error().display(), "Malformed curated style offer listed: " + label);
    }
    // The validators are reachable one by one.
    const Value one = entry("v", "community");
    auto validated = validate_offer(one, AdapterOfferLane::Community);
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated->download.files.size(), 2u);
    auto size = validate_file("v", Value(file(std::string(kDefaultHubOrigin), "w.safetensors", 42)),
                              kRevision);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 42.0);
    auto unpinned = validate_file(
        "v", Value(file(std::string(kDefaultHubOrigin), "w.safetensors", 42, std::string(40, 'e'))),
        kRevision);
    ASSERT_FALSE(unpinned);
    EXPECT_EQ(unpinned.error().display(),
              "Malformed curated style offer v: download file revision pin");
    auto not_array = validate_offers(Value(Object{}), AdapterOfferLane::Experimental);
    ASSERT_FALSE(not_array);
    EXPECT_EQ(not_array.error().display(), "Curated experimental offer data is not an array");
}

// The first entry with the id decides, even when a later one of the other lane could install.
TEST(OfferCatalog, LookupTakesTheFirstEntryWithTheId) {
    auto listed_first = OfferCatalog::from_json(lane({[] {
                                                    Object e = reference_only("same");
                                                    e["lane"] = "community";
                                                    return e;
                                                }()}),
                                                lane({entry("same", "experimental")}));
    ASSERT_OK(listed_first);
    EXPECT_FALSE(listed_first->downloadable_adapter_offer("same"));
    auto installable_first =
        OfferCatalog::from_json(lane({entry("same", "community")}), lane({reference_only("same")}));
    ASSERT_OK(installable_first);
    auto found = installable_first->downloadable_adapter_offer("same");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->offer.lane, AdapterOfferLane::Community);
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

namespace builtin_test {
namespace {

using namespace quarn_adapters::offers;

// The reviewed table: ids, names, lanes, formats, sizes and claims, in catalogue order.
struct Row {
    const char* id;
    const char* name;
    AdapterOfferLane lane;
    const char* format;
    std::uint64_t bytes;
    const char* license;
    const char* base_model;
    std::optional<double> scale;
    std::optional<std::string> trigger;
};

TEST(BuiltinOffers, HoldTheReviewedTableInOrderNoneInstallableWithoutFileData) {
    using L = AdapterOfferLane;
    const std::string b15 = "ACE-Step 1.5 (publisher claim)";
    const std::string both = "ACE-Step 1.5 Base and Turbo (publisher claim)";
    const std::vector<Row> rows{
        {"kawaii-future-bass-v1", "Kawaii Future Bass", L::Community, "safetensors", 176210656,
         "Apache-2.0 (publisher claim)", "ACE-Step 1.5", 0.8, "future bass, bright melodic drop"},
        {"chinese-new-year-v1",
         "Chinese New Year",
         L::Community,
         "peft",
         88131333,
         "CreativeML Open RAIL-M (publisher claim)",
         "ACE-Step 1.5 DiT",
         {},
         {}},
        {"deathstep-v1", "DEATHSTEP", L::Community, "safetensors", 88130248,
         "Other (publisher claim)", "ACE-Step 1.5", 0.7, "deathstep, growl"},
        {"ambient-dream-v1", "Ambient Dream", L::Community, "peft", 88131333,
         "MIT (publisher claim)", "ACE-Step 1.5 Turbo", 0.6, "ambient_dream1"},
        {"raspy-instrumental-v1",
         "Raspy Instrumental",
         L::Community,
         "peft",
         176211709,
         "MIT (publisher claim)",
         both.c_str(),
         0.5,
         {}},
        {"raspy-vocals-v1",
         "Raspy Vocals",
         L::Community,
         "peft",
         176211709,
         "MIT (publisher claim)",
         both.c_str(),
         0.5,
         {}},
        {"raspy-balanced-v1",
         "Raspy Blend",
         L::Community,
         "peft",
         176234477,
         "MIT (publisher claim)",
         both.c_str(),
         0.6,
         {}},
        {"russian-pop-v1",
         "Russian Pop",
         L::Community,
         "peft",
         176211709,
         "Not supplied",
         b15.c_str(),
         0.7,
         {}},
        {"funk-dora-v2",
         "FUNK_A DoRA",
         L::Experimental,
         "safetensors",
         164959808,
         "Other (publisher claim)",
         "ACE-Step Base DiT at 50 steps",
         {},
         {}},
        {"super-eurobeats-v1",
         "Super Eurobeats",
         L::Experimental,
         "safetensors",
         176231008,
         "Apache-2.0 (publisher claim)",
         b15.c_str(),
         {},
         {}},
        {"acoustic-guitar-v1",
         "Acoustic Guitar",
         L::Experimental,
         "safetensors",
         176210656,
         "MIT (publisher claim)",
         b15.c_str(),
         {},
         {}},
        {"acoustic-vocal-merge-v1",
         "Acoustic Vocal Merge",
         L::Experimental,
         "safetensors",
         176233424,
         "MIT (publisher claim)",
         b15.c_str(),
         {},
         {}},
        {"raspy-vocals-06-v1",
         "Raspy Vocals 60/40",
         L::Experimental,
         "safetensors",
         176233424,
         "MIT (publisher claim)",
         b15.c_str(),
         {},
         {}},
        {"raspy-instrumental-06-v1",
         "Raspy Instrumental 60/40",
         L::Experimental,
         "safetensors",
         176233424,
         "MIT (publisher claim)",
         b15.c_str(),
         {},
         {}},
        {"russian-rap-final-v1",
         "Russian Rap Final",
         L::Experimental,
         "safetensors",
         176210656,
         "Not supplied",
         b15.c_str(),
         {},
         {}},
        {"zulu-final-v1",
         "Zulu Fine-tune",
         L::Experimental,
         "safetensors",
         176211424,
         "Apache-2.0 (publisher claim)",
         b15.c_str(),
         {},
         {}},
        {"redmond-refine-v1",
         "Redmond Refine",
         L::Experimental,
         "safetensors",
         132170688,
         "MIT (publisher claim)",
         b15.c_str(),
         {},
         {}},
        {"purple-posse-v1",
         "Purple Posse",
         L::Experimental,
         "safetensors",
         114117328,
         "Not supplied",
         b15.c_str(),
         {},
         {}},
        {"synthpop-v1",
         "Synthpop",
         L::Experimental,
         "safetensors",
         88130280,
         "Apache-2.0 (publisher claim)",
         b15.c_str(),
         {},
         {}},
        {"demon-reference-v1",
         "DEMON",
         L::Experimental,
         "safetensors",
         0,
         "MIT (publisher claim)",
         b15.c_str(),
         {},
         {}},
    };
    auto catalog = OfferCatalog::builtin();
    ASSERT_TRUE(catalog) << catalog.error().display();
    EXPECT_EQ(*catalog, *OfferCatalog::builtin()); // one catalogue for the process
    const auto offers = (*catalog)->adapter_offers();
    ASSERT_EQ(offers.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& o = offers[i];
        const auto& r = rows[i];
        SCOPED_TRACE(r.id);
        EXPECT_EQ(o.id, r.id);
        EXPECT_EQ(o.name, r.name);
        EXPECT_EQ(o.lane, r.lane);
        EXPECT_EQ(quarn_json::tag_of(o.format), r.format);
        EXPECT_EQ(o.bytes, r.bytes);
        EXPECT_EQ(o.claimed_license, r.license);
        EXPECT_EQ(o.claimed_base_model, r.base_model);
        EXPECT_EQ(o.default_scale, r.scale);
        EXPECT_EQ(o.trigger, r.trigger);
        EXPECT_TRUE(o.requires_risk_acknowledgement);
        // No file data is held for any entry: none can be installed, and no text is made up.
        EXPECT_FALSE(o.installable);
        EXPECT_TRUE(o.maker.empty() && o.description.empty() && o.terms.empty() &&
                    o.source_url.empty() && o.source_revision.empty());
        EXPECT_FALSE(o.tags.empty());
        EXPECT_TRUE((*catalog)->entries()[i].download.files.empty());
        auto install = (*catalog)->downloadable_adapter_offer(r.id);
        ASSERT_FALSE(install);
        EXPECT_EQ(install.error().display(),
                  "This community style is not available for in-app installation");
    }
    EXPECT_EQ(offers[8].availability_note, "Your installed engine is Turbo-only; this remains an "
                                           "Experimental download and proof candidate.");
    EXPECT_EQ(offers[19].availability_note,
              "No adapter-weight file is published; use Source & terms to follow the project.");
    EXPECT_EQ(std::count_if(offers.begin(), offers.end(),
                            [](const auto& o) { return o.availability_note.has_value(); }),
              2);
}

} // namespace
} // namespace builtin_test
