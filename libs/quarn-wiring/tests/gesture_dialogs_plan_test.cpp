// Planning the dialog gestures over a real track library: the native spec each channel sends the
// shell (its JSON text, so the key order is checked), the work kept with the ticket, and the
// refusals answered at once.
#include "gesture_dialogs_support.hpp"

#include "../src/gesture/dialog_support.hpp"

#include "quarn_core/wiring/gesture/personas.hpp"
#include "quarn_core/wiring/gesture/picked.hpp"
#include "quarn_core/wiring/gesture/proof_plan.hpp"
#include "quarn_core/wiring/gesture/training_plan.hpp"
#include "quarn_jobs/gesture/export_job.hpp"
#include "quarn_jobs/gesture/import.hpp"
#include "quarn_jobs/sample_pack.hpp"

#include "quarn_contract/persona_request.hpp"
#include "quarn_library/personas.hpp"
#include "quarn_test/temp_dir.hpp"

namespace quarn_wiring_test::dialogs::gesture_dialogs_plan_test {
namespace {

using gesture::Kind;

const gesture::Planned::Gesture& gesture_of(const gesture::Planned& planned) {
    const auto* g = planned.as_gesture();
    if (!g) throw std::runtime_error("answered: " + text(planned.as_reply()->reply));
    return *g;
}

// ---- Rules shared by the planners and finishers ------------------------------------------------

TEST(PersonaFileRules, FileStemReplacesThenTrims) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"My: Song?", "My_ Song_"},
        {"...", "persona"},
        {"   ", "persona"},
        {"", "persona"},
        {"\tVoice\t", "_Voice_"}, // the tab is replaced before the trimming
        {". .", "persona"},       // white space and full stops, however they alternate
        {"CON", "CON-persona"},   // a name Windows keeps for a device
        {"Voice\u200B\uFEFF", "Voice__"},
        {"a<b>c\"d/e\\f|g*h", "a_b_c_d_e_f_g_h"},
        {"\xc2\x85name", "_name"}, // U+0085, a C1 control character
        {"\xe2\x80\xae"
         "Voice",
         "_Voice"},                                 // U+202E, a direction override
        {"\xe3\x80\x80Kanji\xe3\x80\x80", "Kanji"}, // U+3000 is White_Space
        {"Ünïcödé", "Ünïcödé"},
    };
    for (const auto& [name, stem] : cases)
        EXPECT_EQ(gesture::personas::file_stem(name), stem) << name;
}

TEST(PersonaFileRules, SavePathGetsThePersonaExtension) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a/b.QUARN-PERSONA", "a/b.QUARN-PERSONA"},
        {"a/b.quarn-persona", "a/b.quarn-persona"},
        {"a/b.json", "a/b.json.quarn-persona"},
        {"a/b", "a/b.quarn-persona"},
        {"a/.quarn-persona", "a/.quarn-persona.quarn-persona"},
        {"/x/notes.txt", "/x/notes.txt.quarn-persona"},
        {"/x/y.", "/x/y..quarn-persona"},
    };
    for (const auto& [given, wanted] : cases)
        EXPECT_EQ(gesture::personas::with_extension(given).string(), wanted) << given;
    EXPECT_EQ(text(quarn_json::Value(gesture::personas::filters())),
              R"([{"name":"Quarn persona","extensions":["quarn-persona"]}])");
}

TEST(DialogArguments, StringArgIsTheRendererStringExceptNull) {
    EXPECT_EQ(gesture::dialogs::string_arg(nullptr), "");
    EXPECT_EQ(gesture::dialogs::string_arg(true), "true");
    EXPECT_EQ(gesture::dialogs::string_arg(12), "12");
    EXPECT_EQ(gesture::dialogs::string_arg(parse("1.5")), "1.5");
    EXPECT_EQ(gesture::dialogs::string_arg(parse("\"b1\"")), "b1");
    EXPECT_EQ(gesture::dialogs::string_arg(parse("[1,2]")), "1,2");
}

TEST(DialogArguments, PickedAnswersTheHeldPathEveryTime) {
    quarn_sidecar::testing::TestRuntime rt;
    gesture::dialogs::Picked picked("/home/u/bench.json");
    for (int i = 0; i < 2; ++i) {
        auto answer =
            rt.sync([&] { return picked.show_save_dialog("Other title", "other.json", "X", {}); });
        EXPECT_EQ(answer, std::optional<std::string>("/home/u/bench.json"));
    }
    rt.shutdown();
}

// ---- The planner --------------------------------------------------------------------------------

class DialogPlan : public DialogFixture {};

TEST_F(DialogPlan, AnUnknownChannelIsNotPorted) {
    wire();
    EXPECT_EQ(
        reply_of(plan("queue:snapshot")),
        R"({"ok":false,"error":"queue:snapshot: Core's half of this gesture is not ported yet","code":"not_ported"})");
}

TEST_F(DialogPlan, WithoutALibraryTheLibraryChannelsAreNotPorted) {
    const auto bare = bare_ctx();
    const std::string refusal =
        R"({"ok":false,"error":"the library is not wired in this Core","code":"not_ported"})";
    for (const auto& [channel, args] : std::vector<std::pair<std::string, std::string>>{
             {"track:import", R"([{"rightsAcknowledged":true}])"},
             {"track:export", R"(["t1",{"format":"wav","bits":16}])"},
             {"stems:export", R"(["t1","s1"])"},
             {"processors:export-benchmark", R"(["b1"])"},
             {"personas:import", "[]"},
             {"personas:export", R"(["p1"])"},
             {"training:scanFolder", "[]"},
             {"adapters:run-compatibility-proof", R"(["a1"])"}})
        EXPECT_EQ(reply_of(plan_in(bare, channel, args)), refusal) << channel;
    EXPECT_EQ(
        reply_of(plan_in(bare, "media:sample-pack", "[]")),
        R"({"ok":false,"error":"the generation queue is not wired in this Core","code":"not_ported"})");
}

TEST_F(DialogPlan, TrackExportSpecsByTarget) {
    wire();
    const auto id = take("warm pad");
    const auto row = rt.sync([&] { return library->list_tracks(); }).value().front();
    const auto stem = quarn_jobs::gesture::exports::file_stem(row.name);
    struct Case {
        std::string options;
        Kind kind;
        std::string spec;
    };
    const std::vector<Case> cases{
        {R"({"format":"wav","bits":16})", Kind::SaveFile,
         R"({"title":"Export track","defaultName":")" + stem +
             R"(.wav","filters":[{"name":"WAV audio","extensions":["wav"]}]})"},
        {R"({"format":"flac","bits":16})", Kind::SaveFile,
         R"({"title":"Export track","defaultName":")" + stem +
             R"(.flac","filters":[{"name":"FLAC audio","extensions":["flac"]}]})"},
        {R"({"format":"mp3"})", Kind::SaveFile,
         R"({"title":"Export track","defaultName":")" + stem +
             R"(.mp3","filters":[{"name":"MP3 audio","extensions":["mp3"]}]})"},
        {R"({"format":"handoff"})", Kind::PickFolder,
         R"j({"title":"Export hand-off folder (DAW)","filters":[],"mayCreate":true})j"},
    };
    for (const auto& c : cases) {
        auto planned = plan("track:export", R"([")" + id + R"(",)" + c.options + "]");
        const auto& g = gesture_of(planned);
        EXPECT_EQ(g.kind, c.kind) << c.options;
        EXPECT_EQ(text(g.spec), c.spec);
        auto work = work_of(planned);
        const auto* job = std::get_if<gesture::dialogs::TrackExport>(&work.value);
        ASSERT_TRUE(job && job->job) << c.options;
        EXPECT_EQ(job->job->track.id, id);
    }
}

TEST_F(DialogPlan, TrackExportRefusals) {
    wire();
    const auto id = take("no stems");
    // The id is checked before the options are read.
    EXPECT_EQ(reply_of(plan("track:export", R"([5,{"format":"nope"}])")),
              R"({"ok":false,"error":"trackId must be a string","code":"bad_args"})");
    const auto bad_options = plan("track:export", R"([")" + id + R"(",{"format":"ogg"}])");
    const auto* bad = bad_options.as_reply();
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->reply.as_object().at("code").as_string(), "bad_args");
    EXPECT_EQ(reply_of(plan("track:export",
                            R"(["0000000000000000000000zzzz",{"format":"wav","bits":16}])")),
              R"({"ok":false,"error":"track is unavailable"})");
    EXPECT_EQ(reply_of(plan("track:export", R"([")" + id + R"(",{"format":"stems"}])")),
              R"({"ok":false,"error":"this take has no stems to export","code":"no_stems"})");
}

TEST_F(DialogPlan, TrackExportOfStemsNeedsASet) {
    wire();
    const auto id = take("with stems");
    stem_set(id, "set1", {"vocals", "drums"});
    auto planned = plan("track:export", R"([")" + id + R"(",{"format":"stems"}])");
    const auto& g = gesture_of(planned);
    EXPECT_EQ(g.kind, Kind::SaveFile);
    const auto& spec = g.spec.as_object();
    EXPECT_EQ(spec.at("title").as_string(), "Export stems");
    EXPECT_EQ(text(spec.at("filters")), R"([{"name":"Zip archive","extensions":["zip"]}])");
    EXPECT_TRUE(std::string(spec.at("defaultName").as_string()).ends_with(".zip"));
}

TEST_F(DialogPlan, TrackImportFromTheDialogAndFromDrops) {
    wire();
    EXPECT_EQ(plan("track:import", R"([{"rightsAcknowledged":"true"}])")
                  .as_reply()
                  ->reply.as_object()
                  .at("code")
                  .as_string(),
              "import_rights_required");
    EXPECT_NE(reply_of(plan("track:import", "[]")).find("import_rights_required"),
              std::string::npos);

    const auto before = quarn_jobs::gesture::imports::now_ms();
    auto planned = plan("track:import", R"([{"rightsAcknowledged":true}])");
    const auto& g = gesture_of(planned);
    EXPECT_EQ(g.kind, Kind::PickFile);
    EXPECT_EQ(
        text(g.spec),
        R"j({"title":"Import audio","button":"Import","filters":[{"name":"Audio (WAV, FLAC, MP3, OGG)","extensions":["wav","flac","mp3","ogg"]}]})j");
    auto work = work_of(planned);
    const auto* audio = std::get_if<gesture::dialogs::AudioImport>(&work.value);
    ASSERT_TRUE(audio);
    EXPECT_GE(audio->planned_at_ms, before);
    EXPECT_LE(audio->planned_at_ms, quarn_jobs::gesture::imports::now_ms());

    // Nothing dropped: no dialog and nothing imported.
    const std::string drop = R"([{"rightsAcknowledged":true,"source":"drop"}])";
    EXPECT_EQ(reply_of(plan("track:import", drop)), R"({"ok":true,"data":null})");

    // Two dropped files are imported one per call, in drop order.
    std::vector<std::string> dropped;
    for (const char* name : {"first.wav", "second.wav"}) {
        const auto path = dir / name;
        std::vector<double> samples(4800 * 2, 0.2);
        auto wav = quarn_media::master::writer::float_wav(samples, 2, 48000);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()),
                   static_cast<std::streamsize>(wav.size()));
        dropped.push_back(path.string());
    }
    EXPECT_EQ(ctx.drop->stage(dropped), 2u);
    for (const char* name : {"first", "second"}) {
        auto reply = plan("track:import", drop).as_reply()->reply;
        ASSERT_TRUE(reply.as_object().at("ok").as_bool()) << text(reply);
        EXPECT_EQ(reply.as_object().at("data").as_object().at("name").as_string(), name);
    }
    EXPECT_EQ(reply_of(plan("track:import", drop)), R"({"ok":true,"data":null})");
    EXPECT_EQ(rt.sync([&] { return library->list_tracks(); }).value().size(), 2u);
}

// A file whose name holds a direction override becomes a track whose name holds none, and so does
// the file an export of it suggests: "song<RLO>3pm" would export as a file shown as "songvaw.mp3".
TEST_F(DialogPlan, ImportedNamesAndTheirExportNamesHoldNoHiddenControls) {
    wire();
    const auto path = dir / "song\u202E3pm\x1B[2J.wav";
    std::vector<double> samples(4800 * 2, 0.2);
    auto wav = quarn_media::master::writer::float_wav(samples, 2, 48000);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    EXPECT_EQ(ctx.drop->stage({path.string()}), 1u);
    auto reply =
        plan("track:import", R"([{"rightsAcknowledged":true,"source":"drop"}])").as_reply()->reply;
    ASSERT_TRUE(reply.as_object().at("ok").as_bool()) << text(reply);
    EXPECT_EQ(reply.as_object().at("data").as_object().at("name").as_string(), "song3pm[2J");
    const std::string id(reply.as_object().at("data").as_object().at("id").as_string());
    // Kept so, not only shown so.
    auto stored = rt.sync([&] { return library->known(id); });
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "song3pm[2J");

    auto planned = plan("track:export", R"([")" + id + R"(",{"format":"mp3"}])");
    EXPECT_EQ(gesture_of(planned).spec.as_object().at("defaultName").as_string(), "song3pm[2J.mp3");

    // A rename keeps none either.
    auto renamed = rt.sync([&] { return library->rename_track(id, "\u2067Mix\u2069\u200F 2"); });
    ASSERT_TRUE(renamed) << renamed.error().display();
    EXPECT_EQ(renamed->name, "Mix 2");
}

TEST_F(DialogPlan, StemsExportChecksTheServiceTrackAndSet) {
    wire();
    const auto id = take("stems");
    EXPECT_EQ(reply_of(plan("stems:export", R"([")" + id + R"(","set1"])")),
              R"({"ok":false,"error":"stems are not initialized"})");
    with_stems();
    stem_set(id, "set1", {"vocals", "drums", "bass", "other"});
    EXPECT_EQ(reply_of(plan("stems:export", R"(["0000000000000000000000zzzz","set1"])")),
              R"({"ok":false,"error":"track is unavailable"})");
    EXPECT_EQ(reply_of(plan("stems:export", R"([")" + id + R"(","set2"])")),
              R"({"ok":false,"error":"stem set is unavailable"})");
    auto planned = plan("stems:export", R"([")" + id + R"(","set1"])");
    const auto& g = gesture_of(planned);
    EXPECT_EQ(g.kind, Kind::PickFolder);
    EXPECT_EQ(text(g.spec),
              R"({"title":"Export stems to a folder","filters":[],"mayCreate":true})");
    auto work = work_of(planned);
    const auto* stems = std::get_if<gesture::dialogs::StemsExport>(&work.value);
    ASSERT_TRUE(stems);
    EXPECT_EQ(stems->track_id, id);
    EXPECT_EQ(stems->set_id, "set1");

    // An id longer than a track id is looked up by its first 128 UTF-16 units only.
    EXPECT_EQ(reply_of(plan("stems:export", R"([")" + std::string(200, 'a') + R"(","set1"])")),
              R"({"ok":false,"error":"track is unavailable"})");
}

TEST(DialogArguments, StemTextCutsStringsToTheirFirst128Utf16Units) {
    namespace detail = gesture::dialogs::detail;
    EXPECT_EQ(detail::stem_text(parse("\"" + std::string(200, 'a') + "\"")), std::string(128, 'a'));
    // A character outside the basic plane counts two units and is never split.
    std::string astral;
    for (int i = 0; i < 64; ++i)
        astral += "\xf0\x9f\x8e\xb5";
    EXPECT_EQ(detail::stem_text(quarn_json::Value(quarn_json::String("x" + astral))),
              "x" + astral.substr(0, 63 * 4));
    EXPECT_EQ(detail::stem_text(7), "");
    EXPECT_EQ(detail::stem_text(nullptr), "");
}

TEST_F(DialogPlan, BenchmarkExportLooksTheRunUp) {
    wire();
    const auto id = take("clicks", 1.0);
    auto host = deps.track_library->processors->get();
    ASSERT_TRUE(host);
    auto core = std::dynamic_pointer_cast<quarn_core::host::processors::CoreProcessors>(host);
    ASSERT_TRUE(core);
    for (const auto& provider : kTwoProviders)
        ASSERT_TRUE(rt.sync([&] { return core->host()->acknowledge(provider); }));
    auto run = rt.sync([&] { return core->host()->queue_benchmark(id, kTwoProviders); });
    ASSERT_TRUE(run) << run.error().display();
    const auto run_id = run->run.id;

    EXPECT_EQ(reply_of(plan("processors:export-benchmark", "[]")),
              R"({"ok":false,"error":"benchmark is unavailable"})");
    EXPECT_EQ(reply_of(plan("processors:export-benchmark", R"(["b1"])")),
              R"({"ok":false,"error":"benchmark is unavailable"})");
    auto planned = plan("processors:export-benchmark", R"([")" + run_id + R"("])");
    const auto& g = gesture_of(planned);
    EXPECT_EQ(g.kind, Kind::SaveFile);
    EXPECT_EQ(text(g.spec),
              R"({"title":"Export processor benchmark","defaultName":"quarn-processor-benchmark-)" +
                  run_id + R"(.json","filters":[{"name":"JSON","extensions":["json"]}]})");
    auto work = work_of(planned);
    ASSERT_TRUE(std::holds_alternative<gesture::dialogs::BenchmarkSave>(work.value));
    EXPECT_EQ(std::get<gesture::dialogs::BenchmarkSave>(work.value).benchmark_id, run_id);
}

TEST_F(DialogPlan, BenchmarkExportBeforeTheProcessorHost) {
    // A runtime whose processor host was never started and that has no training service.
    auto o = options();
    o.services.training = nullptr;
    auto made = quarn_core::host::process::EngineRuntime::build(
        std::move(o), quarn_core::events::EventBus(), rt.executor());
    ASSERT_TRUE(made) << made.error().display();
    runtime = *made;
    runtimes.push_back(runtime);
    hosts.push_back(runtime->host());
    deps = bundle().with_engines(*runtime);
    ctx = gesture::Ctx::make(deps, gesture::system_clock());
    EXPECT_EQ(reply_of(plan("processors:export-benchmark", R"(["b1"])")),
              R"({"ok":false,"error":"processor host is not initialized"})");
    EXPECT_EQ(reply_of(plan("training:scanFolder")),
              R"({"ok":false,"error":"training is not initialized"})");
}

TEST_F(DialogPlan, AdapterImportDialogs) {
    wire();
    auto peft = plan("adapters:import-from-dialog", R"(["peft",{},1])");
    EXPECT_EQ(gesture_of(peft).kind, Kind::PickFolder);
    EXPECT_EQ(text(gesture_of(peft).spec),
              R"({"title":"Choose PEFT adapter folder","button":"Import adapter","filters":[]})");
    EXPECT_EQ(text(std::get<gesture::dialogs::AdapterImport>(work_of(peft).value).details), "{}");

    auto safetensors = plan("adapters:import-from-dialog", R"(["safetensors",null,true])");
    EXPECT_EQ(gesture_of(safetensors).kind, Kind::PickFile);
    EXPECT_EQ(
        text(gesture_of(safetensors).spec),
        R"({"title":"Choose Safetensors adapter","button":"Import adapter","filters":[{"name":"Safetensors","extensions":["safetensors"]}]})");
    EXPECT_TRUE(
        std::get<gesture::dialogs::AdapterImport>(work_of(safetensors).value).details.is_null());

    auto other = plan("adapters:import-from-dialog", R"(["gguf",{"displayName":"x"},"yes"])");
    EXPECT_EQ(gesture_of(other).kind, Kind::PickFile);
    EXPECT_EQ(text(gesture_of(other).spec),
              R"({"title":"Choose Safetensors adapter","button":"Import adapter","filters":[]})");

    for (const char* refused :
         {R"(["peft",{},""])", R"(["peft",{},0])", R"(["peft",{}])", R"(["peft",{},false])"})
        EXPECT_EQ(reply_of(plan("adapters:import-from-dialog", refused)),
                  R"({"ok":false,"error":"style disclosure must be acknowledged"})")
            << refused;
    // The disclosure comes first, even without a library.
    EXPECT_EQ(reply_of(plan_in(bare_ctx(), "adapters:import-from-dialog", R"(["peft",{},0])")),
              R"({"ok":false,"error":"style disclosure must be acknowledged"})");
}

TEST_F(DialogPlan, PersonaDialogs) {
    wire();
    auto import = plan("personas:import");
    EXPECT_EQ(gesture_of(import).kind, Kind::PickFile);
    EXPECT_EQ(
        text(gesture_of(import).spec),
        R"({"title":"Import persona","button":"Import","filters":[{"name":"Quarn persona","extensions":["quarn-persona"]}]})");
    EXPECT_TRUE(std::holds_alternative<gesture::dialogs::PersonaImport>(work_of(import).value));

    // An id that is not a text is the renderer's String() of it, which names no persona.
    for (const auto& bad : kNonTextIds)
        EXPECT_EQ(reply_of(plan("personas:export", with_value("[@]", bad.json))),
                  R"({"ok":false,"error":"persona is unavailable"})")
            << bad.json;
    EXPECT_EQ(reply_of(plan("personas:export", R"(["0000000000000000000000zzzz"])")),
              R"({"ok":false,"error":"persona is unavailable"})");

    const auto id = take("voice");
    quarn_contract::persona_request::PersonaCreateRequest request;
    request.name = "My: Song?";
    request.track_id = id;
    request.recipe.engine = "ace-step";
    request.recipe.prompt = "voice";
    auto persona = rt.sync([&] { return library->create_persona_from_take(request); });
    ASSERT_TRUE(persona) << persona.error().display();
    auto planned = plan("personas:export", R"([")" + persona->id + R"("])");
    EXPECT_EQ(gesture_of(planned).kind, Kind::SaveFile);
    EXPECT_EQ(
        text(gesture_of(planned).spec),
        R"({"title":"Export persona","defaultName":"My_ Song_.quarn-persona","filters":[{"name":"Quarn persona","extensions":["quarn-persona"]}]})");
    EXPECT_EQ(std::get<gesture::dialogs::PersonaExport>(work_of(planned).value).persona_id,
              persona->id);
}

TEST_F(DialogPlan, TrainingFolderDialog) {
    wire(/*with_training=*/true);
    ASSERT_TRUE(deps.track_library->training->get());
    auto planned = plan("training:scanFolder");
    EXPECT_EQ(gesture_of(planned).kind, Kind::PickFolder);
    EXPECT_EQ(text(gesture_of(planned).spec),
              R"({"title":"Choose a folder of your songs","filters":[]})");
    EXPECT_TRUE(std::holds_alternative<gesture::dialogs::TrainingFolder>(work_of(planned).value));
}

TEST_F(DialogPlan, CompatibilityProofAsksForConsent) {
    wire();
    // No adapter named: nothing to ask about.
    EXPECT_EQ(reply_of(plan("adapters:run-compatibility-proof")),
              R"({"ok":false,"error":"id is invalid"})");
    for (const auto& [args, adapter] :
         std::vector<std::pair<std::string, std::string>>{{R"(["peft-abc"])", "peft-abc"}}) {
        auto planned = plan("adapters:run-compatibility-proof", args);
        const auto& g = gesture_of(planned);
        EXPECT_EQ(g.kind, Kind::Confirm);
        EXPECT_EQ(
            text(g.spec),
            R"({"title":"Run engine compatibility proof","message":"This temporarily restarts the local ACE-Step engine and uses GPU memory.","detail":"Quarn will test one acknowledged adapter-library record against the exact active engine pack. Create is paused while the empty-root and adapter-root checks run. This does not enable the adapter for generation or upload any result.","buttons":["Cancel","Run compatibility proof"],"defaultId":0,"cancelId":0})");
        const auto* proof = std::get_if<gesture::channels::Work::CompatibilityProof>(&g.work.value);
        ASSERT_TRUE(proof);
        EXPECT_EQ(proof->adapter_id, adapter);
    }
}

TEST_F(DialogPlan, SamplePackDialogs) {
    wire();
    ASSERT_TRUE(deps.queue_host);
    EXPECT_EQ(reply_of(plan("media:sample-pack")),
              R"({"ok":false,"error":"invalid sample pack request"})");
    EXPECT_EQ(reply_of(plan("media:sample-pack", R"([{"prompt":"x","unknown":1}])")),
              R"({"ok":false,"error":"invalid sample pack request"})");
    const std::string request =
        R"([{"prompt":"dusty drums","key":"A minor","bpm":120,"bars":2,"count":2,"name":"Pack","preset":"","seed":7}])";
    auto planned = plan("media:sample-pack", request);
    EXPECT_EQ(gesture_of(planned).kind, Kind::PickFolder);
    EXPECT_EQ(
        text(gesture_of(planned).spec),
        R"({"title":"Choose a folder for the sample pack","button":"Make pack here","filters":[],"mayCreate":true})");
    const auto work = work_of(planned);
    const auto* run = std::get_if<gesture::dialogs::SamplePackRun>(&work.value);
    ASSERT_TRUE(run && run->plan);
    EXPECT_EQ(run->plan->request().prompt, "dusty drums");

    auto flag = quarn_jobs::sample_pack_channels::start_run(deps.data_dir);
    ASSERT_TRUE(flag);
    EXPECT_EQ(reply_of(plan("media:sample-pack", request)),
              R"({"ok":false,"error":"a sample pack is already being made"})");
    quarn_jobs::sample_pack_channels::end_run(deps.data_dir, std::nullopt);
}

TEST_F(DialogPlan, SamplePackReveal) {
    wire();
    EXPECT_EQ(reply_of(plan("media:sample-pack-reveal")),
              R"({"ok":false,"error":"no sample pack folder to show"})");
    const auto pack = dir / "packs" / "Pack";
    fs::create_directories(pack);
    ASSERT_TRUE(quarn_jobs::sample_pack_channels::start_run(deps.data_dir));
    quarn_jobs::sample_pack_channels::end_run(deps.data_dir, pack);
    auto planned = plan("media:sample-pack-reveal");
    EXPECT_EQ(gesture_of(planned).kind, Kind::Reveal);
    EXPECT_EQ(text(gesture_of(planned).spec), text(gesture::path_spec(pack)));
    EXPECT_TRUE(
        std::holds_alternative<gesture::channels::Work::None>(gesture_of(planned).work.value));
    fs::remove_all(pack);
    EXPECT_EQ(reply_of(plan("media:sample-pack-reveal")),
              R"({"ok":false,"error":"no sample pack folder to show"})");
}

} // namespace
} // namespace quarn_wiring_test::dialogs::gesture_dialogs_plan_test
