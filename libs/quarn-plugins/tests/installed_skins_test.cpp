// Installed skins as the renderer receives them.
#include "quarn_plugins/installed_skins.hpp"

#include "quarn_plugins_test/support.hpp"

#include <gtest/gtest.h>

namespace installed_skins_test {

namespace {

using namespace plugin_test;
using namespace quarn_plugins::installed_skins;
using quarn_test::LogCapture;

std::string descriptor(const std::string& extra = R"(,"theme":"dark","extends":"default")") {
    return R"({"id":"whatever","name":"Night","version":"9.9.9","tokens":{"color.accent":"#f06","nope":"x"})" +
           extra + "}";
}

class SkinsTest : public ::testing::Test {
protected:
    // A skin pack whose manifest lists `asset` and whose folder holds `files`.
    void skin(const std::string& id, const std::string& asset,
              const std::map<std::string, std::string>& files, const std::string& extra = "") {
        const std::string assets =
            R"([{"path":")" + asset + R"(","sha256":"","bytes":0,"sources":[]}])";
        dir_.install(id, "1.0.0", manifest_text(id, "1.0.0", "skin", assets, extra), files);
        dir_.point(id, "1.0.0");
    }
    StoreDir dir_;
    LogCapture log_;
    quarn_log::ScopedSink scoped_{log_.sink()};
};

TEST_F(SkinsTest, SkinRecordsFromDescriptorAndManifest) {
    skin("vx.a", "skin.json",
         {{"skin.json", descriptor(R"(,"theme":"dark","extends":"default","css":"extras.css")")},
          {"extras.css", ".a{}\n@IMPORT url(https://evil/x.css);\n.b{}@Import 'y'\n;"}});
    skin("vx.b", "theme.json", {{"theme.json", descriptor(R"(,"extends":"")")}});
    auto skins = read_installed_skins(dir_.store());
    ASSERT_EQ(skins.size(), 2u);
    EXPECT_EQ(
        quarn_json::to_string(quarn_json::to_value(skins[0])),
        R"({"id":"vx.a","name":"Night","version":"1.0.0","theme":"dark","extends":"default",)"
        R"("tokens":{"color.accent":"#f06"},"css":".a{}\n/* remote import stripped */\n.b{}/* remote import stripped */"})");
    EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(skins[1])),
              R"({"id":"vx.b","name":"Night","version":"1.0.0","tokens":{"color.accent":"#f06"}})");
}

TEST_F(SkinsTest, UnusablePacksAreSkipped) {
    skin("vx.bad-json", "skin.json", {{"skin.json", "{not json"}});
    skin("vx.invalid", "theme.json", {{"theme.json", R"({"id":"x"})"}});
    skin("vx.missing", "skin.json", {});
    skin("vx.windows", "skin.json", {{"skin.json", descriptor()}}, R"(,"platforms":["win32-x64"])");
    skin("vx.none", "style.css", {{"style.css", "x"}}); // no descriptor asset
    dir_.install_pack("vx.engine", "1.0.0", "engine");
    dir_.point("vx.engine", "1.0.0");
    EXPECT_TRUE(read_installed_skins(dir_.store()).empty());

    auto invalid = log_.with_message("skin descriptor invalid");
    ASSERT_EQ(invalid.size(), 2u);
    EXPECT_EQ(quarn_json::to_string(invalid[0].at("errors")),
              R"(["descriptor is not valid JSON"])");
    const std::string second = quarn_json::to_string(invalid[1].at("errors"));
    EXPECT_NE(second.find("vx.invalid/skin.json.name: "), std::string::npos) << second;
    EXPECT_EQ(log_.count("skin descriptor unreadable"), 1u);
    EXPECT_EQ(log_.events().size(), 3u) << "the other skips are silent";
}

TEST_F(SkinsTest, StyleSheetsOutsideTheFolderAreNotRead) {
    TempDir outside;
    write_file(outside / "x.css", ".stolen{}");
    for (const std::string& css : std::vector<std::string>{"../x.css", (outside / "x.css").string(),
                                                           "bad.css", "missing.css"}) {
        StoreDir dir;
        const std::string assets = R"([{"path":"skin.json","sha256":"","bytes":0,"sources":[]}])";
        dir.install(
            "vx.a", "1.0.0", manifest_text("vx.a", "1.0.0", "skin", assets),
            {{"skin.json", descriptor(R"(,"css":")" + css + "\"")}, {"bad.css", "\xFF\xFE"}});
        dir.point("vx.a", "1.0.0");
        LogCapture log;
        quarn_log::ScopedSink scoped(log.sink());
        auto skins = read_installed_skins(dir.store());
        ASSERT_EQ(skins.size(), 1u) << css;
        EXPECT_FALSE(skins[0].css) << css;
        auto warned = log.with_message("skin extras.css unreadable");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(quarn_test::field_text(warned[0], "css"), css);
    }
    // A link inside the pack that leads out is not followed either.
    StoreDir dir;
    const std::string assets = R"([{"path":"skin.json","sha256":"","bytes":0,"sources":[]}])";
    dir.install("vx.a", "1.0.0", manifest_text("vx.a", "1.0.0", "skin", assets),
                {{"skin.json", descriptor(R"(,"css":"linked.css")")}});
    std::filesystem::create_symlink(outside / "x.css", dir.version("vx.a", "1.0.0") / "linked.css");
    dir.point("vx.a", "1.0.0");
    EXPECT_FALSE(read_installed_skins(dir.store())[0].css);
    EXPECT_EQ(read_within(dir.version("vx.a", "1.0.0"), "skin.json"),
              descriptor(R"(,"css":"linked.css")"));
}

TEST(SkinCss, CutAtTheLengthLimitBetweenCharacters) {
    EXPECT_EQ(sanitize_extras_css(std::string(70000, 'a')).size(), 65536u);
    const std::string astral = "\xF0\x9F\x8E\xB5"; // one character, two UTF-16 units
    EXPECT_EQ(sanitize_extras_css(std::string(65535, 'a') + astral), std::string(65535, 'a'));
    EXPECT_EQ(sanitize_extras_css(std::string(65534, 'a') + astral),
              std::string(65534, 'a') + astral);
    EXPECT_EQ(sanitize_extras_css("@import x"), "@import x") << "no terminating semicolon";
    EXPECT_EQ(sanitize_extras_css("a;@import\n'b'\n;c"), "a;/* remote import stripped */c");
}

} // namespace

} // namespace installed_skins_test
