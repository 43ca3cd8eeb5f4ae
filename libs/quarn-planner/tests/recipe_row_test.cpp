#include "quarn_planner/planner.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

namespace recipe_row_test {

namespace {

using namespace quarn_planner::planner;

constexpr const char* kMinimal =
    R"({"id":"ace-cuda","label":"ACE-Step on CUDA","model":"turbo","backend":"cuda","availability":"available","licenceNotice":false})";

std::string error_of(std::string_view text) {
    auto r = quarn_json::from_text<Recipe>(text);
    return r ? std::string() : r.error().message;
}

// kMinimal with one more member.
std::string plus(const char* member) {
    std::string s(kMinimal);
    s.pop_back();
    return s + "," + member + "}";
}

TEST(PlannerRecipe, MinimalRowHasEveryOptionalAbsent) {
    auto r = quarn_json::from_text<Recipe>(kMinimal);
    ASSERT_OK(r);
    EXPECT_EQ(r->backend, SetupBackend::Cuda);
    EXPECT_EQ(r->availability, Availability::Available);
    EXPECT_FALSE(r->plugin_id);
    EXPECT_FALSE(r->platforms);
    EXPECT_FALSE(r->gpu_vendor);
    EXPECT_FALSE(r->min_vram);
    EXPECT_TRUE(r->disk.empty());
    EXPECT_FALSE(r->downgrade);
}

TEST(PlannerRecipe, FullRowReads) {
    auto r = quarn_json::from_text<Recipe>(plus(
        R"("pluginId":null,"unavailableReason":"r","unavailableSource":"s","platforms":["linux","win32-x64"],"platformsSource":null,"gpuVendor":"nvidia","minVram":{"value":8,"unit":"GB","source":"s","what":"w","display":"8 GB"},"minRam":null,"disk":[{"value":5,"unit":"GB","source":"pack size"},{"value":300,"unit":"MB","source":"s","what":"VAE"}],"downgrade":"runs on the processor","downgradeSource":"d")"));
    ASSERT_OK(r);
    EXPECT_FALSE(r->plugin_id);
    EXPECT_EQ(r->platforms, (std::vector<std::string>{"linux", "win32-x64"}));
    EXPECT_EQ(r->gpu_vendor, GpuVendor::Nvidia);
    ASSERT_TRUE(r->min_vram);
    EXPECT_EQ(r->min_vram->display, "8 GB");
    EXPECT_EQ(r->min_vram->value, 8.0);
    EXPECT_EQ(r->min_vram->unit, Unit::Gb);
    EXPECT_EQ(r->min_vram->what, "w");
    EXPECT_FALSE(r->min_ram);
    ASSERT_EQ(r->disk.size(), 2u);
    EXPECT_EQ(r->disk[1], (Quantity{300, Unit::Mb, "s", "VAE", std::nullopt}));
    // the array form of the 17 values
    auto arr = quarn_json::from_text<Recipe>(
        R"(["i","l","m",null,"cpu","candidate",null,null,null,null,null,null,null,[],true,null,null])");
    ASSERT_OK(arr);
    EXPECT_TRUE(arr->licence_notice);
}

TEST(PlannerRecipe, RefusesBadRows) {
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {R"({"id":"i","label":"l","model":"m","backend":"cpu","availability":"available"})",
         "missing field `licenceNotice`"},
        {R"({"label":"l"})", "missing field `id`"},
        {plus(R"("notes":"x")"),
         "unknown field `notes`, expected one of `id`, `label`, `model`, `pluginId`, `backend`, "
         "`availability`, `unavailableReason`, `unavailableSource`, `platforms`, "
         "`platformsSource`, `gpuVendor`, `minVram`, `minRam`, `disk`, `licenceNotice`, "
         "`downgrade`, `downgradeSource`"},
        {plus(R"("id":"again")"), "duplicate field `id`"},
        {R"({"backend":"rocm"})",
         "unknown variant `rocm`, expected one of `cuda`, `vulkan`, `metal`, `cpu`"},
        {R"({"backend":"CUDA"})",
         "unknown variant `CUDA`, expected one of `cuda`, `vulkan`, `metal`, `cpu`"},
        {R"({"gpuVendor":"Nvidia"})",
         "unknown variant `Nvidia`, expected one of `nvidia`, `apple`, `amd`, `intel`, `other`"},
        {R"({"availability":"maybe"})",
         "unknown variant `maybe`, expected `available` or `candidate`"},
        {R"({"disk":null})", "invalid type: unit value, expected a sequence"},
        {R"({"licenceNotice":"no"})", "invalid type: string \"no\", expected a boolean"},
        {R"(["i","l"])", "invalid length 2, expected struct Recipe with 17 elements"},
        {R"(7)", "invalid type: integer `7`, expected struct Recipe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.text), c.error) << c.text;
    EXPECT_EQ(quarn_json::from_text<Recipe>(plus(R"("id":"again")")).error().display(),
              "duplicate field `id` at line 1 column 130");
}

// The quantities of a row are the planner's Quantity records, as strict as the row.
TEST(PlannerRecipe, QuantitiesAreReadStrictly) {
    const auto with_vram = [](const char* quantity) {
        return plus((std::string(R"("minVram":)") + quantity).c_str());
    };
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {with_vram(R"({"value":8,"unit":"GB"})"), "missing field `source`"},
        {with_vram(R"({"unit":"GB","source":"s"})"), "missing field `value`"},
        {with_vram(R"({"value":8,"unit":"gb","source":"s"})"),
         "unknown variant `gb`, expected `GB` or `MB`"},
        {with_vram(R"({"value":8,"unit":"TB","source":"s"})"),
         "unknown variant `TB`, expected `GB` or `MB`"},
        {with_vram(R"({"value":"8","unit":"GB","source":"s"})"),
         "invalid type: string \"8\", expected f64"},
        {with_vram(R"({"value":8,"unit":"GB","source":"s","valueMb":8192})"),
         "unknown field `valueMb`, expected one of `value`, `unit`, `source`, `what`, `display`"},
        {with_vram(R"({"value":8,"unit":"GB","source":"s","source":"t"})"),
         "duplicate field `source`"},
        {with_vram(R"("8 GB")"), "invalid type: string \"8 GB\", expected struct Quantity"},
        {plus(R"("disk":[{"value":1,"unit":"MB","source":"s"},{"value":2}])"),
         "missing field `unit`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.text), c.error) << c.text;

    // blank sources and values that are not positive read: they are the table's to check
    auto loose = quarn_json::from_text<Recipe>(
        plus(R"("minRam":{"value":0,"unit":"MB","source":" ","what":null,"display":null})"));
    ASSERT_OK(loose);
    EXPECT_EQ(loose->min_ram, (Quantity{0, Unit::Mb, " ", std::nullopt, std::nullopt}));
    // the one-key map form of the unit, as for every plain enumeration of the table
    auto map_unit =
        quarn_json::from_text<Recipe>(with_vram(R"({"value":6,"unit":{"MB":null},"source":"s"})"));
    ASSERT_OK(map_unit);
    EXPECT_EQ(map_unit->min_vram->unit, Unit::Mb);
}

} // namespace

} // namespace recipe_row_test
