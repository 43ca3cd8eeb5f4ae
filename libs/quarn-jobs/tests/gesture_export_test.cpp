// The export jobs of "track:export" over the Core host's own track library on disk: the options
// reader, the file names, the tags and provenance comment, the audio encode (checked by flac,
// soxi and ffprobe as child processes), the stems archive (checked by unzip) and the hand-off
// folder.
#include "quarn_jobs/gesture/export_handoff.hpp"
#include "quarn_jobs/gesture/export_job.hpp"
#include "quarn_jobs/gesture/export_reveal.hpp"
#include "quarn_jobs/gesture/export_stems.hpp"
#include "quarn_jobs/gesture/reply_objects.hpp"

#include "quarn_jobs_test/library_fixture.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_media/export.hpp"
#include "quarn_stems/promote.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/file_size_limit.hpp"
#include "quarn_test/wav.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <fstream>

namespace gesture_export_test {

namespace {

using namespace quarn_jobs_test;
namespace exports = quarn_jobs::gesture::exports;
namespace export_job = quarn_jobs::gesture::export_job;
namespace export_reveal = quarn_jobs::gesture::export_reveal;
using quarn_contract::library::LibraryTrack;

std::string text(const quarn_json::Value& v) {
    return quarn_json::to_string(v);
}

exports::Job job_of(LibraryTrack track, std::string_view options) {
    auto read = export_job::options(json(options));
    EXPECT_TRUE(read) << options;
    return exports::Job{std::move(track), read ? *read : exports::ExportOptions{}};
}

LibraryTrack named(std::string name) {
    LibraryTrack t;
    t.id = "01hzzzzzzzzzzzzzzzzzk3m9qz";
    t.name = std::move(name);
    t.prompt = "dusty funk drums";
    return t;
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.flush()) << path;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 16-bit PCM WAV of `frames` stereo frames at 48 kHz, every sample `value`.
std::string pcm_wav(std::uint32_t frames, std::int16_t value) {
    namespace wav = quarn_test::wav;
    return wav::file({wav::kPcm, 2, 48000, 16},
                     wav::frames<std::int16_t>(frames, 2, [&](std::uint64_t) { return value; }));
}

std::vector<std::string> names_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using quarn_test::FileSizeLimit;

std::span<const std::byte> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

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
    };
    for (const auto& [name, stem] : cases)
        EXPECT_EQ(exports::file_stem(name), stem) << name;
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

// ---- The library's takes --------------------------------------------------------------------

class ExportJobs : public LibraryJobs {
protected:
    void SetUp() override { open(); }

    LibraryTrack row(const std::string& id) {
        auto listed = rt.sync([&] { return library->list_tracks(); });
        EXPECT_TRUE(listed);
        for (auto& t : *listed)
            if (t.id == id) return t;
        ADD_FAILURE() << "no row " << id;
        return {};
    }

    exports::Sources sources() { return exports::Sources{library, data()}; }

    fs::path out_dir() {
        const fs::path dir = data().parent_path() / "out";
        fs::create_directories(dir);
        return dir;
    }

    fs::path track_audio(const std::string& id) {
        auto audio = rt.sync([&] { return library->track_audio_file(id); });
        EXPECT_TRUE(audio);
        return audio ? *audio : fs::path();
    }

    fs::path track_folder(const std::string& id) {
        auto audio = rt.sync([&] { return library->track_audio_file(id); });
        EXPECT_TRUE(audio);
        return audio->parent_path();
    }

    // A stem set folder with one WAV per role; `created_at` orders the sets.
    void stem_set(const std::string& track_id, const std::string& set_id, std::int64_t created_at,
                  const std::vector<std::pair<std::string, std::string>>& stems,
                  double duration = 187.25, double peak = -0.44, bool silent = false) {
        const fs::path folder = track_folder(track_id) / "stems" / set_id;
        fs::create_directories(folder);
        quarn_json::Array files;
        for (const auto& [role, file] : stems) {
            write_file(folder / file, pcm_wav(480, 500));
            quarn_json::Object f;
            f["role"] = role;
            f["file"] = file;
            f["durationSec"] = duration;
            f["peakDb"] = peak;
            f["silent"] = silent;
            files.push_back(std::move(f));
        }
        quarn_json::Object record;
        record["schema"] = 1;
        record["id"] = set_id;
        record["trackId"] = track_id;
        record["createdAt"] = created_at;
        record["providerId"] = "vx.quarn.stems.demucs";
        record["providerName"] = "Demucs";
        record["providerVersion"] = "4.0.1";
        record["model"] = "htdemucs";
        record["modelLabel"] = "Hybrid Transformer";
        record["files"] = std::move(files);
        write_file(folder / "set.v1.json", quarn_json::to_string(quarn_json::Value(record)));
    }

    std::vector<std::string> zip_names(const fs::path& zip) {
        auto listed = child::run({"unzip", "-Z1", zip.string()});
        EXPECT_EQ(listed.status, 0) << listed.output;
        std::vector<std::string> names;
        std::istringstream lines(listed.output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) names.push_back(line);
        return names;
    }
};

TEST_F(ExportJobs, FlacExportPassesTheFlacChecker) {
    const auto id = take("flac me", 0.5);
    auto job = job_of(row(id), R"({"format":"flac","bits":24,"artist":"Ada"})");
    const fs::path file = out_dir() / exports::default_name(job);
    auto produced = rt.sync([&] { return exports::produce(library, job, file); });
    ASSERT_TRUE(produced) << text(produced.error());
    EXPECT_EQ(produced->frames, 24000u);
    EXPECT_EQ(produced->bytes, fs::file_size(file));
    // The same bytes as the encode in memory.
    const auto in_memory = export_job::encode(bytes_of(read_file(track_audio(id))), job);
    ASSERT_TRUE(in_memory);
    EXPECT_EQ(read_file(file), std::string(reinterpret_cast<const char*>(in_memory->bytes.data()),
                                           in_memory->bytes.size()));
    const auto tested = child::run({"flac", "-t", "-s", file.string()});
    EXPECT_EQ(tested.status, 0) << tested.output;
    const auto probed = child::run({"ffprobe", "-v", "error", "-show_entries",
                                    "stream=codec_name,sample_rate:format_tags", "-of",
                                    "default=nw=1", file.string()});
    ASSERT_EQ(probed.status, 0) << probed.output;
    EXPECT_NE(probed.output.find("codec_name=flac"), std::string::npos) << probed.output;
    EXPECT_NE(probed.output.find("TAG:ARTIST=Ada"), std::string::npos) << probed.output;
    EXPECT_NE(probed.output.find(R"("quarn":1)"), std::string::npos) << probed.output;
}

TEST_F(ExportJobs, WavAndMp3ExportsReadBackWithSoxiAndFfprobe) {
    const auto id = take("wav me", 1.0);
    auto wav_job = job_of(row(id), R"({"format":"wav","bits":16,"startSec":0.25,"endSec":0.75})");
    const fs::path wav_file = out_dir() / exports::default_name(wav_job);
    EXPECT_EQ(wav_file.filename(), "wav me 0.25-0.75s.wav");
    auto wav = rt.sync([&] { return exports::produce(library, wav_job, wav_file); });
    ASSERT_TRUE(wav) << text(wav.error());
    EXPECT_EQ(wav->frames, 24000u);
    const auto samples = child::run({"soxi", "-s", wav_file.string()});
    EXPECT_EQ(samples.status, 0) << samples.output;
    EXPECT_EQ(samples.output, "24000\n");
    const auto bits = child::run({"soxi", "-b", wav_file.string()});
    EXPECT_EQ(bits.output, "16\n");

    auto mp3_job = job_of(row(id), R"({"format":"mp3"})");
    const fs::path mp3_file = out_dir() / exports::default_name(mp3_job);
    auto mp3 = rt.sync([&] { return exports::produce(library, mp3_job, mp3_file); });
    ASSERT_TRUE(mp3) << text(mp3.error());
    EXPECT_EQ(mp3->bytes, fs::file_size(mp3_file));
    const auto probed = child::run({"ffprobe", "-v", "error", "-show_entries",
                                    "stream=codec_name:format_tags=title", "-of", "default=nw=1",
                                    mp3_file.string()});
    ASSERT_EQ(probed.status, 0) << probed.output;
    EXPECT_NE(probed.output.find("codec_name=mp3"), std::string::npos) << probed.output;
}

TEST_F(ExportJobs, ProduceOfAnUnknownTrackIsTheLibrarysText) {
    auto job = job_of(named("ghost"), R"({"format":"wav","bits":16})");
    auto produced = rt.sync([&] { return exports::produce(library, job, out_dir() / "g.wav"); });
    ASSERT_FALSE(produced);
    EXPECT_EQ(text(produced.error()),
              R"({"ok":false,"error":"unknown track 01hzzzzzzzzzzzzzzzzzk3m9qz"})");
    EXPECT_TRUE(fs::is_empty(out_dir()));
}

TEST_F(ExportJobs, ProduceThatFailsMidwayLeavesNothingAndKeepsTheTarget) {
    const auto id = take("too big", 1.5);
    // The WAV fails past its first pieces; the take's FLAC (its samples are constant) and MP3
    // are small, so their first write fails.
    const std::pair<const char*, rlim_t> cases[] = {{R"({"format":"wav","bits":24})", 300 * 1024},
                                                    {R"({"format":"flac","bits":24})", 64},
                                                    {R"({"format":"mp3"})", 16 * 1024}};
    for (const auto& [format, cap] : cases)
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(format) + (existing ? " over a file" : ""));
            const fs::path folder = out_dir() / (existing ? "over" : "free");
            fs::create_directories(folder);
            const fs::path target = folder / "Song.out";
            if (existing) write_file(target, "the user's older file");
            auto job = job_of(row(id), format);
            std::optional<exports::Done<exports::Written>> produced;
            {
                // A write fails the way a full disk fails it.
                FileSizeLimit limit(cap);
                produced.emplace(rt.sync([&] { return exports::produce(library, job, target); }));
            }
            ASSERT_FALSE(*produced);
            EXPECT_EQ(text(produced->error()), R"({"ok":false,"error":"File too large"})");
            EXPECT_EQ(names_of(folder),
                      existing ? std::vector<std::string>{"Song.out"} : std::vector<std::string>{});
            if (existing) {
                EXPECT_EQ(read_file(target), "the user's older file");
            }
        }
}

TEST_F(ExportJobs, StemsArchiveTakesTheNewestSetWithFiles) {
    const auto id = take("stems", 0.2);
    stem_set(id, "older-set", 1000, {{"stem.vocals", "vocals.wav"}, {"stem.drums", "drums.wav"}});
    // The newer set's record names no files, so it is not a usable set.
    {
        const fs::path folder = track_folder(id) / "stems" / "newer-set";
        fs::create_directories(folder);
        write_file(folder / "set.v1.json", R"({"schema":1,"id":"newer-set","trackId":")" + id +
                                               R"(","createdAt":2000,"files":[]})");
    }
    auto job = job_of(row(id), R"({"format":"stems","artist":"Ada"})");
    const fs::path zip = out_dir() / exports::default_name(job);
    EXPECT_EQ(zip.filename(), "stems stems.zip");
    auto archive = rt.sync([&] { return exports::stems::produce(sources(), job, zip); });
    ASSERT_TRUE(archive) << text(archive.error());
    EXPECT_EQ(archive->stems, 2u);
    EXPECT_EQ(archive->bytes, fs::file_size(zip));
    EXPECT_EQ(names_of(out_dir()), std::vector<std::string>{"stems stems.zip"});
    const auto tested = child::run({"unzip", "-t", zip.string()});
    EXPECT_EQ(tested.status, 0) << tested.output;
    const auto names = zip_names(zip);
    EXPECT_NE(std::find(names.begin(), names.end(), "Vocals.wav"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Drums.wav"), names.end());
    const auto vocals = std::find(names.begin(), names.end(), "Vocals.wav");
    const auto drums = std::find(names.begin(), names.end(), "Drums.wav");
    EXPECT_LT(vocals, drums);

    const auto manifest = child::run({"unzip", "-p", zip.string(), "manifest.txt"});
    ASSERT_EQ(manifest.status, 0);
    const std::string expected_head = "Quarn stems\nTrack: stems\nTrack id: " + id +
                                      "\nStem set: older-set\nSeparated by: Demucs 4.0.1 (Hybrid "
                                      "Transformer, htdemucs)\n\nFiles:\n"
                                      "Vocals.wav\tVocals\t3:07.25\t-0.4 dBFS peak\n"
                                      "Drums.wav\tDrums\t3:07.25\t-0.4 dBFS peak\n"
                                      "\nRecipe:\n";
    EXPECT_EQ(manifest.output.substr(0, expected_head.size()), expected_head);
    EXPECT_EQ(manifest.output.back(), '\n');
    const auto recipe = manifest.output.substr(expected_head.size());
    EXPECT_EQ(recipe, export_job::provenance_comment(row(id)) + "\n");
}

TEST_F(ExportJobs, StemsArchiveThatFailsMidwayLeavesNothingAndKeepsTheTarget) {
    const auto id = take("long stems", 0.2);
    stem_set(id, "set", 1, {{"stem.vocals", "vocals.wav"}, {"stem.drums", "drums.wav"}});
    // Stems of 800 KB each: the archive fails inside the second one.
    for (const char* file : {"vocals.wav", "drums.wav"})
        write_file(track_folder(id) / "stems" / "set" / file, pcm_wav(200000, 1200));
    auto job = job_of(row(id), R"({"format":"stems"})");
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over a file" : "to a free name");
        const fs::path folder = out_dir() / (existing ? "over" : "free");
        fs::create_directories(folder);
        const fs::path target = folder / "Song stems.zip";
        if (existing) write_file(target, "the user's older file");
        std::optional<exports::Done<exports::stems::ArchiveWritten>> produced;
        {
            // A write fails the way a full disk fails it.
            FileSizeLimit limit(1024 * 1024);
            produced.emplace(
                rt.sync([&] { return exports::stems::produce(sources(), job, target); }));
        }
        ASSERT_FALSE(*produced);
        EXPECT_EQ(text(produced->error()), R"({"ok":false,"error":"File too large"})");
        EXPECT_EQ(names_of(folder), existing ? std::vector<std::string>{"Song stems.zip"}
                                             : std::vector<std::string>{});
        if (existing) {
            EXPECT_EQ(read_file(target), "the user's older file");
        }
    }

    // Without the limit the same archive is written whole, over the older file.
    const fs::path target = out_dir() / "over" / "Song stems.zip";
    auto archive = rt.sync([&] { return exports::stems::produce(sources(), job, target); });
    ASSERT_TRUE(archive) << text(archive.error());
    EXPECT_EQ(archive->bytes, fs::file_size(target));
    EXPECT_GT(archive->bytes, 1600000u);
    const auto tested = child::run({"unzip", "-t", target.string()});
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_EQ(names_of(out_dir() / "over"), std::vector<std::string>{"Song stems.zip"});
}

TEST_F(ExportJobs, NoStemsIsTheNoStemsRefusal) {
    const auto id = take("plain", 0.1);
    auto job = job_of(row(id), R"({"format":"stems"})");
    auto archive =
        rt.sync([&] { return exports::stems::produce(sources(), job, out_dir() / "s.zip"); });
    ASSERT_FALSE(archive);
    EXPECT_EQ(text(archive.error()),
              R"({"ok":false,"error":"this take has no stems to export","code":"no_stems"})");
    EXPECT_TRUE(fs::is_empty(out_dir()));
    auto missing = rt.sync(
        [&] { return exports::stems::produce(exports::Sources{}, job, out_dir() / "s.zip"); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(text(missing.error()), text(exports::stems::none()));
}

TEST_F(ExportJobs, AStemFileThatIsGoneIsUnavailable) {
    const auto id = take("gone", 0.1);
    stem_set(id, "set-one", 1, {{"stem.bass", "bass.wav"}});
    fs::remove(track_folder(id) / "stems" / "set-one" / "bass.wav");
    auto archive = rt.sync([&, job = job_of(row(id), R"({"format":"stems"})")] {
        return exports::stems::produce(sources(), job, out_dir() / "s.zip");
    });
    ASSERT_FALSE(archive);
    EXPECT_EQ(text(archive.error()), R"({"ok":false,"error":"stem is unavailable"})");
    EXPECT_TRUE(fs::is_empty(out_dir()));
}

TEST(ExportStemsManifest, SilentStemLineAndDurations) {
    quarn_contract::stems::StemSetView set;
    set.id = "s1";
    set.provider_name = "P";
    set.provider_version = "1";
    set.model = "m";
    set.model_label = "M";
    quarn_contract::stems::StemFileView drums;
    drums.role = quarn_contract::sdk_types::StemRole::Drums;
    drums.duration_sec = 59.5;
    drums.peak_db = -60.04;
    drums.silent = true;
    set.stems.push_back(drums);
    const std::vector<std::string> names{"Drums.wav", "Extra.wav"};
    const auto text = exports::stems::manifest(named("T"), set, names);
    EXPECT_NE(text.find("\nFiles:\nDrums.wav\tDrums\t0:59.50\t-60.0 dBFS peak, silent\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Extra.wav"), std::string::npos);
    EXPECT_EQ(exports::stems::duration_text(-3), "0:00.00");
    EXPECT_EQ(exports::stems::duration_text(std::nan("")), "0:00.00");
    EXPECT_EQ(exports::stems::duration_text(60), "1:00.00");
    EXPECT_EQ(exports::stems::entry_name(quarn_contract::sdk_types::StemRole::Piano, "x/piano"),
              "Piano.wav");
    EXPECT_EQ(exports::stems::entry_name(quarn_contract::sdk_types::StemRole::Other, "x/o.flac"),
              "Other.flac");
}

// ---- Hand-off -------------------------------------------------------------------------------

TEST(ExportHandoff, SpecMarkersAndAnalysisFacts) {
    EXPECT_EQ(text(exports::handoff::spec()),
              R"j({"title":"Export hand-off folder (DAW)","filters":[],"mayCreate":true})j");
    const auto facts = exports::handoff::analysis_facts(json(
        R"({"segments":[{"start":0,"end":4,"cluster":3,"bars":2},{"start":4,"end":8,"cluster":5,"bars":2},)"
        R"({"start":8,"end":12,"cluster":3,"bars":2},{"start":12,"end":16,"cluster":7,"bars":2}],)"
        R"("tempo":{"bpm":119.5},"key":{"key":"A","scale":"minor"},"duration":16})"));
    ASSERT_EQ(facts.segments.size(), 4u);
    const auto markers = exports::handoff::markers(facts.segments);
    std::vector<std::string> names;
    for (const auto& m : markers)
        names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A1", "B1", "A2", "C1"}));
    EXPECT_EQ(markers[2].start_sec, 8);
    EXPECT_EQ(markers[2].bars, 2u);
    EXPECT_EQ(facts.bpm, 119.5);
    EXPECT_EQ(facts.key, "A minor");
    EXPECT_EQ(facts.duration, 16);

    const auto poor = exports::handoff::analysis_facts(
        json(R"({"segments":[{"start":0}],"tempo":{"bpm":0},"key":{"key":"A"}})"));
    EXPECT_TRUE(poor.segments.empty());
    EXPECT_FALSE(poor.bpm);
    EXPECT_FALSE(poor.key);
    EXPECT_FALSE(poor.duration);
    EXPECT_EQ(exports::handoff::bad_name("a/b"), R"(bad name "a/b")");
    EXPECT_EQ(exports::handoff::bad_name("q\"\t\x01"), R"(bad name "q\"\t\u{1}")");
}

TEST_F(ExportJobs, HandoffTwiceTakesTheNextFreeName) {
    const auto id = take("a:b", 0.2);
    stem_set(id, "set-one", 1, {{"stem.vocals", "vocals.wav"}, {"stem.bass", "bass.wav"}});
    auto track = row(id);
    track.detected = quarn_contract::processors::DetectedTrackFacts{};
    track.detected->bpm = 120;
    auto job = job_of(track, R"({"format":"handoff"})");
    const fs::path parent = out_dir();

    auto first = rt.sync([&] { return exports::handoff::finish(sources(), job, parent); });
    ASSERT_EQ(first.at("ok"), quarn_json::Value(true)) << text(first);
    const auto& result = first.at("data").as_object();
    std::vector<std::string> keys;
    for (const auto& m : result)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"folder", "files", "bytes"}));
    const fs::path folder(std::string(result.at("folder").as_string()));
    EXPECT_EQ(folder, parent / "a-b hand-off");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::exists(folder / "readme.json"));
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) {
            ++files;
            bytes += e.file_size();
        }
    EXPECT_EQ(result.at("files").to_number<std::uint64_t>(), files);
    EXPECT_EQ(result.at("bytes").to_number<std::uint64_t>(), bytes);
    const auto readme = read_file(folder / "readme.json");
    EXPECT_NE(readme.find("Vocals.wav"), std::string::npos) << readme;
    EXPECT_NE(readme.find("120"), std::string::npos);
    EXPECT_EQ(export_reveal::last_folder(data()), folder);

    auto second = rt.sync([&] { return exports::handoff::finish(sources(), job, parent); });
    ASSERT_EQ(second.at("ok"), quarn_json::Value(true)) << text(second);
    const fs::path again(std::string(second.at("data").at("folder").as_string()));
    EXPECT_EQ(again, parent / "a-b (2) hand-off");
    EXPECT_EQ(export_reveal::last_folder(data()), again);
}

TEST_F(ExportJobs, HandoffWithoutStemsOrAnalysisStillWritesTheMix) {
    const auto id = take("bare", 0.2);
    const auto handoff_job = job_of(row(id), R"({"format":"handoff"})");
    auto reply =
        rt.sync([&] { return exports::handoff::finish(sources(), handoff_job, out_dir()); });
    ASSERT_EQ(reply.at("ok"), quarn_json::Value(true)) << text(reply);
    const fs::path folder(std::string(reply.at("data").at("folder").as_string()));
    EXPECT_FALSE(fs::exists(folder / "stems"));
    bool mix = false;
    for (const auto& e : fs::directory_iterator(folder))
        mix = mix || e.path().extension() == ".wav";
    EXPECT_TRUE(mix);
}

TEST_F(ExportJobs, HandoffRefusals) {
    auto job = job_of(named("ghost"), R"({"format":"handoff"})");
    auto no_library = rt.sync([&] { return exports::handoff::finish({}, job, out_dir()); });
    EXPECT_EQ(text(no_library), R"({"ok":false,"error":"the library is not wired in this Core",)"
                                R"("code":"not_ported"})");
    auto unknown = rt.sync([&] { return exports::handoff::finish(sources(), job, out_dir()); });
    EXPECT_EQ(text(unknown), R"({"ok":false,"error":"unknown track 01hzzzzzzzzzzzzzzzzzk3m9qz"})");

    const auto id = take("full", 0.1);
    const fs::path parent = out_dir() / "full-parent";
    fs::create_directories(parent);
    fs::create_directories(parent / "full hand-off");
    for (int n = 2; n <= 99; ++n)
        fs::create_directories(parent / ("full (" + std::to_string(n) + ") hand-off"));
    const auto handoff_job = job_of(row(id), R"({"format":"handoff"})");
    auto taken = rt.sync([&] { return exports::handoff::finish(sources(), handoff_job, parent); });
    EXPECT_EQ(text(taken), text(quarn_jobs::gesture::failed((parent / "full hand-off").string() +
                                                            " already exists.")));
}

} // namespace

namespace {

TEST_F(ExportJobs, LeftoverStagingOfADeadProcessIsSweptWhateverItsName) {
    const auto id = take("left over", 0.1);
    const fs::path parent = out_dir() / "sweep";
    fs::create_directories(parent);
    // Process ids never reach 999999999 on Linux; this process's own staging is kept.
    const fs::path dead = parent / ".left over.999999999-17.quarn-handoff.part";
    const fs::path live =
        parent / (".left over." + std::to_string(::getpid()) + "-17.quarn-handoff.part");
    const fs::path other = parent / ".another.999999999-17.quarn-handoff.part";
    for (const auto& p : {dead, live, other}) {
        fs::create_directories(p);
        write_file(p / "Mix.wav", "x");
    }
    const auto handoff_job = job_of(row(id), R"({"format":"handoff"})");
    auto reply = rt.sync([&] { return exports::handoff::finish(sources(), handoff_job, parent); });
    ASSERT_EQ(reply.at("ok"), quarn_json::Value(true)) << text(reply);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
    // A dead process's staging of another name is just as much left over.
    EXPECT_FALSE(fs::exists(other));
}

} // namespace

} // namespace gesture_export_test
