// The tool plug-in channels over a real Core server: the fake stdio plug-in (a real child
// process) installed in plug-in folders on disk, the Core host's track library, and the
// attachment store under the data folder.
#include "quarn_core/wiring/tool_plugins.hpp"

#include "quarn_core/host/engine_runtime.hpp"

#include "quarn_host_test/support.hpp"
#include "wiring_support.hpp"

#include "quarn_library/service.hpp"
#include "quarn_media/master.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/support.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <thread>

namespace tool_plugins_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quarn_core::wiring;
using quarn_json::Value;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;

Value json(std::string_view text) {
    auto parsed = quarn_json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : Value(nullptr);
}

constexpr const char* kCapabilities =
    R"([{"verb":"inspect","title":"Inspect"},)"
    R"({"verb":"analyze","title":"Loudness report","applies_to":["track"],)"
    R"("input":{"file":"path"},"output":{"attachment_kind":"loudness-report"}}])";

// A stdio plug-in folder under `root`: the fake program as bin/fake, started with `args`.
void install(const fs::path& root, const std::string& id, std::vector<std::string> args = {},
             const std::string& capabilities = kCapabilities, const std::string& version = "1.0.0",
             const std::string& folder_name = "") {
    const fs::path folder = root / (folder_name.empty() ? id : folder_name);
    fs::create_directories(folder / "bin");
    fs::copy_file(QUARN_FAKE_STDIO_PLUGIN, folder / "bin" / "fake",
                  fs::copy_options::overwrite_existing);
    ::chmod((folder / "bin" / "fake").c_str(), 0755);
    quarn_json::Array arg_values;
    for (const auto& a : args)
        arg_values.emplace_back(quarn_json::String(a));
    quarn_test::write_file(
        folder / "vexlo-plugin.json",
        R"({"manifest_version":1,"id":")" + id + R"(","name":"Fake )" + id + R"(","version":")" +
            version +
            R"(","entry":{"linux":"bin/fake"},"ipc":{"kind":"stdio-jsonl","protocol":1,)" +
            R"("args":)" + quarn_json::to_string(Value(std::move(arg_values))) +
            R"(},"capabilities":)" + capabilities + "}");
}

class ToolPluginChannels : public quarn_core::host::testing::HostFixture {
protected:
    ToolPluginChannels() {
        fs::create_directories(data());
        runtime = make_runtime();
        auto d = deps::SliceDeps::create(data(), identity::ShellIdentity("Quarn", "1.0.0", false),
                                         core.bus(), core.rt.executor())
                     .with_engines(*runtime);
        library = d.track_library->library;
        handle.roots = [roots = roots()] { return roots; };
        handle.store =
            std::make_shared<const quarn_library::track_attachments::TrackAttachmentStore>(
                quarn_library::track_attachments::TrackAttachmentStore::for_profile(data()));
        handle.running = std::make_shared<quarn_plugins::tool_plugins_job::RunningSet>();
        handle.timeout = 10s;
    }
    void wire() {
        ASSERT_TRUE(tool_plugins::register_tool_plugins(core.registry(), handle, library));
    }

    std::vector<fs::path> roots() const { return {dir / "tools-a", dir / "tools-b"}; }
    fs::path attachments() const { return data() / "vexlo" / "attachments"; }

    std::string take(double level = 0.1) {
        std::vector<double> samples(4800 * 2, level);
        auto wav = quarn_media::master::writer::float_wav(samples, 2, 48000);
        auto facts = quarn_media::wav::parse_wav(
            std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
        EXPECT_TRUE(facts);
        quarn_library::service::GeneratedTrackRequest request;
        request.prompt = "a take";
        request.requested_duration_sec = 0.1;
        auto saved = rt.sync([&] {
            return library->add_generated_track(
                request, std::vector<std::byte>(wav.begin(), wav.end()), *facts, {});
        });
        EXPECT_TRUE(saved);
        return saved ? saved->id : std::string();
    }
    fs::path audio(const std::string& track) const {
        return library->tracks_root() / track / "audio.wav";
    }
    std::string digest(const std::string& track) const {
        return quarn_storage::hash::sha256_hex(quarn_test::read_file(audio(track)));
    }
    fs::path job_dir(const std::string& track, const std::string& plugin) const {
        return attachments() / track / plugin / digest(track).substr(0, 16);
    }

    static std::string args(const std::string& plugin, const std::string& track) {
        return R"([{"pluginId":")" + plugin + R"(","trackId":")" + track + R"("}])";
    }
    Value analyze(const std::string& plugin, const std::string& track) {
        return core.call("tool-plugins:analyze", args(plugin, track));
    }
    Value attachments_of(const std::string& track) {
        return data_of(core.call("track:attachments", R"([{"trackId":")" + track + R"("}])"));
    }
    Value on_disk(const std::string& track, const std::string& plugin) const {
        return json(quarn_test::read_file(job_dir(track, plugin) / "attachment.json"));
    }

    quarn_wiring_test::CoreServer core;
    std::shared_ptr<quarn_core::host::process::EngineRuntime> runtime;
    std::shared_ptr<quarn_library::service::Library> library;
    tool_plugins::ToolPlugins handle;
};

TEST_F(ToolPluginChannels, ListShowsEveryPluginAndWhatWasSetAside) {
    wire();
    EXPECT_EQ(data_of(core.call("tool-plugins:list")), json(R"({"plugins":[],"skipped":[]})"));

    install(dir / "tools-a", "vx.meter");
    install(dir / "tools-a", "vx.bare", {}, "[]", "0.1.0");
    install(dir / "tools-b", "vx.meter", {}, "[]", "9.9.9", "meter-again");
    install(dir / "tools-b", "vx.kinds", {},
            R"([{"verb":"a","output":{"attachment_kind":7}},{"verb":"b","output":"x"}])");
    quarn_test::write_file(dir / "tools-b" / "sibling" / "vexlo-plugin.json",
                           R"({"schema":"vexlo-plugin/1","id":"com.other"})");
    const auto listed = data_of(core.call("tool-plugins:list"));
    const auto& plugins = listed.as_object().at("plugins").as_array();
    ASSERT_EQ(plugins.size(), 3u);
    std::map<std::string, Value> by_id;
    for (const auto& p : plugins)
        by_id[std::string(p.as_object().at("id").as_string())] = p;
    EXPECT_EQ(by_id.at("vx.meter"),
              json(R"({"id":"vx.meter","name":"Fake vx.meter","version":"1.0.0","capabilities":[)"
                   R"({"verb":"inspect","title":"Inspect","appliesTo":[],"attachmentKind":null},)"
                   R"({"verb":"analyze","title":"Loudness report","appliesTo":["track"],)"
                   R"("attachmentKind":"loudness-report"}]})"));
    EXPECT_EQ(by_id.at("vx.bare").as_object().at("capabilities"), json("[]"));
    EXPECT_EQ(by_id.at("vx.kinds").as_object().at("capabilities"),
              json(R"([{"verb":"a","title":"","appliesTo":[],"attachmentKind":null},)"
                   R"({"verb":"b","title":"","appliesTo":[],"attachmentKind":null}])"));
    // member order as the renderer reads it
    std::vector<std::string> keys;
    for (const auto& m : by_id.at("vx.meter").as_object())
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "version", "capabilities"}));

    std::map<std::string, std::string> reasons;
    for (const auto& s : listed.as_object().at("skipped").as_array())
        reasons[std::string(s.as_object().at("path").as_string())] =
            std::string(s.as_object().at("reason").as_string());
    EXPECT_EQ(reasons.size(), 2u);
    bool shadowed = false, sibling = false;
    for (const auto& [path, reason] : reasons) {
        shadowed |= reason == "vx.meter shadowed by an earlier root";
        sibling |= reason == "http sibling manifest, not a stdio plugin" &&
                   path.find("sibling") != std::string::npos;
    }
    EXPECT_TRUE(shadowed && sibling);
}

TEST_F(ToolPluginChannels, ASuccessfulRunKeepsItsAttachment) {
    wire();
    install(dir / "tools-a", "vx.meter");
    const auto track = take();
    const auto reply = data_of(analyze("vx.meter", track));
    const fs::path job = job_dir(track, "vx.meter");
    const std::string out = (job / "out").string();
    const auto& o = reply.as_object();
    EXPECT_EQ(o.at("trackId"), Value(track));
    EXPECT_EQ(o.at("pluginId"), Value("vx.meter"));
    EXPECT_EQ(o.at("pluginVersion"), Value("0.3.0")) << "the greeting's version";
    EXPECT_EQ(o.at("kind"), Value("loudness"));
    EXPECT_EQ(o.at("status"), Value("ok"));
    EXPECT_EQ(o.at("contentSha256"), Value(digest(track)));
    EXPECT_EQ(o.at("reportJson"), Value(out + "/report.json"));
    EXPECT_EQ(o.at("reportMd"), Value(out + "/report.md"));
    EXPECT_EQ(o.at("summary"),
              json(R"({"integratedLufs":-14.25,"truePeakDbtp":null,"worstSeverity":null,)"
                   R"("findings":3,"tempoBpm":null,"key":null})"));
    EXPECT_EQ(o.at("error"), Value(nullptr));
    EXPECT_EQ(o.at("stderrTail"), Value(""));
    EXPECT_TRUE(o.at("createdAt").is_number());
    std::vector<std::string> keys;
    for (const auto& m : o)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"trackId", "pluginId", "pluginVersion", "kind",
                                              "status", "contentSha256", "reportJson", "reportMd",
                                              "summary", "error", "stderrTail", "createdAt"}));
    // the record on disk (two-space indentation) is the reply; the plug-in made its out folder
    const std::string text = quarn_test::read_file(job / "attachment.json");
    EXPECT_TRUE(text.starts_with("{\n  \"trackId\": ")) << text;
    EXPECT_EQ(json(text), reply);
    EXPECT_EQ(quarn_test::read_file(job / "out" / "report.md"), "# report");
    EXPECT_EQ(attachments_of(track), Value(quarn_json::Array{reply}));
    EXPECT_TRUE(handle.running->pairs.empty());
}

TEST_F(ToolPluginChannels, APluginWithoutASummaryGetsOneOfNulls) {
    wire();
    install(dir / "tools-a", "vx.bare", {"--analyze=bare"});
    const auto track = take();
    const auto reply = data_of(analyze("vx.bare", track));
    EXPECT_EQ(reply.as_object().at("summary"),
              json(R"({"integratedLufs":null,"truePeakDbtp":null,"worstSeverity":null,)"
                   R"("findings":null,"tempoBpm":null,"key":null})"));
}

TEST_F(ToolPluginChannels, FailedRunsAreKeptAndAnsweredByKind) {
    wire();
    const auto track = take();
    struct Case {
        std::string id;
        std::vector<std::string> args;
        std::string reply; // the whole reply text, or its start when `prefix`
        bool prefix;
        std::string code;    // the attachment's error code
        std::string version; // the attachment's plug-in version
        std::string stderr_tail;
    };
    const std::string audio_text = audio(track).string();
    const Case cases[] = {
        {"vx.proto2",
         {"--hello=protocol2"},
         R"(tool_plugin_failed: hello mismatch: plugin_id "vx.proto2" protocol 2 (want "vx.proto2", 1))",
         false,
         "handshake",
         "1.0.0",
         ""},
        {"vx.malformed",
         {"--hello=malformed"},
         "tool_plugin_failed: bad response line: hello result: ",
         true,
         "transport",
         "1.0.0",
         ""},
        {"vx.escape",
         {"--analyze=escape"},
         "tool_plugin_failed: report path ",
         true,
         "transport",
         "0.3.0",
         ""},
        {"vx.odd",
         {"--analyze=odd-findings"},
         "tool_plugin_failed: bad response line: analyze result: ",
         true,
         "transport",
         "0.3.0",
         ""},
        {"vx.refuses",
         {"--analyze=fail-analysis_failed"},
         "tool_plugin_error: cannot analyze " + audio_text + " (AnalysisFailed)",
         false,
         "analysis_failed",
         "0.3.0",
         ""},
        {"vx.unknown",
         {"--analyze=fail-unknown_verb"},
         "tool_plugin_error: cannot analyze " + audio_text + " (UnknownVerb)",
         false,
         "unknown_verb",
         "0.3.0",
         ""},
        {"vx.custom",
         {"--analyze=fail-Model_Missing"},
         "tool_plugin_error: cannot analyze " + audio_text + " (Other(\"Model_Missing\"))",
         false,
         "Model_Missing",
         "0.3.0",
         ""},
        {"vx.exits",
         {"--analyze=exit"},
         "tool_plugin_failed: plugin exited before answering analyze; stderr: reading " +
             audio_text + "\ndecoder gave up",
         false,
         "exited",
         "0.3.0",
         "reading " + audio_text + "\ndecoder gave up"},
    };
    for (const auto& c : cases) {
        install(dir / "tools-a", c.id, c.args);
        const std::string reply = error_of(analyze(c.id, track));
        if (c.prefix)
            EXPECT_TRUE(reply.starts_with(c.reply)) << c.id << ": " << reply;
        else
            EXPECT_EQ(reply, c.reply) << c.id;
        const auto record = on_disk(track, c.id);
        const auto& o = record.as_object();
        EXPECT_EQ(o.at("status"), Value("failed")) << c.id;
        EXPECT_EQ(o.at("kind"), Value("loudness-report")) << c.id << ": the declared kind";
        EXPECT_EQ(o.at("pluginVersion"), Value(c.version)) << c.id;
        EXPECT_EQ(o.at("reportJson"), Value(nullptr));
        EXPECT_EQ(o.at("reportMd"), Value(nullptr));
        EXPECT_EQ(o.at("summary"), Value(nullptr));
        EXPECT_EQ(o.at("stderrTail"), Value(c.stderr_tail)) << c.id;
        const auto& error = o.at("error").as_object();
        EXPECT_EQ(error.at("code"), Value(c.code)) << c.id;
        // the reply is the code and the failure's text; the record keeps the text
        EXPECT_EQ(reply.substr(reply.find(": ") + 2), std::string(error.at("message").as_string()))
            << c.id;
    }
    EXPECT_TRUE(error_of(analyze("vx.escape", track)).ends_with(" is not under outDir"));
    EXPECT_EQ(attachments_of(track).as_array().size(), std::size(cases));
}

TEST_F(ToolPluginChannels, ARequestPastTheLimitIsATimeout) {
    handle.timeout = 1500ms;
    wire();
    install(dir / "tools-a", "vx.slow", {"--analyze=hang"}, "[]");
    const auto track = take();
    EXPECT_EQ(error_of(analyze("vx.slow", track)),
              "tool_plugin_timeout: analyze timed out after 1500 ms; plugin killed");
    const auto record = on_disk(track, "vx.slow");
    EXPECT_EQ(
        record.as_object().at("error"),
        json(R"({"code":"timeout","message":"analyze timed out after 1500 ms; plugin killed"})"));
    EXPECT_EQ(record.as_object().at("kind"), Value("")) << "no capability declares a kind";
    // the greeting has the same limit
    install(dir / "tools-a", "vx.mute", {"--hello=silent"}, "[]");
    EXPECT_EQ(error_of(analyze("vx.mute", track)),
              "tool_plugin_timeout: hello timed out after 1500 ms; plugin killed");
}

TEST_F(ToolPluginChannels, AFailureNeverReplacesASuccessButASuccessReplacesAFailure) {
    wire();
    const auto track = take();
    install(dir / "tools-a", "vx.meter");
    const auto ok = data_of(analyze("vx.meter", track));
    install(dir / "tools-a", "vx.meter", {"--analyze=fail-analysis_failed"});
    EXPECT_TRUE(error_of(analyze("vx.meter", track)).starts_with("tool_plugin_error: "));
    EXPECT_EQ(on_disk(track, "vx.meter"), ok);

    const auto other = take(0.2);
    EXPECT_TRUE(error_of(analyze("vx.meter", other)).starts_with("tool_plugin_error: "));
    EXPECT_EQ(on_disk(other, "vx.meter").as_object().at("status"), Value("failed"));
    install(dir / "tools-a", "vx.meter");
    const auto replaced = data_of(analyze("vx.meter", other));
    EXPECT_EQ(on_disk(other, "vx.meter"), replaced);
}

TEST_F(ToolPluginChannels, NewAudioGetsANewJobFolderAndTheOldRecordStays) {
    wire();
    install(dir / "tools-a", "vx.meter");
    const auto track = take();
    const auto first = data_of(analyze("vx.meter", track));
    const fs::path first_job = job_dir(track, "vx.meter");
    // the track's audio changes in place
    std::vector<double> samples(4800 * 2, 0.3);
    auto wav = quarn_media::master::writer::float_wav(samples, 2, 48000);
    quarn_test::write_file(audio(track),
                           std::string(reinterpret_cast<const char*>(wav.data()), wav.size()));
    const auto second = data_of(analyze("vx.meter", track));
    EXPECT_NE(second.as_object().at("contentSha256"), first.as_object().at("contentSha256"));
    EXPECT_NE(job_dir(track, "vx.meter"), first_job);
    EXPECT_TRUE(fs::exists(first_job / "attachment.json"));
    EXPECT_EQ(attachments_of(track).as_array().size(), 2u);
}

TEST_F(ToolPluginChannels, OneRunPerTrackAndPluginAtATime) {
    handle.timeout = 5s;
    wire();
    install(dir / "tools-a", "vx.slow", {"--analyze=hang"}, "[]");
    install(dir / "tools-a", "vx.meter");
    const auto track = take();
    const auto other = take(0.2);
    auto first = std::async(std::launch::async, [&] { return analyze("vx.slow", track); });
    // wait until the run holds its pair
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        {
            std::lock_guard lock(handle.running->mutex);
            if (handle.running->pairs.contains({track, "vx.slow"})) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first run never started";
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(error_of(analyze("vx.slow", track)),
              "tool_plugin_busy: vx.slow is already analyzing " + track);
    // another plug-in on the same track runs at once
    EXPECT_EQ(data_of(analyze("vx.meter", track)).as_object().at("status"), Value("ok"));
    // the same plug-in on another track is not refused as busy
    auto elsewhere = std::async(std::launch::async, [&] { return analyze("vx.slow", other); });
    EXPECT_TRUE(error_of(first.get()).starts_with("tool_plugin_timeout: "));
    EXPECT_TRUE(error_of(elsewhere.get()).starts_with("tool_plugin_timeout: "));
    std::lock_guard lock(handle.running->mutex);
    EXPECT_TRUE(handle.running->pairs.empty()) << "every pair is released";
}

TEST_F(ToolPluginChannels, RefusalsBeforeAnythingRuns) {
    wire();
    install(dir / "tools-a", "vx.meter");
    const auto track = take();
    for (const std::string& bad :
         std::vector<std::string>{"[]", R"(["vx.meter"])", R"([{"trackId":")" + track + R"("}])",
                                  R"([{"pluginId":7,"trackId":")" + track + R"("}])", "[null]"})
        EXPECT_EQ(error_of(core.call("tool-plugins:analyze", bad)),
                  "tool_plugin_bad_args: pluginId is required")
            << bad;
    EXPECT_EQ(error_of(core.call("tool-plugins:analyze", R"([{"pluginId":"vx.meter"}])")),
              "tool_plugin_bad_args: trackId is required");
    for (const std::string id : {"vx.none", "../escape", ""})
        EXPECT_EQ(error_of(analyze(id, track)), "tool_plugin_unknown_plugin: " + id);
    const std::string absent = "01hzx3k4m5n6p7q8r9s0t1v2wz";
    EXPECT_EQ(error_of(analyze("vx.meter", absent)),
              "tool_plugin_unknown_track: unknown track " + absent);
    EXPECT_EQ(error_of(analyze("vx.meter", "ABC")), "tool_plugin_unknown_track: unknown track ABC");
    EXPECT_FALSE(fs::exists(attachments())) << "no record, no process";

    EXPECT_EQ(error_of(core.call("track:attachments", "[]")),
              "tool_plugin_bad_args: trackId is required");
    EXPECT_EQ(error_of(core.call("track:attachments", R"([{"trackId":"ABC"}])")),
              "tool_plugin_io: invalid track id");
    EXPECT_EQ(attachments_of(track), json("[]"));
}

TEST_F(ToolPluginChannels, AttachmentsAreListedByTimeThenPlugin) {
    wire();
    const auto track = take();
    auto plant = [&](const std::string& plugin, const std::string& hash, double at,
                     const std::string& status) {
        quarn_library::track_attachments::TrackAttachment a;
        a.track_id = track;
        a.plugin_id = plugin;
        a.plugin_version = "1";
        a.kind = "k";
        a.status = status;
        a.content_sha256 = hash;
        a.created_at = quarn_json::Finite::or_zero(at);
        const fs::path folder = attachments() / track / plugin / hash.substr(0, 16);
        quarn_test::write_file(folder / "attachment.json",
                               quarn_library::track_attachments::to_file_text(a));
    };
    const std::string h1(64, 'a'), h2(64, 'b');
    plant("vx.zeta", h1, 2000, "ok");
    plant("vx.alpha", h1, 2000, "failed");
    plant("vx.alpha", h2, 1000, "ok");
    quarn_test::write_file(attachments() / track / "vx.broken" / "0123456789abcdef" /
                               "attachment.json",
                           "{ not a record");
    const auto listed = attachments_of(track);
    std::vector<std::pair<std::string, std::string>> order;
    for (const auto& a : listed.as_array())
        order.emplace_back(a.as_object().at("pluginId").as_string(),
                           a.as_object().at("contentSha256").as_string());
    EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                         {"vx.alpha", h2}, {"vx.alpha", h1}, {"vx.zeta", h1}}));
}

TEST_F(ToolPluginChannels, AgentsAreRefused) {
    wire();
    const std::string token = core.server.agent.mint();
    for (const std::string channel :
         {"tool-plugins:list", "tool-plugins:analyze", "track:attachments"}) {
        quarn_core::test::RawClient client(core.server.port());
        auto reply =
            client.roundtrip(quarn_core::test::request_text("POST", "/v1/ipc/" + channel,
                                                            {{"host", core.server.host()},
                                                             {"authorization", "Bearer " + token},
                                                             {"content-type", "application/json"}},
                                                            "[]"));
        EXPECT_EQ(reply.status, 403u) << channel;
        EXPECT_NE(reply.body.find("an agent token cannot call " + channel), std::string::npos);
    }
}

TEST_F(ToolPluginChannels, TheBundleRegistersTheListAlwaysAndTheRestWithALibrary) {
    // the production handle: VEXLO_PLUGIN_PATH first, attachments under the data folder
    const char* old_path = std::getenv("VEXLO_PLUGIN_PATH");
    const char* old_xdg = std::getenv("XDG_DATA_HOME");
    const std::string saved_path = old_path ? old_path : "";
    const std::string saved_xdg = old_xdg ? old_xdg : "";
    ::setenv("VEXLO_PLUGIN_PATH", (dir / "tools-a").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    install(dir / "tools-a", "vx.meter");
    install(dir / "xdg" / "vexlo" / "plugins", "vx.family");
    {
        quarn_wiring_test::CoreServer bare;
        auto d = deps::SliceDeps::create(data(), identity::ShellIdentity("Quarn", "1.0.0", false),
                                         bare.bus(), bare.rt.executor());
        ASSERT_TRUE(tool_plugins::register_from(bare.registry(), d));
        const auto listed = data_of(bare.call("tool-plugins:list"));
        const auto& plugins = listed.as_object().at("plugins").as_array();
        ASSERT_EQ(plugins.size(), 2u);
        EXPECT_EQ(plugins[0].as_object().at("id"), Value("vx.meter"));
        EXPECT_EQ(plugins[1].as_object().at("id"), Value("vx.family"));
        for (const std::string channel : {"tool-plugins:analyze", "track:attachments"})
            EXPECT_EQ(error_of(bare.call(channel, "[]")), quarn_wiring_test::unknown(channel));
    }
    auto d = deps::SliceDeps::create(data(), identity::ShellIdentity("Quarn", "1.0.0", false),
                                     core.bus(), core.rt.executor())
                 .with_engines(*runtime);
    ASSERT_TRUE(tool_plugins::register_from(core.registry(), d));
    const auto track = take();
    EXPECT_EQ(data_of(analyze("vx.meter", track)).as_object().at("status"), Value("ok"));
    EXPECT_TRUE(fs::exists(data() / "vexlo" / "attachments" / track / "vx.meter"));
    if (old_path)
        ::setenv("VEXLO_PLUGIN_PATH", saved_path.c_str(), 1);
    else
        ::unsetenv("VEXLO_PLUGIN_PATH");
    if (old_xdg)
        ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

TEST(ToolPluginFields, FieldsAreReadAsRequired) {
    EXPECT_EQ(tool_plugins::field(json(R"({"trackId":""})"), "trackId").value(), "");
    EXPECT_EQ(tool_plugins::field(json("[\"x\"]"), "trackId").error(),
              "tool_plugin_bad_args: trackId is required");
}

} // namespace

} // namespace tool_plugins_test
