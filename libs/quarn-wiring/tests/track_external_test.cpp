// The external analysis channels over a real Core server, with the Core host's track library and
// its store of handed-back analyses on disk.
#include "quarn_core/wiring/track_external.hpp"

#include "quarn_core/host/engine_runtime.hpp"

#include "quarn_host_test/support.hpp"
#include "wiring_support.hpp"

#include "quarn_library/external_analysis_library.hpp"
#include "quarn_library/external_analysis_parse.hpp"
#include "quarn_library/service.hpp"
#include "quarn_media/master.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

namespace track_external_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_core::wiring;
using quarn_json::Value;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;

Value json(std::string_view text) {
    auto parsed = quarn_json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : Value(nullptr);
}

const std::string kChannels[] = {"track:external-analyses", "track:external-analysis",
                                 "track:apply-bpm-key"};

class TrackExternal : public quarn_core::host::testing::HostFixture {
protected:
    TrackExternal() {
        fs::create_directories(data());
        runtime = make_runtime();
        auto d = deps::SliceDeps::create(data(), identity::ShellIdentity("Quarn", "1.0.0", false),
                                         core.bus(), core.rt.executor())
                     .with_engines(*runtime);
        host = d.core_host;
        library = host->library();
        EXPECT_TRUE(track_external::register_from(core.registry(), d));
    }

    fs::path store_root() const { return host->heavy_root() / "vexlo" / "analysis"; }

    std::string take() {
        std::vector<double> samples(4800 * 2, 0.1);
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

    // A result handed back for the track, stored as the sibling verb would store it.
    quarn_library::external_analysis_types::ExternalAnalysisRecord
    hand_back(const std::string& track, const std::string& handoff, const std::string& summary,
              const std::string& data = R"({"lufs": -9.5, "bands": [1,2]})") {
        auto parsed = quarn_library::external_analysis_parse::parse_analysis_result(
            R"({"v":1,"handoffId":")" + handoff + R"(","sentAt":"s","ref":"quarn:track:)" + track +
            R"(","tool":{"id":"com.vexlo.meter","version":"3"},"summary":)" + summary +
            R"(,"analysis":{"schema":"meter.v1","data":)" + data + "}}");
        EXPECT_TRUE(parsed);
        auto stored = rt.sync([&] {
            return quarn_library::external_analysis_library::store_external_analysis(
                *library, track, *parsed);
        });
        EXPECT_TRUE(stored) << (stored ? "" : stored.error().display());
        return stored ? *stored : quarn_library::external_analysis_types::ExternalAnalysisRecord{};
    }

    static std::string args(const std::string& track, const std::string& record = {}) {
        std::string out = R"([{"trackId":")" + track + "\"";
        if (!record.empty()) out += R"(,"recordId":")" + record + "\"";
        return out + "}]";
    }

    quarn_wiring_test::CoreServer core;
    std::shared_ptr<quarn_core::host::process::EngineRuntime> runtime;
    std::shared_ptr<quarn_core::host::CoreHost> host;
    std::shared_ptr<quarn_library::service::Library> library;
};

TEST_F(TrackExternal, ListReadAndApplyOverTheServer) {
    const auto track = take();
    EXPECT_EQ(data_of(core.call("track:external-analyses", args(track))), json("[]"));

    const auto key_only = hand_back(track, "h-key", R"({"key":"C# minor","lra":6.5})");
    // Two records of one millisecond are ordered by their random ids: the second is received
    // once the clock has moved on.
    ASSERT_TRUE(quarn_test::eventually(
        [&] { return quarn_library::store::system_now() > key_only.received_at; }));
    const auto both = hand_back(track, "h-both", R"({"bpm":122,"key":"A minor"})");
    const auto listed = data_of(core.call("track:external-analyses", args(track)));
    ASSERT_TRUE(listed.is_array());
    ASSERT_EQ(listed.as_array().size(), 2u);
    // oldest first; every member present, absent ones null, floats with a fraction
    EXPECT_EQ(listed.as_array()[0].as_object().at("recordId").as_string(), key_only.record_id);
    const std::string first = quarn_json::to_string(listed.as_array()[0]);
    EXPECT_EQ(first, R"({"recordId":")" + key_only.record_id + R"(","trackId":")" + track +
                         R"(","receivedAt":)" + quarn_json::to_string(Value(key_only.received_at)) +
                         R"(,"handoffId":"h-key","correlationId":null,"sentAt":"s",)"
                         R"("sourceSha256":null,"tool":{"id":"com.vexlo.meter","version":"3"},)"
                         R"("summary":{"lra":6.5,"key":"C# minor"},"analysisSchema":"meter.v1",)"
                         R"("dataBytes":30,"reportMarkdown":null})");
    EXPECT_TRUE(first.find(".0,\"handoffId\"") != std::string::npos) << first;

    const auto one = data_of(core.call("track:external-analysis", args(track, both.record_id)));
    EXPECT_EQ(one.as_object().at("record"), listed.as_array()[1]);
    EXPECT_EQ(one.as_object().at("data"), json(R"({"lufs":-9.5,"bands":[1,2]})"));
    EXPECT_EQ(one.as_object().begin()->key(), "record");

    const auto applied = data_of(core.call("track:apply-bpm-key", args(track, key_only.record_id)));
    EXPECT_EQ(applied.as_object().at("bpm"), Value(nullptr));
    EXPECT_EQ(applied.as_object().at("key"), Value("C# minor"));
    EXPECT_EQ(applied.as_object().at("recordId"), Value(key_only.record_id));
    EXPECT_TRUE(applied.as_object().at("appliedAt").is_double());
    EXPECT_EQ(json(quarn_test::read_file(store_root() / track / "applied.json")), applied);
    // applying another replaces it; the library's own record is not changed
    const auto before = quarn_test::read_file(library->tracks_root() / "library.json");
    const auto second = data_of(core.call("track:apply-bpm-key", args(track, both.record_id)));
    EXPECT_EQ(second.as_object().at("bpm"), json("122.0"));
    EXPECT_EQ(json(quarn_test::read_file(store_root() / track / "applied.json")), second);
    EXPECT_EQ(quarn_test::read_file(library->tracks_root() / "library.json"), before);
}

TEST_F(TrackExternal, ArgumentsMustBeAnObjectWithTexts) {
    const auto track = take();
    const auto record = hand_back(track, "h", R"({"bpm":90})");
    for (const auto& channel : kChannels) {
        for (const std::string bad : {"[]", R"(["x"])", R"([{"trackId":7}])", "[null]",
                                      R"([{"recordId":"r"}])", R"([[{"trackId":"x"}]])"})
            EXPECT_EQ(error_of(core.call(channel, bad)), "bad_args: trackId is required")
                << channel << " " << bad;
    }
    for (const std::string channel : {"track:external-analysis", "track:apply-bpm-key"}) {
        EXPECT_EQ(error_of(core.call(channel, args(track))), "bad_args: recordId is required");
        EXPECT_EQ(error_of(core.call(channel, R"([{"trackId":")" + track + R"(","recordId":5}])")),
                  "bad_args: recordId is required");
    }
    // further arguments are ignored
    EXPECT_EQ(data_of(core.call("track:external-analyses",
                                R"([{"trackId":")" + track + R"("}, "extra", 3])"))
                  .as_array()
                  .size(),
              1u);
    EXPECT_FALSE(fs::exists(store_root() / track / "applied.json")) << record.record_id;
}

TEST_F(TrackExternal, TracksAndRecordsThatAreNotThere) {
    const auto track = take();
    const auto record = hand_back(track, "h", R"({"lufsIntegrated":-8,"clipping":true})");
    const std::string absent = "01hzx3k4m5n6p7q8r9s0t1v2wz";
    // a track outside the library, even with a folder still in the store, and ids of any shape
    fs::create_directories(store_root() / absent);
    for (const auto& channel : kChannels)
        for (const std::string& id : std::vector<std::string>{absent, "ABC", "../x"})
            EXPECT_EQ(error_of(core.call(channel, args(id, record.record_id))),
                      "not_found: Quarn no longer has this track")
                << channel << " " << id;
    for (const std::string channel : {"track:external-analysis", "track:apply-bpm-key"}) {
        for (const std::string& id :
             std::vector<std::string>{"short", absent, record.record_id + "0"})
            EXPECT_EQ(error_of(core.call(channel, args(track, id))),
                      "not_found: analysis result not found")
                << channel << " " << id;
    }
    EXPECT_EQ(error_of(core.call("track:apply-bpm-key", args(track, record.record_id))),
              "bad_request: this analysis has no BPM or key to apply");
    EXPECT_FALSE(fs::exists(store_root() / track / "applied.json"));
}

TEST_F(TrackExternal, DamagedFilesOnDisk) {
    const auto track = take();
    const auto good = hand_back(track, "good", R"({"bpm":100})");
    const auto odd = hand_back(track, "odd", R"({"bpm":101})", R"("text")");
    const fs::path folder = store_root() / track;
    // a record file that is not JSON is left out of the list
    quarn_test::write_file(folder / "01hzx3k4m5n6p7q8r9s0t1v2x0.json", "{nope");
    const auto listed = data_of(core.call("track:external-analyses", args(track)));
    EXPECT_EQ(listed.as_array().size(), 2u);
    // a data file that is not JSON reads as null data
    quarn_test::write_file(folder / (odd.record_id + ".data.json"), "{not json");
    const auto one = data_of(core.call("track:external-analysis", args(track, odd.record_id)));
    EXPECT_EQ(one.as_object().at("data"), Value(nullptr));
    EXPECT_EQ(one.as_object().at("record").as_object().at("recordId"), Value(odd.record_id));
    // a missing data file: not found for reading and applying, still listed
    fs::remove(folder / (good.record_id + ".data.json"));
    EXPECT_EQ(error_of(core.call("track:external-analysis", args(track, good.record_id))),
              "not_found: analysis result not found");
    EXPECT_EQ(error_of(core.call("track:apply-bpm-key", args(track, good.record_id))),
              "not_found: analysis result not found");
    EXPECT_EQ(data_of(core.call("track:external-analyses", args(track))).as_array().size(), 2u);
    // the track's folder cannot be read: a storage failure
    fs::remove_all(folder);
    quarn_test::write_file(folder, "a file in its place");
    EXPECT_EQ(error_of(core.call("track:external-analyses", args(track))),
              "io: external analysis storage failed");
}

TEST_F(TrackExternal, DeletingTheTrackDropsItsAnalyses) {
    const auto track = take();
    hand_back(track, "h", R"({"bpm":90})");
    ASSERT_TRUE(fs::exists(store_root() / track));
    auto deleted = rt.sync([&] { return library->delete_track(track); });
    ASSERT_TRUE(deleted);
    EXPECT_FALSE(fs::exists(store_root() / track));
    EXPECT_EQ(error_of(core.call("track:external-analyses", args(track))),
              "not_found: Quarn no longer has this track");
}

TEST_F(TrackExternal, AgentsAreRefused) {
    const auto track = take();
    const std::string token = core.server.agent.mint();
    for (const auto& channel : kChannels) {
        quarn_core::test::RawClient client(core.server.port());
        auto reply =
            client.roundtrip(quarn_core::test::request_text("POST", "/v1/ipc/" + channel,
                                                            {{"host", core.server.host()},
                                                             {"authorization", "Bearer " + token},
                                                             {"content-type", "application/json"}},
                                                            args(track)));
        EXPECT_EQ(reply.status, 403u) << channel;
        EXPECT_NE(reply.body.find("an agent token cannot call " + channel), std::string::npos)
            << reply.body;
    }
}

TEST(TrackExternalRegistration, OnlyWithTheCoreHost) {
    quarn_test::TempDir dir;
    quarn_wiring_test::CoreServer core;
    auto d = deps::SliceDeps::create(dir.path(), identity::ShellIdentity("Quarn", "1.0.0", false),
                                     core.bus(), core.rt.executor());
    ASSERT_TRUE(track_external::register_from(core.registry(), d));
    for (const auto& channel : kChannels)
        EXPECT_EQ(error_of(core.call(channel, R"([{"trackId":"x"}])")),
                  quarn_wiring_test::unknown(channel));
}

TEST(TrackExternalHelpers, FieldAndCoded) {
    EXPECT_EQ(track_external::field(json(R"({"a":""})"), "a").value(), "");
    EXPECT_EQ(track_external::field(json(R"({"a":"x","a2":1})"), "a").value(), "x");
    for (const char* bad : {R"({"a":null})", R"({"a":["x"]})", R"("a")", "null", R"({"b":"x"})"})
        EXPECT_EQ(track_external::field(json(bad), "a").error(), "bad_args: a is required") << bad;
    EXPECT_EQ(track_external::coded("io", "external analysis storage failed"),
              "io: external analysis storage failed");
}

} // namespace

} // namespace track_external_test
