#include "quarn_contract/styles.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

namespace styles_test {

namespace {

using namespace quarn_contract::styles;
using quarn_contract::training::TrainingCategory;
using quarn_json::to_text;

StyleIndexEntryView entry() {
    StyleIndexEntryView v;
    v.id = "s1";
    v.name = "Warm Tape";
    v.version = 3;
    v.bytes = 0;
    v.download_count = 12;
    v.has_preview = true;
    v.created_at = "2026-01-02T03:04:05.000Z";
    v.updated_at = "2026-02-01";
    return v;
}

TEST(StyleIndexEntryView, ElevenKeysWithoutInstalledAdapter) {
    EXPECT_EQ(to_text(entry()),
              R"({"id":"s1","name":"Warm Tape","version":3,"categories":[],"tags":[],"bytes":0,)"
              R"("downloadCount":12,"hasPreview":true,"createdAt":"2026-01-02T03:04:05.000Z",)"
              R"("updatedAt":"2026-02-01","yours":false})");
}

TEST(StyleIndexEntryView, InstalledAdapterIsTheTwelfthKey) {
    StyleIndexEntryView v = entry();
    v.categories = {TrainingCategory::Groove, TrainingCategory::Texture};
    v.tags = {"tape", "warm"};
    v.yours = true;
    v.installed_adapter_id = "a-1";
    const quarn_json::Value written = quarn_json::to_value(v);
    ASSERT_EQ(written.as_object().size(), 12u);
    EXPECT_EQ(to_text(v),
              R"({"id":"s1","name":"Warm Tape","version":3,"categories":["groove","texture"],)"
              R"("tags":["tape","warm"],"bytes":0,"downloadCount":12,"hasPreview":true,)"
              R"("createdAt":"2026-01-02T03:04:05.000Z","updatedAt":"2026-02-01","yours":true,)"
              R"("installedAdapterId":"a-1"})");
}

TEST(StylesIndexView, EntriesThenFetchTime) {
    StylesIndexView view{{entry()}, 1700000000000, true};
    const std::string text = to_text(view);
    EXPECT_TRUE(text.starts_with(R"({"entries":[{"id":"s1",)"));
    EXPECT_TRUE(text.ends_with(R"("yours":false}],"fetchedAt":1700000000000,"fromCache":true})"));
}

// The categories are the training records' own: read back, a category outside the two is
// refused with that enumeration's text.
TEST(StyleIndexEntryView, CategoriesAreTrainingCategories) {
    auto back = quarn_json::from_value<StyleIndexEntryView>(quarn_json::to_value(entry()));
    ASSERT_OK(back);
    quarn_json::Value v = quarn_json::to_value(entry());
    v.as_object()["categories"] = quarn_json::Array{"groove", "ambient"};
    EXPECT_EQ(quarn_json::from_value<StyleIndexEntryView>(v).error().message,
              "unknown variant `ambient`, expected `texture` or `groove`");
    v.as_object()["categories"] = quarn_json::Array{"texture", "groove"};
    auto typed = quarn_json::from_value<StyleIndexEntryView>(v);
    ASSERT_OK(typed);
    EXPECT_EQ(typed->categories,
              (std::vector<TrainingCategory>{TrainingCategory::Texture, TrainingCategory::Groove}));
}

} // namespace

} // namespace styles_test
