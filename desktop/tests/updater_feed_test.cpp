#include "quarn_desktop_lib/updater_feed.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

namespace updater_feed_test {

namespace {

using quarn_desktop_lib::updater_feed::is_newer;
using quarn_desktop_lib::updater_feed::parse_latest;
using quarn_desktop_lib::updater_feed::read_manifest;

constexpr const char* kWindows = "windows-x86_64";

TEST(UpdaterFeed, ReadsManifests) {
    struct Case {
        const char* text;
        const char* version;
        const char* windows_url; // nullptr: no such entry
        std::size_t platforms;
    } cases[] = {
        {R"({"version":"v2.3.1","platforms":{"windows-x86_64":{"url":"https://r.example/a.msi"}}})",
         "v2.3.1", "https://r.example/a.msi", 1},
        // unknown keys, at the top and in entries, with any well-formed value
        {" \r\n\t{\"notes\":{\"a\":[1,{\"b\":[]}]},\"version\":\"vv2.3.1\",\"platforms\":"
         "{\"linux-x86_64\":{\"url\":\"u1\",\"sig\":[\"x\"]},\"windows-x86_64\":{\"x\":null,"
         "\"url\":\"u2\"}},"
         "\"pub_date\":null}\n ",
         "vv2.3.1", "u2", 2},
        {R"({"version":"V1","platforms":{}})", "V1", nullptr, 0},
        // keys are exact: another case is another platform
        {R"({"platforms":{"Windows-x86_64":{"url":"u"}},"version":"1.0.0"})", "1.0.0", nullptr, 1},
        // a platform key given twice keeps the later entry
        {R"({"version":"1","platforms":{"windows-x86_64":{"url":"old"},"windows-x86_64":{"url":"new"}}})",
         "1", "new", 1},
        // the array form, at both levels
        {R"(["2.0.0",{"windows-x86_64":["https://r.example/b.msi"]}])", "2.0.0",
         "https://r.example/b.msi", 1},
    };
    for (const auto& c : cases) {
        auto m = read_manifest(c.text);
        ASSERT_OK(m) << c.text;
        EXPECT_EQ(m->version, c.version);
        EXPECT_EQ(m->platforms.size(), c.platforms);
        const auto entry = m->platforms.find(kWindows);
        if (c.windows_url) {
            ASSERT_NE(entry, m->platforms.end()) << c.text;
            EXPECT_EQ(entry->second.url, c.windows_url);
        } else {
            EXPECT_EQ(entry, m->platforms.end()) << c.text;
        }
    }
}

TEST(UpdaterFeed, Refusals) {
    struct Case {
        const char* text;
        const char* display;
    } cases[] = {
        {"{}", "missing field `version` at line 1 column 2"},
        {R"({"platforms":{}})", "missing field `version` at line 1 column 16"},
        {R"({"version":"1"})", "missing field `platforms` at line 1 column 15"},
        {R"({"version":"1","version":"2","platforms":{}})",
         "duplicate field `version` at line 1 column 24"},
        {R"({"version":2,"platforms":{}})",
         "invalid type: integer `2`, expected a string at line 1 column 12"},
        {R"({"version":"1","platforms":[]})",
         "invalid type: sequence, expected a map at line 1 column 27"},
        {R"({"version":"1","platforms":{"x":{"url":1}}})",
         "invalid type: integer `1`, expected a string at line 1 column 40"},
        // an entry the updater would not use still has to be whole
        {R"({"version":"1","platforms":{"windows-x86_64":{"url":"u"},"mac":{"sig":"s"}}})",
         "missing field `url` at line 1 column 74"},
        {R"({"version":"1","platforms":{"mac":"u"}})",
         "invalid type: string \"u\", expected struct Platform at line 1 column 37"},
        {R"("v1")", "invalid type: string \"v1\", expected struct Manifest at line 1 column 4"},
        {R"(["2.0.0"])",
         "invalid length 1, expected struct Manifest with 2 elements at line 1 column 9"},
        {R"(["2.0.0",{},1])", "trailing characters at line 1 column 13"},
        {R"(["2.0.0",{"w":[]}])",
         "invalid length 0, expected struct Platform with 1 element at line 1 column 16"},
        {R"(["2.0.0",{"w":["u","v"]}])", "trailing characters at line 1 column 20"},
        {R"({"version":"1","platforms":{}} x)", "trailing characters at line 1 column 32"},
        {R"({"version":"1","platforms":{}}{})", "trailing characters at line 1 column 31"},
        {R"({"version":"1","platforms":{},})", "trailing comma at line 1 column 31"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto r = read_manifest(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.display) << c.text;
    }
}

TEST(UpdaterFeed, LatestVersionAndWindowsEntry) {
    struct Case {
        const char* text;
        const char* version; // nullptr: refused with `error`
        const char* url;
        const char* error;
    } cases[] = {
        {R"({"version":"v1.5.0","platforms":{"windows-x86_64":{"url":"u"}}})", "1.5.0", "u", ""},
        // only one "v" goes; an upper-case one stays
        {R"({"version":"vv1.5.0","platforms":{"windows-x86_64":{"url":"u"}}})", "v1.5.0", "u", ""},
        {R"({"version":"V1.5.0","platforms":{"windows-x86_64":{"url":"u"}}})", "V1.5.0", "u", ""},
        {R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":"u"},"darwin-aarch64":{"url":"m"}}})",
         nullptr, nullptr, "latest.json has no windows-x86_64 entry"},
        {R"({"version":"1.5.0"})", nullptr, nullptr,
         "latest.json is malformed: missing field `platforms` at line 1 column 19"},
        {"", nullptr, nullptr,
         "latest.json is malformed: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto r = parse_latest(c.text, kWindows);
        if (c.version) {
            ASSERT_OK(r) << c.text;
            EXPECT_EQ(r->version, c.version);
            EXPECT_EQ(r->url, c.url);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(UpdaterFeed, VersionOrder) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    } cases[] = {
        {"1.5.0", "1.5.0", false},
        {"1.5.1", "1.5.0", true},
        {"1.5.0", "1.5.1", false},
        {"1.10.0", "1.9.9", true}, // numbers, not text
        {"2.0.0", "1.99.99", true},
        {"1.5.0", "1.5.0-beta.2", true}, // a release after its pre-releases
        {"1.5.0-beta.2", "1.5.0", false},
        {"1.5.0-beta.11", "1.5.0-beta.2", true}, // numeric identifiers by value
        {"1.5.0-beta", "1.5.0-alpha.9", true},
        {"1.5.0-alpha.beta", "1.5.0-alpha.1", true}, // alphanumeric above numeric
        {"1.5.0-alpha.1", "1.5.0-alpha", true},      // a longer list after its prefix
        // build metadata has no precedence: another build of a release is no newer release
        {"1.5.0+build.7", "1.5.0", false},
        {"1.5.0", "1.5.0+build.7", false},
        {"1.5.0+build.10", "1.5.0+build.9", false},
        {"1.5.0+build.7", "1.5.0+build.7", false},
        {"1.5.0-rc.1+b", "1.5.0-rc.1+a", false},
        {"1.5.1+a", "1.5.0+z", true},
        {"1.5.0+z", "1.5.0-rc.1+a", true},
        {"0.1.0", "0.1.0-preview.1", true},
    };
    for (const auto& c : cases) {
        auto r = is_newer(c.candidate, c.current);
        ASSERT_OK(r) << c.candidate << " vs " << c.current;
        EXPECT_EQ(*r, c.newer) << c.candidate << " vs " << c.current;
    }
}

TEST(UpdaterFeed, VersionsThatDoNotParse) {
    struct Case {
        const char* candidate;
        const char* current;
        const char* error;
    } cases[] = {
        {"v1.5.0", "1.5.0",
         "bad version v1.5.0: unexpected character in major version number \"v1\""},
        {"1.5", "1.5.0",
         "bad version 1.5: unexpected end of input while parsing patch version number"},
        {"01.5.0", "1.5.0", "bad version 01.5.0: invalid leading zero in major version number"},
        {"1.5.0-01", "1.5.0",
         "bad version 1.5.0-01: invalid leading zero in pre-release identifier"},
        {"1.5.0-", "1.5.0", "bad version 1.5.0-: empty pre-release"},
        {"1.5.0+", "1.5.0", "bad version 1.5.0+: empty build metadata"},
        {"1.5.0-a..b", "1.5.0", "bad version 1.5.0-a..b: empty identifier segment in pre-release"},
        {"1.5.0-a_b", "1.5.0", "bad version 1.5.0-a_b: unexpected character '_' in pre-release"},
        {"", "1.5.0", "bad version : empty string, expected a semver version"},
        // the candidate is checked first
        {"x", "y", "bad version x: unexpected end of input while parsing minor version number"},
        {"1.5.0", "latest",
         "bad version latest: unexpected end of input while parsing minor version number"},
    };
    for (const auto& c : cases) {
        auto r = is_newer(c.candidate, c.current);
        ASSERT_FALSE(r) << c.candidate;
        EXPECT_EQ(r.error(), c.error);
    }
}

} // namespace

} // namespace updater_feed_test
