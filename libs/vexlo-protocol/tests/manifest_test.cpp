#include "vexlo_protocol/manifest.hpp"
#include "vexlo_protocol/run.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace manifest_test {
namespace {

using namespace vexlo_protocol::manifest;
using error::Refused;
using error::UnknownSchema;
using error::Valid;

// A manifest that passes every check; cases edit one member at a time.
quarn_json::Object good() {
    quarn_json::Object o;
    o["schema"] = "vexlo-plugin/1";
    o["id"] = "com.example.app";
    o["name"] = "Example";
    o["version"] = "1.2.3";
    o["publisher"] = "Example Co";
    o["apiVersion"] = 1;
    o["coreApi"] = "v1";
    o["icon"] = quarn_json::Object{{"png", "icons/app.png"}};
    o["capabilities"] = quarn_json::Array{};
    o["launch"] = quarn_json::Object{{"path", "/opt/app/run"}, {"singleInstance", true}};
    o["ipc"] = quarn_json::Object{{"transport", "http-loopback"}, {"basePath", "/v1/vexlo"}};
    o["verbs"] = quarn_json::Object{};
    return o;
}

std::string text(const quarn_json::Object& o) {
    return quarn_json::to_string(quarn_json::Value(o));
}

std::vector<std::string> texts(const error::VexloOutcome<VexloPlugin>& outcome) {
    std::vector<std::string> out;
    if (auto* r = std::get_if<Refused>(&outcome))
        for (const auto& refusal : r->refusals)
            out.push_back(refusal.text());
    return out;
}

TEST(VexloManifest, DecodingJudgesTheSchemaFirst) {
    auto other = good();
    other["schema"] = "vexlo-plugin/2";
    other.erase("id");
    auto a = check::parse_vexlo_plugin(text(other));
    ASSERT_TRUE(std::holds_alternative<UnknownSchema>(a));
    EXPECT_EQ(std::get<UnknownSchema>(a).schema, std::optional<std::string>("vexlo-plugin/2"));

    auto numeric = good();
    numeric["schema"] = 1;
    EXPECT_EQ(std::get<UnknownSchema>(check::parse_vexlo_plugin(text(numeric))).schema,
              std::nullopt);
    auto none = good();
    none.erase("schema");
    EXPECT_EQ(std::get<UnknownSchema>(check::parse_vexlo_plugin(text(none))).schema, std::nullopt);

    for (std::string_view t : {"[]", "null"})
        EXPECT_EQ(texts(check::parse_vexlo_plugin(t)),
                  std::vector<std::string>{"not a valid manifest: expected an object"});
    auto syntax = texts(check::parse_vexlo_plugin("{\"schema\": "));
    ASSERT_EQ(syntax.size(), 1u);
    EXPECT_TRUE(syntax[0].starts_with("not a valid manifest: ")) << syntax[0];
}

TEST(VexloManifest, ReadingDefaultsAndShapes) {
    auto parsed = check::parse_vexlo_plugin(text(good()));
    ASSERT_TRUE(std::holds_alternative<Valid<VexloPlugin>>(parsed));
    const auto& m = std::get<Valid<VexloPlugin>>(parsed).record;
    EXPECT_EQ(m.launch.ready_timeout_ms, 15000u);
    EXPECT_TRUE(m.verbs.offers.empty());
    EXPECT_FALSE(m.signature);

    // Arrays stand for nested records; unknown members anywhere are ignored; the last of a
    // repeated key wins.
    auto arrays = good();
    arrays["launch"] = quarn_json::Array{"/opt/app/run", true, 2000};
    arrays["verbs"] = quarn_json::Array{quarn_json::Array{quarn_json::Array{"track.open", 1}}};
    arrays["homepage"] = "https://example.org";
    arrays["signature"] = nullptr;
    auto t = text(arrays);
    t.insert(1, "\"name\":\"First\",");
    auto parsed2 = check::parse_vexlo_plugin(t);
    ASSERT_TRUE(std::holds_alternative<Valid<VexloPlugin>>(parsed2)) << texts(parsed2).size();
    const auto& m2 = std::get<Valid<VexloPlugin>>(parsed2).record;
    EXPECT_EQ(m2.launch.ready_timeout_ms, 2000u);
    EXPECT_EQ(m2.verbs.offers, (std::vector<VerbOffer>{{"track.open", 1}}));
    EXPECT_EQ(m2.name, "Example");

    // Wrong types and ranges make the whole text malformed.
    for (auto [key, value] : std::vector<std::pair<std::string, quarn_json::Value>>{
             {"apiVersion", -1}, {"apiVersion", 1.5}, {"capabilities", "x"}}) {
        auto bad = good();
        bad[key] = value;
        auto r = texts(check::parse_vexlo_plugin(text(bad)));
        ASSERT_EQ(r.size(), 1u) << key;
        EXPECT_TRUE(r[0].starts_with("not a valid manifest: ")) << r[0];
    }
    auto no_verbs = good();
    no_verbs.erase("verbs");
    EXPECT_EQ(texts(check::parse_vexlo_plugin(text(no_verbs))).size(), 1u);
}

TEST(VexloManifest, ChecksGiveEveryRefusalInOrderWithItsText) {
    struct Case {
        const char* what;
        std::function<void(quarn_json::Object&)> edit;
        std::vector<std::string> refusals;
    };
    const std::string id_tail =
        " is not a reverse-DNS app id (letters, digits, '.', '_', '+', '-'; no \"..\")";
    std::vector<Case> cases = {
        {"id without dot", [](auto& o) { o["id"] = "app"; }, {"id \"app\"" + id_tail}},
        {"bad id and name",
         [](auto& o) {
             o["id"] = "com..app";
             o["name"] = "";
         },
         {"id \"com..app\"" + id_tail, "name must be 1-64 printable characters"}},
        {"tab in name",
         [](auto& o) { o["name"] = "a\tb"; },
         {"name must be 1-64 printable characters"}},
        {"65 characters",
         [](auto& o) { o["name"] = std::string_view(std::string(65, 'x')); },
         {"name must be 1-64 printable characters"}},
        {"right-to-left letters in name",
         [](auto& o) { o["name"] = "\u05DE\u05D9\u05E7\u05E1\u05E8"; },
         {}},
        {"64 two-byte characters",
         [](auto& o) {
             std::string n;
             for (int i = 0; i < 64; ++i)
                 n += "\xC3\xA9";
             o["name"] = std::string_view(n);
         },
         {}},
        {"version",
         [](auto& o) { o["version"] = "v1.2.3"; },
         {"version \"v1.2.3\" is not a SemVer string"}},
        {"prerelease and build", [](auto& o) { o["version"] = "01.2.3-beta.1+build.5"; }, {}},
        {"api",
         [](auto& o) { o["apiVersion"] = 2; },
         {"apiVersion 2 is not supported (this app speaks 1)"}},
        {"core api",
         [](auto& o) { o["coreApi"] = "v2"; },
         {"coreApi \"v2\" is not supported (this app speaks \"v1\")"}},
        {"icon ext",
         [](auto& o) {
             o["icon"] = quarn_json::Object{{"png", "art/logo.jpg"}};
         },
         {"icon png \"art/logo.jpg\" must be a .png file inside the app folder"}},
        {"icon upper",
         [](auto& o) {
             o["icon"] = quarn_json::Object{{"png", "icons/App.PNG"}};
         },
         {}},
        {"icon escapes",
         [](auto& o) {
             o["icon"] = quarn_json::Object{{"png", "../icon.png"}, {"svg", "a\\b.svg"}};
         },
         {"icon png \"../icon.png\" must be a .png file inside the app folder",
          "icon svg \"a\\\\b.svg\" must be a .svg file inside the app folder"}},
        {"launch relative",
         [](auto& o) {
             o["launch"] = quarn_json::Object{{"path", "C:run"}, {"singleInstance", true}};
         },
         {"launch.path \"C:run\" must be an absolute path"}},
        {"drive path",
         [](auto& o) {
             o["launch"] = quarn_json::Object{{"path", "d:/apps/run"}, {"singleInstance", true}};
         },
         {}},
        {"timeout low",
         [](auto& o) {
             o["launch"] = quarn_json::Object{
                 {"path", "/a"}, {"singleInstance", true}, {"readyTimeoutMs", 999}};
         },
         {"launch.readyTimeoutMs 999 is outside 1000-30000"}},
        {"timeout high",
         [](auto& o) {
             o["launch"] = quarn_json::Object{
                 {"path", "/a"}, {"singleInstance", true}, {"readyTimeoutMs", 30001}};
         },
         {"launch.readyTimeoutMs 30001 is outside 1000-30000"}},
        {"ipc both wrong",
         [](auto& o) {
             o["ipc"] =
                 quarn_json::Object{{"transport", "HTTP-LOOPBACK"}, {"basePath", "/v1/vexlo/"}};
         },
         {"ipc must be {transport: \"http-loopback\", basePath: \"/v1/vexlo\"}"}},
        {"verbs in order",
         [](auto& o) {
             quarn_json::Array offers{quarn_json::Object{{"verb", "track.open"}, {"v", 1}},
                                      quarn_json::Object{{"verb", "Track.Open"}, {"v", 1}},
                                      quarn_json::Object{{"verb", "track.close"}, {"v", 1}},
                                      quarn_json::Object{{"verb", "track.open"}, {"v", 2}}};
             quarn_json::Array accepts{quarn_json::Object{{"verb", "x"}, {"v", 1}}};
             o["verbs"] = quarn_json::Object{{"offers", offers}, {"accepts", accepts}};
         },
         {"verb name \"Track.Open\" must look like \"noun.action\" (lowercase letters and dots)",
          "verb \"track.close\" v1 is not defined by vexlo-plugin/1",
          "verb \"track.open\" v2 is not defined by vexlo-plugin/1",
          "verb name \"x\" must look like \"noun.action\" (lowercase letters and dots)"}},
        {"signature alg",
         [](auto& o) {
             o["signature"] = quarn_json::Object{{"alg", "Ed25519"}, {"keyId", "k"}, {"sig", "s"}};
         },
         {"signature alg \"Ed25519\" is not ed25519"}},
        {"signature ok",
         [](auto& o) {
             o["signature"] = quarn_json::Object{{"alg", "ed25519"}, {"keyId", ""}, {"sig", ""}};
         },
         {}},
    };
    for (const auto& c : cases) {
        auto o = good();
        c.edit(o);
        auto outcome = check::parse_vexlo_plugin(text(o));
        if (c.refusals.empty())
            EXPECT_TRUE(std::holds_alternative<Valid<VexloPlugin>>(outcome))
                << c.what << ": " << (texts(outcome).empty() ? "" : texts(outcome)[0]);
        else
            EXPECT_EQ(texts(outcome), c.refusals) << c.what;
    }
}

// A sibling's name is shown in the list of siblings: nothing in it may hide or reverse the text.
TEST(VexloManifest, NamesThatHideCharactersAreNotPrintable) {
    for (const char* name : {"Mixer \u202Egnp.exe", "Mixer\u2067", "\u200EMixer", "Mi\u200Bxer",
                             "Mi\u200Dxer", "\uFEFFMixer", "Mixer\u2060", "Mixer\u2028Two",
                             "Mixer\u2029", "Mixer\U000E0041", "Mixer\u061C"}) {
        auto o = good();
        o["name"] = name;
        EXPECT_EQ(texts(check::parse_vexlo_plugin(text(o))),
                  std::vector<std::string>{"name must be 1-64 printable characters"})
            << name;
    }
}

TEST(VexloManifest, IdsAndAbsolutePaths) {
    for (auto [id, ok] :
         std::vector<std::pair<std::string, bool>>{{"com.example.app", true},
                                                   {"Com.Example+beta_1", true},
                                                   {"app", false},
                                                   {"com..app", false},
                                                   {"com.app.", false},
                                                   {".com.app", false},
                                                   {"com.app/x", false},
                                                   {"a." + std::string(127, 'b'), false}})
        EXPECT_EQ(check::is_vexlo_id(id), ok) << id;
    for (auto [p, ok] : std::vector<std::pair<std::string, bool>>{{"/opt/app/run", true},
                                                                  {"/", true},
                                                                  {"C:\\Apps\\run.exe", true},
                                                                  {"d:/apps/run", true},
                                                                  {"run", false},
                                                                  {"", false},
                                                                  {"//server/run", false},
                                                                  {"\\\\host\\share", false},
                                                                  {"C:run", false},
                                                                  {std::string("/a\0b", 4), false}})
        EXPECT_EQ(check::is_absolute_local_path(p), ok) << p;
}

TEST(VexloManifest, WritingKeepsTableOrderAndOmitsAbsentMembers) {
    auto o = good();
    o["verbs"] = quarn_json::Object{
        {"accepts",
         quarn_json::Array{quarn_json::Object{
             {"verb", "analysis.result"}, {"v", 1}, {"formats", quarn_json::Array{"wav"}}}}}};
    auto parsed = check::parse_vexlo_plugin(text(o));
    ASSERT_TRUE(std::holds_alternative<Valid<VexloPlugin>>(parsed));
    const auto& m = std::get<Valid<VexloPlugin>>(parsed).record;
    EXPECT_EQ(
        quarn_json::to_string(to_value(m)),
        R"({"schema":"vexlo-plugin/1","id":"com.example.app","name":"Example",)"
        R"("version":"1.2.3","publisher":"Example Co","apiVersion":1,"coreApi":"v1",)"
        R"("icon":{"png":"icons/app.png"},"capabilities":[],)"
        R"("launch":{"path":"/opt/app/run","singleInstance":true,"readyTimeoutMs":15000},)"
        R"("ipc":{"transport":"http-loopback","basePath":"/v1/vexlo"},)"
        R"("verbs":{"offers":[],"accepts":[{"verb":"analysis.result","v":1,"formats":["wav"]}]}})");
    // A differently laid out copy of the same manifest is equal; a changed member is not.
    auto again = check::parse_vexlo_plugin(to_pretty_text(m));
    EXPECT_EQ(std::get<Valid<VexloPlugin>>(again).record, m);
    auto changed = m;
    changed.verbs.accepts[0].max_bytes = 10;
    EXPECT_FALSE(changed == m);
}

TEST(VexloManifest, QuotedValuesEscapeLikeADebugString) {
    EXPECT_EQ(error::debug_quoted("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\"");
    EXPECT_EQ(error::debug_quoted(std::string("x\0y\x01", 4)), "\"x\\0y\\u{1}\"");
    EXPECT_EQ(error::debug_schema(std::nullopt), "None");
    EXPECT_EQ(error::debug_schema(std::string("vexlo-run/2")), "Some(\"vexlo-run/2\")");
}

// ---- The running-instance advert's record --------------------------------------------------

quarn_json::Value S(const std::string& s) {
    return quarn_json::Value(std::string_view(s));
}

quarn_json::Object good_run() {
    quarn_json::Object o;
    o["schema"] = "vexlo-run/1";
    o["id"] = "com.example.app";
    o["pid"] = 4242;
    o["exe"] = "/opt/app/run";
    o["port"] = 8080;
    o["instanceId"] = "0123456789abcdef0123456789abcdef";
    o["startedAt"] = "2024-05-01T10:00:00.123Z";
    o["introSecret"] = S(std::string(64, 'a'));
    return o;
}

std::vector<std::string> run_texts(const error::VexloOutcome<run::VexloRun>& outcome) {
    std::vector<std::string> out;
    if (auto* r = std::get_if<Refused>(&outcome))
        for (const auto& refusal : r->refusals)
            out.push_back(refusal.text());
    return out;
}

TEST(VexloRunAdvert, ChecksInOrder) {
    EXPECT_TRUE(
        std::holds_alternative<Valid<run::VexloRun>>(run::parse_vexlo_run(text(good_run()))));
    auto two = good_run();
    two["pid"] = 0;
    two["port"] = 0;
    EXPECT_EQ(run_texts(run::parse_vexlo_run(text(two))),
              (std::vector<std::string>{"run advert pid is invalid: must be a process id above 0",
                                        "run advert port is invalid: must be 1-65535"}));
    struct Case {
        const char* key;
        quarn_json::Value value;
        std::string refusal; // empty: passes; "malformed": the whole text is malformed
    };
    const std::string time = "run advert startedAt is invalid: must be an RFC 3339 UTC time";
    const std::string secret =
        "run advert introSecret is invalid: must be 32 bytes as lowercase hex";
    const std::string instance = "run advert instanceId is invalid: must be 1-64 characters";
    std::vector<Case> cases = {
        {"startedAt", "2024-05-01T10:00:00Z", ""},
        {"startedAt", "2024-05-01T10:00:00.5Z", ""},
        {"startedAt", "9999-99-99T99:99:99Z", ""},
        {"startedAt", "2024-05-01T10:00:00.Z", time},
        {"startedAt", "2024-05-01T10:00:00+00:00", time},
        {"startedAt", "2024-05-01 10:00:00Z", time},
        {"startedAt", "2024-05-01t10:00:00z", time},
        {"startedAt", "2024-05-01T10:00Z", time},
        {"startedAt",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", time},
        {"instanceId", S(std::string(64, 'x')), ""},
        {"instanceId", S(std::string(65, 'x')), instance},
        {"instanceId", "", instance},
        {"introSecret", S(std::string(64, 'A')), secret},
        {"introSecret", S(std::string(63, 'a')), secret},
        {"exe", "run", "run advert exe is invalid: must be an absolute path"},
        {"port", 70000, "malformed"},
        {"pid", -1, "malformed"},
    };
    for (const auto& c : cases) {
        auto o = good_run();
        o[c.key] = c.value;
        auto got = run_texts(run::parse_vexlo_run(text(o)));
        if (c.refusal.empty())
            EXPECT_TRUE(got.empty()) << c.key << " " << got[0];
        else if (c.refusal == "malformed") {
            ASSERT_EQ(got.size(), 1u) << c.key;
            EXPECT_TRUE(got[0].starts_with("not a valid manifest: ")) << got[0];
        } else
            EXPECT_EQ(got, std::vector<std::string>{c.refusal}) << c.key;
    }
    EXPECT_EQ(run_texts(run::parse_vexlo_run("[]")),
              std::vector<std::string>{"not a valid manifest: expected an object"});
}

} // namespace
} // namespace manifest_test
