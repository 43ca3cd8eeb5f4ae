#include "quarn_library/store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace document_text_test {

namespace {

using namespace quarn_library;
using json::Json;

// The document's value written with the renderer's layout: what its text must be.
std::string reference(const store::LibraryData& doc) {
    return json::stringify(quarn_json::to_value(doc), 1u);
}

Json parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return *v;
}

TEST(LibraryDocumentText, EmptyDocument) {
    store::LibraryData doc;
    EXPECT_EQ(store::serialize_document(doc), reference(doc));
}

TEST(LibraryDocumentText, VariedRecordsWriteAsTheirValue) {
    std::mt19937_64 rng(11);
    const double numbers[] = {0.0,
                              -0.0,
                              1.0,
                              0.1,
                              1e21,
                              1.5e-7,
                              -3.25,
                              9007199254740993.0,
                              std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              1734000000000.0};
    const std::string texts[] = {"",
                                 "plain",
                                 "quote \" and \\ backslash",
                                 "tab\tline\nfeed\x01",
                                 "\xc3\xa9t\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x8e\xb5",
                                 "/slash"};
    auto pick_number = [&] { return numbers[rng() % std::size(numbers)]; };
    auto pick_text = [&] { return texts[rng() % std::size(texts)]; };
    auto maybe = [&] { return rng() % 2 == 0; };

    store::LibraryData doc;
    for (int i = 0; i < 300; ++i) {
        store::TrackRecord t;
        t.id = "id-" + std::to_string(i);
        t.created_at = quarn_json::Finite::or_zero(pick_number());
        t.updated_at = quarn_json::Finite::saturate(pick_number());
        t.name = pick_text();
        t.prompt = pick_text();
        if (maybe()) t.lyrics = pick_text();
        if (maybe()) t.requested_duration_sec = pick_number();
        if (maybe()) t.duration_sec = pick_number();
        if (maybe())
            t.audio = parsed(
                R"({"frames":9007199254740993,"durationSec":1.5,"codec":"pcm","n":null,"a":[],"o":{}})");
        t.file_path = pick_text();
        t.format = "wav";
        if (maybe()) t.preset = pick_text();
        if (maybe()) t.engine_plugin_id = pick_text();
        if (maybe()) t.engine_plugin_version = pick_text();
        if (maybe()) t.generation_job_id = pick_text();
        if (maybe()) t.seed = pick_number();
        if (maybe())
            t.config =
                maybe() ? parsed(R"({"bpm":120,"nested":{"x":[1,2.5,"\u0001"]}})") : Json(nullptr);
        t.rating = quarn_json::Finite::or_zero(pick_number());
        for (int n = static_cast<int>(rng() % 3); n > 0; --n)
            t.tags.push_back(pick_text());
        if (maybe()) t.cover_path = pick_text();
        if (maybe()) t.folder_id = pick_text();
        if (maybe()) {
            lineage::TrackLineage l{pick_text(), pick_text(),  std::nullopt, std::nullopt,
                                    pick_text(), std::nullopt, maybe()};
            if (maybe()) l.region = lineage::LineageRegion{pick_number(), pick_number()};
            if (maybe()) l.strength = pick_number();
            if (maybe()) l.request = parsed(R"({"prompt":"p","ids":[1,2],"deep":{"a":{"b":[]}}})");
            t.lineage = l;
        }
        if (maybe()) t.trashed_at = pick_number();
        if (maybe()) t.extra.emplace("truePeakDbtp", pick_number());
        if (maybe()) t.extra.emplace("zeta", parsed(R"([{"k":"v"},[],{}])"));
        if (i % 50 == 0) t.extra.emplace("name", "shadowing the named member");
        doc.tracks.push_back(std::move(t));
    }
    for (int i = 0; i < 20; ++i) {
        folders::FolderRecord f{"f" + std::to_string(i), pick_text(), pick_number(), pick_number(),
                                std::nullopt};
        if (maybe()) f.parent_id = pick_text();
        doc.folders.push_back(f);
        doc.prompts.push_back(prompts::PromptRecord{"p" + std::to_string(i), pick_text(),
                                                    pick_number(), pick_number(), pick_number(),
                                                    maybe()});
    }
    EXPECT_EQ(store::serialize_document(doc), reference(doc));
}

} // namespace

namespace {

TEST(LibraryDocumentText, ReusedTrackTextsMatchAFreshWrite) {
    store::LibraryData doc;
    for (int i = 0; i < 6; ++i) {
        store::TrackRecord t;
        t.id = "t" + std::to_string(i % 5); // t0 appears twice
        t.name = "n" + std::to_string(i);
        t.prompt = "p";
        t.file_path = "f";
        t.format = "wav";
        t.audio = parsed(R"({"frames":3})");
        doc.tracks.push_back(t);
    }
    store::TrackTexts texts;
    EXPECT_EQ(store::serialize_document(doc, nullptr, nullptr, texts),
              store::serialize_document(doc));
    ASSERT_EQ(texts.texts.size(), doc.tracks.size());

    store::LibraryData changed = doc;
    changed.tracks[2].name = "renamed";
    changed.tracks[3].audio->get_object()["frames"] = 4;
    changed.tracks.erase(changed.tracks.begin() + 1);
    changed.tracks.push_back(changed.tracks[0]);
    changed.tracks.back().id = "new";
    changed.tracks[4].seed = std::nan("");
    store::TrackTexts after;
    EXPECT_EQ(store::serialize_document(changed, &doc, &texts, after),
              store::serialize_document(changed));
    store::TrackTexts again;
    EXPECT_EQ(store::serialize_document(changed, &changed, &after, again),
              store::serialize_document(changed));
    // Texts that do not belong to the document are not used.
    store::TrackTexts stale{{"x"}};
    store::TrackTexts fresh;
    EXPECT_EQ(store::serialize_document(changed, &doc, &stale, fresh),
              store::serialize_document(changed));
}

} // namespace

namespace {

// Free-form members whose members only changed places: a fresh write shows the new order, so
// the text of the earlier record must not be reused.
TEST(LibraryDocumentText, ReorderedFreeFormMembersAreWrittenAnew) {
    store::TrackRecord base;
    base.id = "t";
    base.name = "n";
    base.prompt = "p";
    base.file_path = "f";
    base.format = "wav";
    base.audio = parsed(R"({"frames":3,"channels":2})");
    base.config = parsed(R"({"bpm":96,"keyscale":"A minor"})");
    base.extra = parsed(R"({"zeta":1,"alpha":true})").get_object();
    base.lineage = lineage::TrackLineage{
        "p", "cover", {}, {}, std::string(64, 'a'), parsed(R"({"a":1,"b":{"c":1,"d":2}})"), false};

    struct Case {
        const char* what;
        void (*reorder)(store::TrackRecord&);
    } cases[] = {
        {"audio", [](store::TrackRecord& t) { t.audio = parsed(R"({"channels":2,"frames":3})"); }},
        {"config",
         [](store::TrackRecord& t) { t.config = parsed(R"({"keyscale":"A minor","bpm":96})"); }},
        {"extra",
         [](store::TrackRecord& t) {
             t.extra = parsed(R"({"alpha":true,"zeta":1})").get_object();
         }},
        {"lineage request",
         [](store::TrackRecord& t) {
             t.lineage->request = parsed(R"({"a":1,"b":{"d":2,"c":1}})");
         }},
    };
    for (const auto& c : cases) {
        store::LibraryData before;
        before.tracks.push_back(base);
        store::TrackTexts texts;
        store::serialize_document(before, nullptr, nullptr, texts);
        store::LibraryData after = before;
        c.reorder(after.tracks[0]);
        store::TrackTexts again;
        EXPECT_EQ(store::serialize_document(after, &before, &texts, again),
                  store::serialize_document(after))
            << c.what;
    }
}

} // namespace

} // namespace document_text_test
