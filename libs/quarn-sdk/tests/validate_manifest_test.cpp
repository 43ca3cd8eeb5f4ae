// Manifest validation: every rule fires with its path and text, in rule order, and a manifest that
// passes is read into the typed record.
#include "quarn_sdk/validate.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace validate_manifest_test {

namespace {

using namespace quarn_sdk::testing;
using quarn_sdk::validate::parse_manifest_at;

using Messages = std::vector<std::string>;

// The messages of a failed validation, or none for a manifest that passed.
Messages messages_of(const Value& v, std::string_view prefix = "P") {
    auto r = parse_manifest_at(v, prefix);
    if (r) return {};
    return r.error().messages();
}

struct Case {
    Value input;
    Messages want;
};

void run(const std::vector<Case>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(messages_of(cases[i].input), cases[i].want)
            << "case " << i << ": " << quarn_json::to_string(cases[i].input);
}

const std::string kRelPath =
    "expected a relative path inside the plugin folder (no \"..\", absolute, drive, or UNC paths)";
const std::string kTargets =
    "expected a non-empty array of targets like \"darwin-arm64\" or \"win32\"";

TEST(ValidateManifest, OnlyObjectsAreManifests) {
    for (const char* text : {"null", "[]", R"("manifest")", "1"}) {
        auto r = parse_manifest_at(json(text), "catalog.plugins[3].manifest");
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().messages(), Messages{"catalog.plugins[3].manifest: expected an object"})
            << text;
    }
}

TEST(ValidateManifest, EmptyObjectNamesEveryRequiredMemberInRuleOrder) {
    run({{json("{}"),
          {"P.id: expected a reverse-DNS id (e.g. vx.quarn.engine.acestep)",
           "P.name: expected a non-empty string", "P.version: expected a SemVer string",
           "P.kind: unknown plugin kind", "P.hostMinVersion: expected a SemVer string",
           "P.license: expected a non-empty string", "P.capabilities: expected an array of strings",
           "P.assets: expected an array", "P.author: expected an object"}}});
}

TEST(ValidateManifest, IdentityMembers) {
    run({
        {manifest_with(R"({"id":"vx.quarn"})"), {}},
        {manifest_with(R"({"id":"vx.-q-"})"), {}},
        {manifest_with(R"({"id":"quarn"})"),
         {"P.id: expected a reverse-DNS id (e.g. vx.quarn.engine.acestep)"}},
        {manifest_with(R"({"id":"Vx.quarn"})"),
         {"P.id: expected a reverse-DNS id (e.g. vx.quarn.engine.acestep)"}},
        {manifest_with(R"({"id":"vx..quarn"})"),
         {"P.id: expected a reverse-DNS id (e.g. vx.quarn.engine.acestep)"}},
        {manifest_with(R"({"id":"v-x.quarn"})"),
         {"P.id: expected a reverse-DNS id (e.g. vx.quarn.engine.acestep)"}},
        {manifest_with(R"({"id":"vx.quarn\n"})"),
         {"P.id: expected a reverse-DNS id (e.g. vx.quarn.engine.acestep)"}},
        {manifest_with(R"({"id":7})"),
         {"P.id: expected a reverse-DNS id (e.g. vx.quarn.engine.acestep)"}},
        {manifest_with(R"({"name":"  "})"), {}},
        {manifest_with(R"({"name":""})"), {"P.name: expected a non-empty string"}},
        {manifest_with(R"({"version":"1.2.3-beta.1+build.5","hostMinVersion":"01.2.3"})"), {}},
        {manifest_with(R"({"version":"1.0.0-a..b"})"), {}},
        {manifest_with(R"({"version":"1.2"})"), {"P.version: expected a SemVer string"}},
        {manifest_with(R"({"version":"v1.2.3"})"), {"P.version: expected a SemVer string"}},
        {manifest_with(R"({"version":"1.2.3\n"})"), {"P.version: expected a SemVer string"}},
        {manifest_with(R"({"hostMinVersion":null})"),
         {"P.hostMinVersion: expected a SemVer string"}},
        {manifest_with(R"({"kind":"Engine"})"), {"P.kind: unknown plugin kind"}},
        {manifest_with(R"({"license":""})"), {"P.license: expected a non-empty string"}},
        {manifest_with(R"({"capabilities":["a",1]})"),
         {"P.capabilities: expected an array of strings"}},
        {manifest_with(R"({"capabilities":"a"})"),
         {"P.capabilities: expected an array of strings"}},
        {manifest_with(R"({"platforms":["linux","linux-x64"]})"), {}},
        {manifest_with(R"({"platforms":["linux","linux"]})"),
         {"P.platforms: expected distinct targets"}},
        {manifest_with(R"({"platforms":[]})"), {"P.platforms: " + kTargets}},
        {manifest_with(R"({"platforms":["linux",1]})"), {"P.platforms: " + kTargets}},
        {manifest_with(R"({"platforms":["freebsd"]})"), {"P.platforms: " + kTargets}},
        {manifest_with(R"({"platforms":null})"), {"P.platforms: " + kTargets}},
        {manifest_with(R"({"author":{"name":"A","url":5}})"), {"P.author.url: expected a string"}},
        {manifest_with(R"({"author":{"name":"A","url":""}})"), {}},
        {manifest_with(R"({"author":{}})"), {"P.author.name: expected a non-empty string"}},
        {manifest_with(R"({"author":"A"})"), {"P.author: expected an object"}},
        {manifest_with(R"({"bugUrl":"not a url"})"), {}},
        {manifest_with(R"({"bugUrl":null})"), {"P.bugUrl: expected a string"}},
        {manifest_with(R"({"homepage":[1,2]})"), {}}, // members no rule names pass unexamined
    });
}

TEST(ValidateManifest, AssetRules) {
    const auto with_asset = [](std::string_view asset) {
        return manifest_with("{\"assets\":[" + std::string(asset) + "]}");
    };
    const auto with_path = [&](std::string_view path) { return with_asset(asset_json(path)); };
    run({
        {with_asset(asset_json(
             "bin/run",
             R"("executable":true,"unpack":"zip","platforms":["linux"],"accel":["cuda","metal"])")),
         {}},
        {with_asset("1"), {"P.assets[0]: expected an object"}},
        {with_asset("{}"),
         {"P.assets[0].path: expected a non-empty string",
          "P.assets[0].sha256: expected a lowercase hex SHA-256 (64 chars)",
          "P.assets[0].bytes: expected a non-negative number",
          "P.assets[0].sources: expected a non-empty array"}},
        {with_path("a/./b"), {}},
        {with_path("a/../b"), {"P.assets[0].path: " + kRelPath}},
        {with_path("/a"), {"P.assets[0].path: " + kRelPath}},
        {with_path("C:/a"), {"P.assets[0].path: " + kRelPath}},
        {with_path("a\\\\b"), {"P.assets[0].path: " + kRelPath}},
        {with_path("a./b"), {"P.assets[0].path: " + kRelPath}},
        {with_path("a /b"), {"P.assets[0].path: " + kRelPath}},
        {with_asset(
             R"({"path":"p","sha256":"0F343B0931126A20F133D67C2B018A3B5EC7B2BA7A8B2A0B8E1B2C3D4E5F6A7B","bytes":-1,)"
             R"("sources":[]})"),
         {"P.assets[0].sha256: expected a lowercase hex SHA-256 (64 chars)",
          "P.assets[0].bytes: expected a non-negative number",
          "P.assets[0].sources: expected a non-empty array"}},
        {with_asset(
             R"({"path":"p","sha256":"0f343b0931126a20f133d67c2b018a3b5ec7b2ba7a8b2a0b8e1b2c3d4e5f6a7","bytes":0.5,)"
             R"("sources":[{"kind":"vendor","url":"https://x"}]})"),
         {"P.assets[0].sha256: expected a lowercase hex SHA-256 (64 chars)"}},
        {with_asset(
             R"({"path":"p","sha256":"0f343b0931126a20f133d67c2b018a3b5ec7b2ba7a8b2a0b8e1b2c3d4e5f6a7b","bytes":-0.5,)"
             R"("sources":[{"kind":"vendor","url":"https://x"}]})"),
         {"P.assets[0].bytes: expected a non-negative number"}},
        // sources: url before kind, every source before the asset's later members
        {with_asset(
             R"({"path":"p","sha256":"0f343b0931126a20f133d67c2b018a3b5ec7b2ba7a8b2a0b8e1b2c3d4e5f6a7b","bytes":1,)"
             R"("sources":[{"kind":"VENDOR","url":"HTTPS://x"},"s",{"kind":"gcs","url":"ftp://x"},{}],"executable":1})"),
         {"P.assets[0].sources[0].kind: expected one of vendor, gcs, bundled",
          "P.assets[0].sources[1]: expected an object",
          "P.assets[0].sources[2].url: expected an https:// URL",
          "P.assets[0].sources[3].url: expected an https:// URL",
          "P.assets[0].sources[3].kind: expected one of vendor, gcs, bundled",
          "P.assets[0].executable: expected a boolean"}},
        {with_asset(asset_json("p", R"("unpack":"tar")")), {"P.assets[0].unpack: expected 'zip'"}},
        {with_asset(asset_json("p", R"("unpack":null)")), {"P.assets[0].unpack: expected 'zip'"}},
        {with_asset(asset_json("p", R"("platforms":["linux","linux"])")),
         {"P.assets[0].platforms: expected distinct targets"}},
        {with_asset(asset_json("p", R"("accel":["cuda","cuda"])")),
         {"P.assets[0].accel: expected distinct accelerators"}},
        {with_asset(asset_json("p", R"("accel":"cuda")")),
         {"P.assets[0].accel: expected a non-empty array of cuda, vulkan, metal"}},
        {with_asset(asset_json("p", R"("accel":[])")),
         {"P.assets[0].accel: expected a non-empty array of cuda, vulkan, metal"}},
        {with_asset(asset_json("p", R"("accel":["cuda","rocm","cuda"])")),
         {"P.assets[0].accel: expected a non-empty array of cuda, vulkan, metal"}},
        // every element is checked, in order
        {with_asset(asset_json("ok") + ",7," + asset_json("..")),
         {"P.assets[1]: expected an object", "P.assets[2].path: " + kRelPath}},
        {manifest_with(R"({"assets":{}})"), {"P.assets: expected an array"}},
    });
}

TEST(ValidateManifest, SlotRules) {
    run({
        {manifest_with(
             R"({"slots":[{"slot":"track.detail.tab","entry":"ui/tab.js","priority":-1e9}]})"),
         {}},
        {manifest_with(R"({"slots":{}})"), {"P.slots: expected an array"}},
        {manifest_with(R"({"slots":[[],{"slot":"nowhere","entry":"../x","priority":"1"}]})"),
         {"P.slots[0]: expected an object", "P.slots[1].slot: unknown slot id",
          "P.slots[1].entry: " + kRelPath, "P.slots[1].priority: expected a number"}},
        {manifest_with(R"({"slots":[{"slot":"library.toolbar"}]})"),
         {"P.slots[0].entry: expected a non-empty string"}},
    });
}

TEST(ValidateManifest, ExecutableRules) {
    run({
        {manifest_with(
             R"({"executable":{"bin":"srv.mjs","args":[],"portArg":"","healthTimeoutMs":-1.5,)"
             R"("idleUnloadMinutes":0,"platforms":[{"platforms":["linux"],"bin":"l.mjs","args":["x"]}]},)"
             R"("assets":[)" +
             asset_json("srv.mjs") + "," + asset_json("l.mjs") + "]}"),
         {}},
        {manifest_with(R"({"executable":"run"})"), {"P.executable: expected an object"}},
        {manifest_with(R"({"executable":{"args":[1],"portArg":1,"sessionEnv":null,"healthPath":[],)"
                       R"("healthTimeoutMs":"5","idleUnloadMinutes":null,"platforms":{}}})"),
         {"P.executable.bin: expected a non-empty string",
          "P.executable.args: expected an array of strings",
          "P.executable.portArg: expected a string", "P.executable.sessionEnv: expected a string",
          "P.executable.healthPath: expected a string",
          "P.executable.healthTimeoutMs: expected a number",
          "P.executable.idleUnloadMinutes: expected a number",
          "P.executable.platforms: expected a non-empty array"}},
        {manifest_with(R"({"executable":{"bin":"srv.mjs","platforms":[]}})"),
         {"P.executable.platforms: expected a non-empty array"}},
        {manifest_with(R"({"executable":{"bin":"/usr/bin/python"}})"),
         {"P.executable.bin: " + kRelPath}},
        {manifest_with(R"({"executable":{"bin":"run.mjs","platforms":[{"bin":"x"}]}})"),
         {"P.executable.platforms[0].platforms: required"}},
        {manifest_with(
             R"({"executable":{"bin":"run.mjs","platforms":[{"platforms":[],"bin":"x"}]}})"),
         {"P.executable.platforms[0].platforms: " + kTargets}},
        {manifest_with(
             R"({"executable":{"bin":"run.mjs","platforms":[1,{"note":1,"platforms":["linux"],"bin":"a:b",)"
             R"("args":"x","env":{}}]}})"),
         {"P.executable.platforms[0]: expected an object",
          "P.executable.platforms[1].note: unknown field",
          "P.executable.platforms[1].env: unknown field",
          "P.executable.platforms[1].bin: " + kRelPath,
          "P.executable.platforms[1].args: expected an array of strings"}},
        {manifest_with(
             R"({"executable":{"bin":"run.mjs","platforms":[{"platforms":["linux"],"bin":""}]}})"),
         {"P.executable.platforms[0].bin: expected a non-empty string"}},
    });
}

TEST(ValidateManifest, PresetsConfigSchemaAndCloudProvider) {
    run({
        {manifest_with(
             R"({"presets":[{"id":"fast","name":"Fast","minVramMb":0}],"configSchema":{"a":[]}})"),
         {}},
        {manifest_with(R"({"presets":{}})"), {"P.presets: expected an array"}},
        {manifest_with(
             R"({"presets":[{"id":"fast","name":"Fast"},"x",{"id":"","minVramMb":"1"}]})"),
         {"P.presets[0].minVramMb: expected a number", "P.presets[1]: expected an object",
          "P.presets[2].id: expected a non-empty string",
          "P.presets[2].name: expected a non-empty string",
          "P.presets[2].minVramMb: expected a number"}},
        {manifest_with(R"({"configSchema":null})"), {"P.configSchema: expected an object"}},
        {manifest_with(R"({"configSchema":[]})"), {"P.configSchema: expected an object"}},
        {manifest_with(R"({"kind":"cloud-provider"})"),
         {"P.cloudProvider: required for cloud-provider plugins"}},
        {manifest_with(
             R"({"kind":"cloud-provider","cloudProvider":{"id":"imagerouter","region":"eu"}})"),
         {}},
        {manifest_with(R"({"kind":"cloud-provider","cloudProvider":{"id":"other"}})"),
         {"P.cloudProvider.id: expected \"openrouter\" or \"imagerouter\""}},
        {manifest_with(R"({"kind":"cloud-provider","cloudProvider":null})"),
         {"P.cloudProvider: expected an object"}},
        // the shape message comes before the kind message for this section
        {manifest_with(R"({"cloudProvider":{"id":1}})"),
         {"P.cloudProvider.id: expected \"openrouter\" or \"imagerouter\"",
          "P.cloudProvider: only allowed for cloud-provider plugins"}},
        {manifest_with(R"({"cloudProvider":{"id":"openrouter"}})", {"kind"}),
         {"P.kind: unknown plugin kind",
          "P.cloudProvider: only allowed for cloud-provider plugins"}},
    });
}

TEST(ValidateManifest, EvaluationRules) {
    const std::string good =
        R"({"status":"evaluation-only","distribution":"private-lab","codeLicense":"MIT","dependencyLicenses":[],)"
        R"("termsUrl":"HTTPS://t","noticePath":"NOTICE","upstreamRevision":"abc","acknowledgement":"ok",)"
        R"("modelLicense":"CC","releaseBlocker":"none"})";
    run({
        {manifest_with(R"({"kind":"processor","evaluation":)" + good + "}"), {}},
        {manifest_with(R"({"kind":"engine","evaluation":"x"})"),
         {"P.evaluation: only allowed for processor plugins", "P.evaluation: expected an object"}},
        {manifest_with(R"({"kind":"processor","evaluation":null})"),
         {"P.evaluation: expected an object"}},
        {manifest_with(
             R"({"kind":"processor","evaluation":{"notes":"n","status":"license-required",)"
             R"("distribution":"public_catalog"}})"),
         {"P.evaluation.notes: unknown evaluation field",
          "P.evaluation.status: expected one of commercial-candidate, evaluation-only, "
          "licence-required, blocked",
          "P.evaluation.distribution: expected one of public-catalog, private-lab, "
          "vendor-direct-only",
          "P.evaluation.codeLicense: expected a non-empty string",
          "P.evaluation.termsUrl: expected a non-empty string",
          "P.evaluation.upstreamRevision: expected a non-empty string",
          "P.evaluation.acknowledgement: expected a non-empty string",
          "P.evaluation.termsUrl: expected an https:// URL",
          "P.evaluation.noticePath: expected a non-empty string",
          "P.evaluation.dependencyLicenses: expected an array of non-empty strings"}},
        {manifest_with(
             R"({"kind":"processor","evaluation":{"status":"blocked","distribution":"private-lab",)"
             R"("codeLicense":"MIT","dependencyLicenses":["MIT",""],"termsUrl":"http://t","noticePath":"../N",)"
             R"("upstreamRevision":"r","acknowledgement":"a","modelLicense":"","releaseBlocker":null}})"),
         {"P.evaluation.termsUrl: expected an https:// URL", "P.evaluation.noticePath: " + kRelPath,
          "P.evaluation.dependencyLicenses: expected an array of non-empty strings",
          "P.evaluation.modelLicense: expected a non-empty string",
          "P.evaluation.releaseBlocker: expected a non-empty string"}},
        // tempo and key processors must carry an evaluation
        {manifest_with(R"({"kind":"processor","capabilities":["key-detect"]})"),
         {"P.evaluation: required for BPM/key processor plugins"}},
        {manifest_with(R"({"kind":"processor","capabilities":["bpm-detect","key-detect"]})"),
         {"P.evaluation: required for BPM/key processor plugins"}},
        {manifest_with(R"({"kind":"processor","capabilities":["BPM-detect","tempo"]})"), {}},
        {manifest_with(R"({"kind":"engine","capabilities":["bpm-detect"]})"), {}},
        // a present evaluation of the wrong type is reported by its own rows only
        {manifest_with(R"({"kind":"processor","capabilities":["bpm-detect"],"evaluation":[]})"),
         {"P.evaluation: expected an object"}},
    });
}

TEST(ValidateManifest, EngineRules) {
    const auto engine = [](std::string_view section, std::string_view kind = "engine") {
        return manifest_with(R"({"kind":")" + std::string(kind) + R"(","assets":[)" +
                             asset_json("d/desc.json") + R"(],"engine":)" + std::string(section) +
                             "}");
    };
    run({
        {engine(
             R"({"protocolVersion":2.0,"execution":"local-sidecar","descriptorAsset":"d/desc.json"})"),
         {}},
        {engine(
             R"({"protocolVersion":2,"execution":"local-sidecar","descriptorAsset":"d/desc.json","adapterIngress":"quarn-root-v1"})"),
         {}},
        {engine(
             R"({"protocolVersion":"2","execution":"local-sidecar","descriptorAsset":"d/desc.json"})"),
         {"P.engine.protocolVersion: expected 2"}},
        {engine(
             R"({"protocolVersion":2,"execution":"local-sidecar","descriptorAsset":"d/desc.json","mode":"x"})"),
         {"P.engine.mode: unknown field"}},
        {engine(
             R"({"protocolVersion":2,"execution":"local-sidecar","descriptorAsset":"d/desc.json"})",
             "processor"),
         {"P.engine: only allowed for engine plugins"}},
        {engine("[]", "skin"),
         {"P.engine: only allowed for engine plugins", "P.engine: expected an object"}},
        {engine("{}"),
         {"P.engine.protocolVersion: expected 2", "P.engine.execution: expected \"local-sidecar\"",
          "P.engine.descriptorAsset: expected a non-empty string"}},
        {engine(
             R"({"protocolVersion":3,"execution":"remote","adapterIngress":null,"descriptorAsset":"other.json"})"),
         {"P.engine.protocolVersion: expected 2", "P.engine.execution: expected \"local-sidecar\"",
          "P.engine.adapterIngress: expected \"quarn-root-v1\"",
          "P.engine.descriptorAsset: must name a declared asset path"}},
        {engine(
             R"({"protocolVersion":2,"execution":"local-sidecar","descriptorAsset":"../d/desc.json"})"),
         {"P.engine.descriptorAsset: " + kRelPath,
          "P.engine.descriptorAsset: must name a declared asset path"}},
        // the descriptor must be declared byte for byte
        {engine(
             R"({"protocolVersion":2,"execution":"local-sidecar","descriptorAsset":"d/./desc.json"})"),
         {"P.engine.descriptorAsset: must name a declared asset path"}},
        {manifest_with(
             R"({"kind":"engine","assets":[1,{"path":7}],"engine":{"protocolVersion":2,"execution":"local-sidecar",)"
             R"("descriptorAsset":"d"}})"),
         {"P.assets[0]: expected an object", "P.assets[1].path: expected a non-empty string",
          "P.assets[1].sha256: expected a lowercase hex SHA-256 (64 chars)",
          "P.assets[1].bytes: expected a non-negative number",
          "P.assets[1].sources: expected a non-empty array",
          "P.engine.descriptorAsset: must name a declared asset path"}},
    });
}

TEST(ValidateManifest, SectionsRunInOrderAndAllRulesRun) {
    // one problem in every section, reported executable, presets, configSchema, cloudProvider,
    // evaluation, engine, modelLicenses, the BPM/key rule, bugUrl
    run({{manifest_with(
              R"({"bugUrl":1,"modelLicenses":[],"engine":1,"evaluation":1,"cloudProvider":1,)"
              R"("configSchema":1,"presets":1,"executable":1,"kind":"processor","capabilities":["bpm-detect"]})"),
          {"P.executable: expected an object", "P.presets: expected an array",
           "P.configSchema: expected an object", "P.cloudProvider: expected an object",
           "P.cloudProvider: only allowed for cloud-provider plugins",
           "P.evaluation: expected an object", "P.engine: only allowed for engine plugins",
           "P.engine: expected an object", "P.modelLicenses: expected a non-empty array",
           "P.bugUrl: expected a string"}}});
}

TEST(ValidateManifest, PassingManifestsAreReadAndCheckedForConsistency) {
    for (const char* name : {"engine-manifest.json", "processor-manifest.json",
                             "cloud-manifest.json", "minimal-manifest.json"}) {
        auto r = parse_manifest_at(fixture(name), "catalog.plugins[0].manifest");
        ASSERT_OK(r) << name;
        auto direct = quarn_sdk::manifest::read_manifest_value(fixture(name));
        ASSERT_TRUE(direct);
        EXPECT_EQ(*r, *direct) << name;
    }
    // the typed reading runs after the rules: its refusal is one message at the prefix
    run({{manifest_with(
              R"({"modelLicenses":[{"spdx":"MIT","model":"m","summary":"s","termsUrl":"https://t",)"
              R"("revision":"r","revenueCapUsd":1.0}]})"),
          {"P: invalid type: floating point `1.0`, expected u64"}}});
    // executable consistency runs on the typed manifest
    run({{manifest_with(
              R"({"platforms":["linux","win32"],"executable":{"bin":"run.exe"},"assets":[)" +
              asset_json("run.exe", R"("platforms":["win32"])") + "]}"),
          {"P.executable: on linux-x64 the bin \"run.exe\" is not an asset that host downloads",
           "P.executable: on linux-arm64 the bin \"run.exe\" is not an asset that host "
           "downloads"}}});
}

TEST(ValidateManifest, SharedHelpers) {
    EXPECT_TRUE(quarn_sdk::validate::starts_https("https://"));
    EXPECT_TRUE(quarn_sdk::validate::starts_https("HtTpS://x"));
    EXPECT_FALSE(quarn_sdk::validate::starts_https("https:/"));
    EXPECT_FALSE(quarn_sdk::validate::starts_https(" https://x"));
    EXPECT_FALSE(quarn_sdk::validate::starts_https("http://x"));
    EXPECT_TRUE(quarn_sdk::validate::matches_sha256(std::string(64, 'a')));
    EXPECT_FALSE(quarn_sdk::validate::matches_sha256(std::string(64, 'a') + "\n"));
    EXPECT_FALSE(quarn_sdk::validate::matches_sha256(std::string(64, 'g')));
    EXPECT_EQ(quarn_sdk::parse_result::ParseErrors::one("a: b").messages(), Messages{"a: b"});
    EXPECT_EQ(quarn_sdk::parse_result::ParseErrors::of({"a: b", "c: d"}).display(), "a: b; c: d");
}

} // namespace

} // namespace validate_manifest_test
