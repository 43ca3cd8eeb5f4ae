// The requirement table: the built-in rows, and every rule of the reader and the checks, each
// broken on its own in a copy of the built-in table.
#include "quarn_planner/planner.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace requirement_table_test {

namespace {

using namespace quarn_planner::planner;
using quarn_json::Value;

Value builtin() {
    return quarn_json::parse(kBuiltInTable).value();
}

Value& kind_at(Value& table, std::size_t i) {
    return table.at("jobKinds").as_array().at(i);
}

Value& recipe_at(Value& table, std::size_t kind, std::size_t recipe) {
    return kind_at(table, kind).at("recipes").as_array().at(recipe);
}

// The error text of the built-in table after `edit`, or "ok".
std::string after(const std::function<void(Value&)>& edit) {
    Value table = builtin();
    edit(table);
    auto read = RequirementTable::from_json(quarn_json::to_string(table));
    return read ? "ok" : read.error().display();
}

TEST(BuiltInTable, ReadsAndChecks) {
    auto table = RequirementTable::from_json(kBuiltInTable);
    ASSERT_OK(table);
    EXPECT_EQ(table->version, 1u);
    EXPECT_FALSE(table->about.empty());
    ASSERT_EQ(table->job_kinds.size(), 6u);
    std::vector<std::string> kinds;
    std::vector<std::size_t> counts;
    for (const auto& k : table->job_kinds) {
        kinds.emplace_back(quarn_json::tag_of(k.kind));
        counts.push_back(k.recipes.size());
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"song", "stems", "sfx_loop", "image", "sprite_sheet",
                                               "video_shot"}));
    EXPECT_EQ(counts, (std::vector<std::size_t>{7, 2, 1, 0, 0, 0}));
    EXPECT_EQ(table->job_kinds[0].label, "making songs");
    EXPECT_EQ(table->job_kinds[3].no_recipe_reason,
              "Quarn cannot make images yet. Cover generation is planned through a cloud "
              "provider and is not built.");
    EXPECT_EQ(table->job_kinds[4].no_recipe_reason,
              "Quarn cannot make sprite sheets yet. No recipe for them exists.");
    EXPECT_EQ(table->job_kinds[5].no_recipe_reason,
              "Quarn cannot make video yet. No recipe for it exists.");

    std::vector<std::string> ids;
    for (const auto& k : table->job_kinds)
        for (const auto& r : k.recipes) {
            ids.push_back(r.id);
            for (const auto* q :
                 {r.min_vram ? &*r.min_vram : nullptr, r.min_ram ? &*r.min_ram : nullptr}) {
                if (q) {
                    EXPECT_FALSE(q->source.empty()) << r.id;
                }
            }
            if (r.platforms) {
                EXPECT_TRUE(r.platforms_source) << r.id;
            }
            if (r.downgrade) {
                EXPECT_TRUE(r.downgrade_source) << r.id;
            }
        }
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "song.acestep-full.cuda", "song.ralvox-ace.cuda", "song.ralvox-ace.metal",
                       "song.ralvox-ace.vulkan", "song.ralvox-ace.cpu", "song.ralvox-yue2.cuda",
                       "song.ralvox-yue2.metal", "stems.htdemucs.cuda", "stems.htdemucs.cpu",
                       "sfx_loop.stable-audio-3-small.candidate"}));

    const auto& ace_cuda = table->job_kinds[0].recipes[1];
    EXPECT_EQ(ace_cuda.label, "the compact ACE-Step build on your NVIDIA card");
    EXPECT_EQ(ace_cuda.platforms, (std::vector<std::string>{"win32", "linux"}));
    EXPECT_EQ(ace_cuda.min_vram->words(), "8 GB");
    ASSERT_EQ(ace_cuda.disk.size(), 2u);
    EXPECT_EQ(ace_cuda.disk[0].words(), "6.19 GB");
    EXPECT_EQ(ace_cuda.disk[1].words(), "835 MB");
    EXPECT_EQ(table->job_kinds[0].recipes[4].downgrade,
              "Songs are made on the processor instead of a graphics card. That is much slower: "
              "about 77 seconds per 30 seconds of music on Linux and about 7 minutes on Windows.");
    EXPECT_EQ(table->job_kinds[1].recipes[1].downgrade,
              "Stems are split on the processor instead of a graphics card. That is slower: about "
              "25 seconds per minute of audio instead of about 2.");
    const auto& candidate = table->job_kinds[2].recipes[0];
    EXPECT_EQ(candidate.availability, Availability::Candidate);
    EXPECT_FALSE(candidate.plugin_id);
    EXPECT_EQ(candidate.unavailable_reason,
              "Quarn has no engine for loops and sound effects yet. Stable Audio 3 is the "
              "candidate, but it has not been tested or packaged.");
    EXPECT_TRUE(table->job_kinds[0].recipes[5].licence_notice);
    EXPECT_EQ(table->job_kinds[0].recipes[2].gpu_vendor, GpuVendor::Apple);
}

TEST(RequirementTable, EachRuleOnItsOwn) {
    struct Case {
        const char* what;
        std::function<void(Value&)> edit;
        std::string error;
    } cases[] = {
        {"version 2 is checked before anything else",
         [](Value& t) {
             t.at("version") = 2;
             kind_at(t, 1).at("kind") = "song";
             kind_at(t, 3).at("noRecipeReason") = "  ";
         },
         "requirement table version 2 is not supported (expected 1)"},
        {"a kind listed twice", [](Value& t) { kind_at(t, 0).at("kind") = "stems"; },
         "requirement table lists job kind Stems more than once"},
        {"a kind missing", [](Value& t) { t.at("jobKinds").as_array().pop_back(); },
         "requirement table has no entry for job kind VideoShot"},
        {"the first missing in the fixed order",
         [](Value& t) {
             auto& kinds = t.at("jobKinds").as_array();
             kinds.erase(kinds.begin() + 5);
             kinds.erase(kinds.begin() + 3);
         },
         "requirement table has no entry for job kind Image"},
        {"no recipes and a blank reason",
         [](Value& t) { kind_at(t, 3).at("noRecipeReason") = "   "; },
         "job kind Image has no recipes and no noRecipeReason"},
        {"no recipes and no reason",
         [](Value& t) { kind_at(t, 4).as_object().erase("noRecipeReason"); },
         "job kind SpriteSheet has no recipes and no noRecipeReason"},
        {"a recipe id under two kinds",
         [](Value& t) { recipe_at(t, 1, 0).at("id") = "song.ralvox-ace.cpu"; },
         "recipe id song.ralvox-ace.cpu appears more than once"},
        {"source checked before value",
         [](Value& t) {
             recipe_at(t, 0, 0).at("minVram") =
                 quarn_json::parse(R"({"value":0,"unit":"GB","source":""})").value();
         },
         "recipe song.acestep-full.cuda: a number has no source"},
        {"a value that is not positive",
         [](Value& t) {
             recipe_at(t, 0, 0).at("minVram") =
                 quarn_json::parse(R"({"value":0,"unit":"GB","source":"s"})").value();
         },
         "recipe song.acestep-full.cuda: a number is not positive"},
        {"a negative disk entry",
         [](Value& t) { recipe_at(t, 1, 0).at("disk").as_array().at(0).at("value") = -84; },
         "recipe stems.htdemucs.cuda: a number is not positive"},
        {"minVram before minRam before disk",
         [](Value& t) {
             auto& r = recipe_at(t, 0, 4);
             r.at("disk").as_array().at(0).at("value") = 0;
             r.at("minRam").at("source") = " \t";
         },
         "recipe song.ralvox-ace.cpu: a number has no source"},
        {"empty platforms",
         [](Value& t) { recipe_at(t, 0, 1).at("platforms") = quarn_json::Array{}; },
         "recipe song.ralvox-ace.cuda: platforms is empty"},
        {"Windows on arm64 is not a target",
         [](Value& t) { recipe_at(t, 0, 1).at("platforms").as_array().push_back("win32-arm64"); },
         "recipe song.ralvox-ace.cuda: unknown platform target"},
        {"a candidate with a blank reason",
         [](Value& t) { recipe_at(t, 2, 0).at("unavailableReason") = " "; },
         "recipe sfx_loop.stable-audio-3-small.candidate: a candidate recipe needs "
         "unavailableReason"},
        {"an available recipe without a pack",
         [](Value& t) { recipe_at(t, 0, 2).at("pluginId") = nullptr; },
         "recipe song.ralvox-ace.metal: an available recipe needs pluginId"},
        {"a processor recipe with graphics memory",
         [](Value& t) {
             recipe_at(t, 1, 1).as_object()["minVram"] =
                 quarn_json::parse(R"({"value":1,"unit":"GB","source":"s"})").value();
         },
         "recipe stems.htdemucs.cpu: a CPU recipe cannot require graphics memory"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(after(c.edit), c.error) << c.what;
}

TEST(RequirementTable, WhatTheRulesLeaveAlone) {
    struct Case {
        const char* what;
        std::function<void(Value&)> edit;
    } cases[] = {
        {"a processor recipe with minRam", [](Value&) {}},
        {"a candidate without a pack",
         [](Value& t) { recipe_at(t, 2, 0).as_object().erase("pluginId"); }},
        {"an available recipe without a reason",
         [](Value& t) { recipe_at(t, 0, 0).as_object()["unavailableReason"] = nullptr; }},
        {"no disk list", [](Value& t) { recipe_at(t, 0, 0).as_object().erase("disk"); }},
        {"no about", [](Value& t) { t.as_object().erase("about"); }},
        {"blank provenance notes",
         [](Value& t) {
             recipe_at(t, 0, 0).at("platformsSource") = "";
             kind_at(t, 3).at("noRecipeSource") = " ";
             t.at("about") = "";
         }},
        {"blank labels", [](Value& t) { recipe_at(t, 0, 0).at("label") = ""; }},
        {"kinds in another order",
         [](Value& t) {
             auto& kinds = t.at("jobKinds").as_array();
             std::reverse(kinds.begin(), kinds.end());
         }},
        {"a recipe for an empty kind with a reason",
         [](Value& t) {
             kind_at(t, 5).as_object()["noRecipeReason"] = nullptr;
             kind_at(t, 5).at("recipes").as_array().push_back(recipe_at(t, 2, 0));
             kind_at(t, 5).at("recipes").as_array().back().at("id") = "video.x";
         }},
        {"an enumeration in its one-key object form",
         [](Value& t) {
             kind_at(t, 0).at("kind") = quarn_json::parse(R"({"song":null})").value();
         }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(after(c.edit), "ok") << c.what;
    auto read = RequirementTable::from_json(R"({"version":1,"jobKinds":[
        {"kind":"song","label":"a","noRecipeReason":"r","recipes":[]},
        {"kind":"stems","label":"a","noRecipeReason":"r","recipes":[]},
        {"kind":"sfx_loop","label":"a","noRecipeReason":"r","recipes":[]},
        {"kind":"image","label":"a","noRecipeReason":"r","recipes":[]},
        {"kind":"sprite_sheet","label":"a","noRecipeReason":"r","recipes":[]},
        {"kind":"video_shot","label":"a","noRecipeReason":"r","recipes":[
          {"id":"v","label":"l","model":"m","backend":"cpu","availability":"available","pluginId":"p","licenceNotice":false}]}]})");
    ASSERT_OK(read);
    EXPECT_EQ(read->about, "");
    EXPECT_TRUE(read->job_kinds[5].recipes[0].disk.empty());
}

TEST(RequirementTable, ReaderErrorsKeepTheirPrefix) {
    struct Case {
        const char* what;
        std::function<void(Value&)> edit;
        std::string starts;
    } cases[] = {
        {"an unknown key in a recipe",
         [](Value& t) { recipe_at(t, 0, 0).as_object()["minVramMb"] = 12288; },
         "requirement table is not valid JSON: unknown field `minVramMb`"},
        {"an unknown key at the top", [](Value& t) { t.as_object()["notes"] = "x"; },
         "requirement table is not valid JSON: unknown field `notes`"},
        {"an unknown kind", [](Value& t) { kind_at(t, 0).at("kind") = "podcast"; },
         "requirement table is not valid JSON: unknown variant `podcast`, expected one of "
         "`song`, `stems`, `sfx_loop`, `image`, `sprite_sheet`, `video_shot`"},
        {"a null disk list", [](Value& t) { recipe_at(t, 0, 0).at("disk") = nullptr; },
         "requirement table is not valid JSON: invalid type: unit value, expected a sequence"},
        {"no recipes key", [](Value& t) { kind_at(t, 3).as_object().erase("recipes"); },
         "requirement table is not valid JSON: missing field `recipes`"},
        {"a negative version", [](Value& t) { t.at("version") = -1; },
         "requirement table is not valid JSON: invalid value"},
    };
    for (const auto& c : cases) {
        const auto error = after(c.edit);
        EXPECT_TRUE(error.starts_with(c.starts)) << c.what << ": " << error;
    }
    for (const char* text : {"", "{", "[]", "{\"version\":1} x"}) {
        auto read = RequirementTable::from_json(text);
        ASSERT_FALSE(read) << text;
        EXPECT_TRUE(read.error().get<PlannerError::InvalidJson>());
        EXPECT_TRUE(read.error().display().starts_with("requirement table is not valid JSON: "));
    }
    // A key given twice is the reader's error too.
    auto twice = RequirementTable::from_json(R"({"version":1,"version":1,"jobKinds":[]})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().display(),
              "requirement table is not valid JSON: duplicate field `version` at line 1 column 22");
}

TEST(QuantityWords, DisplayTextOrTwoDecimalsTrimmed) {
    struct Case {
        Quantity q;
        const char* words;
    } cases[] = {
        {{6.19, Unit::Gb, "s", std::nullopt, std::nullopt}, "6.19 GB"},
        {{835, Unit::Mb, "s", std::nullopt, std::nullopt}, "835 MB"},
        {{4.9, Unit::Gb, "s", std::nullopt, std::nullopt}, "4.9 GB"},
        {{9, Unit::Gb, "s", std::nullopt, std::nullopt}, "9 GB"},
        {{0.7, Unit::Gb, "s", std::nullopt, std::nullopt}, "0.7 GB"},
        {{11.5, Unit::Gb, "s", std::nullopt, "12 GB"}, "12 GB"},
        {{0.125, Unit::Gb, "s", std::nullopt, std::nullopt}, "0.12 GB"}, // exact tie: even digit
        {{0.375, Unit::Gb, "s", std::nullopt, std::nullopt}, "0.38 GB"},
        {{1.005, Unit::Gb, "s", std::nullopt, std::nullopt}, "1 GB"}, // 1.00499999...
        {{1e21, Unit::Mb, "s", std::nullopt, std::nullopt}, "1000000000000000000000 MB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.q.words(), c.words) << c.q.value;
    EXPECT_EQ((Quantity{6.19, Unit::Gb, "s", std::nullopt, std::nullopt}.megabytes()), 6338.56);
    EXPECT_EQ((Quantity{835, Unit::Mb, "s", std::nullopt, std::nullopt}.megabytes()), 835);
}

} // namespace

} // namespace requirement_table_test
