// The export jobs over the Core host's own track library on disk: audio files checked by flac,
// soxi and ffprobe as child processes, the stems archive checked by unzip, their failures midway,
// and the stems manifest.
#include "gesture_export_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

namespace gesture_export_test {
namespace {

TEST_F(ExportJobs, FlacExportPassesTheFlacChecker) {
    const auto id = take("flac me", 0.5);
    auto job = job_of(row(id), R"({"format":"flac","bits":24,"artist":"Ada"})");
    const fs::path file = out_dir() / exports::default_name(job);
    auto produced = rt.sync([&] { return exports::produce(library, job, file); });
    ASSERT_TRUE(produced) << text(produced.error());
    EXPECT_EQ(produced->frames, 24000u);
    EXPECT_EQ(produced->bytes, fs::file_size(file));
    // The same bytes as the encode in memory.
    const auto in_memory =
        export_job::encode(bytes_of(quarn_test::read_file(track_audio(id))), job);
    ASSERT_TRUE(in_memory);
    EXPECT_EQ(quarn_test::read_file(file),
              std::string(reinterpret_cast<const char*>(in_memory->bytes.data()),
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
                EXPECT_EQ(quarn_test::read_file(target), "the user's older file");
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
            EXPECT_EQ(quarn_test::read_file(target), "the user's older file");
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

} // namespace
} // namespace gesture_export_test
