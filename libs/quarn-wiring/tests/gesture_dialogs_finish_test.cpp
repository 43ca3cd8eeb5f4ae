// Finishing the dialog gestures with the paths the shell reported: the checks shared by every
// channel, what each gives with nothing usable picked, and the files the exports and imports
// write, read back from disk and checked with outside tools.
#include "gesture_dialogs_support.hpp"

#include "quarn_jobs/gesture/export_job.hpp"
#include "quarn_pipeline_builtins/sample_pack.hpp"

#include "quarn_adapters/store.hpp"
#include "quarn_contract/digest.hpp"
#include "quarn_contract/persona_request.hpp"
#include "quarn_library/personas.hpp"
#include "quarn_test/sync_log.hpp"
#include "quarn_test/temp_dir.hpp"

#include <sys/stat.h>

namespace quarn_wiring_test::dialogs::gesture_dialogs_finish_test {
namespace {

using gesture::dialogs::Work;
namespace d = gesture::dialogs;

class DialogFinish : public DialogFixture {
protected:
    // The export job of a track as the planner stages it.
    Work export_work(const std::string& id, const std::string& options) {
        auto planned = plan("track:export", R"([")" + id + R"(",)" + options + "]");
        return work_of(planned);
    }

    std::string persona(const std::string& name) {
        quarn_contract::persona_request::PersonaCreateRequest request;
        request.name = name;
        request.track_id = take("voice of " + name);
        request.recipe.engine = "ace-step";
        request.recipe.prompt = "voice of " + name;
        auto made = rt.sync([&] { return library->create_persona_from_take(request); });
        EXPECT_TRUE(made) << made.error().display();
        return made ? made->id : std::string();
    }

    std::vector<Work> every_work() {
        auto plan_stub =
            std::make_shared<const quarn_pipeline_builtins::sample_pack::plan::PackPlan>(
                quarn_contract::sample_pack::SamplePackRequest{});
        return {Work{d::StemsExport{"t", "s"}},   Work{d::BenchmarkSave{"b"}},
                Work{d::AdapterImport{nullptr}},  Work{d::TrainingFolder{}},
                Work{d::TrackExport{}},           Work{d::AudioImport{0}},
                Work{d::PersonaExport{"p"}},      Work{d::PersonaImport{}},
                Work{d::SamplePackRun{plan_stub}}};
    }
};

TEST_F(DialogFinish, ARelativePathAnywhereIsRefused) {
    wire();
    for (auto& work : every_work())
        EXPECT_EQ(text(finish(work, {"/abs/first", "relative/second"})),
                  R"({"ok":false,"error":"a picked path must be absolute","code":"bad_request"})");
}

TEST_F(DialogFinish, NothingUsablePicked) {
    // The real training service, so its finish gets as far as the path rule.
    wire(/*with_training=*/true);
    with_stems();
    ASSERT_TRUE(deps.track_library->training->get());
    const std::vector<std::string> none_picked{
        R"({"ok":true,"data":0})",     R"({"ok":true,"data":false})", R"({"ok":true,"data":null})",
        R"({"ok":true,"data":null})",  R"({"ok":true,"data":null})",  R"({"ok":true,"data":null})",
        R"({"ok":true,"data":false})", R"({"ok":true,"data":null})",  R"({"ok":true,"data":null})"};
    auto works = every_work();
    for (std::size_t i = 0; i < works.size(); ++i)
        EXPECT_EQ(text(finish(works[i], {})), none_picked[i]) << "variant " << i;
    // The finishes that take exactly one path do nothing with two.
    const std::vector<std::string> two{(dir / "a.wav").string(), (dir / "b.wav").string()};
    for (auto work : {Work{d::AdapterImport{parse("{}")}}, Work{d::TrainingFolder{}},
                      Work{d::AudioImport{1}}, Work{d::PersonaImport{}}})
        EXPECT_EQ(text(finish(work, two)), R"({"ok":true,"data":null})");
    EXPECT_EQ(rt.sync([&] { return library->list_tracks(); }).value().size(), 0u);
    // The scan never started the training sidecar, and no adapter was stored.
    EXPECT_TRUE(runtime->host()->supervisor().health_all().empty());
    EXPECT_FALSE(fs::exists(runtime->host()->heavy_root() / "training"));
    EXPECT_FALSE(fs::exists(adapters_root()));
}

TEST_F(DialogFinish, MissingServicesComeBeforeThePathRule) {
    const auto bare = bare_ctx();
    const std::string no_library =
        R"({"ok":false,"error":"the library is not wired in this Core","code":"not_ported"})";
    for (auto work :
         {Work{d::StemsExport{"t", "s"}}, Work{d::BenchmarkSave{"b"}}, Work{d::TrainingFolder{}},
          Work{d::PersonaExport{"p"}}, Work{d::PersonaImport{}}})
        EXPECT_EQ(text(finish_in(bare, work, {})), no_library);
    auto plan_stub = std::make_shared<const quarn_pipeline_builtins::sample_pack::plan::PackPlan>(
        quarn_contract::sample_pack::SamplePackRequest{});
    EXPECT_EQ(text(finish_in(bare, Work{d::SamplePackRun{plan_stub}}, {})),
              R"({"ok":false,"error":"the generation queue is not wired in this Core"})");
    // An export with nothing picked answers null even without a library.
    EXPECT_EQ(text(finish_in(bare, Work{d::TrackExport{}}, {})), R"({"ok":true,"data":null})");

    wire();
    EXPECT_EQ(text(finish(Work{d::StemsExport{"t", "s"}}, {})),
              R"({"ok":false,"error":"stems are not initialized"})");
    EXPECT_EQ(text(finish(Work{d::TrainingFolder{}}, {})),
              R"({"ok":false,"error":"training is not initialized"})");
}

TEST_F(DialogFinish, TrackExportWritesFlacWithTheDefaultExtension) {
    wire();
    const auto id = take("flac me");
    const auto out = dir / "out";
    fs::create_directories(out);
    auto reply =
        finish(export_work(id, R"({"format":"flac","bits":16})"), {(out / "Mix").string()});
    ASSERT_TRUE(reply.as_object().at("ok").as_bool()) << text(reply);
    const auto& data = reply.as_object().at("data").as_object();
    std::vector<std::string> keys;
    for (const auto& member : data)
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"frames", "bytes"}));
    EXPECT_EQ(data.at("frames").as_uint64(), 12000u);
    EXPECT_EQ(names_in(out), std::vector<std::string>{"Mix.flac"});
    EXPECT_EQ(data.at("bytes").as_uint64(), fs::file_size(out / "Mix.flac"));
    auto checked = child::run({"flac", "-t", "-s", (out / "Mix.flac").string()});
    EXPECT_EQ(checked.status, 0) << checked.output;
}

TEST_F(DialogFinish, TrackExportKeepsAPickedExtensionAndReplacesTheTarget) {
    wire();
    const auto id = take("wav me");
    const auto out = dir / "out";
    fs::create_directories(out);
    const auto target = out / "Song.wav";
    std::ofstream(target) << "an older file";
    auto reply = finish(export_work(id, R"({"format":"wav","bits":24})"), {target.string()});
    ASSERT_TRUE(reply.as_object().at("ok").as_bool()) << text(reply);
    EXPECT_EQ(names_in(out), std::vector<std::string>{"Song.wav"});
    auto probe = child::run({"soxi", "-b", target.string()});
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_EQ(probe.output, "24\n");
    auto rate = child::run({"soxi", "-r", target.string()});
    EXPECT_EQ(rate.output, "48000\n");

    // A different extension than the format is kept as picked.
    auto mp3 = finish(export_work(id, R"({"format":"mp3"})"), {(out / "Song.audio").string()});
    ASSERT_TRUE(mp3.as_object().at("ok").as_bool()) << text(mp3);
    EXPECT_TRUE(fs::exists(out / "Song.audio"));
    auto probed = child::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                              "default=nw=1", (out / "Song.audio").string()});
    EXPECT_EQ(probed.output, "codec_name=mp3\n");
}

TEST_F(DialogFinish, TrackExportToAFolderThatCannotBeWritten) {
    // A missing folder, not permission bits: those do not stop a test run as root.
    wire();
    const auto id = take("nowhere");
    const auto missing = dir / "missing" / "Song.wav";
    auto reply = finish(export_work(id, R"({"format":"wav","bits":16})"), {missing.string()});
    EXPECT_EQ(text(reply), R"({"ok":false,"error":"No such file or directory"})");
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // A target that is a folder: staging succeeds, the rename fails, and the staging file goes.
    const auto out = dir / "out";
    fs::create_directories(out / "Taken.wav" / "inside");
    auto refused =
        finish(export_work(id, R"({"format":"wav","bits":16})"), {(out / "Taken.wav").string()});
    EXPECT_FALSE(refused.as_object().at("ok").as_bool());
    EXPECT_EQ(names_in(out), std::vector<std::string>{"Taken.wav"});
}

TEST_F(DialogFinish, TrackExportSweepsStaleStagingFilesOfEveryName) {
    wire();
    const auto id = take("sweep");
    const auto out = dir / "out";
    fs::create_directories(out);
    const auto stale = out / "Song.0123456789abcdef.quarn-export.part";
    const auto fresh = out / "Song.fedcba9876543210.quarn-export.part";
    const auto other = out / "Other.0123456789abcdef.quarn-export.part";
    for (const auto& p : {stale, fresh, other})
        std::ofstream(p) << "left";
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(stale, old);
    fs::last_write_time(other, old);
    auto reply =
        finish(export_work(id, R"({"format":"wav","bits":16})"), {(out / "Song.wav").string()});
    ASSERT_TRUE(reply.as_object().at("ok").as_bool()) << text(reply);
    // A fresh one may belong to an export running now; stale ones of any name are left over.
    EXPECT_EQ(names_in(out),
              (std::vector<std::string>{"Song.fedcba9876543210.quarn-export.part", "Song.wav"}));
}

// Other programs' files in the folder the user exports into are never ours to sweep, however
// old and however close their names come to a temporary; a hand-off left by a process whose id
// runs again (the same id after a restart) still goes once nothing in it changed for days.
TEST_F(DialogFinish, ExportsIntoAFolderLeaveEveryOtherProgramsFileThere) {
    wire();
    const auto id = take("neighbours");
    const auto out = dir / "out";
    fs::create_directories(out);
    const std::string uuid = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
    const std::vector<std::string> theirs = {"thesis.docx." + uuid + ".tmp",
                                             "photo.jpg." + uuid + ".tmp",
                                             "Song.wav." + uuid + ".tmp",
                                             "Song.wav.tmp",
                                             ".~lock.thesis.docx#",
                                             "download.part",
                                             "Song.wav.part"};
    const auto now = fs::file_time_type::clock::now();
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        std::ofstream(out / theirs[i]) << "theirs";
        // Every other one an hour old, the rest written now.
        if (i % 2 == 0) fs::last_write_time(out / theirs[i], now - std::chrono::hours(1));
    }
    const auto reused = out / ".Old.1-17.quarn-handoff.part";
    fs::create_directories(reused);
    std::ofstream(reused / "mix.wav") << "left";
    for (const auto& p : {reused / "mix.wav", reused})
        fs::last_write_time(p, now - std::chrono::hours(48));

    auto track =
        finish(export_work(id, R"({"format":"wav","bits":16})"), {(out / "Song.wav").string()});
    ASSERT_TRUE(track.as_object().at("ok").as_bool()) << text(track);
    auto handed = finish(export_work(id, R"({"format":"handoff"})"), {out.string()});
    ASSERT_TRUE(handed.as_object().at("ok").as_bool()) << text(handed);

    auto expected = theirs;
    expected.push_back("Song.wav");
    for (const auto& name : names_in(out))
        if (name.ends_with(" hand-off")) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(out), expected);
    for (const auto& name : theirs)
        EXPECT_EQ(quarn_test::read_file(out / name), "theirs") << name;
}

TEST_F(DialogFinish, TrackExportOfAStemsArchive) {
    wire();
    const auto id = take("stems archive");
    stem_set(id, "set1", {"vocals", "drums", "bass"});
    const auto out = dir / "out";
    fs::create_directories(out);
    auto reply = finish(export_work(id, R"({"format":"stems"})"), {(out / "Stems").string()});
    ASSERT_TRUE(reply.as_object().at("ok").as_bool()) << text(reply);
    const auto& data = reply.as_object().at("data").as_object();
    EXPECT_EQ(data.begin()->key(), "stems");
    EXPECT_EQ(data.at("stems").as_uint64(), 3u);
    EXPECT_EQ(names_in(out), std::vector<std::string>{"Stems.zip"});
    EXPECT_EQ(data.at("bytes").as_uint64(), fs::file_size(out / "Stems.zip"));
    auto tested = child::run({"unzip", "-t", (out / "Stems.zip").string()});
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_NE(tested.output.find("manifest.txt"), std::string::npos) << tested.output;
}

// A stems export's files bear the take's name as its other exports' do (through the one file-name
// rule) and the stem's role, and its reply says how many it wrote and where.
TEST_F(DialogFinish, StemsExportCopiesEveryStemOfTheSet) {
    wire();
    with_stems();
    const auto id = take("four stems");
    auto renamed = rt.sync([&] { return library->rename_track(id, "Night drive: take 2?"); });
    ASSERT_TRUE(renamed) << renamed.error().display();
    stem_set(id, "set1", {"vocals", "drums", "bass", "other"});
    const auto out = dir / "picked";
    fs::create_directories(out);
    auto reply = finish(Work{d::StemsExport{id, "set1"}}, {out.string()});
    EXPECT_EQ(text(reply), R"({"ok":true,"data":{"stems":4,"into":")" + out.string() + R"("}})");
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"Night drive- take 2- bass.wav",
                                                       "Night drive- take 2- drums.wav",
                                                       "Night drive- take 2- other.wav",
                                                       "Night drive- take 2- vocals.wav"}));
    EXPECT_EQ(read_file(out / "Night drive- take 2- drums.wav"),
              read_file(track_folder(id) / "stems" / "set1" / "drums.wav"));

    const auto empty = dir / "empty";
    fs::create_directories(empty);
    EXPECT_EQ(text(finish(Work{d::StemsExport{id, "set9"}}, {empty.string()})),
              R"({"ok":false,"error":"stem set is unavailable"})");
    EXPECT_EQ(
        text(finish(Work{d::StemsExport{"0000000000000000000000zzzz", "set1"}}, {empty.string()})),
        R"({"ok":false,"error":"track is unavailable"})");
    // A stem file gone from the set: the files before it stay copied.
    fs::remove(track_folder(id) / "stems" / "set1" / "bass.wav");
    auto partial = finish(Work{d::StemsExport{id, "set1"}}, {empty.string()});
    EXPECT_EQ(text(partial), R"({"ok":false,"error":"stem is unavailable"})");
    EXPECT_EQ(names_in(empty), (std::vector<std::string>{"Night drive- take 2- drums.wav",
                                                         "Night drive- take 2- vocals.wav"}));
}

// A stems export reported done is on the device stem by stem, and a stem already in the folder is
// replaced by a whole new file (never written over in place, so a kill cannot tear it); what a
// killed export left there goes first.
TEST_F(DialogFinish, AStemsExportIsDurableAndReplacesOnlyByWholeFiles) {
    wire();
    with_stems();
    const auto id = take("two stems");
    auto renamed = rt.sync([&] { return library->rename_track(id, "Duo"); });
    ASSERT_TRUE(renamed) << renamed.error().display();
    stem_set(id, "set1", {"vocals", "drums"});
    const auto out = dir / "picked";
    fs::create_directories(out);
    const auto drums = out / "Duo drums.wav";
    std::ofstream(drums) << "an earlier export";
    struct stat before {};
    ASSERT_EQ(::lstat(drums.c_str(), &before), 0);
    const auto left = out / "Duo drums.999999999-0123456789abcdef.quarn-export.part";
    std::ofstream(left) << "a killed export's";

    quarn_test::SyncLog log;
    EXPECT_EQ(text(finish(Work{d::StemsExport{id, "set1"}}, {out.string()})),
              R"({"ok":true,"data":{"stems":2,"into":")" + out.string() + R"("}})");
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"Duo drums.wav", "Duo vocals.wav"}));
    for (const auto* role : {"drums", "vocals"}) {
        const auto copy = out / ("Duo " + std::string(role) + ".wav");
        EXPECT_TRUE(quarn_test::replaced_durably(log, copy)) << role;
        EXPECT_EQ(read_file(copy),
                  read_file(track_folder(id) / "stems" / "set1" / (std::string(role) + ".wav")));
    }
    struct stat after {};
    ASSERT_EQ(::lstat(drums.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the earlier copy was written over in place";

    // A stem file that is a link is not followed out of the set's folder.
    const auto set = track_folder(id) / "stems" / "set1";
    std::ofstream(dir / "elsewhere.wav") << "not a stem";
    fs::remove(set / "drums.wav");
    fs::create_symlink(dir / "elsewhere.wav", set / "drums.wav");
    const auto other = dir / "other";
    fs::create_directories(other);
    EXPECT_EQ(text(finish(Work{d::StemsExport{id, "set1"}}, {other.string()})),
              R"({"ok":false,"error":"stem is unavailable"})");
    EXPECT_EQ(names_in(other), std::vector<std::string>{"Duo vocals.wav"});
}

// A persona export reported written is on the device: synced, renamed, folder synced.
TEST_F(DialogFinish, APersonaExportIsDurableBeforeItIsReportedWritten) {
    wire();
    const auto id = persona("Lead voice");
    const auto out = dir / "out";
    fs::create_directories(out);
    // What a killed export left beside it: a staging file of a process that is gone. A unique
    // temporary an hour old beside the target is any program's: it stays.
    std::ofstream(out / "Voice.999999999-0123456789abcdef.quarn-export.part") << "killed";
    const auto theirs = out / "Voice.quarn-persona.1b4e28ba-2fa1-41d2-883f-0016d3cca427.tmp";
    std::ofstream(theirs) << "theirs";
    fs::last_write_time(theirs, fs::file_time_type::clock::now() - std::chrono::hours(1));
    quarn_test::SyncLog log;
    EXPECT_EQ(text(finish(Work{d::PersonaExport{id}}, {(out / "Voice.quarn-persona").string()})),
              R"({"ok":true,"data":true})");
    EXPECT_TRUE(quarn_test::replaced_durably(log, out / "Voice.quarn-persona"));
    EXPECT_EQ(names_in(out),
              (std::vector<std::string>{"Voice.quarn-persona", theirs.filename().string()}));
}

TEST_F(DialogFinish, PersonaExportAndImportRoundTrip) {
    wire();
    const auto id = persona("Lead voice");
    const auto out = dir / "out";
    fs::create_directories(out);

    EXPECT_EQ(text(finish(Work{d::PersonaExport{id}}, {(out / "notes.txt").string()})),
              R"({"ok":true,"data":true})");
    EXPECT_EQ(text(finish(Work{d::PersonaExport{id}}, {(out / "Voice.QUARN-PERSONA").string()})),
              R"({"ok":true,"data":true})");
    EXPECT_EQ(names_in(out),
              (std::vector<std::string>{"Voice.QUARN-PERSONA", "notes.txt.quarn-persona"}));
    const auto exported = read_file(out / "notes.txt.quarn-persona");
    auto stored = rt.sync([&] { return library->personas()->get(id); });
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(exported, quarn_library::personas::export_text(**stored));

    // Importing the file twice makes two new personas beside the original.
    std::vector<std::string> ids{id};
    for (int i = 0; i < 2; ++i) {
        auto reply = finish(Work{d::PersonaImport{}}, {(out / "notes.txt.quarn-persona").string()});
        ASSERT_TRUE(reply.as_object().at("ok").as_bool()) << text(reply);
        const auto& doc = reply.as_object().at("data").as_object();
        EXPECT_EQ(doc.at("name").as_string(), "Lead voice");
        EXPECT_FALSE(doc.contains("referenceClip"));
        ids.emplace_back(doc.at("id").as_string());
    }
    EXPECT_NE(ids[1], ids[0]);
    EXPECT_NE(ids[2], ids[1]);
    const auto root = library->personas()->root();
    for (const auto& each : ids)
        EXPECT_TRUE(fs::exists(root / each / "persona.json")) << each;
    auto listed = rt.sync([&] { return library->personas()->list(); });
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 3u);
}

TEST_F(DialogFinish, PersonaImportOfSomethingElseChangesNothing) {
    wire();
    const auto out = dir / "out";
    fs::create_directories(out);
    std::ofstream(out / "notes.txt") << "just some notes";
    auto reply = finish(Work{d::PersonaImport{}}, {(out / "notes.txt").string()});
    EXPECT_FALSE(reply.as_object().at("ok").as_bool());
    EXPECT_FALSE(std::string(reply.as_object().at("error").as_string()).empty());
    std::ofstream(out / "binary", std::ios::binary) << std::string("\xff\xfe\x00{", 4);
    EXPECT_EQ(text(finish(Work{d::PersonaImport{}}, {(out / "binary").string()})),
              R"({"ok":false,"error":"stream did not contain valid UTF-8"})");
    EXPECT_EQ(text(finish(Work{d::PersonaImport{}}, {(out / "absent").string()})),
              R"({"ok":false,"error":"No such file or directory"})");
    const auto root = library->personas()->root();
    EXPECT_TRUE(names_in(root).empty()) << "the store gained " << names_in(root).size();
}

TEST_F(DialogFinish, PersonaExportOfAPersonaDeletedMeanwhile) {
    wire();
    const auto id = persona("Gone soon");
    ASSERT_TRUE(rt.sync([&] { return library->personas()->delete_persona(id); }));
    const auto out = dir / "out";
    fs::create_directories(out);
    EXPECT_EQ(text(finish(Work{d::PersonaExport{id}}, {(out / "p").string()})),
              R"({"ok":false,"error":"no persona )" + id + R"("})");
    EXPECT_TRUE(names_in(out).empty());
}

TEST_F(DialogFinish, BenchmarkExportIsWrittenWhole) {
    wire();
    const auto id = take("clicks", 1.0);
    auto core = std::dynamic_pointer_cast<quarn_core::host::processors::CoreProcessors>(
        deps.track_library->processors->get());
    ASSERT_TRUE(core);
    for (const auto& provider : kTwoProviders)
        ASSERT_TRUE(rt.sync([&] { return core->host()->acknowledge(provider); }));
    auto run = rt.sync([&] { return core->host()->queue_benchmark(id, kTwoProviders); });
    ASSERT_TRUE(run) << run.error().display();
    const auto out = dir / "out";
    fs::create_directories(out);
    const auto target = out / "bench.json";
    std::ofstream(target) << std::string(50000, 'x');
    EXPECT_EQ(text(finish(Work{d::BenchmarkSave{run->run.id}}, {target.string()})),
              R"({"ok":true,"data":true})");
    EXPECT_EQ(names_in(out), std::vector<std::string>{"bench.json"});
    const auto written = read_file(target);
    EXPECT_EQ(written.rfind("{\n  \"schemaVersion\": 1,\n  \"exportedAt\": ", 0), 0u) << written;
    auto doc = parse(written);
    EXPECT_EQ(doc.as_object().at("benchmark").as_object().at("id").as_string(), run->run.id);

    EXPECT_EQ(text(finish(Work{d::BenchmarkSave{"gone"}}, {(out / "other.json").string()})),
              R"({"ok":false,"error":"benchmark is unavailable"})");
    auto missing = finish(Work{d::BenchmarkSave{run->run.id}}, {(dir / "no" / "b.json").string()});
    EXPECT_EQ(text(missing), R"({"ok":false,"error":"No such file or directory"})");
    EXPECT_EQ(names_in(out), std::vector<std::string>{"bench.json"});
}

TEST_F(DialogFinish, AudioImportOfThePickedFile) {
    wire();
    const auto source = dir / "Picked Song.wav";
    std::vector<double> samples(4800 * 2, 0.2);
    auto wav = quarn_media::master::writer::float_wav(samples, 2, 48000);
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    auto reply = finish(Work{d::AudioImport{1700000000000.0}}, {source.string()});
    ASSERT_TRUE(reply.as_object().at("ok").as_bool()) << text(reply);
    EXPECT_EQ(reply.as_object().at("data").as_object().at("name").as_string(), "Picked Song");
    EXPECT_EQ(rt.sync([&] { return library->list_tracks(); }).value().size(), 1u);
}

TEST_F(DialogFinish, AdapterImportStoresThePickedFile) {
    wire();
    const auto source = dir / "Picked.safetensors";
    const auto bytes = quarn_test::safetensors_bytes(64);
    std::ofstream(source, std::ios::binary) << bytes;
    const auto before = quarn_adapters::library::AdapterLibrary::system_clock();
    auto reply = finish(Work{d::AdapterImport{parse(R"({"displayName":" Picked ","unknown":1})")}},
                        {source.string()});
    ASSERT_TRUE(reply.as_object().at("ok").as_bool()) << text(reply);
    const auto& data = reply.as_object().at("data").as_object();
    const std::string id(data.at("id").as_string());
    EXPECT_EQ(id.rfind("safetensors-", 0), 0u) << id;
    EXPECT_EQ(data.at("displayName").as_string(), "Picked");
    EXPECT_EQ(data.at("bytes").as_uint64(), bytes.size());
    EXPECT_EQ(text(data.at("files")), R"([{"name":"adapter.safetensors","sha256":")" +
                                          quarn_contract::digest::sha256_hex(bytes) +
                                          R"(","bytes":)" + std::to_string(bytes.size()) + "}]");
    // Every other detail stays absent; the pick is the acknowledgement, stamped now.
    for (const auto* key :
         {"sourceOfferId", "sourceUrl", "sourceRevision", "claimedLicense", "terms",
          "claimedBaseModel", "origin", "trainingId", "visibility", "trainingVersion", "unknown"})
        EXPECT_FALSE(data.contains(key)) << key;
    const auto acknowledged = data.at("acknowledgedAt").to_number<std::int64_t>();
    EXPECT_GE(acknowledged, static_cast<std::int64_t>(before));
    EXPECT_LE(acknowledged,
              static_cast<std::int64_t>(quarn_adapters::library::AdapterLibrary::system_clock()));

    // The managed copy and the document under the adapters root of the data location.
    const auto root = adapters_root();
    EXPECT_EQ(read_file(root / "items" / id / "adapter.safetensors"), bytes);
    auto stored = quarn_adapters::library::read_document_blocking(root / "library.json");
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_EQ(stored->adapters.size(), 1u);
    EXPECT_EQ(text(quarn_json::to_value(stored->adapters.front())), text(reply.at("data")));

    // The same file again answers the stored record.
    EXPECT_EQ(text(finish(Work{d::AdapterImport{parse(R"({"displayName":"Other"})")}},
                          {source.string()})),
              text(reply));
}

TEST_F(DialogFinish, AdapterImportLaysTheDetailsOverTheDefaults) {
    wire();
    const auto folder = dir / "peft";
    fs::create_directories(folder);
    std::ofstream(folder / "adapter_model.safetensors", std::ios::binary)
        << quarn_test::safetensors_bytes(16);
    std::ofstream(folder / "adapter_config.json") << R"({"r":4})";
    auto reply = finish(Work{d::AdapterImport{
                            parse(R"({"sourceUrl":" https://example.org/a ","displayName":"Mine",)"
                                  R"("origin":"yours","trainingVersion":0,"terms":"  "})")}},
                        {folder.string()});
    ASSERT_TRUE(reply.as_object().at("ok").as_bool()) << text(reply);
    const auto& data = reply.at("data");
    EXPECT_EQ(data.at("format").as_string(), "peft");
    EXPECT_EQ(data.at("displayName").as_string(), "Mine");
    EXPECT_EQ(data.at("sourceUrl").as_string(), "https://example.org/a");
    EXPECT_EQ(data.at("origin").as_string(), "yours");
    EXPECT_FALSE(data.as_object().contains("trainingVersion"));
    EXPECT_FALSE(data.as_object().contains("terms"));
}

TEST_F(DialogFinish, AdapterImportRefusalsKeepTheLibraryText) {
    wire();
    const auto bin = dir / "weights.bin";
    std::ofstream(bin, std::ios::binary) << quarn_test::safetensors_bytes(8);
    const auto zip = dir / "archive.safetensors";
    std::ofstream(zip, std::ios::binary) << "PK\x03\x04" + std::string(40, '\xff');
    const std::string missing = (dir / "gone.safetensors").string();
    const std::vector<std::pair<std::string, std::string>> cases{
        {bin.string(), "adapter file must be Safetensors"},
        {zip.string(), "this adapter file is not valid safetensors: file is a pickle/zip "
                       "container, not safetensors"},
        {missing, std::make_error_code(std::errc::no_such_file_or_directory).message()}};
    for (const auto& [path, error] : cases)
        EXPECT_EQ(text(finish(Work{d::AdapterImport{parse(R"({"displayName":"A"})")}}, {path})),
                  R"({"ok":false,"error":")" + error + R"("})")
            << path;
    // Details that are not an object are ignored: every detail is absent, so the name is
    // missing. An object without a name reads its null name and fails in the value reader,
    // which names a null "unit value".
    const auto good = dir / "good.safetensors";
    std::ofstream(good, std::ios::binary) << quarn_test::safetensors_bytes(8);
    for (const auto* details : {R"("Mine")", "[1,2]", "null"})
        EXPECT_EQ(text(finish(Work{d::AdapterImport{parse(details)}}, {good.string()})),
                  R"({"ok":false,"error":"adapter name is required"})")
            << details;
    EXPECT_EQ(text(finish(Work{d::AdapterImport{parse(R"({"terms":"t"})")}}, {good.string()})),
              R"({"ok":false,"error":"invalid type: unit value, expected a string"})");
    EXPECT_TRUE(quarn_test::entries(adapters_root() / "items").empty());
    EXPECT_FALSE(fs::exists(adapters_root() / "library.json"));
}

TEST_F(DialogFinish, AdapterImportDetailsAreReadBeforeAnythingElse) {
    wire();
    const auto picked = (dir / "adapter.safetensors").string();
    auto reply = finish(Work{d::AdapterImport{parse(R"({"displayName":5})")}}, {picked});
    // The record reader's own message; nothing is looked up or imported.
    EXPECT_EQ(text(reply),
              R"({"ok":false,"error":"invalid type: integer `5`, expected a string"})");
}

} // namespace
} // namespace quarn_wiring_test::dialogs::gesture_dialogs_finish_test
