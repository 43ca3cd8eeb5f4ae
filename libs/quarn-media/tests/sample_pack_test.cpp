// Loop points and sample packs: loop settings, the loop length, cutting and snapping, peak
// normalisation, the names, and whole packs on disk read back with libsndfile and unzip,
// including the refusals and failures that must leave nothing behind.
#include "quarn_pipeline_builtins/sample_pack.hpp"
#include "quarn_pipeline_builtins/wav_write.hpp"

#include "export_support.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/sync_log.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>

namespace sample_pack_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_pipeline_builtins;
using loop_point::LoopParams;
using sample_pack::SamplePackRequest;

std::string display(const error::BuiltinError& e) {
    return e.display();
}

pcm::PcmAudio audio(std::vector<std::int32_t> samples, std::uint32_t rate = 8000,
                    std::uint16_t channels = 1, std::uint16_t bits = 16) {
    return {std::move(samples), rate, channels, bits};
}

// A tone of `frames` frames at `amplitude` of full scale.
pcm::PcmAudio tone(std::uint64_t frames, std::uint32_t rate, std::uint16_t channels,
                   std::uint16_t bits, double amplitude) {
    const double full = static_cast<double>((1 << (bits - 1)) - 1);
    std::vector<std::int32_t> s(frames * channels);
    for (std::uint64_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < channels; ++c)
            s[i * channels + c] = static_cast<std::int32_t>(
                std::lround(amplitude * full * std::sin(0.01 * static_cast<double>(i + c))));
    return {std::move(s), rate, channels, bits};
}

void write_wav(const fs::path& path, const pcm::PcmAudio& a) {
    auto bytes = wav_write::encode_wav(error::Stage::LoopPoint, a, std::nullopt);
    ASSERT_TRUE(bytes);
    export_support::write_bytes(path, *bytes);
}

TEST(LoopParams, LimitsInTheirOrder) {
    auto check = [](LoopParams p) {
        auto r = p.validate();
        return r ? std::string("ok") : display(r.error());
    };
    EXPECT_EQ(check({20000, 1, 1, 0, true}), "ok");
    EXPECT_EQ(check({400000, 64, 16, 20, false}), "ok");
    EXPECT_EQ(check({19999, 1, 1, 0, true}), "loop-point: bad-params: bpm is outside 20..=400");
    EXPECT_EQ(check({400001, 0, 0, 99, true}), "loop-point: bad-params: bpm is outside 20..=400");
    EXPECT_EQ(check({120000, 0, 4, 0, true}), "loop-point: bad-params: bars is outside 1..=64");
    EXPECT_EQ(check({120000, 65, 4, 0, true}), "loop-point: bad-params: bars is outside 1..=64");
    EXPECT_EQ(check({120000, 4, 0, 0, true}),
              "loop-point: bad-params: beatsPerBar is outside 1..=16");
    EXPECT_EQ(check({120000, 4, 17, 0, true}),
              "loop-point: bad-params: beatsPerBar is outside 1..=16");
    EXPECT_EQ(check({120000, 4, 4, 21, true}),
              "loop-point: bad-params: snapWindowMs is outside 0..=20");
}

TEST(LoopPoint, LoopLength) {
    EXPECT_EQ(loop_point::loop_frames(44100, {120000, 4, 4, 0, true}), 352800u);
    EXPECT_EQ(loop_point::loop_frames(48000, {92500, 4, 4, 0, true}), 498162u);
    EXPECT_EQ(loop_point::loop_frames(8000, {400000, 1, 1, 0, true}), 1200u);
    // 44100 * 3 * 60000 / 140000 = 56700 exactly; 44100 * 60000 / 70001 rounds to 37799.46 ->
    // 37799.
    EXPECT_EQ(loop_point::loop_frames(44100, {140000, 1, 3, 0, true}), 56700u);
    EXPECT_EQ(loop_point::loop_frames(44100, {70001, 1, 1, 0, true}), 37799u);
}

TEST(LoopPoint, CutsToTheLoopOrRefusesAShortTake) {
    const LoopParams p{400000, 1, 1, 0, true}; // 1200 frames at 8000 Hz
    auto short_take = loop_point::loop_point(tone(1199, 8000, 2, 16, 0.5), p);
    ASSERT_FALSE(short_take);
    EXPECT_EQ(display(short_take.error()),
              "loop-point: loop-too-short: 1199 frames, the loop needs 1200");

    const auto exact = tone(1200, 8000, 2, 16, 0.5);
    auto cut = loop_point::loop_point(exact, p);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->audio, exact);
    EXPECT_EQ(cut->marker, (loop_point::LoopMarker{0, 1200, 8000, 400000, 1, false}));

    const auto longer = tone(5000, 8000, 2, 16, 0.5);
    cut = loop_point::loop_point(longer, p);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->audio.samples.size(), 2400u);
    EXPECT_TRUE(
        std::equal(cut->audio.samples.begin(), cut->audio.samples.end(), longer.samples.begin()));

    LoopParams whole = p;
    whole.trim_to_loop = false;
    cut = loop_point::loop_point(longer, whole);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->audio, longer);
    EXPECT_EQ(cut->marker.end_frame, 1200u);

    auto bad = loop_point::loop_point(audio({1, 2, 3}, 8000, 3), p);
    ASSERT_FALSE(bad);
    EXPECT_EQ(display(bad.error()),
              "loop-point: unsupported-input: 3 channels (mono and stereo are read)");
    auto bad_params = loop_point::loop_point(exact, {400000, 1, 1, 21, true});
    EXPECT_EQ(display(bad_params.error()),
              "loop-point: bad-params: snapWindowMs is outside 0..=20");
}

TEST(LoopPoint, SnapsToTheNearestRisingCrossingInsideTheWindow) {
    // 1200 frames at 8000 Hz; a 1 ms window is 8 frames. Negative everywhere except where a
    // rising crossing is wanted: frame u - 1 negative, frame u at or above zero.
    auto with_crossings = [](std::vector<std::uint64_t> at) {
        std::vector<std::int32_t> s(3000, -5);
        for (const auto u : at)
            s[u] = 0;
        return audio(s);
    };
    const LoopParams p{400000, 1, 1, 1, true};
    auto end_of = [&](std::vector<std::uint64_t> at) {
        auto cut = loop_point::loop_point(with_crossings(std::move(at)), p);
        return std::pair(cut->marker.end_frame, cut->marker.snapped);
    };
    EXPECT_EQ(end_of({1200}), std::pair(std::uint64_t{1200}, true));
    EXPECT_EQ(end_of({1199, 1201}), std::pair(std::uint64_t{1199}, true)); // earlier wins a tie
    EXPECT_EQ(end_of({1201, 1195}), std::pair(std::uint64_t{1201}, true));
    EXPECT_EQ(end_of({1208}), std::pair(std::uint64_t{1208}, true));
    EXPECT_EQ(end_of({1192}), std::pair(std::uint64_t{1192}, true));
    EXPECT_EQ(end_of({1209, 1191}), std::pair(std::uint64_t{1200}, false)); // outside the window
    EXPECT_EQ(end_of({}), std::pair(std::uint64_t{1200}, false));

    auto cut = loop_point::loop_point(with_crossings({1203}), p);
    EXPECT_EQ(cut->audio.samples.size(), 1203u);

    // Stereo: the crossing is judged on the sum of the channels.
    std::vector<std::int32_t> st(2 * 3000, -5);
    st[2 * 1202] = 10;
    st[2 * 1202 + 1] = -10; // sum 0
    cut = loop_point::loop_point(audio(st, 8000, 2), p);
    EXPECT_EQ(cut->marker.end_frame, 1202u);
}

TEST(SamplePackLevel, NormalisesThePeakToAboutMinusOneDb) {
    EXPECT_EQ(sample_pack::level::normalise_peak(audio({0, 0, 0})), audio({0, 0, 0}));
    EXPECT_EQ(sample_pack::level::normalise_peak(audio({100, -50, 3})),
              audio({29195, -14598, 876})); // 3 * 29195 / 100 = 875.85
    EXPECT_EQ(sample_pack::level::normalise_peak(audio({29195, -100})), audio({29195, -100}));
    EXPECT_EQ(sample_pack::level::normalise_peak(audio({-32768, 32767})),
              audio({-29195, 29194})); // 32767 * 29195 / 32768 = 29194.1
    EXPECT_EQ(sample_pack::level::normalise_peak(audio({1000, -2000}, 8000, 1, 24)),
              audio({3737124, -7474248}, 8000, 1, 24));
}

TEST(SamplePackNaming, Keys) {
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"F#m", "Fsharpmin"},     {"Asharp minor", "Asharpmin"},
        {"Ab-minor", "Aflatmin"}, {"AM", "Amaj"},
        {"Am", "Amin"},           {"Aflat", "Aflatmaj"},
        {"Bb major", "Bflatmaj"}, {"a minor", "Amin"},
        {"E\u266D", "Eflatmaj"},  {"c\u266F_Min", "Csharpmin"},
        {"  G  ", "Gmaj"},        {"DSHARP min", "Dsharpmin"},
        {"Cb", "Cflatmaj"},       {"d_ m a j", "Dmaj"}};
    for (const auto& [typed, part] : keys) {
        auto k = sample_pack::naming::safe_key(typed);
        ASSERT_TRUE(k) << typed << ": " << k.error().display();
        EXPECT_EQ(*k, part) << typed;
    }
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"A MINOR", "loop-point: bad-params: key mode \"MINOR\" is not major or minor"},
        // The accidental is looked for right after the note only.
        {"D SHARP min", "loop-point: bad-params: key mode \"SHARPmin\" is not major or minor"},
        {"Abb", "loop-point: bad-params: key mode \"b\" is not major or minor"},
        {"Ax\t", "loop-point: bad-params: key mode \"x\" is not major or minor"},
        {"A\u0301", "loop-point: bad-params: key mode \"\\u{301}\" is not major or minor"},
        {"H", "loop-point: bad-params: key must start with a note A..G"},
        {"", "loop-point: bad-params: key must start with a note A..G"},
        {" \u3000", "loop-point: bad-params: key must start with a note A..G"},
        {"\u00C4m", "loop-point: bad-params: key must start with a note A..G"},
    };
    for (const auto& [typed, message] : refused) {
        auto k = sample_pack::naming::safe_key(typed);
        ASSERT_FALSE(k) << typed;
        EXPECT_EQ(display(k.error()), message);
    }
}

TEST(SamplePackNaming, NamesTemposStemsAndFiles) {
    using namespace sample_pack::naming;
    EXPECT_EQ(*safe_name("Lo-fi Drums!"), "Lo-fi-Drums");
    EXPECT_EQ(*safe_name("two  spaces"), "two-spaces");
    EXPECT_EQ(*safe_name("--a--"), "a");
    EXPECT_EQ(*safe_name("Gr\u00fc\u00dfe aus K\u00f6ln"), "Gr-e-aus-K-ln");
    EXPECT_EQ(*safe_name("../../etc/passwd"), "etc-passwd");
    EXPECT_EQ(*safe_name(std::string(50, 'x')), std::string(40, 'x'));
    EXPECT_EQ(*safe_name(std::string(39, 'x') + " y"), std::string(39, 'x')); // "-" cut again
    EXPECT_EQ(display(safe_name("!?* ").error()),
              "loop-point: bad-params: pack name has no letters or digits");
    EXPECT_EQ(display(safe_name("").error()),
              "loop-point: bad-params: pack name has no letters or digits");

    EXPECT_EQ(bpm_text(120000), "120");
    EXPECT_EQ(bpm_text(100000), "100");
    EXPECT_EQ(bpm_text(92500), "92.5");
    EXPECT_EQ(bpm_text(128125), "128.125");
    EXPECT_EQ(bpm_text(20050), "20.05");

    EXPECT_EQ(*pack_stem("F#m", 92500, "Lo-fi Drums!"), "Fsharpmin_92.5_Lo-fi-Drums");
    EXPECT_EQ(display(pack_stem("H", 92500, "!!").error()),
              "loop-point: bad-params: key must start with a note A..G"); // the key first

    EXPECT_EQ(loop_file_name("s", 1, 12), "s_01.wav");
    EXPECT_EQ(loop_file_name("s", 12, 12), "s_12.wav");
    EXPECT_EQ(loop_file_name("s", 9, 9), "s_9.wav");
    EXPECT_EQ(loop_file_name("s", 7, 64), "s_07.wav");
    EXPECT_EQ(loop_file_name("s", 1, 1), "s_1.wav");
}

// Frames, peak magnitude and the sampler loop of a loop file, through libsndfile.
struct LoopFile {
    std::int64_t frames = 0;
    int channels = 0;
    int format = 0;
    std::int64_t peak = 0;
    int loop_start = -1;
    int loop_end = -1;
};

LoopFile read_loop(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (f == nullptr) throw std::runtime_error(sf_strerror(nullptr));
    LoopFile out;
    out.frames = info.frames;
    out.channels = info.channels;
    out.format = info.format;
    std::vector<int> v(static_cast<std::size_t>(info.frames * info.channels));
    sf_read_int(f, v.data(), static_cast<sf_count_t>(v.size()));
    const int shift = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 ? 16 : 8;
    for (const int x : v)
        out.peak = std::max(out.peak, std::abs(static_cast<std::int64_t>(x >> shift)));
    SF_INSTRUMENT inst{};
    if (sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE && inst.loop_count > 0) {
        out.loop_start = static_cast<int>(inst.loops[0].start);
        out.loop_end = static_cast<int>(inst.loops[0].end);
    }
    sf_close(f);
    return out;
}

struct Takes {
    quarn_test::TempDir dir;
    std::vector<fs::path> paths;
    Takes() {
        // 2.5 s each at 44100 Hz: stereo 16-bit loud, mono 24-bit quiet, stereo 16-bit quiet.
        paths = {dir / "t1.wav", dir / "t2.wav", dir / "t3.wav"};
        write_wav(paths[0], tone(110250, 44100, 2, 16, 0.99));
        write_wav(paths[1], tone(110250, 44100, 1, 24, 0.05));
        write_wav(paths[2], tone(110250, 44100, 2, 16, 0.01));
    }
};

SamplePackRequest request(std::vector<fs::path> loops) {
    return {std::move(loops), "F#m", "Lo-fi Drums!", 120000, 1, 4}; // 88200 frames a loop
}

TEST(SamplePack, WritesTheFolderAndTheArchiveWithTheSameLoops) {
    Takes takes;
    quarn_test::TempDir out;
    const fs::path output = out / "packs" / "new"; // created with its parents
    quarn_test::SyncLog log;
    auto pack = sample_pack::build_sample_pack(request(takes.paths), output);
    ASSERT_TRUE(pack) << pack.error().display();
    // Made is on the device: every loop, the archive, the pack's folder and the folders made for
    // it, each under its name.
    EXPECT_TRUE(quarn_test::folder_synced_before(log, out / "packs", log.entries().size()));
    EXPECT_TRUE(quarn_test::replaced_durably(log, pack->archive));
    const std::string stem = "Fsharpmin_120_Lo-fi-Drums";
    EXPECT_EQ(pack->folder, output / stem);
    EXPECT_EQ(pack->archive, output / (stem + ".zip"));
    EXPECT_EQ(pack->loop_frames, 88200u);
    EXPECT_EQ(pack->sample_rate, 44100u);
    EXPECT_EQ(pack->files, (std::vector<fs::path>{output / stem / (stem + "_1.wav"),
                                                  output / stem / (stem + "_2.wav"),
                                                  output / stem / (stem + "_3.wav")}));
    EXPECT_EQ(quarn_test::entries(output), (std::vector<std::string>{stem, stem + ".zip"}));
    EXPECT_EQ(quarn_test::file_mode(pack->folder), 0755u);
    EXPECT_EQ(quarn_test::file_mode(pack->archive), 0644u);

    const std::vector<std::pair<int, std::int64_t>> formats = {
        {SF_FORMAT_PCM_16, 29195}, {SF_FORMAT_PCM_24, 7474248}, {SF_FORMAT_PCM_16, 29195}};
    const std::vector<int> channels = {2, 1, 2};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(quarn_test::file_mode(pack->files[i]), 0644u);
        const LoopFile f = read_loop(pack->files[i]);
        EXPECT_EQ(f.frames, 88200);
        EXPECT_EQ(f.channels, channels[i]);
        EXPECT_EQ(f.format, SF_FORMAT_WAV | formats[i].first);
        EXPECT_EQ(f.peak, formats[i].second);
        EXPECT_EQ(f.loop_start, 0);
        EXPECT_EQ(f.loop_end, 88200); // libsndfile reports one past the stored last frame
    }

    const auto tested = child::run({"unzip", "-t", pack->archive.string()});
    ASSERT_EQ(tested.status, 0) << tested.output;
    const fs::path extracted = out / "x";
    ASSERT_EQ(child::run({"unzip", "-q", pack->archive.string(), "-d", extracted.string()}).status,
              0);
    EXPECT_EQ(quarn_test::entries(extracted), (std::vector<std::string>{stem}));
    for (const auto& file : pack->files) {
        EXPECT_EQ(quarn_test::read_file(extracted / stem / file.filename()),
                  quarn_test::read_file(file));
        EXPECT_EQ(quarn_test::file_mode(extracted / stem / file.filename()) & 0022u, 0u);
    }
    const auto listing = child::run({"unzip", "-Z", pack->archive.string()});
    EXPECT_NE(listing.output.find(" stor 80-Jan-01 00:00 " + stem + "/" + stem + "_1.wav"),
              std::string::npos)
        << listing.output;
}

// A pack written to a folder removes what interrupted exports staged there before it.
TEST(SamplePack, StaleStagingOfEarlierExportsInTheFolderIsSweptFirst) {
    Takes takes;
    quarn_test::TempDir out;
    const fs::path output = out / "packs";
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const fs::path pack_staging = output / ".Other.999999999-5.quarn-pack.part";
    const fs::path zip_part = output / "Other.0123456789abcdef.quarn-export.part";
    // Any program's unique temporary, however old: not ours to judge.
    const std::string theirs = "Other.zip.1b4e28ba-2fa1-41d2-883f-0016d3cca427.tmp";
    quarn_test::write_file(pack_staging / "Other_1.wav", "left");
    quarn_test::write_file(zip_part, "left");
    quarn_test::write_file(output / theirs, "theirs");
    quarn_test::write_file(output / "notes.txt", "mine");
    fs::last_write_time(zip_part, old);
    fs::last_write_time(output / theirs, old);
    auto pack = sample_pack::build_sample_pack(request(takes.paths), output);
    ASSERT_TRUE(pack) << pack.error().display();
    const std::string stem = "Fsharpmin_120_Lo-fi-Drums";
    EXPECT_EQ(quarn_test::entries(output),
              (std::vector<std::string>{stem, stem + ".zip", theirs, "notes.txt"}));
}

TEST(SamplePack, SixtyFourLoopsAreTheMost) {
    quarn_test::TempDir dir;
    const fs::path take = dir / "take.wav";
    write_wav(take, tone(1300, 8000, 1, 16, 0.5));
    SamplePackRequest r{std::vector<fs::path>(64, take), "C", "many", 400000, 1, 1};
    auto pack = sample_pack::build_sample_pack(r, dir / "out");
    ASSERT_TRUE(pack) << pack.error().display();
    EXPECT_EQ(pack->files.size(), 64u);
    EXPECT_EQ(pack->files.front().filename(), "Cmaj_400_many_01.wav");
    EXPECT_EQ(pack->files.back().filename(), "Cmaj_400_many_64.wav");
    EXPECT_EQ(pack->loop_frames, 1200u);

    r.loops.push_back(take);
    EXPECT_EQ(display(sample_pack::build_sample_pack(r, dir / "out2").error()),
              "loop-point: bad-params: a pack takes 1..=64 loops");
    r.loops.clear();
    EXPECT_EQ(display(sample_pack::build_sample_pack(r, dir / "out2").error()),
              "loop-point: bad-params: a pack takes 1..=64 loops");
    EXPECT_FALSE(fs::exists(dir / "out2"));
}

TEST(SamplePack, RefusalsChangeNothing) {
    Takes takes;
    quarn_test::TempDir out;
    auto refusal = [&](SamplePackRequest r) {
        auto pack = sample_pack::build_sample_pack(r, out.path());
        return pack ? std::string("ok") : display(pack.error());
    };
    auto r = request(takes.paths);
    r.bars = 0;
    EXPECT_EQ(refusal(r), "loop-point: bad-params: bars is outside 1..=64");
    r = request(takes.paths);
    r.key = "H";
    EXPECT_EQ(refusal(r), "loop-point: bad-params: key must start with a note A..G");
    r = request(takes.paths);
    r.name = "...";
    EXPECT_EQ(refusal(r), "loop-point: bad-params: pack name has no letters or digits");

    const fs::path other_rate = takes.dir / "48k.wav";
    write_wav(other_rate, tone(110250, 48000, 2, 16, 0.5));
    EXPECT_EQ(refusal(request({takes.paths[0], other_rate})),
              "loop-point: unsupported-input: loop 2 is 48000 Hz, loop 1 is 44100 Hz");
    const fs::path short_take = takes.dir / "short.wav";
    write_wav(short_take, tone(88199, 44100, 2, 16, 0.5));
    EXPECT_EQ(refusal(request({takes.paths[0], short_take})),
              "loop-point: loop-too-short: 88199 frames, the loop needs 88200");
    EXPECT_EQ(refusal(request({takes.paths[0], takes.dir / "missing.wav"})),
              "loop-point: io: missing.wav: entity not found");
    EXPECT_TRUE(quarn_test::entries(out.path()).empty());

    const std::string stem = "Fsharpmin_120_Lo-fi-Drums";
    fs::create_directory(out / stem);
    EXPECT_EQ(refusal(request(takes.paths)), "loop-point: io: " + stem + ": already exists");
    EXPECT_TRUE(fs::is_empty(out / stem));
    fs::remove(out / stem);
    quarn_test::write_file(out / (stem + ".zip"), "theirs");
    EXPECT_EQ(refusal(request(takes.paths)), "loop-point: io: " + stem + ": already exists");
    EXPECT_EQ(quarn_test::read_file(out / (stem + ".zip")), "theirs");
    EXPECT_EQ(quarn_test::entries(out.path()), (std::vector<std::string>{stem + ".zip"}));
}

TEST(SamplePack, AWriteFailureLeavesNeitherFolderNorArchive) {
    Takes takes;
    quarn_test::TempDir out;
    const std::string stem = "Fsharpmin_120_Lo-fi-Drums";
    // Each loop file (at most 353 KiB) fits under the limit, the archive of all three does not.
    std::expected<sample_pack::SamplePack, error::BuiltinError> pack;
    {
        export_support::FileSizeLimit limit(600 * 1024);
        pack = sample_pack::build_sample_pack(request(takes.paths), out.path());
    }
    ASSERT_FALSE(pack);
    EXPECT_EQ(pack.error().kind, error::Kind::Io);
    EXPECT_EQ(pack.error().message.substr(0, 10), "pack zip: ") << pack.error().message;
    EXPECT_TRUE(quarn_test::entries(out.path()).empty());

    // Now the first loop file itself is cut off.
    {
        export_support::FileSizeLimit limit(100 * 1024);
        pack = sample_pack::build_sample_pack(request(takes.paths), out.path());
    }
    ASSERT_FALSE(pack);
    EXPECT_EQ(display(pack.error()), "loop-point: io: " + stem + "_1.wav: file too large");
    EXPECT_TRUE(quarn_test::entries(out.path()).empty());
}

} // namespace

} // namespace sample_pack_test
