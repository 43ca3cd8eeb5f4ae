// Finding stdio tool plug-ins and reading their manifests.
#include "quarn_plugins/stdio/discover.hpp"
#include "quarn_plugins/stdio/entry.hpp"
#include "quarn_plugins/stdio/manifest.hpp"

#include "quarn_plugins_test/support.hpp"

#include <gtest/gtest.h>

namespace stdio_discovery_test {

namespace {

using namespace quarn_plugins::stdio;
using quarn_test::LogCapture;
using quarn_test::TempDir;
using quarn_test::write_file;

std::string tool(const std::string& id, const std::string& extra = "") {
    return R"({"manifest_version":1,"id":")" + id +
           R"(","name":"Tool","entry":{"linux":"bin/tool"},)"
           R"("ipc":{"kind":"stdio-jsonl","protocol":1,"args":["--x"]})" +
           extra + "}";
}

auto env_of(std::map<std::string, std::string, std::less<>> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(StdioRoots, EnvironmentThenTheFamilyDataRoot) {
    using P = std::vector<std::filesystem::path>;
    EXPECT_EQ(
        discover::plugin_roots(env_of(
            {{"VEXLO_PLUGIN_PATH", ":/a::/b:"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}})),
        (P{"/a", "/b", "/xdg/vexlo/plugins"}));
    EXPECT_EQ(discover::plugin_roots(env_of({{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}})),
              (P{"/home/u/.local/share/vexlo/plugins"}));
    EXPECT_EQ(discover::plugin_roots(env_of({{"HOME", "relative"}})), P{});
    EXPECT_EQ(discover::plugin_roots(env_of({})), P{});
}

TEST(StdioManifest, ClassificationAndRules) {
    struct Case {
        std::string text;
        std::string reason; // empty: accepted
    } cases[] = {
        {tool("vx.tool"), ""},
        {R"({"schema":"vexlo/1","ipc":{"kind":"stdio-jsonl"},"manifest_version":1})",
         "http sibling manifest, not a stdio plugin"},
        {R"({"id":"vx.t","ipc":{"kind":"stdio-jsonl","protocol":1}})",
         "not a stdio-jsonl plugin manifest"},
        {R"({"id":"vx.t","manifest_version":1})", "not a stdio-jsonl plugin manifest"},
        {R"([1,2])", "not a stdio-jsonl plugin manifest"},
        {R"({"manifest_version":null,"id":"vx.t","name":"T","entry":{"linux":"t"},"ipc":{"kind":"stdio-jsonl","protocol":1}})",
         "unsupported manifest_version null"},
        {R"({"manifest_version":1.0,"id":"vx.t","name":"T","entry":{"linux":"t"},"ipc":{"kind":"stdio-jsonl","protocol":1}})",
         "unsupported manifest_version 1.0"},
        {R"({"manifest_version":"1","id":"notreverse","name":" ","entry":"t","ipc":{"kind":"stdio-jsonl","protocol":2}})",
         R"(unsupported manifest_version "1"; unsupported ipc.protocol 2; id "notreverse" is not a reverse-DNS segment; name is empty; entry "" for linux is missing)"},
        {R"({"manifest_version":1,"id":"vx.t","name":"T","entry":{"linux":"t"},"ipc":{"kind":"stdio-jsonl"}})",
         "malformed manifest: missing field `protocol`"},
        {R"({"manifest_version":1,"id":5,"name":"T","ipc":{"kind":"stdio-jsonl","protocol":1}})",
         "malformed manifest: invalid type: integer `5`, expected a string"},
        {R"({"manifest_version":1,"id":"vx.t","name":"T","entry":{"linux":"t"},"ipc":{"kind":"stdio-jsonl","protocol":1},"capabilities":[{"title":"x"}]})",
         "malformed manifest: missing field `verb`"},
        {tool("vx." + std::string(127, 'a')),
         "id \"vx." + std::string(127, 'a') + "\" is not a reverse-DNS segment"},
    };
    for (const auto& c : cases) {
        auto doc = quarn_json::parse(c.text, {quarn_json::DuplicateKeys::LastWins, 128});
        ASSERT_TRUE(doc) << c.text;
        auto parsed = manifest::parse_stdio_manifest(*doc);
        if (c.reason.empty()) {
            ASSERT_TRUE(std::holds_alternative<manifest::StdioManifest>(parsed))
                << std::get<manifest::Rejection>(parsed).reason();
        } else {
            ASSERT_TRUE(std::holds_alternative<manifest::Rejection>(parsed)) << c.text;
            EXPECT_EQ(std::get<manifest::Rejection>(parsed).reason(), c.reason) << c.text;
        }
    }
    auto good = std::get<
        manifest::StdioManifest>(manifest::parse_stdio_manifest(*quarn_json::parse(tool(
        "vx.my-tool_2",
        R"(,"capabilities":[{"verb":"analyze","output":{"attachment_kind":"report"}},{"verb":"x","output":{"attachment_kind":5}}])"))));
    EXPECT_EQ(good.entry, "bin/tool");
    EXPECT_EQ(good.args, std::vector<std::string>{"--x"});
    ASSERT_EQ(good.capabilities.size(), 2u);
    EXPECT_EQ(good.capabilities[0].attachment_kind(), "report");
    EXPECT_EQ(good.capabilities[1].attachment_kind(), std::nullopt);
    EXPECT_TRUE(good.capabilities[0].input.is_null());
    // A member given twice is only visible in the text.
    const std::string twice =
        R"({"manifest_version":1,"id":"vx.a","id":"vx.b","name":"T","entry":{"linux":"t"},"ipc":{"kind":"stdio-jsonl","protocol":1}})";
    auto doc = quarn_json::parse(twice, {quarn_json::DuplicateKeys::LastWins, 128});
    auto parsed = manifest::parse_stdio_manifest_text(twice, *doc);
    ASSERT_TRUE(std::holds_alternative<manifest::Rejection>(parsed));
    EXPECT_TRUE(std::get<manifest::Rejection>(parsed).reason().starts_with(
        "malformed manifest: duplicate field `id`"));
}

TEST(StdioEntry, RelativePathsInsideTheFolder) {
    for (const char* ok : {"bin/tool", "tool", "bin\\tool.exe", "a/b/c"})
        EXPECT_EQ(entry::check_entry(ok), std::nullopt) << ok;
    const std::pair<std::string, std::string> refused[] = {
        {"", R"(entry "" for linux is missing)"},
        {"C:/tool", R"(entry "C:/tool" for linux may not hold ':' or NUL)"},
        {std::string("a\0b", 3), "entry \"a\\u0000b\" for linux may not hold ':' or NUL"},
        {"./tool", R"(entry "./tool" for linux escapes the manifest directory)"},
        {"a//b", R"(entry "a//b" for linux escapes the manifest directory)"},
        {"/usr/bin/tool", R"(entry "/usr/bin/tool" for linux escapes the manifest directory)"},
        {"bin/", R"(entry "bin/" for linux escapes the manifest directory)"},
        {"a/../../b", R"(entry "a/../../b" for linux escapes the manifest directory)"},
        {"a\\..\\b", R"(entry "a\\..\\b" for linux escapes the manifest directory)"},
    };
    for (const auto& [text, problem] : refused)
        EXPECT_EQ(entry::check_entry(text), problem) << text;
}

TEST(StdioDiscovery, RootsCandidatesAndSkips) {
    TempDir a;
    TempDir b;
    TempDir own;
    write_file(a / "one" / "vexlo-plugin.json", tool("vx.one"));
    write_file(a / "two" / "vexlo-plugin.json", tool("vx.dup"));
    write_file(a / "zz-two" / "vexlo-plugin.json", tool("vx.dup"));
    write_file(a / "sibling" / "vexlo-plugin.json", R"({"schema":"vexlo-app/1","id":"app"})");
    write_file(a / "bad-utf8" / "vexlo-plugin.json", "{\"id\":\"\xFF\"}");
    write_file(a / "trailing" / "vexlo-plugin.json", tool("vx.trail") + " x");
    write_file(
        a / "string-entry" / "vexlo-plugin.json",
        R"({"manifest_version":1,"id":"vx.s","name":"S","entry":"bin/tool","ipc":{"kind":"stdio-jsonl","protocol":1}})");
    write_file(a / "plain-file", "not a folder");
    std::filesystem::create_directories(a / "empty");
    write_file(b / "three" / "vexlo-plugin.json", tool("vx.one"));
    // A root that is itself a plug-in folder yields only itself.
    write_file(own / "vexlo-plugin.json", tool("vx.own"));
    write_file(own / "nested" / "vexlo-plugin.json", tool("vx.nested"));

    LogCapture log;
    quarn_log::ScopedSink scoped(log.sink());
    auto found = discover::discover({a.path(), b.path(), own.path(), a.path(), a / "missing"});
    std::vector<std::string> ids;
    for (const auto& p : found.plugins)
        ids.push_back(p.manifest.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"vx.one", "vx.dup", "vx.own"}));
    EXPECT_EQ(found.get("vx.dup")->dir, a / "two");
    EXPECT_EQ(found.get("vx.own")->dir, own.path());
    EXPECT_EQ(found.get("vx.none"), nullptr);

    auto reason_for = [&](const std::filesystem::path& p) {
        for (const auto& s : found.skipped)
            if (s.path == p) return s.reason;
        return std::string("<not skipped>");
    };
    EXPECT_EQ(reason_for(a / "zz-two" / "vexlo-plugin.json"), "vx.dup shadowed by an earlier root");
    EXPECT_EQ(reason_for(a / "sibling" / "vexlo-plugin.json"),
              "http sibling manifest, not a stdio plugin");
    EXPECT_EQ(reason_for(a / "bad-utf8" / "vexlo-plugin.json"),
              "unreadable: stream did not contain valid UTF-8");
    EXPECT_TRUE(reason_for(a / "trailing" / "vexlo-plugin.json").starts_with("invalid JSON: "));
    EXPECT_EQ(reason_for(a / "string-entry" / "vexlo-plugin.json"),
              R"(entry "" for linux is missing)");
    EXPECT_EQ(reason_for(b / "three" / "vexlo-plugin.json"), "vx.one shadowed by an earlier root");
    EXPECT_EQ(reason_for(own / "nested" / "vexlo-plugin.json"), "<not skipped>")
        << "never looked at";
    // The second listing of the first root: each of its plug-ins is shadowed.
    std::size_t shadowed_one = 0;
    for (const auto& s : found.skipped)
        shadowed_one += s.path == a / "one" / "vexlo-plugin.json" &&
                        s.reason == "vx.one shadowed by an earlier root";
    EXPECT_EQ(shadowed_one, 1u);

    auto logged =
        log.with_message("vexlo stdio plugin skipped: http sibling manifest, not a stdio plugin");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(quarn_test::field_text(logged[0], "path"),
              (a / "sibling" / "vexlo-plugin.json").string());
    EXPECT_EQ(quarn_test::field_text(logged[0], "level"), "info");
    EXPECT_EQ(log.events().size(), found.skipped.size());
}

} // namespace

} // namespace stdio_discovery_test
