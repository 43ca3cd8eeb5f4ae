// The media routes of a real Core server over a real track library: byte ranges with the right
// bytes, stems beside a track, the probe files, the host's refusals and warnings, and the media
// library's reader and level meter in the library.
#include "quarn_host_test/support.hpp"

#include "quarn_core/host/media.hpp"
#include "quarn_core/server.hpp"

#include "quarn_core_test/support.hpp"
#include "quarn_media/master.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quarn_core::host::testing::media_routes_test {
namespace {

using quarn_core::test::HttpReply;
using quarn_core::test::RawClient;
using quarn_core::test::request_text;

// A stereo 48 kHz float WAV of a tone.
std::string tone_wav(double seconds, double amplitude = 0.25) {
    const auto frames = static_cast<std::size_t>(seconds * 48000);
    std::vector<double> s(frames * 2);
    for (std::size_t i = 0; i < frames; ++i)
        s[2 * i] = s[2 * i + 1] =
            amplitude * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000);
    auto bytes = quarn_media::master::writer::float_wav(s, 2, 48000);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string set_record(std::string_view set, std::string_view track) {
    return R"({"schema":1,"id":")" + std::string(set) + R"(","trackId":")" + std::string(track) +
           R"(","files":[{"role":"stem.vocals","file":"vocals.wav"},{"role":"stem.drums","file":"drums.wav"}]})";
}

class MediaServing : public HostFixture {
protected:
    void SetUp() override {
        auto o = options();
        o.services.media = media::services();
        auto made = CoreHost::create(std::move(o), rt.executor());
        ASSERT_TRUE(made) << made.error().display();
        host = *made;
        hosts.push_back(host);
        root = host->library()->tracks_root();
        // Long enough that a range from the start is cut to one slice.
        audio = tone_wav(6.0);
        ASSERT_GT(audio.size(), 2 * quarn_media::routes::kCoreSliceBytes);
        id = adopt(audio);
        ASSERT_FALSE(id.empty());
        start_server(host->media_routes());
    }
    void TearDown() override { stop_server(); }

    std::string adopt(const std::string& bytes) {
        fs::create_directories(root);
        quarn_test::write_file(root / "loose take.wav", bytes);
        auto lib = host->library();
        auto listed = rt.sync([lib] { return lib->list_tracks(); });
        EXPECT_TRUE(listed);
        if (!listed || listed->empty()) return {};
        return listed->front().id;
    }
    void start_server(quarn_media::routes::MediaRoutes routes) {
        quarn_core::server::CoreConfig config;
        config.token = token;
        auto media_routes = media::server_routes(std::move(routes));
        auto started = rt.sync([&] {
            return quarn_core::server::serve_with_media(config, registry::Registry::create(),
                                                        events::EventBus(), media_routes);
        });
        ASSERT_TRUE(started) << started.error().display();
        server.emplace(std::move(*started));
    }
    void stop_server() {
        if (!server) return;
        auto running = std::make_shared<quarn_core::server::RunningCore>(std::move(*server));
        server.reset();
        EXPECT_TRUE(rt.sync([running] { return running->shutdown(); }));
    }
    std::uint16_t port() const { return server->addr().port(); }
    std::string request(std::string_view method, std::string_view path,
                        std::optional<std::string> range = std::nullopt, bool with_token = true) {
        std::vector<std::pair<std::string, std::string>> h{
            {"host", "127.0.0.1:" + std::to_string(port())}};
        if (with_token) h.emplace_back("authorization", "Bearer " + token);
        if (range) h.emplace_back("range", *range);
        return request_text(method, path, h);
    }
    HttpReply get(std::string_view path, std::optional<std::string> range = std::nullopt) {
        RawClient c(port());
        return c.roundtrip(request("GET", path, std::move(range)));
    }

    const std::string token = std::string(40, 't');
    std::shared_ptr<CoreHost> host;
    fs::path root;
    std::string audio;
    std::string id;
    std::optional<quarn_core::server::RunningCore> server;
};

TEST_F(MediaServing, RangesAnswer206WithTheRightBytes) {
    const std::string path = "/v1/media/track/" + id;
    ASSERT_EQ(quarn_test::read_file(root / id / "audio.wav"), audio);

    auto whole = get(path);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.header_or("content-length"), std::to_string(audio.size()));
    EXPECT_EQ(whole.header_or("content-type"), "audio/wav");
    EXPECT_EQ(whole.header_or("accept-ranges"), "bytes");
    EXPECT_EQ(whole.header_or("cache-control"), "no-store");
    EXPECT_EQ(whole.header_or("referrer-policy"), "no-referrer");
    EXPECT_EQ(whole.header_or("x-content-type-options"), "<none>");
    EXPECT_TRUE(whole.body == audio);

    auto part = get(path, "bytes=1000-1999");
    EXPECT_EQ(part.status, 206u);
    EXPECT_EQ(part.header_or("content-range"), "bytes 1000-1999/" + std::to_string(audio.size()));
    EXPECT_TRUE(part.body == audio.substr(1000, 1000));

    auto tail = get(path, "bytes=-44");
    EXPECT_EQ(tail.status, 206u);
    EXPECT_TRUE(tail.body == audio.substr(audio.size() - 44));

    // An audio element's reading: one connection, each range starting where the last ended; a
    // range from the start is cut to one slice.
    RawClient c(port());
    std::string assembled;
    int replies = 0;
    while (assembled.size() < audio.size()) {
        c.send(request("GET", path, "bytes=" + std::to_string(assembled.size()) + "-"));
        auto r = c.read();
        ASSERT_EQ(r.status, 206u);
        ASSERT_LE(r.body.size(), quarn_media::routes::kCoreSliceBytes);
        ASSERT_FALSE(r.body.empty());
        EXPECT_EQ(r.header_or("content-range"),
                  "bytes " + std::to_string(assembled.size()) + "-" +
                      std::to_string(assembled.size() + r.body.size() - 1) + "/" +
                      std::to_string(audio.size()));
        assembled += r.body;
        ++replies;
    }
    EXPECT_TRUE(assembled == audio);
    EXPECT_EQ(replies, static_cast<int>((audio.size() + quarn_media::routes::kCoreSliceBytes - 1) /
                                        quarn_media::routes::kCoreSliceBytes));
    // The same connection then answers a HEAD and a refused range.
    c.send(request("HEAD", path, "bytes=0-9"));
    auto head = c.read(/*head_request=*/true);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header_or("content-length"), std::to_string(audio.size()));
    auto refused = c.roundtrip(request("GET", path, "bytes=" + std::to_string(audio.size()) + "-"));
    EXPECT_EQ(refused.status, 416u);
    EXPECT_EQ(refused.header_or("content-range"), "bytes */" + std::to_string(audio.size()));
    EXPECT_EQ(refused.header_or("x-content-type-options"), "nosniff");
    EXPECT_TRUE(refused.body.empty());

    RawClient post(port());
    auto wrong = post.roundtrip(request("POST", path));
    EXPECT_EQ(wrong.status, 405u);
    EXPECT_EQ(wrong.header_or("allow"), "GET, HEAD");
    auto unknown = get("/v1/media/track/01NOSUCHTRACK");
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_TRUE(unknown.body.empty());
    EXPECT_EQ(unknown.header_or("x-content-type-options"), "nosniff");
    RawClient anonymous(port());
    EXPECT_EQ(anonymous.roundtrip(request("GET", path, std::nullopt, false)).status, 401u);
    EXPECT_EQ(log->count("refused unsafe library media path"), 0u);
}

TEST_F(MediaServing, StemsOfAVerifiedSet) {
    const fs::path set = root / id / "stems" / "job1";
    const std::string vocals = tone_wav(0.5, 0.1);
    quarn_test::write_file(set / "set.v1.json", set_record("job1", id));
    quarn_test::write_file(set / "vocals.wav", vocals);
    auto stem = get("/v1/media/stem/" + id + "/job1/stem.vocals", "bytes=44-");
    EXPECT_EQ(stem.status, 206u);
    EXPECT_EQ(stem.header_or("content-type"), "audio/wav");
    EXPECT_TRUE(stem.body == vocals.substr(44));
    // Listed in the record but missing on disk; a role without the prefix; a set id with a dot.
    EXPECT_EQ(get("/v1/media/stem/" + id + "/job1/stem.drums").status, 404u);
    EXPECT_EQ(get("/v1/media/stem/" + id + "/job1/vocals").status, 404u);
    EXPECT_EQ(get("/v1/media/stem/" + id + "/job.1/stem.vocals").status, 404u);
    // A stem file replaced by a link to a valid WAV is not served.
    fs::rename(set / "vocals.wav", root / "elsewhere.wav");
    fs::create_symlink(root / "elsewhere.wav", set / "vocals.wav");
    EXPECT_EQ(get("/v1/media/stem/" + id + "/job1/stem.vocals").status, 404u);
    // A set whose record names another track is never found.
    quarn_test::write_file(root / id / "stems" / "job2" / "set.v1.json",
                           set_record("job2", "other"));
    quarn_test::write_file(root / id / "stems" / "job2" / "vocals.wav", vocals);
    EXPECT_EQ(get("/v1/media/stem/" + id + "/job2/stem.vocals").status, 404u);
}

TEST_F(MediaServing, ProbeFilesComeFromTheHeavyDataRoot) {
    EXPECT_EQ(get("/v1/media/probe/source").status, 404u); // before any probe ran
    const std::string clip = tone_wav(0.2);
    quarn_test::write_file(host->heavy_root() / "engine-actions-probe" / "source.wav", clip);
    auto source = get("/v1/media/probe/source");
    EXPECT_EQ(source.status, 200u);
    EXPECT_TRUE(source.body == clip);
    EXPECT_EQ(get("/v1/media/probe/result").status, 404u);
    EXPECT_EQ(get("/v1/media/probe/Source").status, 404u);
    EXPECT_EQ(log->count("media read failed"), 0u);
}

TEST_F(MediaServing, UnsafeTrackStorageIsRefusedAndLogged) {
    // The track's audio replaced by a link: the library refuses its storage.
    const fs::path track_audio = root / id / "audio.wav";
    fs::rename(track_audio, root / "moved.wav");
    fs::create_symlink(root / "moved.wav", track_audio);
    EXPECT_EQ(get("/v1/media/track/" + id).status, 404u);
    EXPECT_EQ(get("/v1/media/track/" + id, "bytes=0-1").status, 404u);
    auto warnings = log->with_message("refused unsafe library media path");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].target, media::kTarget);
    EXPECT_EQ(warnings[0].fields.at("trackId").as_string(), id);
    EXPECT_FALSE(warnings[0].fields.at("error").as_string().empty());
}

TEST_F(MediaServing, ReadFailuresAreLoggedByLabel) {
    auto routes = host->media_routes();
    EXPECT_EQ(routes.slice_bytes, 1'024'000u);
    ASSERT_TRUE(routes.on_error);
    (*routes.on_error)("track abc", std::make_error_code(std::errc::permission_denied));
    (*routes.on_error)("stem t/s/stem.bass", std::make_error_code(std::errc::io_error));
    auto track = log->with_message("library media read failed");
    ASSERT_EQ(track.size(), 1u);
    EXPECT_EQ(track[0].fields.at("trackId").as_string(), "abc");
    EXPECT_EQ(track[0].fields.at("error").as_string(),
              std::make_error_code(std::errc::permission_denied).message());
    auto other = log->with_message("media read failed");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].fields.at("media").as_string(), "stem t/s/stem.bass");
}

// Rewrites the track's record in "library.json" and opens a fresh host over it.
class MediaRecords : public MediaServing {
protected:
    std::shared_ptr<CoreHost> with_record(const std::function<void(quarn_json::Object&)>& edit) {
        const fs::path doc = root / "library.json";
        auto value = quarn_json::parse(quarn_test::read_file(doc));
        EXPECT_TRUE(value);
        for (auto& t : value->as_object().at("tracks").as_array())
            if (t.as_object().at("id").as_string() == id) edit(t.as_object());
        quarn_test::write_file(doc, quarn_json::to_string(*value));
        auto o = options();
        o.services.media = media::services();
        auto made = CoreHost::create(std::move(o), rt.executor());
        EXPECT_TRUE(made);
        hosts.push_back(*made);
        return *made;
    }
    std::optional<quarn_media::file::MediaPath> stem(media::HostMedia& lookups) {
        return rt.sync([&] { return lookups.stem_file(id, "job1", "stem.vocals"); });
    }
};

TEST_F(MediaRecords, WithoutFactsTheSourceIsCheckedOncePerFile) {
    quarn_test::write_file(root / id / "stems" / "job1" / "set.v1.json", set_record("job1", id));
    quarn_test::write_file(root / id / "stems" / "job1" / "vocals.wav", tone_wav(0.1));
    auto bare =
        with_record([](quarn_json::Object& t) { t["audio"].as_object()["durationSec"] = nullptr; });
    media::HostMedia lookups(bare);
    auto first = stem(lookups);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->relative, id + "/stems/job1/vocals.wav");
    EXPECT_TRUE(stem(lookups));
    EXPECT_TRUE(stem(lookups));
    EXPECT_EQ(lookups.wav_check().reads(), 1u);
    // A changed source is read again; one that no longer parses has no stems.
    quarn_test::write_file(root / id / "audio.wav", audio.substr(0, audio.size() - 3));
    EXPECT_FALSE(stem(lookups));
    EXPECT_EQ(lookups.wav_check().reads(), 2u);

    // With the facts in the record the source is not read at all.
    media::HostMedia with_facts(host);
    EXPECT_TRUE(rt.sync([&] { return with_facts.stem_file(id, "job1", "stem.vocals"); }));
    EXPECT_EQ(with_facts.wav_check().reads(), 0u);
}

TEST_F(MediaRecords, OnlyWavTracksHaveStems) {
    quarn_test::write_file(root / id / "stems" / "job1" / "set.v1.json", set_record("job1", id));
    quarn_test::write_file(root / id / "stems" / "job1" / "vocals.wav", tone_wav(0.1));
    auto flac = with_record([](quarn_json::Object& t) { t["format"] = "flac"; });
    media::HostMedia as_flac(flac);
    EXPECT_FALSE(stem(as_flac));
    auto track = rt.sync([&] { return as_flac.track_media(id); });
    ASSERT_TRUE(track);
    EXPECT_EQ(track->format, "flac");
    auto upper = with_record([](quarn_json::Object& t) { t["format"] = "WAV"; });
    media::HostMedia as_upper(upper);
    EXPECT_TRUE(stem(as_upper));
}

TEST(MediaServices, ReaderAndLevelMeter) {
    auto services = media::services();
    const std::string wav = tone_wav(2.0, 0.5);
    const auto bytes = std::span(reinterpret_cast<const std::byte*>(wav.data()), wav.size());
    auto facts = services.parse_wav(bytes);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->frames, 96000u);
    EXPECT_FALSE(services.parse_wav(bytes.first(40)));
    auto level = services.level_meter(bytes);
    ASSERT_TRUE(level);
    EXPECT_EQ(level->true_peak_dbtp, std::round(20 * std::log10(0.5) * 100) / 100);
    ASSERT_TRUE(level->loudness_lufs);
    EXPECT_EQ(level->gain_db, 0.0);
    std::string broken = wav;
    const float inf = INFINITY;
    std::memcpy(broken.data() + facts->data_offset + 8 * 100, &inf, 4);
    auto refused = services.level_meter(
        std::span(reinterpret_cast<const std::byte*>(broken.data()), broken.size()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "non_finite_sample");
}

TEST_F(MediaServing, GeneratedTakesGetTheirOutputLevel) {
    const std::string take = tone_wav(1.0, 0.5);
    auto facts = *quarn_media::wav::parse_wav(take);
    quarn_library::service::GeneratedTrackRequest request;
    request.prompt = "measured";
    request.requested_duration_sec = 1;
    auto lib = host->library();
    auto saved = rt.sync([&] {
        return lib->add_generated_track(
            request,
            std::vector<std::byte>(reinterpret_cast<const std::byte*>(take.data()),
                                   reinterpret_cast<const std::byte*>(take.data()) + take.size()),
            facts, {});
    });
    ASSERT_TRUE(saved) << saved.error().display();
    const auto& extra = saved->extra;
    ASSERT_TRUE(extra.contains("truePeakDbtp"));
    EXPECT_EQ(quarn_json::number_as_double(extra.at("truePeakDbtp")), -6.02);
    ASSERT_TRUE(quarn_json::number_as_double(extra.at("loudnessLufs")));
    EXPECT_EQ(log->count("output level not measured"), 0u);
}

} // namespace
} // namespace quarn_core::host::testing::media_routes_test
