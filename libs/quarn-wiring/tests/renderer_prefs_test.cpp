// The renderer preference channels over a real Core server, with "renderer-prefs.json" on disk:
// what is answered, what is written (and when nothing is), the argument checks in their order,
// newer and damaged files, and sets that arrive together.
#include "quarn_core/wiring/renderer_prefs.hpp"

#include "wiring_support.hpp"

#include "quarn_test/oversized.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <future>

namespace renderer_prefs_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_core::wiring;
using quarn_json::Value;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;

class RendererPrefs : public ::testing::Test {
protected:
    RendererPrefs() {
        fs::create_directories(data());
        auto d = deps::SliceDeps::create(data(), identity::ShellIdentity("Quarn", "1.4.0", true),
                                         core.bus(), core.rt.executor());
        EXPECT_TRUE(renderer_prefs::register_from(core.registry(), d));
    }
    fs::path data() const { return dir.path() / "data"; }
    fs::path file() const { return data() / "renderer-prefs.json"; }
    std::string text() const { return quarn_test::read_file(file()); }

    quarn_test::TempDir dir;
    quarn_wiring_test::CoreServer core;
};

TEST_F(RendererPrefs, ASetIsWrittenIndentedAndAnsweredAsTheStringValues) {
    EXPECT_EQ(data_of(core.call("renderer-prefs:get")), Value(quarn_json::Object{}));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(quarn_json::to_string(
                  data_of(core.call("renderer-prefs:set", R"(["quarn.skin","vx.night"])"))),
              R"({"quarn.skin":"vx.night"})");
    EXPECT_EQ(text(), "{\n  \"schemaVersion\": 1,\n  \"values\": {\n    \"quarn.skin\": "
                      "\"vx.night\"\n  }\n}\n");
    ASSERT_TRUE(
        data_of(core.call("renderer-prefs:set", R"(["quarn.display.v1","{}"])")).is_object());
    // Keys come back in byte order.
    EXPECT_EQ(quarn_json::to_string(data_of(core.call("renderer-prefs:get", R"(["extra"])"))),
              R"({"quarn.display.v1":"{}","quarn.skin":"vx.night"})");
    EXPECT_EQ(quarn_json::to_string(data_of(core.call("renderer-prefs:set", R"(["quarn.skin"])"))),
              R"({"quarn.display.v1":"{}"})");
}

// A file far larger than any preferences of ours: a call is answered with the defaults, without
// the file being read, and the file is left as it is: a change is refused rather than written over
// what may be a real document.
TEST_F(RendererPrefs, AnOversizedFileIsAnsweredWithTheDefaultsAndNeverWrittenOver) {
    quarn_test::make_sparse(file());
    quarn_test::under_address_limit([&] {
        EXPECT_EQ(data_of(core.call("renderer-prefs:get")), Value(quarn_json::Object{}));
        EXPECT_EQ(error_of(core.call("renderer-prefs:set", R"(["quarn.skin","vx.night"])")),
                  "could not read renderer-prefs.json: File too large; not rewritten");
        EXPECT_EQ(fs::file_size(file()), quarn_test::kOversizedBytes);
        for (const auto& e : fs::directory_iterator(data()))
            EXPECT_FALSE(e.path().filename().string().ends_with(".corrupt")) << e.path();
    });
}

TEST_F(RendererPrefs, TheSameValueTwiceWritesOnce) {
    ASSERT_TRUE(
        data_of(core.call("renderer-prefs:set", R"(["quarn.skin","vx.night"])")).is_object());
    const auto written = fs::last_write_time(file());
    // Put the stamp back in time so that a second write would show.
    fs::last_write_time(file(), written - std::chrono::hours(1));
    ASSERT_TRUE(
        data_of(core.call("renderer-prefs:set", R"(["quarn.skin","vx.night"])")).is_object());
    EXPECT_EQ(fs::last_write_time(file()), written - std::chrono::hours(1));
}

TEST_F(RendererPrefs, RemovingAnAbsentKeyCreatesTheEmptyDocument) {
    EXPECT_EQ(data_of(core.call("renderer-prefs:set", R"(["quarn.skin.overrides",null])")),
              Value(quarn_json::Object{}));
    EXPECT_EQ(text(), "{\n  \"schemaVersion\": 1,\n  \"values\": {}\n}\n");
}

TEST_F(RendererPrefs, ArgumentsAreCheckedInOrder) {
    const std::pair<const char*, std::string> cases[] = {
        {"[]", "renderer preference key must be a string"},
        {"[7,\"x\"]", "renderer preference key must be a string"},
        {R"(["quarn.skin",5])", "renderer preference value must be a string or null"},
        {R"(["nope",5])", "renderer preference value must be a string or null"},
        {R"(["nope","x"])", "unknown renderer preference: nope"},
        {R"(["nope",null])", "unknown renderer preference: nope"},
        {R"(["Quarn.skin","x"])", "unknown renderer preference: Quarn.skin"},
    };
    for (const auto& [args, text] : cases)
        EXPECT_EQ(error_of(core.call("renderer-prefs:set", args)), text) << args;
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RendererPrefs, ValuesAreLimitedTo262144Bytes) {
    const std::string most(262144, 'a');
    EXPECT_EQ(
        data_of(core.call("renderer-prefs:set", "[\"quarn.skin.overrides\",\"" + most + "\"]"))
            .at("quarn.skin.overrides")
            .as_string()
            .size(),
        262144u);
    EXPECT_EQ(
        error_of(core.call("renderer-prefs:set", "[\"quarn.skin.overrides\",\"" + most + "b\"]")),
        "renderer preference value is too long (262145 bytes, max 262144)");
}

TEST_F(RendererPrefs, OtherMembersAndValuesAreKeptButNotShown) {
    quarn_test::write_file(
        file(),
        R"({"schemaVersion":1,"values":{"quarn.display.v1":3,"quarn.skin":"vx.a"},"note":"x"})");
    EXPECT_EQ(quarn_json::to_string(data_of(core.call("renderer-prefs:get"))),
              R"({"quarn.skin":"vx.a"})");
    ASSERT_TRUE(
        data_of(core.call("renderer-prefs:set", R"(["quarn.skin.overrides","o"])")).is_object());
    const auto stored = quarn_json::parse(text()).value();
    EXPECT_EQ(stored.at("values").at("quarn.display.v1"), Value(3));
    EXPECT_EQ(stored.at("values").at("quarn.skin"), Value("vx.a"));
    EXPECT_EQ(stored.at("note"), Value("x"));
}

TEST_F(RendererPrefs, ANewerFileIsShownButNeverRewritten) {
    const std::string newer = R"({"schemaVersion":2,"values":{"quarn.skin":"vx.b","n":1}})";
    quarn_test::write_file(file(), newer);
    EXPECT_EQ(quarn_json::to_string(data_of(core.call("renderer-prefs:get"))),
              R"({"quarn.skin":"vx.b"})");
    EXPECT_EQ(error_of(core.call("renderer-prefs:set", R"(["quarn.skin","vx.c"])")),
              "renderer-prefs.json is from a newer Quarn (schemaVersion 2); not rewritten");
    EXPECT_EQ(text(), newer);
}

TEST_F(RendererPrefs, ADamagedFileIsSetAside) {
    quarn_test::write_file(file(), "{not json");
    EXPECT_EQ(data_of(core.call("renderer-prefs:get")), Value(quarn_json::Object{}));
    EXPECT_FALSE(fs::exists(file()));
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(data()))
        if (e.path().filename().string().ends_with(".corrupt"))
            aside.push_back(quarn_test::read_file(e.path()));
    EXPECT_EQ(aside, std::vector<std::string>{"{not json"});
}

TEST_F(RendererPrefs, SetsArrivingTogetherAreAllKept) {
    const char* keys[] = {"quarn.skin", "quarn.skin.overrides", "quarn.display.v1"};
    std::vector<std::future<Value>> calls;
    for (const char* key : keys)
        calls.push_back(std::async(std::launch::async, [this, key] {
            return core.call("renderer-prefs:set", std::string("[\"") + key + "\",\"v\"]");
        }));
    for (auto& c : calls)
        ASSERT_TRUE(data_of(c.get()).is_object());
    EXPECT_EQ(data_of(core.call("renderer-prefs:get")).as_object().size(), 3u);
}

// A change killed mid-way leaves its temporary beside the file; the channels' start removes it.
TEST(RendererPrefsStart, SweepsTheTemporariesOfAKilledChange) {
    quarn_test::TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    const std::string uuid = "0b0f6a52-9d3e-4c55-8f0e-2a7d4b6c1e90";
    quarn_test::write_file(data / ("renderer-prefs.json." + uuid + ".tmp"), "{");
    quarn_test::write_file(data / "renderer-prefs.json.tmp", "{");
    quarn_test::write_file(data / "renderer-prefs.json", R"({"schemaVersion":1,"values":{}})");
    quarn_wiring_test::CoreServer core;
    auto d = deps::SliceDeps::create(data, identity::ShellIdentity("Quarn", "1.4.0", true),
                                     core.bus(), core.rt.executor());
    ASSERT_TRUE(renderer_prefs::register_from(core.registry(), d));
    EXPECT_FALSE(fs::exists(data / ("renderer-prefs.json." + uuid + ".tmp")));
    EXPECT_FALSE(fs::exists(data / "renderer-prefs.json.tmp"));
    EXPECT_TRUE(fs::exists(data / "renderer-prefs.json"));
}

} // namespace

} // namespace renderer_prefs_test
