// Reading pack manifests: member rules, null and absent members, words, the whole-number rule,
// kept and dropped unknown members, and the messages of refusals.
#include "quarn_sdk/manifest.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace manifest_read_test {

namespace {

using namespace quarn_sdk::testing;
using quarn_sdk::manifest::read_manifest_text;
using quarn_sdk::manifest::read_manifest_value;

// "error <message>" or "ok <the manifest written back, compact>".
std::string outcome(const Value& v) {
    const Value before = v;
    auto m = read_manifest_value(v);
    if (v != before) return "input changed";
    if (!m) return m.error().has_position() ? "positioned error" : "error " + m.error().message;
    return "ok " + quarn_sdk::manifest::manifest_to_text(*m);
}

// The written member named `name` of the manifest read from `v`, as compact text.
std::string written(const Value& v, std::string_view name) {
    auto m = read_manifest_value(v);
    if (!m) return "error " + m.error().message;
    const Value out = quarn_sdk::manifest::manifest_to_value(*m);
    const auto* member = out.get_object().if_contains(name);
    return member ? quarn_json::to_string(*member) : "absent";
}

struct Case {
    std::string got;
    std::string want;
};

void run(const std::vector<Case>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

const std::string kMinimalWritten =
    R"({"id":"vx.quarn.test","name":"Test","version":"1.0.0","kind":"ui-pack","hostMinVersion":"0.1.0",)"
    R"("capabilities":[],"assets":[],"license":"MIT","author":{"name":"A"}})";

TEST(ManifestRead, RequiredMembersAndTheirOrder) {
    run({
        {outcome(manifest_with("{}")), "ok " + kMinimalWritten},
        {outcome(manifest_with("{}", {"author"})), "error missing field `author`"},
        {outcome(manifest_with("{}", {"capabilities"})), "error missing field `capabilities`"},
        {outcome(manifest_with("{}", {"license", "author"})), "error missing field `license`"},
        // a member of the wrong type is met while visiting, before the end-of-object check
        {outcome(manifest_with(R"({"name":5})", {"license", "author"})),
         "error invalid type: integer `5`, expected a string"},
        {outcome(manifest_with(R"({"name":null})")), "error invalid type: null, expected a string"},
        {outcome(manifest_with(R"({"author":null})")),
         "error invalid type: null, expected struct PluginAuthor"},
        {outcome(manifest_with(R"({"assets":{}})")),
         "error invalid type: map, expected a sequence"},
        {outcome(manifest_with(R"({"configSchema":[]})")),
         "error invalid type: sequence, expected a map"},
        {outcome(json("[]")), "error invalid type: sequence, expected struct PluginManifest"},
        {outcome(json("null")), "error invalid type: null, expected struct PluginManifest"},
    });
}

TEST(ManifestRead, OptionalMembersGivenNullAreAbsent) {
    run({
        {outcome(manifest_with(
             R"({"platforms":null,"slots":null,"executable":null,"presets":null,"engine":null,"configSchema":null,)"
             R"("evaluation":null,"cloudProvider":null,"modelLicenses":null,"bugUrl":null})")),
         "ok " + kMinimalWritten},
        {written(manifest_with(R"({"author":{"name":"A","url":null}})"), "author"),
         R"({"name":"A"})"},
        {written(manifest_with(R"({"configSchema":{}})"), "configSchema"), "{}"},
        {written(manifest_with(R"({"assets":[]})"), "assets"), "[]"},
    });
}

TEST(ManifestRead, WordsAreExactStrings) {
    run({
        {written(manifest_with(R"({"kind":"ui-pack"})"), "kind"), R"("ui-pack")"},
        {outcome(manifest_with(R"({"kind":"Engine"})")),
         "error unknown variant `Engine`, expected one of `engine`, `processor`, `image-gen`, "
         "`cloud-provider`, "
         "`visualizer`, `ui-pack`, `skin`, `training`"},
        {outcome(manifest_with(R"({"kind":"UI-Pack"})")),
         "error unknown variant `UI-Pack`, expected one of `engine`, `processor`, `image-gen`, "
         "`cloud-provider`, "
         "`visualizer`, `ui-pack`, `skin`, `training`"},
        // the one-key map form that other enumerations accept is not a word here
        {outcome(manifest_with(R"({"kind":{"engine":null}})")),
         "error invalid type: map, expected string or map"},
        {outcome(manifest_with(R"({"kind":7})")),
         "error invalid type: integer `7`, expected string or map"},
        // the execution word is the engine records' enumeration, read here by the same rule
        {outcome(manifest_with(
             R"({"engine":{"protocolVersion":2,"descriptorAsset":"d","execution":{"local-sidecar":null}}})")),
         "error invalid type: map, expected string or map"},
        {outcome(manifest_with(
             R"({"engine":{"protocolVersion":2,"descriptorAsset":"d","execution":"remote"}})")),
         "error unknown variant `remote`, expected `local-sidecar`"},
        // "Kind" is another name: kept as an extra member, and "kind" is then missing
        {outcome(manifest_with(R"({"Kind":"engine"})", {"kind"})), "error missing field `kind`"},
        {outcome(manifest_with(R"({"assets":[)" + asset_json("a", R"("unpack":"tar")") + "]}")),
         "error unknown variant `tar`, expected `zip`"},
        {outcome(manifest_with(R"({"cloudProvider":{"id":"other"}})")),
         "error unknown variant `other`, expected `openrouter` or `imagerouter`"},
        {outcome(manifest_with(R"({"slots":[{"slot":"library.footer","entry":"a.js"}]})")),
         "error unknown variant `library.footer`, expected one of `library.toolbar`, "
         "`library.sidebar`, "
         "`track.row.right`, `track.detail.tab`, `waveform.viewer`, `generate.advanced`, "
         "`settings.section`"},
        {written(
             manifest_with(R"({"assets":[)" + asset_json("a", R"("accel":["cuda","cuda"])") + "]}"),
             "assets"),
         R"([{"path":"a","sha256":"0f343b0931126a20f133d67c2b018a3b5ec7b2ba7a8b2a0b8e1b2c3d4e5f6a7b","bytes":1,)"
         R"("sources":[{"kind":"vendor","url":"https://x.example/a"}],"accel":["cuda","cuda"]}])"},
    });
}

TEST(ManifestRead, NumbersAreDoublesWrittenByTheRendererRule) {
    const auto asset_with = [](std::string_view more) {
        return manifest_with(R"({"assets":[{"path":"a","sha256":"x","sources":[],)" +
                             std::string(more) + "}]}");
    };
    run({
        {written(asset_with(R"("bytes":1048576.0)"), "assets"),
         R"([{"path":"a","sha256":"x","bytes":1048576,"sources":[]}])"},
        {written(asset_with(R"("bytes":1.5)"), "assets"),
         R"([{"path":"a","sha256":"x","bytes":1.5,"sources":[]}])"},
        {outcome(asset_with(R"("bytes":"10")")), "error invalid type: string \"10\", expected f64"},
        {outcome(manifest_with(R"({"assets":[{"path":"a","sha256":"x","bytes":1}]})")),
         "error missing field `sources`"},
        {written(manifest_with(R"({"executable":{"bin":"b","healthTimeoutMs":30000.0}})"),
                 "executable"),
         R"({"bin":"b","healthTimeoutMs":30000})"},
        {written(manifest_with(
                     R"({"slots":[{"slot":"track.detail.tab","entry":"t.js","priority":10.0}]})"),
                 "slots"),
         R"([{"slot":"track.detail.tab","entry":"t.js","priority":10}])"},
        {written(manifest_with(R"({"slots":[{"slot":"track.detail.tab","entry":"t.js"}]})"),
                 "slots"),
         R"([{"slot":"track.detail.tab","entry":"t.js"}])"},
        {written(manifest_with(R"({"presets":[{"id":"p","name":"P","minVramMb":-2.0}]})"),
                 "presets"),
         R"([{"id":"p","name":"P","minVramMb":-2}])"},
        {written(manifest_with(R"({"x":1.0})"), "x"), "1"},
        {written(manifest_with(R"({"x":{"y":[2.0,0.5]}})"), "x"), R"({"y":[2,0.5]})"},
        // integers pass through 64-bit floating point, as in the renderer
        {written(manifest_with(R"({"x":9007199254740993})"), "x"), "9007199254740992"},
        {written(manifest_with(R"({"configSchema":{"d":{"n":9007199254740993,"f":3.0}}})"),
                 "configSchema"),
         R"({"d":{"n":9007199254740992,"f":3}})"},
    });
}

TEST(ManifestRead, ProtocolVersionIsAWholeNumberUpTo255) {
    const auto engine = [](std::string_view version) {
        return manifest_with(R"({"engine":{"protocolVersion":)" + std::string(version) +
                             R"(,"descriptorAsset":"d.json","execution":"local-sidecar"}})");
    };
    run({
        {written(engine("2.0"), "engine"),
         R"({"protocolVersion":2,"descriptorAsset":"d.json","execution":"local-sidecar"})"},
        {written(engine("-0.0"), "engine").substr(0, 20), R"({"protocolVersion":0)"},
        {written(engine("255"), "engine").substr(0, 22), R"({"protocolVersion":255)"},
        {outcome(engine("256")), "error 256 is not a whole number from 0 to 255"},
        {outcome(engine("-1")), "error -1 is not a whole number from 0 to 255"},
        {outcome(engine("2.5")), "error 2.5 is not a whole number from 0 to 255"},
        {outcome(engine("1.5")), "error 1.5 is not a whole number from 0 to 255"},
        {outcome(engine("256.0")), "error 256.0 is not a whole number from 0 to 255"},
        {outcome(engine("1e16")), "error 1e16 is not a whole number from 0 to 255"},
        {outcome(engine("1.5e-7")), "error 1.5e-7 is not a whole number from 0 to 255"},
        {outcome(engine("18446744073709551616")),
         "error 1.8446744073709552e19 is not a whole number from 0 to 255"},
        {outcome(engine(R"("2")")), "error invalid type: string \"2\", expected a JSON number"},
        {outcome(engine("null")), "error invalid type: null, expected a JSON number"},
    });
    auto direct = quarn_sdk::internal::de_whole_u8(json("2e0"));
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, 2);
}

TEST(ManifestRead, UnknownMembersAreKeptExceptInEngineSectionsAndOverrides) {
    const std::string exe =
        R"({"bin":"b","x":1,"platforms":[{"platforms":["linux"],"bin":"l","note":"n"}]})";
    run({
        {written(manifest_with(R"({"executable":)" + exe + "}"), "executable"),
         R"({"bin":"b","platforms":[{"platforms":["linux"],"bin":"l"}],"x":1})"},
        {written(
             manifest_with(
                 R"({"engine":{"x":1,"protocolVersion":2,"descriptorAsset":"d","execution":"local-sidecar"}})"),
             "engine"),
         R"({"protocolVersion":2,"descriptorAsset":"d","execution":"local-sidecar"})"},
        {written(
             manifest_with(
                 R"({"assets":[{"z":0,"path":"a","sha256":"s","bytes":1,"sources":[{"m":1,"kind":"gcs","url":"u"}]}]})"),
             "assets"),
         R"([{"path":"a","sha256":"s","bytes":1,"sources":[{"kind":"gcs","url":"u","m":1}],"z":0}])"},
        {written(manifest_with(R"({"presets":[{"t":"pro","id":"p","name":"P","minVramMb":1}]})"),
                 "presets"),
         R"([{"id":"p","name":"P","minVramMb":1,"t":"pro"}])"},
        {written(manifest_with(R"({"author":{"e":"x","name":"A"}})"), "author"),
         R"({"name":"A","e":"x"})"},
        {written(manifest_with(R"({"cloudProvider":{"region":"eu","id":"openrouter"}})"),
                 "cloudProvider"),
         R"({"id":"openrouter","region":"eu"})"},
        {written(manifest_with(R"({"slots":[{"w":1,"slot":"library.toolbar","entry":"e"}]})"),
                 "slots"),
         R"([{"slot":"library.toolbar","entry":"e","w":1}])"},
        // the reduced record of an engine section in a list position is still an object-only record
        {outcome(manifest_with(R"({"engine":[2,"d","local-sidecar"]})")),
         "error invalid type: sequence, expected struct EngineManifestSection"},
        {outcome(manifest_with(R"({"executable":{"bin":"b","platforms":[[["linux"]]]}})")),
         "error invalid type: sequence, expected struct ExecutableOverride"},
    });
}

TEST(ManifestRead, ExtraMembersComeLastInFirstSeenOrder) {
    // "a" before "id" in the input, "b" between; repeated "a" keeps its first place, last value
    const Value v = json(
        R"({"a":1,"id":"vx.quarn.test","b":2,"name":"Test","version":"1.0.0","kind":"ui-pack",)"
        R"("hostMinVersion":"0.1.0","capabilities":[],"assets":[],"license":"MIT",)"
        R"("author":{"name":"A"},"bugUrl":"u","a":3})");
    EXPECT_EQ(
        outcome(v),
        R"(ok {"id":"vx.quarn.test","name":"Test","version":"1.0.0","kind":"ui-pack","hostMinVersion":"0.1.0",)"
        R"("capabilities":[],"assets":[],"license":"MIT","author":{"name":"A"},"bugUrl":"u","a":3,"b":2})");
}

TEST(ManifestRead, EvaluationsAndNoticesUseTheirOwnReaders) {
    const std::string eval =
        R"("status":"evaluation-only","distribution":"private-lab","codeLicense":"MIT","dependencyLicenses":[],)"
        R"("termsUrl":"https://t","noticePath":"N","upstreamRevision":"r","acknowledgement":"a")";
    const std::string notice =
        R"("spdx":"MIT","model":"m","summary":"s","termsUrl":"https://t","revision":"r")";
    run({
        {written(manifest_with(R"({"evaluation":{)" + eval + R"(,"modelLicense":null}})"),
                 "evaluation"),
         "{" + eval.substr(0, eval.find(R"(,"termsUrl")")) +
             R"(,"termsUrl":"https://t","noticePath":"N","upstreamRevision":"r","acknowledgement":"a"})"},
        {outcome(manifest_with(R"({"evaluation":{)" + eval + R"(,"releaseBlockers":"x"}})")),
         "error unknown field `releaseBlockers`, expected one of `status`, `distribution`, "
         "`codeLicense`, "
         "`modelLicense`, `dependencyLicenses`, `termsUrl`, `noticePath`, `upstreamRevision`, "
         "`acknowledgement`, "
         "`releaseBlocker`"},
        {outcome(manifest_with(R"({"evaluation":{"status":"licence-required"}})")),
         "error missing field `distribution`"},
        {outcome(manifest_with(R"({"evaluation":{"status":"license-required"}})")),
         "error unknown variant `license-required`, expected one of `commercial-candidate`, "
         "`evaluation-only`, "
         "`licence-required`, `blocked`"},
        {written(
             manifest_with(R"({"modelLicenses":[{)" + notice + R"(,"foo":1,"commercial":null}]})"),
             "modelLicenses"),
         "[{" + notice + "}]"},
        {written(manifest_with(R"({"modelLicenses":[{"revenueCapUsd":5000,"attribution":"x",)" +
                               notice + "}]}"),
                 "modelLicenses"),
         "[{" + notice + R"(,"revenueCapUsd":5000,"attribution":"x"}])"},
        {outcome(
             manifest_with(R"({"modelLicenses":[{)" + notice + R"(,"revenueCapUsd":5000.0}]})")),
         "error invalid type: floating point `5000.0`, expected u64"},
        {outcome(manifest_with(R"({"modelLicenses":[{)" + notice + R"(,"revenueCapUsd":-1}]})")),
         "error invalid value: integer `-1`, expected u64"},
        {outcome(manifest_with(R"({"modelLicenses":[{"model":"m"}]})")),
         "error missing field `spdx`"},
    });
}

TEST(ManifestRead, TextReaderRefusesRepeatsAndSaysWhere) {
    const std::string text =
        R"({"id":"vx.quarn.test","name":"Test","version":"1.0.0","version":"2.0.0"})";
    auto from_text = read_manifest_text(text);
    ASSERT_FALSE(from_text);
    EXPECT_EQ(from_text.error().display(), "duplicate field `version` at line 1 column 63");
    // the same text parsed first keeps the last value, so the value reader never sees the repeat
    auto v = json(std::string(kMinimal).insert(kMinimal.size() - 1, R"(,"version":"2.0.0")"));
    auto from_value = read_manifest_value(v);
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(from_value->version, "2.0.0");

    // repeated unknown members are not refused: first place, last value
    auto extras = read_manifest_text(
        std::string(kMinimal).insert(kMinimal.size() - 1, R"(,"z":1,"y":2,"z":3)"));
    ASSERT_OK(extras);
    EXPECT_EQ(quarn_json::to_string(Value(extras->extra)), R"({"z":3,"y":2})");

    for (const char* bad : {"", "[]", R"({"id":"x"} {})", "{\"id\":", "\"manifest\""}) {
        auto r = read_manifest_text(bad);
        EXPECT_FALSE(r) << bad;
    }
    auto missing = read_manifest_text("{}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "missing field `id` at line 1 column 2");
}

TEST(ManifestRead, BothReadersAgreeOnFixtures) {
    for (const char* name : {"engine-manifest.json", "processor-manifest.json",
                             "cloud-manifest.json", "minimal-manifest.json"}) {
        auto t = read_manifest_text(fixture_text(name));
        ASSERT_OK(t) << name;
        auto v = read_manifest_value(fixture(name));
        ASSERT_OK(v) << name;
        EXPECT_EQ(*t, *v) << name;
    }
    auto m = read_manifest_text(fixture_text("engine-manifest.json"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, quarn_sdk::manifest::PluginKind::Engine);
    ASSERT_TRUE(m->engine);
    EXPECT_EQ(m->engine->protocol_version, 2);
    EXPECT_EQ(m->assets.at(3).bytes, 5.5);
    EXPECT_EQ(m->executable->idle_unload_minutes, 7.5);
    EXPECT_EQ(m->model_licenses->at(0).commercial,
              quarn_sdk::model_license::ModelCommercialUse::CreatorOnly);
    EXPECT_EQ(
        quarn_json::to_string(Value(m->extra)),
        R"({"homepage":"https://example.com/acestep","x-build":{"number":42,"ratio":0.5,"flags":[true,null,"a"]}})");
}

TEST(ManifestRead, KindWordsAnswerIsPluginKind) {
    for (const char* k : {"engine", "processor", "image-gen", "cloud-provider", "visualizer",
                          "ui-pack", "skin", "training"})
        EXPECT_TRUE(quarn_sdk::manifest::is_plugin_kind(k)) << k;
    for (const char* k : {"Engine", "", "ui_pack", "engine "})
        EXPECT_FALSE(quarn_sdk::manifest::is_plugin_kind(k)) << k;
    for (const char* s :
         {"generate.advanced", "track.detail.tab", "settings.section", "library.toolbar",
          "library.sidebar", "track.row.right", "waveform.viewer"})
        EXPECT_TRUE(quarn_sdk::slots::is_slot_id(s)) << s;
    for (const char* s : {"library", "Library.toolbar", "waveform.viewer."})
        EXPECT_FALSE(quarn_sdk::slots::is_slot_id(s)) << s;
}

} // namespace

} // namespace manifest_read_test
