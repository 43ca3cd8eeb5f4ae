#include "quarn_contract/contract.hpp"
#include "quarn_contract/plugin_install_queue.hpp"

#include <gtest/gtest.h>

namespace app_records_test {

namespace {

using namespace quarn_contract::contract;
using namespace quarn_contract::plugin_install_queue;
using quarn_json::to_text;

TEST(AppRecords, AppInfoWritesAllNineKeys) {
    AppInfo info;
    info.name = "Quarn";
    info.version = "0.1.0";
    info.chrome = "2.44.0";
    info.official_build = true;
    EXPECT_EQ(
        to_text(info),
        R"({"name":"Quarn","version":"0.1.0","electron":"unknown","chrome":"2.44.0",)"
        R"("node":"unknown","platform":"linux","arch":"x64","packaged":false,"officialBuild":true})");
}

TEST(AppRecords, PluginWithoutActiveVersionWritesNull) {
    EXPECT_EQ(
        to_text(InstalledPlugin{"vx.quarn.engine.acestep", std::nullopt, {"1.0.0", "1.1.0"}}),
        R"({"id":"vx.quarn.engine.acestep","activeVersion":null,"versions":["1.0.0","1.1.0"]})");
    EXPECT_EQ(to_text(InstalledPlugin{"p", "1.0.0", {}}),
              R"({"id":"p","activeVersion":"1.0.0","versions":[]})");
}

TEST(AppRecords, SkinOmitsAbsentKeysAndSortsTokens) {
    InstalledSkin bare{"s", "Slate", "1.0.0", std::nullopt, std::nullopt, {}, std::nullopt};
    EXPECT_EQ(to_text(bare), R"({"id":"s","name":"Slate","version":"1.0.0","tokens":{}})");

    InstalledSkin full = bare;
    full.theme = SkinTheme::Light;
    full.extends = "base";
    full.css = ".a{}";
    // stored in descriptor order; written in ascending byte order of the names
    full.tokens.emplace("surface", "#fff");
    full.tokens.emplace("Accent", "#f00");
    full.tokens.emplace("accent", "#0f0");
    EXPECT_EQ(to_text(full),
              R"({"id":"s","name":"Slate","version":"1.0.0","theme":"light","extends":"base",)"
              R"("tokens":{"Accent":"#f00","accent":"#0f0","surface":"#fff"},"css":".a{}"})");
}

TEST(AppRecords, UpdateSettingsReasonOnlyWhenUnavailable) {
    EXPECT_EQ(to_text(UpdateSettings{true, true, std::nullopt}),
              R"({"automatic":true,"available":true})");
    EXPECT_EQ(to_text(UpdateSettings{false, false, "not an installed build"}),
              R"({"automatic":false,"available":false,"reason":"not an installed build"})");
}

TEST(AppRecords, InstallProgressPercentUsesRendererNumbers) {
    InstallProgress p{"p", "1.0.0", "model.bin", 1, 3, 512, 1024, 1536, 3072, 50.0};
    EXPECT_EQ(
        to_text(p),
        R"({"id":"p","version":"1.0.0","asset":"model.bin","assetIndex":1,"assetCount":3,)"
        R"("received":512,"total":1024,"overallReceived":1536,"overallTotal":3072,"percent":50})");
    p.percent = 12.5;
    EXPECT_NE(to_text(p).find(R"("percent":12.5})"), std::string::npos);
    p.percent = std::numeric_limits<double>::quiet_NaN(); // e.g. 0/0 before sizes are known
    EXPECT_NE(to_text(p).find(R"("percent":null})"), std::string::npos);
}

TEST(AppRecords, InstallQueueSnapshot) {
    EXPECT_EQ(to_text(PluginInstallQueueSnapshot{}), R"({"entries":[],"history":[]})");

    PluginInstallQueueSnapshot s;
    s.entries = {{"a", "1.0.0", PluginInstallPhase::Installing, 0},
                 {"b", "2.0.0", PluginInstallPhase::Queued, 1}};
    s.history = {{"c", "1.2.0", PluginInstallOutcome::Failed, 1700000000000, "checksum mismatch"},
                 {"d", "0.9.0", PluginInstallOutcome::Cancelled, -5, std::nullopt}};
    EXPECT_EQ(
        to_text(s),
        R"({"entries":[{"id":"a","version":"1.0.0","phase":"installing","position":0},)"
        R"({"id":"b","version":"2.0.0","phase":"queued","position":1}],)"
        R"("history":[{"id":"c","version":"1.2.0","outcome":"failed","finishedAt":1700000000000,)"
        R"("message":"checksum mismatch"},)"
        R"({"id":"d","version":"0.9.0","outcome":"cancelled","finishedAt":-5}]})");
    EXPECT_EQ(quarn_json::tag_of(PluginInstallOutcome::Completed), "completed");
}

} // namespace

} // namespace app_records_test
