// "media:master" over a real Core server and library: the three presets measured again with an
// independent loudness meter, the new track's record and lineage, the refusals of the request,
// an unknown or silent source, and the temporary files gone after every call (and swept when a
// library opens after a stopped process left some behind).
#include "quarn_core/wiring/media_master.hpp"

#include "media_support.hpp"

#include "quarn_library/render_temp.hpp"

#include <ebur128.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace media_master_test {

namespace {

using namespace quarn_wiring_test;
using quarn_json::Value;

// Integrated loudness of a float WAV by libebur128.
double measured_lufs(const FloatWav& wav) {
    ebur128_state* st = ebur128_init(wav.channels, wav.rate, EBUR128_MODE_I);
    EXPECT_NE(st, nullptr);
    ebur128_add_frames_float(st, wav.samples.data(), wav.frames());
    double lufs = 0;
    ebur128_loudness_global(st, &lufs);
    ebur128_destroy(&st);
    return lufs;
}

class MediaMaster : public MediaChannels {
protected:
    void SetUp() override { wire_all(); }

    Value master(const std::string& id, const std::string& preset) {
        return call("media:master",
                    R"([{"trackId":)" + jstr(id) + R"(,"preset":)" + jstr(preset) + "}]");
    }
};

TEST_F(MediaMaster, EachPresetReachesItsTargetInANewDerivedTrack) {
    const std::string source = add_tone(6, 44100, 2, "warm pads");
    const std::string source_sha = sha256sum(audio_of(source));
    const struct {
        std::string preset;
        double target;
    } cases[] = {{"streaming", -14}, {"club", -9}, {"podcast", -16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        const Value reply = data_of(master(source, c.preset));
        const auto& r = reply.as_object();
        const std::string id(r.at("trackId").as_string());
        EXPECT_NE(id, source);
        EXPECT_EQ(r.at("path").as_string(), audio_of(id).string());
        const auto& report = r.at("report").as_object();
        EXPECT_EQ(quarn_json::to_string(report.at("settings")),
                  R"({"targetLufs":)" + std::to_string(static_cast<int>(c.target)) +
                      R"(,"ceilingDbtp":-1})");
        std::vector<std::string> keys;
        for (const auto& kv : report)
            keys.emplace_back(kv.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"settings", "inputLufs", "inputTruePeakDbtp",
                                                  "gainDb", "maxReductionDb", "outputLufs",
                                                  "outputTruePeakDbtp", "targetReached"}));

        auto wav = read_float_wav(audio_of(id));
        ASSERT_TRUE(wav);
        EXPECT_EQ(wav->format, 3);
        EXPECT_EQ(wav->channels, 2);
        EXPECT_EQ(wav->rate, 44100u);
        EXPECT_EQ(wav->frames(), 6u * 44100);
        EXPECT_NEAR(measured_lufs(*wav), c.target, 0.3);
        EXPECT_NEAR(report.at("outputLufs").to_number<double>(), c.target, 0.3);

        const auto record = stored(id);
        EXPECT_EQ(record.at("name").as_string(), "warm pads (master)");
        EXPECT_EQ(record.at("prompt").as_string(), "warm pads");
        EXPECT_EQ(record.at("preset").as_string(), "master");
        EXPECT_EQ(quarn_json::to_string(record.at("lineage")),
                  R"({"parentId":)" + jstr(source) + R"(,"operation":"master","sourceSha256":)" +
                      jstr(source_sha) + R"(,"request":{"preset":)" + jstr(c.preset) + "}}");
        EXPECT_EQ(hidden_files(root() / source), std::vector<std::string>{});
        EXPECT_EQ(markers(), std::vector<std::string>{});
    }
    // The source is untouched.
    EXPECT_EQ(sha256sum(audio_of(source)), source_sha);
}

TEST_F(MediaMaster, TheSourcePresetAndLyricsPassOn) {
    const std::string source = add(pcm16_wav(tone(3, 48000, 1), 48000), "voice", "lofi", "la la");
    const Value reply = data_of(master(source, "podcast"));
    const auto record = stored(std::string(reply.as_object().at("trackId").as_string()));
    EXPECT_EQ(record.at("preset").as_string(), "lofi");
    EXPECT_EQ(record.at("lyrics").as_string(), "la la");
    EXPECT_FALSE(record.contains("seed"));
    EXPECT_FALSE(record.contains("config"));
}

TEST_F(MediaMaster, RefusedRequestsWriteNothing) {
    const std::string source = add_tone(1, 44100);
    const std::size_t before = track_count();
    const struct {
        std::string args;
        std::string error;
    } cases[] = {
        {"[]", "invalid master request"},
        {"[null]", "invalid master request"},
        {"[[" + jstr(source) + "]]", "invalid master request"},
        {R"([{"trackId":)" + jstr(source) + R"(,"preset":"Streaming"}])", "invalid master request"},
        {R"([{"trackId":)" + jstr(source) + R"(,"preset":"loud"}])", "invalid master request"},
        {R"([{"trackId":7,"preset":"club"}])", "invalid master request"},
        {R"([{"preset":"club"}])", "invalid master request"},
        {R"([{"trackId":"nope","preset":"club"}])", "unknown track"},
        {R"([{"trackId":"01hzzzzzzzzzzzzzzzzzzzzzzz","preset":"club"}])", "unknown track"},
        {R"([{"trackId":"../x","preset":"club"}])", "unknown track"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(error_of(call("media:master", c.args)), c.error);
    }
    EXPECT_EQ(track_count(), before);
    EXPECT_EQ(hidden_files(root() / source), std::vector<std::string>{});
}

TEST_F(MediaMaster, TheArrayFormAndUnknownKeysAreRead) {
    const std::string source = add_tone(2, 44100);
    data_of(call("media:master", "[[" + jstr(source) + R"(,"club"]])"));
    data_of(call("media:master",
                 R"([{"trackId":)" + jstr(source) + R"(,"preset":"club","loud":true}])"));
    EXPECT_EQ(track_count(), 3u);
}

TEST_F(MediaMaster, ASilentSourceFailsWithTheMasteringCodeAndLeavesNothing) {
    const std::string source = add(pcm16_wav(Channels(2, std::vector<double>(44100, 0.0)), 44100));
    const std::string error = error_of(master(source, "streaming"));
    EXPECT_TRUE(error.starts_with("silent_input: ")) << error;
    EXPECT_EQ(track_count(), 1u);
    EXPECT_EQ(hidden_files(root() / source), std::vector<std::string>{});
}

TEST_F(MediaMaster, TwoMastersOfOneTrackAreTwoTracks) {
    const std::string source = add_tone(2, 44100);
    const Value a = data_of(master(source, "club"));
    const Value b = data_of(master(source, "club"));
    EXPECT_NE(a.as_object().at("trackId"), b.as_object().at("trackId"));
    EXPECT_EQ(track_count(), 3u);
}

// Temporaries a stopped process left in a track folder, named by their markers in the tracks
// root, are gone once a library opens the root again; unmarked and other files stay, and a link
// is removed as the link.
TEST_F(MediaChannels, LeftoverRenderTemporariesAreSweptWhenTheLibraryOpens) {
    wire_all();
    const std::string id = add_tone(1, 44100);
    const fs::path folder = root() / id;
    for (const char* name :
         {".master-1.wav", ".master-1.wav.0f8e2e0c-7a57-4b0e-9d4e-0a0b0c0d0e0f.tmp",
          "..stem-mix-2.wav.partial", ".key-tempo-3.wav", ".join-5.wav", ".keep"})
        std::ofstream(folder / name) << "x";
    const fs::path outside = dir / "outside.wav";
    std::ofstream(outside) << "x";
    fs::create_symlink(outside, folder / ".join-4.wav");
    for (const char* temporary :
         {".master-1.wav", ".stem-mix-2.wav", ".key-tempo-3.wav", ".join-4.wav"})
        std::ofstream(root() / ("." + id + "." + temporary + ".rendering"));
    // A marker of something else is left alone.
    std::ofstream(root() / ("." + id + ".audio.wav.rendering"));

    // The next Core over the same profile: its library's first use runs the start-up recovery.
    auto next = make_runtime();
    auto reopened = bundle().with_engines(*next).track_library->library;
    auto listed = rt.sync([&] { return reopened->list_tracks(); });
    ASSERT_TRUE(listed);
    auto left = hidden_files(folder);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".join-5.wav", ".keep"}));
    EXPECT_EQ(markers(), (std::vector<std::string>{"." + id + ".audio.wav.rendering"}));
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(MediaChannels, RenderTemporaryNamesAreUniqueAndMarked) {
    wire_all();
    const fs::path folder = root() / add_tone(1, 44100);
    std::set<fs::path> names;
    for (int i = 0; i < 200; ++i) {
        auto reserved = quarn_library::render_temp::reserve(root(), folder, "join");
        ASSERT_TRUE(reserved) << reserved.error();
        const std::string name = reserved->file.filename().string();
        EXPECT_TRUE(name.starts_with(".join-") && name.ends_with(".wav")) << name;
        EXPECT_TRUE(fs::exists(reserved->marker));
        names.insert(reserved->file);
        std::ofstream(reserved->file) << "x";
        std::ofstream(folder / ("." + name + ".partial")) << "x";
        quarn_library::render_temp::release(*reserved);
    }
    EXPECT_EQ(names.size(), 200u);
    EXPECT_EQ(hidden_files(folder), std::vector<std::string>{});
    EXPECT_EQ(markers(), std::vector<std::string>{});
}

} // namespace

} // namespace media_master_test
