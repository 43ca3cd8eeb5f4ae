// The dialog gestures driven the way a desktop shell in another process drives them: hello, the
// begin step of a dialog channel, the native dialog played by the test (it picks paths on disk),
// and the report; over the real Core server's shell routes, with the files the finishes write
// checked on disk and with outside tools.
#include "gesture_support.hpp"

#include "quarn_core/host/processors.hpp"

#include "quarn_contract/persona_request.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_library/store.hpp"
#include "quarn_storage/storage.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/safetensors.hpp"

#include <fstream>

namespace quarn_wiring_test::gesture_dialogs_shell_test {
namespace {

using quarn_json::Value;

std::string text(const Value& v) {
    return quarn_json::to_string(v);
}

std::string jstr(std::string_view s) {
    return quarn_json::to_string(Value(quarn_json::String(s)));
}

std::string picked(const std::vector<fs::path>& paths) {
    std::string out = R"({"outcome":"done","paths":[)";
    for (std::size_t i = 0; i < paths.size(); ++i)
        out += (i ? "," : "") + jstr(paths[i].string());
    return out + "]}";
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class DialogShell : public GestureShell {
protected:
    fs::path out() {
        const auto folder = dir.path() / "picked";
        fs::create_directories(folder);
        return folder;
    }
};

TEST_F(DialogShell, TrackExportToAPickedPath) {
    wire();
    const auto id = take("export me");
    hello();
    auto begun = ticket("track:export", "[" + jstr(id) + R"(,{"format":"flac","bits":16}])");
    EXPECT_EQ(begun.at("kind"), Value("save-file"));
    EXPECT_EQ(begun.at("expiresInSec"), Value(600u));
    const auto& spec = begun.at("spec").as_object();
    EXPECT_EQ(spec.begin()->key(), "title");
    EXPECT_EQ(spec.at("title"), Value("Export track"));
    EXPECT_TRUE(std::string(spec.at("defaultName").as_string()).ends_with(".flac"));

    auto done = report(id_of(begun), picked({out() / "Mix"}));
    ASSERT_TRUE(done.at("ok").as_bool()) << text(done);
    EXPECT_EQ(done.at("data").at("frames"), Value(4800u));
    EXPECT_EQ(names_in(out()), std::vector<std::string>{"Mix.flac"});
    auto tested = child::run({"flac", "-t", "-s", (out() / "Mix.flac").string()});
    EXPECT_EQ(tested.status, 0) << tested.output;
    auto rate = child::run({"soxi", "-r", (out() / "Mix.flac").string()});
    EXPECT_EQ(rate.output, "48000\n");

    // A cancelled dialog writes nothing; a failed one reports the shell's words.
    auto cancelled = ticket("track:export", "[" + jstr(id) + R"(,{"format":"wav","bits":16}])");
    EXPECT_EQ(text(report(id_of(cancelled), R"({"outcome":"cancelled"})")),
              R"({"ok":true,"data":null})");
    auto failed = ticket("track:export", "[" + jstr(id) + R"(,{"format":"wav","bits":16}])");
    EXPECT_EQ(text(report(id_of(failed), R"({"outcome":"failed"})")),
              R"({"ok":false,"error":"track:export: the gesture failed"})");
    EXPECT_EQ(names_in(out()), std::vector<std::string>{"Mix.flac"});

    auto relative = ticket("track:export", "[" + jstr(id) + R"(,{"format":"wav","bits":16}])");
    EXPECT_EQ(text(report(id_of(relative), R"({"outcome":"done","paths":["Mix.wav"]})")),
              R"({"ok":false,"error":"a picked path must be absolute","code":"bad_request"})");
}

TEST_F(DialogShell, HandOffFolderIntoAPickedFolder) {
    wire();
    const auto id = take("hand me off");
    hello();
    auto begun = ticket("track:export", "[" + jstr(id) + R"(,{"format":"handoff"}])");
    EXPECT_EQ(begun.at("kind"), Value("pick-folder"));
    EXPECT_EQ(text(begun.at("spec")),
              R"j({"title":"Export hand-off folder (DAW)","filters":[],"mayCreate":true})j");

    auto done = report(id_of(begun), picked({out()}));
    ASSERT_TRUE(done.at("ok").as_bool()) << text(done);
    const fs::path folder(std::string(done.at("data").at("folder").as_string()));
    EXPECT_EQ(folder, out() / "hand me off hand-off");
    EXPECT_EQ(names_in(out()), std::vector<std::string>{"hand me off hand-off"});
    // Every audio file of the folder reads back with SoX as the take's 0.1 s at 48 kHz.
    std::size_t wavs = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().extension() != ".wav") continue;
        ++wavs;
        auto rate = child::run({"soxi", "-r", entry.path().string()});
        EXPECT_EQ(rate.status, 0) << rate.output;
        // The last line: SoX may warn about the header first.
        EXPECT_TRUE(rate.output.ends_with("\n48000\n") || rate.output == "48000\n") << rate.output;
        auto samples = child::run({"soxi", "-s", entry.path().string()});
        EXPECT_TRUE(samples.output.ends_with("\n4800\n") || samples.output == "4800\n")
            << samples.output;
    }
    EXPECT_GE(wavs, 1u);
}

// A take named as Windows names a device, or with characters a name may not hold, is exported
// under a name every file system takes: the file and the hand-off folder on disk.
TEST_F(DialogShell, ExportNamesOfDeviceNamesAndHiddenCharacters) {
    wire();
    const auto con = take("device");
    ASSERT_TRUE(rt.sync([&] { return library->rename_track(con, "CON"); }));
    const auto hidden = take("hidden");
    ASSERT_TRUE(rt.sync([&] { return library->rename_track(hidden, "Zero\u200Bwidth\uFEFF"); }));
    // A name kept before the rule held, straight in the library's document.
    const auto legacy = take("legacy");
    auto edited = rt.sync([&] {
        auto apply = [&](quarn_library::store::LibraryData& doc)
            -> quarn_library::error::Result<quarn_library::store::Change<bool>> {
            for (auto& t : doc.tracks)
                if (t.id == legacy) t.name = "Old\u202Ename\u2060\U000E0041";
            return quarn_library::store::Change<bool>{true, true};
        };
        return library->raw_store().mutate<bool>(apply);
    });
    ASSERT_TRUE(edited) << edited.error().display();
    hello();

    const struct {
        std::string id;
        const char* file;
        const char* folder;
    } cases[] = {
        {con, "CON-track.wav", "CON-track hand-off"},
        {hidden, "Zerowidth.wav", "Zerowidth hand-off"},
        {legacy, "Oldname.wav", "Oldname hand-off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto folder = dir.path() / ("out-" + c.id);
        fs::create_directories(folder);
        // The shell saves under the name the dialog offers.
        auto begun = ticket("track:export", "[" + jstr(c.id) + R"(,{"format":"wav","bits":16}])");
        const std::string offered(begun.at("spec").at("defaultName").as_string());
        EXPECT_EQ(offered, c.file);
        auto saved = report(id_of(begun), picked({folder / offered}));
        ASSERT_TRUE(saved.at("ok").as_bool()) << text(saved);
        auto handed = ticket("track:export", "[" + jstr(c.id) + R"(,{"format":"handoff"}])");
        auto done = report(id_of(handed), picked({folder}));
        ASSERT_TRUE(done.at("ok").as_bool()) << text(done);
        EXPECT_EQ(names_in(folder), (std::vector<std::string>{c.folder, c.file}));
        EXPECT_TRUE(fs::is_directory(folder / c.folder));
    }
}

TEST_F(DialogShell, RefusalsComeBackWithoutATicket) {
    wire();
    hello();
    EXPECT_EQ(text(begin("track:export", R"([5])")),
              R"({"ok":false,"error":"trackId must be a string","code":"bad_args"})");
    EXPECT_EQ(text(begin("personas:export", "[]")),
              R"({"ok":false,"error":"persona is unavailable"})");
    EXPECT_EQ(text(begin("adapters:import-from-dialog", R"(["peft",{},""])")),
              R"({"ok":false,"error":"style disclosure must be acknowledged"})");
    EXPECT_EQ(text(begin("track:import", R"([{"rightsAcknowledged":true,"source":"drop"}])")),
              R"({"ok":true,"data":null})");
}

TEST_F(DialogShell, AdapterImportFromAPickedFolderAndItsReveal) {
    wire(false);
    const auto folder = out() / "Night style";
    fs::create_directories(folder);
    const auto weights = quarn_test::safetensors_bytes(24);
    std::ofstream(folder / "adapter_model.safetensors", std::ios::binary) << weights;
    std::ofstream(folder / "adapter_config.json") << R"({"r":8})";
    hello();

    auto begun = ticket("adapters:import-from-dialog", R"(["peft",{"displayName":"Night"},true])");
    EXPECT_EQ(begun.at("kind"), Value("pick-folder"));
    EXPECT_EQ(begun.at("spec").at("title"), Value("Choose PEFT adapter folder"));
    auto done = report(id_of(begun), picked({folder}));
    ASSERT_TRUE(done.at("ok").as_bool()) << text(done);
    const std::string id(done.at("data").at("id").as_string());
    EXPECT_EQ(done.at("data").at("format"), Value("peft"));
    EXPECT_EQ(done.at("data").at("displayName"), Value("Night"));

    const quarn_storage::storage::Storage storage(data());
    const auto heavy = storage.heavy_data_root();
    ASSERT_TRUE(heavy);
    const auto items = *heavy / "adapters" / "items" / id;
    EXPECT_EQ(names_in(items),
              (std::vector<std::string>{"adapter_config.json", "adapter_model.safetensors"}));
    std::ifstream in(items / "adapter_model.safetensors", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), weights);

    // The reveal points at the managed weights the import just wrote.
    auto reveal = ticket("adapters:reveal", "[" + jstr(id) + "]");
    EXPECT_EQ(reveal.at("kind"), Value("reveal"));
    EXPECT_EQ(text(reveal.at("spec")),
              R"({"path":)" + jstr((items / "adapter_model.safetensors").string()) + "}");

    // A cancelled pick imports nothing; two picked files neither.
    auto cancelled = ticket("adapters:import-from-dialog", R"(["safetensors",{},true])");
    EXPECT_EQ(cancelled.at("kind"), Value("pick-file"));
    EXPECT_EQ(text(report(id_of(cancelled), R"({"outcome":"cancelled"})")),
              R"({"ok":true,"data":null})");
    const auto a = out() / "a.safetensors";
    std::ofstream(a, std::ios::binary) << quarn_test::safetensors_bytes(4);
    auto two = ticket("adapters:import-from-dialog", R"(["safetensors",{"displayName":"A"},true])");
    EXPECT_EQ(two.at("kind"), Value("pick-file"));
    EXPECT_EQ(text(report(id_of(two), picked({a, a}))), R"({"ok":true,"data":null})");
    EXPECT_EQ(names_in(*heavy / "adapters" / "items"), std::vector<std::string>{id});
}

TEST_F(DialogShell, PersonaExportAndImportRoundTrip) {
    wire();
    quarn_contract::persona_request::PersonaCreateRequest request;
    request.name = "Night: Voice";
    request.track_id = take("voice");
    request.recipe.engine = "ace-step";
    request.recipe.prompt = "voice";
    auto persona = rt.sync([&] { return library->create_persona_from_take(request); });
    ASSERT_TRUE(persona) << persona.error().display();
    hello();

    auto save = ticket("personas:export", "[" + jstr(persona->id) + "]");
    EXPECT_EQ(save.at("kind"), Value("save-file"));
    EXPECT_EQ(save.at("spec").at("defaultName"), Value("Night_ Voice.quarn-persona"));
    EXPECT_EQ(text(report(id_of(save), picked({out() / "night"}))), R"({"ok":true,"data":true})");
    const auto file = out() / "night.quarn-persona";
    ASSERT_TRUE(fs::exists(file));

    auto open = ticket("personas:import");
    EXPECT_EQ(open.at("kind"), Value("pick-file"));
    auto imported = report(id_of(open), picked({file}));
    ASSERT_TRUE(imported.at("ok").as_bool()) << text(imported);
    EXPECT_EQ(imported.at("data").at("name"), Value("Night: Voice"));
    EXPECT_NE(imported.at("data").at("id"), Value(persona->id));
    auto listed = rt.sync([&] { return library->personas()->list(); });
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);

    // The ticket is spent: its work never runs twice.
    EXPECT_EQ(text(report(id_of(open), picked({file}))),
              R"({"ok":false,"error":"gesture ticket already used","code":"gesture_spent"})");
}

TEST_F(DialogShell, BenchmarkExportThroughTheProcessorHost) {
    wire();
    const auto id = take("bench");
    // The real processor host, started over this runtime and put in its slot.
    auto starter = std::make_shared<quarn_core::host::processors::Starter>(rt.executor());
    starter->bind(runtime->host(), runtime->queue());
    auto made = rt.sync([&] { return starter->initialize(data() / "processor-jobs.json", true); });
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(deps.track_library->processors->offer(*made));
    auto core = std::dynamic_pointer_cast<quarn_core::host::processors::CoreProcessors>(*made);
    for (const auto& provider : kTwoProviders)
        ASSERT_TRUE(rt.sync([&] { return core->host()->acknowledge(provider); }));
    auto run = rt.sync([&] { return core->host()->queue_benchmark(id, kTwoProviders); });
    ASSERT_TRUE(run) << run.error().display();
    hello();

    auto save = ticket("processors:export-benchmark", "[" + jstr(run->run.id) + "]");
    EXPECT_EQ(save.at("spec").at("defaultName"),
              Value("quarn-processor-benchmark-" + run->run.id + ".json"));
    const auto target = out() / "bench.json";
    EXPECT_EQ(text(report(id_of(save), picked({target, out() / "ignored.json"}))),
              R"({"ok":true,"data":true})");
    EXPECT_EQ(names_in(out()), std::vector<std::string>{"bench.json"});
    std::ifstream in(target);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(written.rfind("{\n  \"schemaVersion\": 1,", 0), 0u) << written;

    auto nothing = ticket("processors:export-benchmark", "[" + jstr(run->run.id) + "]");
    EXPECT_EQ(text(report(id_of(nothing), R"({"outcome":"cancelled"})")),
              R"({"ok":true,"data":false})");
}

} // namespace
} // namespace quarn_wiring_test::gesture_dialogs_shell_test
