// Staging folders and the promotion of a finished job's files into a stem set, on real folders.
// The measurer is scripted (its production form lives with the Core host and has its own tests).
#include "stem_promote_support.hpp"

#include "quarn_test/wav.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_storage/hash.hpp"

#include "quarn_test/sync_log.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace stem_promote_test {

namespace {

// 16-bit stereo PCM of a quiet ramp: the content does not matter here.
std::string stem_bytes(std::uint64_t frames = 100) {
    namespace wav = quarn_test::wav;
    return wav::file({wav::kPcm, 2, 48000, 16},
                     wav::frames<std::uint16_t>(
                         frames, 2, [](auto f, auto c) { return (f * 2 + c) % 200 * 50; }));
}

TEST(StemPromote, DeclaredFilesBecomeASet) {
    Fixture f;
    const fs::path staging = f.staging();
    EXPECT_EQ(staging, f.track / "stems" / ".staging" / kJob);
    quarn_test::write_file(staging / "bass.wav", stem_bytes(10));
    quarn_test::write_file(staging / "vocals.wav", stem_bytes(20));
    quarn_test::write_file(staging / "drums.wav", stem_bytes(30));
    auto a = f.args({Fixture::output(StemRole::Bass, "bass.wav"),
                     Fixture::output(StemRole::Vocals, "vocals.wav"),
                     Fixture::output(StemRole::Drums, "drums.wav")});
    a.notice = "";
    auto record = f.promote(std::move(a));
    ASSERT_TRUE(record) << record.error().display();

    // Files are asked for in declaration order, recorded in role order.
    ASSERT_EQ(f.measurer->asked.size(), 3u);
    EXPECT_EQ(f.measurer->asked[0].path, staging / "bass.wav");
    ASSERT_EQ(record->files.size(), 3u);
    EXPECT_EQ(record->files[0].file, "vocals.wav");
    EXPECT_EQ(record->files[1].file, "drums.wav");
    EXPECT_EQ(record->files[2].file, "bass.wav");
    const fs::path set = f.track / "stems" / kJob;
    EXPECT_EQ(record->files[0].sha256,
              quarn_storage::hash::sha256_file_blocking(set / "vocals.wav")->digest);
    EXPECT_EQ(record->files[0].bytes, fs::file_size(set / "vocals.wav"));
    EXPECT_EQ(record->files[0].sample_rate_hz, 48000u);
    EXPECT_EQ(record->model_label, "Standard");
    EXPECT_FALSE(record->notice);
    EXPECT_EQ(record->compute_ms, 1234.5);
    EXPECT_EQ(record->id, kJob);

    // The staging folder is gone; the set holds the stems and the record.
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(quarn_test::entries(set),
              (std::vector<std::string>{"bass.wav", "drums.wav", "set.v1.json", "vocals.wav"}));
    const std::string text = quarn_test::read_file(set / "set.v1.json");
    EXPECT_EQ(text.find("\"notice\""), std::string::npos);
    EXPECT_NE(text.find("\n  \"schema\": 1,\n  \"id\": \""), std::string::npos) << text;
    EXPECT_NE(text.find("\"measured\": {}"), std::string::npos);
    EXPECT_NE(text.find("\"residualDb\": -42,"), std::string::npos);
    EXPECT_NE(text.back(), '\n');

    auto sets = read_stem_sets(f.track, "t1");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0], *record);
    auto view = to_stem_set_view(*record);
    EXPECT_EQ(view.stems.size(), 3u);
    EXPECT_EQ(view.stems[0].role, StemRole::Vocals);
    EXPECT_FALSE(view.notice);
}

// A published set names only stems whose data reached the device: every stem file and the record
// are synced, and the set's folder holding them, before the rename that publishes it; the stems
// folder is synced holding the set, and the staging area without it, before the call returns.
TEST(StemPromote, EveryStemIsOnTheDeviceBeforeTheSetIsPublished) {
    Fixture f;
    const fs::path staging = f.staging();
    quarn_test::write_file(staging / "bass.wav", stem_bytes(10));
    quarn_test::write_file(staging / "vocals.wav", stem_bytes(20));
    quarn_test::SyncLog log;
    auto record = f.promote(f.args({Fixture::output(StemRole::Bass, "bass.wav"),
                                    Fixture::output(StemRole::Vocals, "vocals.wav")}));
    ASSERT_TRUE(record) << record.error().display();
    const fs::path set = f.track / "stems" / kJob;
    struct stat st {};
    ASSERT_EQ(::lstat(set.c_str(), &st), 0);
    const auto entries = log.entries();
    std::optional<std::size_t> published;
    for (std::size_t i = 0; i < entries.size() && !published; ++i) {
        const auto held = entries[i].listing.find(std::string(kJob));
        if (entries[i].path == f.track / "stems" && held != entries[i].listing.end() &&
            held->second == st.st_ino)
            published = i;
    }
    ASSERT_TRUE(published) << "the stems folder was not synced holding the set";
    EXPECT_TRUE(quarn_test::folder_synced_before(log, set, *published));
    const fs::path area = f.track / "stems" / ".staging";
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
        return e.path == area && !e.listing.contains(std::string(kJob));
    })) << "the staging area was not synced after the set left it";
}

TEST(StemPromote, StagedEntriesAreChecked) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> stage;
        std::string_view error;
    };
    const Case cases[] = {
        {"extra file",
         [](const fs::path& s) {
             quarn_test::write_file(s / "vocals.wav", stem_bytes());
             quarn_test::write_file(s / "other.wav", stem_bytes());
         },
         kUndeclaredFile},
        {"hidden file",
         [](const fs::path& s) {
             quarn_test::write_file(s / "vocals.wav", stem_bytes());
             quarn_test::write_file(s / ".hidden", "x");
         },
         kUndeclaredFile},
        {"missing", [](const fs::path&) {}, kMissingFile},
        {"directory", [](const fs::path& s) { fs::create_directory(s / "vocals.wav"); },
         kMissingFile},
        {"symbolic link",
         [](const fs::path& s) {
             quarn_test::write_file(s / ".." / "real.wav", stem_bytes());
             fs::create_symlink(s / ".." / "real.wav", s / "vocals.wav");
         },
         kMissingFile},
        {"44 bytes",
         [](const fs::path& s) { quarn_test::write_file(s / "vocals.wav", std::string(44, 'x')); },
         kSizeOutOfRange},
    };
    for (const auto& c : cases) {
        Fixture f;
        const fs::path staging = f.staging();
        c.stage(staging);
        auto record = f.promote(f.args({Fixture::output(StemRole::Vocals, "vocals.wav")}));
        ASSERT_FALSE(record) << c.name;
        EXPECT_EQ(record.error().display(), c.error) << c.name;
        EXPECT_TRUE(f.measurer->asked.empty()) << c.name;
        EXPECT_TRUE(fs::exists(staging)) << c.name; // nothing moved, nothing removed
        EXPECT_FALSE(fs::exists(f.track / "stems" / kJob)) << c.name;
    }
}

TEST(StemPromote, SizeLimitsAreInclusive) {
    for (std::uint64_t size : {std::uint64_t{45}, kMaxStemBytes}) {
        Fixture f;
        const fs::path staging = f.staging();
        {
            std::ofstream out(staging / "vocals.wav", std::ios::binary);
            out << "RIFF";
        }
        fs::resize_file(staging / "vocals.wav", size); // sparse, so the large one costs nothing
        auto record = f.promote(f.args({Fixture::output(StemRole::Vocals, "vocals.wav")}));
        ASSERT_TRUE(record) << size << ": " << record.error().display();
        EXPECT_EQ(record->files[0].bytes, size);
    }
    Fixture f;
    const fs::path staging = f.staging();
    quarn_test::write_file(staging / "vocals.wav", "RIFF");
    fs::resize_file(staging / "vocals.wav", kMaxStemBytes + 1);
    EXPECT_EQ(
        f.promote(f.args({Fixture::output(StemRole::Vocals, "vocals.wav")})).error().display(),
        kSizeOutOfRange);
}

TEST(StemPromote, MeasuredFactsAgainstTheTrack) {
    auto with = [](auto change) {
        auto m = ScriptedMeasurer::facts(StemRole::Vocals);
        change(m);
        return m;
    };
    using M = measure::StemMeasurement;
    struct Case {
        M measured;
        std::optional<std::string_view> error;
    };
    const Case cases[] = {
        {with([](M& m) { m.duration_sec = 10.04; }), std::nullopt},
        {with([](M& m) { m.duration_sec = 9.96; }), std::nullopt},
        {with([](M& m) { m.channels = 1; }), std::nullopt},
        {with([](M& m) { m.duration_sec = 10.06; }), kDurationDiffers},
        {with([](M& m) { m.sample_rate_hz = 44100; }), kRateDiffers},
        // The channel check comes before the duration check.
        {with([](M& m) {
             m.channels = 3;
             m.duration_sec = 20;
         }),
         kChannelsUnsupported},
        {with([](M& m) { m.duration_sec = std::numeric_limits<double>::quiet_NaN(); }),
         kDurationDiffers},
    };
    for (const auto& c : cases) {
        auto checked = check_facts(c.measured, 10.0, 48000);
        if (!c.error)
            EXPECT_TRUE(checked) << c.measured.duration_sec;
        else
            EXPECT_EQ(checked.error().display(), *c.error) << c.measured.duration_sec;
    }

    // Through promotion: the first failing stem ends it and the folder stays in staging.
    Fixture f;
    const fs::path staging = f.staging();
    quarn_test::write_file(staging / "vocals.wav", stem_bytes());
    f.measurer->script[StemRole::Vocals] = with([](M& m) { m.duration_sec = 11; });
    EXPECT_EQ(
        f.promote(f.args({Fixture::output(StemRole::Vocals, "vocals.wav")})).error().display(),
        kDurationDiffers);
    EXPECT_TRUE(fs::exists(staging / "vocals.wav"));
}

// Each stem's record holds its own file's digest and size, whichever order the stems are declared
// in; and a stem that cannot be hashed fails the promotion only where its turn comes in that
// order, after the checks of the stems declared before it.
TEST(StemPromote, EachStemKeepsItsOwnDigestAndFailuresKeepTheDeclaredOrder) {
    {
        Fixture f;
        const fs::path staging = f.staging();
        const std::pair<StemRole, const char*> stems[] = {{StemRole::Other, "other.wav"},
                                                          {StemRole::Drums, "drums.wav"},
                                                          {StemRole::Vocals, "vocals.wav"},
                                                          {StemRole::Bass, "bass.wav"}};
        std::vector<StemOutputV2> outputs;
        for (std::size_t i = 0; i < 4; ++i) {
            quarn_test::write_file(staging / stems[i].second, stem_bytes(10 + 7 * i));
            outputs.push_back(Fixture::output(stems[i].first, stems[i].second));
        }
        auto record = f.promote(f.args(outputs));
        ASSERT_TRUE(record) << record.error().display();
        ASSERT_EQ(record->files.size(), 4u);
        const fs::path set = f.track / "stems" / kJob;
        for (const auto& file : record->files) {
            EXPECT_EQ(file.sha256,
                      quarn_storage::hash::sha256_file_blocking(set / file.file)->digest)
                << file.file;
            EXPECT_EQ(file.bytes, fs::file_size(set / file.file)) << file.file;
        }
    }
    auto too_long = ScriptedMeasurer::facts(StemRole::Vocals);
    too_long.duration_sec = 11;
    for (bool drums_first : {false, true}) {
        Fixture f;
        const fs::path staging = f.staging();
        quarn_test::write_file(staging / "vocals.wav", stem_bytes());
        quarn_test::write_file(staging / "drums.wav", stem_bytes());
        f.measurer->script[StemRole::Vocals] = too_long;
        f.measurer->while_measuring = [&] { fs::remove(staging / "drums.wav"); };
        std::vector<StemOutputV2> outputs{Fixture::output(StemRole::Vocals, "vocals.wav"),
                                          Fixture::output(StemRole::Drums, "drums.wav")};
        if (drums_first) std::swap(outputs[0], outputs[1]);
        auto record = f.promote(f.args(outputs));
        ASSERT_FALSE(record) << drums_first;
        if (drums_first) {
            ASSERT_TRUE(record.error().is_io()) << record.error().display();
            EXPECT_EQ(record.error().display(),
                      std::make_error_code(std::errc::no_such_file_or_directory).message());
        } else {
            EXPECT_EQ(record.error().display(), kDurationDiffers);
        }
        EXPECT_FALSE(fs::exists(f.track / "stems" / kJob));
    }
}

TEST(StemPromote, MeasurerFailuresAndGaps) {
    {
        Fixture f;
        quarn_test::write_file(f.staging() / "vocals.wav", stem_bytes());
        f.measurer->failure = StemError::msg("stem measurement timed out");
        EXPECT_EQ(
            f.promote(f.args({Fixture::output(StemRole::Vocals, "vocals.wav")})).error().display(),
            "stem measurement timed out");
    }
    {
        // No measurement for a declared role.
        Fixture f;
        quarn_test::write_file(f.staging() / "vocals.wav", stem_bytes());
        f.measurer->script[StemRole::Vocals] = ScriptedMeasurer::facts(StemRole::Drums);
        EXPECT_EQ(
            f.promote(f.args({Fixture::output(StemRole::Vocals, "vocals.wav")})).error().display(),
            kMeasurementMissing);
    }
}

// The source's check runs beside the measuring, yet its failure is the promotion's ahead of any
// other, and nothing is written or published when it fails: the staging folder holds what the
// separator left there.
TEST(StemPromote, TheSourceCheckFailsFirstAndLeavesTheStagingAsItWas) {
    const std::string changed(host::kAudioChangedDuring);
    const std::string timed_out = "stem measurement timed out";
    struct Case {
        const char* name;
        std::optional<StemError> source; // the check's failure, none when it passes
        bool undeclared = false;         // the separator left a file it did not declare
        bool measurer_fails = false;
        std::optional<std::string> error; // none: the set is published
    };
    const Case cases[] = {
        {"the source changed", StemError::msg(changed), false, false, changed},
        {"changed, with an undeclared file", StemError::msg(changed), true, false, changed},
        {"changed, and the measuring failed", StemError::msg(changed), false, true, changed},
        {"the source could not be read",
         StemError::io(std::make_error_code(std::errc::permission_denied)), false, true,
         std::make_error_code(std::errc::permission_denied).message()},
        {"unchanged, with an undeclared file", std::nullopt, true, false,
         std::string(kUndeclaredFile)},
        {"unchanged, and the measuring failed", std::nullopt, false, true, timed_out},
        {"unchanged", std::nullopt, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const fs::path staging = f.staging();
        quarn_test::write_file(staging / "vocals.wav", stem_bytes(10));
        quarn_test::write_file(staging / "drums.wav", stem_bytes(20));
        if (c.undeclared) quarn_test::write_file(staging / "extra.wav", stem_bytes());
        const auto left = quarn_test::entries(staging);
        if (c.measurer_fails) f.measurer->failure = StemError::msg(timed_out);
        auto checks = std::make_shared<int>(0);
        auto a = f.args({Fixture::output(StemRole::Vocals, "vocals.wav"),
                         Fixture::output(StemRole::Drums, "drums.wav")});
        a.verify_source = [checks,
                           failure = c.source]() -> boost::asio::awaitable<StemResult<void>> {
            ++*checks;
            if (failure) co_return std::unexpected(*failure);
            co_return StemResult<void>{};
        };
        auto record = f.promote(std::move(a));
        EXPECT_EQ(*checks, 1);
        if (!c.error) {
            ASSERT_TRUE(record) << record.error().display();
            EXPECT_EQ(read_stem_sets(f.track, "t1").size(), 1u);
            continue;
        }
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().display(), *c.error);
        EXPECT_EQ(quarn_test::entries(staging), left);
        EXPECT_FALSE(fs::exists(f.track / "stems" / kJob));
        EXPECT_TRUE(read_stem_sets(f.track, "t1").empty());
    }
}

// The check of a real source file with the program's hasher: a source rewritten while the stems
// are being measured fails the promotion with the changed text and publishes nothing; one left
// alone passes, and one that is gone fails with the reason it could not be read.
TEST(StemPromote, TheSourceIsHashedAgainAsTheStemsAreMeasured) {
    enum class Meanwhile { Nothing, Rewritten, Removed };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"left alone", Meanwhile::Nothing, std::nullopt},
        {"rewritten", Meanwhile::Rewritten, std::string(host::kAudioChangedDuring)},
        {"removed", Meanwhile::Removed,
         std::make_error_code(std::errc::no_such_file_or_directory).message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const fs::path source = f.track / "audio.wav";
        quarn_test::write_file(source, stem_bytes(40));
        const auto sha = quarn_storage::hash::sha256_file_blocking(source);
        ASSERT_TRUE(sha);
        const fs::path staging = f.staging();
        quarn_test::write_file(staging / "vocals.wav", stem_bytes(10));
        f.measurer->while_measuring = [&] {
            if (c.meanwhile == Meanwhile::Rewritten) quarn_test::write_file(source, stem_bytes(41));
            if (c.meanwhile == Meanwhile::Removed) fs::remove(source);
        };
        auto a = f.args({Fixture::output(StemRole::Vocals, "vocals.wav")});
        a.source_sha256 = sha->digest;
        a.verify_source = host::unchanged_source(std::make_shared<host::Sha256SourceHasher>(),
                                                 source.string(), sha->digest);
        auto record = f.promote(std::move(a));
        if (!c.error) {
            ASSERT_TRUE(record) << record.error().display();
            EXPECT_EQ(record->source_sha256, sha->digest);
            continue;
        }
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().display(), *c.error);
        EXPECT_EQ(quarn_test::entries(staging), std::vector<std::string>{"vocals.wav"});
        EXPECT_TRUE(read_stem_sets(f.track, "t1").empty());
    }
}

TEST(StemPromote, MeasuredValuesThatAreNotFiniteStillReadBack) {
    Fixture f;
    quarn_test::write_file(f.staging() / "drums.wav", stem_bytes());
    auto m = ScriptedMeasurer::facts(StemRole::Drums);
    m.peak_db = -std::numeric_limits<double>::infinity();
    m.rms_db = std::numeric_limits<double>::quiet_NaN();
    m.peaks_max = {std::numeric_limits<double>::infinity()};
    m.bpm = quarn_contract::stems::StemMeasuredBpm{quarn_json::Finite(120.0), std::nullopt};
    f.measurer->script[StemRole::Drums] = m;
    auto record = f.promote(f.args({Fixture::output(StemRole::Drums, "drums.wav")}));
    ASSERT_TRUE(record) << record.error().display();
    EXPECT_EQ(record->files[0].peak_db, -120.0);
    EXPECT_EQ(record->files[0].rms_db, -120.0);
    const std::string text = quarn_test::read_file(f.track / "stems" / kJob / "set.v1.json");
    EXPECT_NE(text.find("\"bpm\": {\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"confidence\": null"), std::string::npos);
    ASSERT_EQ(read_stem_sets(f.track, "t1").size(), 1u);
}

TEST(StemPromote, AnOccupiedSetFolderFailsTheRename) {
    Fixture f;
    quarn_test::write_file(f.staging() / "vocals.wav", stem_bytes());
    quarn_test::write_file(f.track / "stems" / kJob / "keep.txt", "x");
    auto record = f.promote(f.args({Fixture::output(StemRole::Vocals, "vocals.wav")}));
    ASSERT_FALSE(record);
    EXPECT_TRUE(record.error().is_io());
    // The record was written in staging; the occupied folder is untouched.
    EXPECT_TRUE(fs::exists(f.track / "stems" / ".staging" / kJob / "set.v1.json"));
    EXPECT_EQ(quarn_test::entries(f.track / "stems" / kJob), std::vector<std::string>{"keep.txt"});
}

// A backup may hold a stem as a hard link of the set's file (adoption links heavy files), so a set
// is published by renaming its folder and a later promotion under the same name never writes
// into its files.
TEST(StemPromote, AHardLinkTakenBeforeAChangeKeepsItsBytes) {
    Fixture f;
    quarn_test::write_file(f.staging() / "vocals.wav", stem_bytes(10));
    ASSERT_TRUE(f.promote(f.args({Fixture::output(StemRole::Vocals, "vocals.wav")})));
    const fs::path stem = f.track / "stems" / kJob / "vocals.wav";
    const fs::path linked = f.dir / "backup-vocals.wav";
    fs::create_hard_link(stem, linked);
    quarn_test::write_file(f.staging() / "vocals.wav", stem_bytes(20));
    EXPECT_FALSE(f.promote(f.args({Fixture::output(StemRole::Vocals, "vocals.wav")})));
    EXPECT_EQ(quarn_test::read_file(linked), stem_bytes(10));
    EXPECT_TRUE(fs::equivalent(stem, linked));
}

} // namespace

} // namespace stem_promote_test
