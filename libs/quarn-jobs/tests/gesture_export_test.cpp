// The export jobs of "track:export", step by step: the options reader, the file names, the tags
// and provenance comment, and the audio encode's refusals, range and cut.
#include "gesture_export_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace gesture_export_test {
namespace {

// ---- Options --------------------------------------------------------------------------------

TEST(ExportOptions, TableOfRequests) {
    struct Case {
        const char* request;
        const char* refusal; // null: accepted
    };
    const Case cases[] = {
        {R"({"format":"mp3","bits":"x"})", nullptr},
        {R"({"format":"wav"})", "bits must be 16 or 24"},
        {R"({"format":"flac","bits":24.0})", "bits must be 16 or 24"},
        {R"({"format":"flac","bits":-16})", "bits must be 16 or 24"},
        {R"({"format":"flac","bits":20})", "bits must be 16 or 24"},
        {R"({"format":"flac","bits":24})", nullptr},
        {R"({"format":"WAV","bits":16})", "format must be wav, flac, mp3, stems or handoff"},
        {R"({"format":" wav","bits":16})", "format must be wav, flac, mp3, stems or handoff"},
        {R"({"bits":16})", "format must be wav, flac, mp3, stems or handoff"},
        {"null", "format must be wav, flac, mp3, stems or handoff"},
        {R"(["wav"])", "format must be wav, flac, mp3, stems or handoff"},
        {R"({"format":"stems","startSec":-5})", nullptr},
        {R"({"format":"handoff","bits":"x","endSec":"y"})", nullptr},
        {R"({"format":"wav","bits":16,"startSec":0})",
         "startSec and endSec must be a forward range"},
        {R"({"format":"wav","bits":16,"startSec":5,"endSec":5})",
         "startSec and endSec must be a forward range"},
        {R"({"format":"wav","bits":16,"startSec":-1,"endSec":5})",
         "startSec and endSec must be a forward range"},
        {R"({"format":"wav","bits":16,"startSec":"0","endSec":5})",
         "startSec and endSec must be a forward range"},
        {R"({"format":"wav","bits":16,"startSec":0,"endSec":0.5})", nullptr},
        {R"({"format":"wav","bits":16,"startSec":null,"endSec":null})", nullptr},
    };
    for (const auto& c : cases) {
        auto read = export_job::options(json(c.request));
        if (!c.refusal) {
            EXPECT_TRUE(read) << c.request << " " << (read ? "" : text(read.error()));
            continue;
        }
        ASSERT_FALSE(read) << c.request;
        EXPECT_EQ(text(read.error()),
                  std::string(R"({"ok":false,"error":")") + c.refusal + R"(","code":"bad_args"})")
            << c.request;
    }
}

TEST(ExportOptions, ReadsTheTargetAndTheArtist) {
    auto wav = export_job::options(
        json(R"({"format":"wav","bits":24,"startSec":1,"endSec":2.5,"artist":"  Ada  "})"));
    ASSERT_TRUE(wav);
    ASSERT_NE(wav->audio(), nullptr);
    EXPECT_EQ(wav->audio()->format, exports::AudioFormat::Wav);
    EXPECT_EQ(wav->audio()->bits, 24u);
    EXPECT_EQ(wav->audio()->range, (exports::SecondsRange{1, 2.5}));
    EXPECT_EQ(wav->artist, "Ada");

    auto mp3 = export_job::options(json(R"({"format":"mp3","bits":24,"artist":"  "})"));
    ASSERT_TRUE(mp3);
    EXPECT_EQ(mp3->audio()->bits, 0u);
    EXPECT_FALSE(mp3->artist);
    EXPECT_FALSE(export_job::options(json(R"({"format":"mp3","artist":5})"))->artist);

    EXPECT_TRUE(export_job::options(json(R"({"format":"stems"})"))->stems());
    EXPECT_TRUE(export_job::options(json(R"({"format":"handoff"})"))->handoff());
}

// ---- Names ----------------------------------------------------------------------------------

TEST(ExportNames, FileStemTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b:c?", "a-b-c-"},
        {" . . ", "Quarn track"},
        {"", "Quarn track"},
        {"Song.", "Song"},
        {"  ..Song..  ", "Song"},
        {"x\x01y\x7fz", "x-y-z"},
        {"tab\there", "tab-here"},
        {"a\xc2\x85"
         "b",
         "a-b"}, // U+0085 is a control character
        {"<>\"\\|*", "------"},
        {"Caf\xc3\xa9 \xe2\x80\x94 mix", "Caf\xc3\xa9 \xe2\x80\x94 mix"},
        {"\xe3\x80\x80name\xe3\x80\x80", "name"}, // ideographic spaces are White_Space
        // a direction override would show "song<RLO>3pm.mp3" as "song" and "3pm.mp3" reversed
        {"song\xe2\x80\xae"
         "3pm",
         "song-3pm"},
        {"a\xe2\x81\xa6"
         "b\xe2\x80\x8e"
         "c\xd8\x9c",
         "a-b-c-"}, // U+2066, U+200E, U+061C
        // Zero-width characters, the byte order mark, separators and tags are hidden too.
        {"Zero\u200Bwidth\u2060", "Zero-width-"},
        {"\uFEFFbom\u2028line\U000E0041", "-bom-line-"},
        // Windows keeps a device name whatever follows its first dot.
        {"CON", "CON-track"},
        {"con.txt", "con-track.txt"},
        {"Lpt1 .mix", "Lpt1-track.mix"},
        {"COM10", "COM10"},
        {". .aux", "aux-track"},
    };
    for (const auto& [name, stem] : cases)
        EXPECT_EQ(exports::file_stem(name), stem) << name;
    // One cap for every name: a stem keeps to 80 UTF-16 units, and leaves room in the file name
    // for a range, the extension and the staging file's tail.
    EXPECT_EQ(exports::file_stem(std::string(10000, 'x')), std::string(80, 'x'));
    std::string wide;
    for (int i = 0; i < 80; ++i)
        wide += "\xe9\x9f\xb3";
    const std::string stem = exports::file_stem(wide);
    EXPECT_LE(stem.size() + 64, 255u);
    EXPECT_EQ(stem, wide.substr(0, 3 * 63));
}

TEST(ExportNames, DefaultNamesByTarget) {
    EXPECT_EQ(exports::default_name(job_of(named("My Song"), R"({"format":"flac","bits":16})")),
              "My Song.flac");
    EXPECT_EQ(exports::default_name(job_of(
                  named("My Song"), R"({"format":"wav","bits":16,"startSec":0,"endSec":10})")),
              "My Song 0.00-10.00s.wav");
    EXPECT_EQ(exports::default_name(
                  job_of(named("My Song"), R"({"format":"mp3","startSec":12.5,"endSec":30})")),
              "My Song 12.50-30.00s.mp3");
    EXPECT_EQ(exports::default_name(
                  job_of(named("My Song"), R"({"format":"stems","startSec":1,"endSec":2})")),
              "My Song stems.zip");
    EXPECT_EQ(exports::default_name(job_of(named("a:b"), R"({"format":"stems"})")),
              "a-b stems.zip");
    EXPECT_EQ(exports::default_name(job_of(named("CON"), R"({"format":"wav","bits":16})")),
              "CON-track.wav");
    EXPECT_EQ(exports::default_name(job_of(named("nul.mix"), R"({"format":"stems"})")),
              "nul-track.mix stems.zip");
}

// ---- Tags -----------------------------------------------------------------------------------

TEST(ExportTags, CommentOfABareTrackHasEveryMemberInOrder) {
    const auto track = named("Bare");
    EXPECT_EQ(export_job::provenance_comment(track),
              R"({"quarn":1,"trackId":"01hzzzzzzzzzzzzzzzzzk3m9qz","prompt":"dusty funk drums",)"
              R"("preset":null,"seed":null,"config":null,"lineage":null})");
}

TEST(ExportTags, FilledFromTheTrackAndTheOptions) {
    auto track = named("Full");
    track.preset = "lofi";
    track.seed = -42;
    track.lyrics = "la la";
    track.lineage = quarn_contract::library::LibraryTrackLineage{};
    track.lineage->parent_id = "01hparentparentparentparen";
    track.detected = quarn_contract::processors::DetectedTrackFacts{};
    track.detected->bpm = 92.5;
    track.detected->key_pitch_class = quarn_contract::sdk_types::CanonicalKeyPitchClass::A;
    track.detected->key_mode = quarn_contract::sdk_types::KeyMode::Minor;
    const auto tags =
        export_job::tags(job_of(track, R"({"format":"wav","bits":16,"artist":" Ada "})"));
    EXPECT_EQ(tags.title, "Full");
    EXPECT_EQ(tags.artist, "Ada");
    EXPECT_EQ(tags.bpm, 92.5);
    EXPECT_EQ(tags.key, "Am");
    EXPECT_EQ(tags.lyrics, "la la");
    const auto comment = json(*tags.comment);
    ASSERT_TRUE(comment.is_object());
    std::vector<std::string> keys;
    for (const auto& m : comment.as_object())
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"quarn", "trackId", "prompt", "preset", "seed",
                                              "config", "lineage"}));
    EXPECT_EQ(comment.at("preset"), quarn_json::Value("lofi"));
    EXPECT_EQ(comment.at("seed"), quarn_json::Value(-42));
    EXPECT_EQ(comment.at("lineage").at("parentId"),
              quarn_json::Value("01hparentparentparentparen"));
    EXPECT_EQ(quarn_json::to_string(comment), *tags.comment)
        << "compact, no white space between tokens";

    // A pitch class without a mode gives no key.
    track.detected->key_mode.reset();
    EXPECT_FALSE(export_job::tags(job_of(track, R"({"format":"mp3"})")).key);
    EXPECT_FALSE(export_job::tags(job_of(track, R"({"format":"mp3"})")).artist);
}

// ---- Encode ---------------------------------------------------------------------------------

TEST(ExportEncode, RefusalsCarryTheStepsCodes) {
    auto job = job_of(named("x"), R"({"format":"wav","bits":16})");
    const std::string junk = "not a wav file";
    auto bad = export_job::encode(bytes_of(junk), job);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().at("ok"), quarn_json::Value(false));
    EXPECT_TRUE(bad.error().as_object().contains("code"));
    EXPECT_NE(bad.error().at("code"), quarn_json::Value("bad_args"));

    const std::string wav = pcm_wav(4800, 1000); // 0.1 s
    auto past = job_of(named("x"), R"({"format":"wav","bits":16,"startSec":0.2,"endSec":0.3})");
    auto none = export_job::encode(bytes_of(wav), past);
    ASSERT_FALSE(none);
    EXPECT_EQ(text(none.error()),
              R"({"ok":false,"error":"range 0.2..0.3 s selects no audio","code":"bad_range"})");

    auto stems = job_of(named("x"), R"({"format":"stems"})");
    auto guard = export_job::encode(bytes_of(wav), stems);
    ASSERT_FALSE(guard);
    EXPECT_EQ(text(guard.error()), R"({"ok":false,"error":"stems and hand-off are not an audio )"
                                   R"(encode","code":"bad_args"})");
}

TEST(ExportEncode, RangeIsCutAtTheTracksEnd) {
    const std::string wav = pcm_wav(48000, 1000); // 1 s
    auto job = job_of(named("x"), R"({"format":"wav","bits":16,"startSec":0.5,"endSec":9})");
    auto encoded = export_job::encode(bytes_of(wav), job);
    ASSERT_TRUE(encoded) << text(encoded.error());
    EXPECT_EQ(encoded->frames, 24000u);
    auto facts = quarn_media::wav::parse_wav(encoded->bytes);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->frames, 24000u);

    auto whole = export_job::encode(bytes_of(wav), job_of(named("x"), R"({"format":"mp3"})"));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->frames, 48000u);
}

// The largest absolute 16-bit sample of a PCM WAV's data.
int peak_of(std::span<const std::byte> wav) {
    auto facts = quarn_media::wav::parse_wav(wav);
    EXPECT_TRUE(facts);
    int peak = 0;
    for (std::uint64_t i = facts->data_offset; i + 1 < facts->data_offset + facts->data_bytes;
         i += 2) {
        const auto lo = static_cast<unsigned>(wav[i]);
        const auto hi = static_cast<unsigned>(wav[i + 1]);
        const auto v = static_cast<std::int16_t>(lo | (hi << 8));
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    return peak;
}

TEST(ExportEncode, OnlyACutIsApplied) {
    const std::string wav = pcm_wav(4800, 10000);
    auto track = named("x");
    track.gain_db = 3.5;
    auto louder = export_job::encode(bytes_of(wav), job_of(track, R"({"format":"wav","bits":16})"));
    ASSERT_TRUE(louder);
    EXPECT_EQ(peak_of(louder->bytes), 10000);
    track.gain_db = -2;
    auto quieter =
        export_job::encode(bytes_of(wav), job_of(track, R"({"format":"wav","bits":16})"));
    ASSERT_TRUE(quieter);
    // -2 dB is a factor of 0.794.
    EXPECT_NEAR(peak_of(quieter->bytes), 7943, 2);
}

} // namespace
} // namespace gesture_export_test
