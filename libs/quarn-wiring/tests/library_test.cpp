// The library channels over a real Core server and a real track library on disk: the handle and
// the argument conversions, listing and opening tracks, editing one track, folders and the
// prompt history, the shell actions answered on a direct call, and the registration itself.
#include "library_support.hpp"

#include "quarn_core/wiring/register.hpp"
#include "quarn_core/wiring/track_library.hpp"

#include "quarn_contract/jsstr/value.hpp"
#include "quarn_log/log.hpp"
#include "quarn_sidecar_test/support.hpp"

#include <cmath>
#include <limits>

namespace library_test {

namespace {

using namespace quarn_wiring_test;
using quarn_core::registry::CallerKind;
using quarn_core::registry::HandlerError;
using quarn_json::Value;
namespace tl = quarn_core::wiring::track_library;
namespace wl = quarn_core::wiring::library;

// ---- The conversions ---------------------------------------------------------------------------

TEST(TrackLibraryText, ReadsLikeTheRenderersString) {
    const std::pair<const char*, const char*> cases[] = {
        {"null", "null"},
        {"true", "true"},
        {"false", "false"},
        {"12", "12"},
        {"-0", "0"},
        {"1.5", "1.5"},
        {"1e21", "1e+21"},
        {R"("abc")", "abc"},
        {R"("")", ""},
        {R"(["a","b"])", "a,b"},
        {R"(["a",null,1])", "a,,1"},
        {"[]", ""},
        {R"({"a":1})", "[object Object]"},
        {"{}", "[object Object]"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(quarn_contract::jsstr::js_string(json(value)), expected) << value;
}

TEST(TrackLibraryTruthy, ReadsLikeTheRenderersTruthTest) {
    const std::pair<const char*, bool> cases[] = {
        {"null", false},      {"false", false}, {"true", true}, {"0", false},     {"-0", false},
        {"0.0", false},       {"1", true},      {"-2.5", true}, {R"("")", false}, {R"("0")", true},
        {R"("false")", true}, {"[]", true},     {"{}", true},   {"[0]", true},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(tl::truthy(json(value)), expected) << value;
    EXPECT_FALSE(tl::truthy(Value(std::numeric_limits<double>::quiet_NaN())));
}

// ---- The handle and the registration -----------------------------------------------------------

class LibraryWiring : public LibraryFixture {};

TEST_F(LibraryWiring, WithoutATrackLibraryNoChannelExists) {
    ASSERT_TRUE(wl::register_from(core.registry(), bundle()));
    for (const char* channel : {"library:list", "library:detail", "library:filter", "library:trash",
                                "library:lineage", "library:folders"})
        EXPECT_EQ(error_of(call(channel)), unknown(channel)) << channel;
}

TEST_F(LibraryWiring, HandlesShareTheHostsSlotsAndTheRuntimeFillsItsOwn) {
    wire();
    const auto a = tl::TrackLibrary::of_host(*deps.track_library);
    const auto b = a;
    const auto other = tl::TrackLibrary::of_host(runtime->host()->track_library());
    EXPECT_EQ(a.facade, library);
    EXPECT_EQ(b.stems_slot, a.stems_slot);
    EXPECT_EQ(other.training_slot, a.training_slot);
    EXPECT_EQ(other.runtime_slot, a.runtime_slot);

    // The runtime put its host and queue host in the generation slot when it was built.
    const auto side = a.runtime_slot->get();
    ASSERT_TRUE(side);
    EXPECT_EQ(side->host.lock(), runtime->host());
    EXPECT_EQ(side->queue.lock(), runtime->queue());

    // The runtime filled the training slot; every copy of the host's handle sees that one value.
    ASSERT_TRUE(training->built);
    EXPECT_EQ(a.training_slot->get(), training->built);
    EXPECT_EQ(b.training_slot->get(), training->built);
    auto another = quarn_core::host::training::build_service(runtime->host(), runtime->queue(),
                                                             quarn_core::events::EventBus());
    EXPECT_FALSE(b.training_slot->offer(another)); // set once
    EXPECT_EQ(a.training_slot->get(), training->built);

    // A handle of its own has empty slots of its own, shared by its copies only.
    const auto own = tl::TrackLibrary::make(library, a.processor_host);
    const auto own_copy = own;
    EXPECT_EQ(own.processor_host, a.processor_host);
    EXPECT_FALSE(own.training_slot->is_set());
    EXPECT_FALSE(own.runtime_slot->is_set());
    EXPECT_TRUE(own_copy.training_slot->offer(another));
    EXPECT_EQ(own.training_slot->get(), another);
    EXPECT_EQ(a.training_slot->get(), training->built);
}

TEST_F(LibraryWiring, TheOrderOfRegistrationAndADuplicateThatEndsIt) {
    wire();
    // A second registration over the same registry stops at its first channel.
    auto again = wl::register_from(core.registry(), deps);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Attempted to register a second handler for 'library:list'");

    quarn_core::registry::Registry fresh;
    ASSERT_TRUE(fresh.register_handler(
        "library:rate", [](auto, auto) { return quarn_core::registry::ready(Value(nullptr)); }));
    auto stopped = wl::register_from(fresh, deps);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().display(),
              "Attempted to register a second handler for 'library:rate'");
    for (const char* before : {"library:list", "library:detail", "library:rename"})
        EXPECT_TRUE(fresh.handler(before)) << before;
    for (const char* after : {"library:folders", "library:remove", "library:setLike"})
        EXPECT_FALSE(fresh.handler(after)) << after;

    // The curation channels come after the library's own: a clash there keeps the others.
    quarn_core::registry::Registry late;
    ASSERT_TRUE(late.register_handler(
        "library:filter", [](auto, auto) { return quarn_core::registry::ready(Value(nullptr)); }));
    ASSERT_FALSE(wl::register_from(late, deps));
    for (const char* before :
         {"library:dragOut", "library:setLike", "library:trash", "library:restore"})
        EXPECT_TRUE(late.handler(before)) << before;
    for (const char* after : {"library:emptyTrashConfirm", "library:emptyTrash", "library:lineage"})
        EXPECT_FALSE(late.handler(after)) << after;
}

TEST_F(LibraryWiring, TheStepTableRegistersTheLibrary) {
    wire();
    quarn_core::registry::Registry all;
    auto bundle_copy = deps;
    bundle_copy.queue_host = nullptr; // only the library's step and those without a queue
    ASSERT_TRUE(quarn_core::wiring::register_first_slice(all, bundle_copy));
    for (const char* channel : {"library:list", "library:prompts-clear", "library:dragOut",
                                "library:lineage", "library:emptyTrash"})
        EXPECT_TRUE(all.handler(channel)) << channel;
}

// ---- List, detail, analysis --------------------------------------------------------------------

TEST_F(LibraryWiring, ListIsNewestFirstWithTrashedTracksAndDetectedFacts) {
    wire();
    EXPECT_EQ(data_of(call("library:list")), json("[]"));
    const auto old = take("old");
    const auto mid = take("mid");
    const auto recent = take("recent");
    edit_track(old, [](auto& t) { t.created_at = quarn_json::Finite::or_zero(1000); });
    edit_track(mid, [](auto& t) { t.created_at = quarn_json::Finite::or_zero(2000); });
    edit_track(recent, [](auto& t) { t.created_at = quarn_json::Finite::or_zero(3000); });
    quarn_contract::processors::DetectedTrackFacts facts;
    facts.bpm = 120;
    processors->facts[mid] = facts;
    data_of(call("library:trash", "[\"" + old + "\"]"));

    const auto rows = data_of(call("library:list", R"(["ignored", 1])"));
    EXPECT_EQ(ids_of(rows), (std::vector<std::string>{recent, mid, old}));
    const auto& last = rows.as_array()[2].as_object();
    EXPECT_TRUE(last.contains("trashedAt"));
    EXPECT_FALSE(rows.as_array()[0].as_object().contains("trashedAt"));
    EXPECT_EQ(rows.as_array()[1].as_object().at("detected").as_object().at("bpm"), Value(120));
    EXPECT_FALSE(rows.as_array()[0].as_object().contains("detected"));
    // The members of a row in the order the renderer reads them.
    std::vector<std::string> keys;
    for (const auto& m : rows.as_array()[0].as_object())
        keys.emplace_back(m.key());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 7),
              (std::vector<std::string>{"id", "name", "prompt", "createdAt", "rating", "format",
                                        "tags"}));
    // A trashed take still opens.
    EXPECT_EQ(data_of(call("library:detail", "[\"" + old + "\", false]"))
                  .as_object()
                  .at("track")
                  .as_object()
                  .at("id"),
              Value(old));
}

TEST_F(LibraryWiring, DetailIncludesTheAnalysisUnlessTheSecondArgumentIsFalsy) {
    wire(true);
    const auto id = take("analysed");
    const auto with = data_of(call("library:detail", "[\"" + id + "\"]"));
    ASSERT_TRUE(with.is_object());
    std::vector<std::string> keys;
    for (const auto& m : with.as_object())
        keys.emplace_back(m.key());
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(keys[0], "track");
    EXPECT_EQ(keys[1], "provenance");
    EXPECT_EQ(with.as_object().at("provenance"), Value("legacy"));
    ASSERT_TRUE(with.as_object().contains("analysis")) << quarn_json::to_string(with);
    EXPECT_FALSE(with.as_object().contains("analysisError"));

    for (const char* second : {"false", "0", "null", R"("")"}) {
        const auto without = data_of(call("library:detail", "[\"" + id + "\"," + second + "]"));
        EXPECT_FALSE(without.as_object().contains("analysis")) << second;
        EXPECT_FALSE(without.as_object().contains("analysisError")) << second;
    }
    for (const char* second : {R"("false")", "1", "[]"}) {
        const auto again = data_of(call("library:detail", "[\"" + id + "\"," + second + "]"));
        EXPECT_TRUE(again.as_object().contains("analysis")) << second;
    }

    // The analysis alone, as the player draws it, with its members in order.
    const auto analysis = data_of(call("library:analysis", "[\"" + id + "\"]"));
    std::vector<std::string> members;
    for (const auto& m : analysis.as_object())
        members.emplace_back(m.key());
    EXPECT_EQ(members, (std::vector<std::string>{"version", "source", "peaks", "peakAmplitude",
                                                 "rmsAmplitude", "clippedSamples", "audible"}));
    EXPECT_EQ(analysis, with.as_object().at("analysis"));
}

TEST_F(LibraryWiring, AnAnalysisThatFailsStillOpensTheDetail) {
    wire(); // the host tests' analysis double refuses every track
    const auto id = take("unanalysed");
    const auto detail = data_of(call("library:detail", "[\"" + id + "\"]"));
    EXPECT_FALSE(detail.as_object().contains("analysis"));
    EXPECT_EQ(detail.as_object().at("analysisError"), Value("not analysed in tests"));
    EXPECT_EQ(error_of(call("library:analysis", "[\"" + id + "\"]")), "not analysed in tests");
}

// An id that is not a text is refused as such, not looked up as the text the renderer would make
// of it ("null", "12", "a,b", "[object Object]").
TEST_F(LibraryWiring, IdsThatAreNotTextsAreRefused) {
    wire();
    take("one");
    EXPECT_EQ(error_of(call("library:detail")), "id is invalid");
    EXPECT_EQ(error_of(call("library:detail", "[12]")), "id is invalid");
    EXPECT_EQ(error_of(call("library:analysis", "[12]")), "id is invalid");
    EXPECT_EQ(error_of(call("library:analysis", R"([["a","b"]])")), "id is invalid");
    EXPECT_EQ(error_of(call("library:detail", R"([{"id":1}])")), "id is invalid");
    EXPECT_EQ(error_of(call("library:detail", R"(["12"])")), "unknown track 12");
}

TEST_F(LibraryWiring, ATrackWhoseAudioIsGoneAnswersTheLibrarysRefusal) {
    wire(true);
    const auto id = take("lost");
    fs::remove(audio_of(id));
    const auto detail = error_of(call("library:detail", "[\"" + id + "\"]"));
    EXPECT_FALSE(detail.empty());
    EXPECT_EQ(error_of(call("library:analysis", "[\"" + id + "\"]")), detail);
    // The shell actions say why before saying they need the shell.
    EXPECT_EQ(error_of(call("library:reveal", "[\"" + id + "\"]")),
              error_of(call("library:dragOut", "[\"" + id + "\"]")));
    EXPECT_NE(error_of(call("library:reveal", "[\"" + id + "\"]")), wl::kNativeRequired);
}

// ---- Track edits -------------------------------------------------------------------------------

TEST_F(LibraryWiring, RenameTrimsStoresAndIgnoresABlankName) {
    wire();
    const auto id = take("to rename");
    const auto row = data_of(call("library:rename", "[\"" + id + R"(", "  New name \t"])"));
    EXPECT_EQ(row.as_object().at("id"), Value(id));
    EXPECT_EQ(row.as_object().at("name"), Value("New name"));
    EXPECT_EQ(stored(id).at("name"), Value("New name"));

    const auto before = document_text();
    const auto blank = data_of(call("library:rename", "[\"" + id + R"(", "   "])"));
    EXPECT_EQ(blank, row);
    EXPECT_EQ(document_text(), before);

    for (const char* bad : {"42", "null", "[\"x\"]", "true"})
        EXPECT_EQ(error_of(call("library:rename", "[\"" + id + "\"," + bad + "]")),
                  "name is invalid")
            << bad;
    EXPECT_EQ(error_of(call("library:rename", "[\"" + id + "\"]")), "name is invalid");
    // The name is read first: a bad name wins over an unknown id.
    EXPECT_EQ(error_of(call("library:rename", R"(["nope", 7])")), "name is invalid");
    EXPECT_EQ(error_of(call("library:rename", R"(["nope", "x"])")), "unknown track nope");
    EXPECT_EQ(document_text(), before);
}

TEST_F(LibraryWiring, RateTakesOneMinusOneOrZeroAndWritesOnlyAChange) {
    wire();
    const auto id = take("to rate");
    const auto liked = data_of(call("library:rate", "[\"" + id + "\", 1.0]"));
    EXPECT_EQ(liked.as_object().at("rating"), Value(1));
    EXPECT_EQ(stored(id).at("rating"), Value(1));

    // The same rating again changes nothing on disk.
    const auto before = document_text();
    const auto updated = stored(id).at("updatedAt");
    EXPECT_EQ(data_of(call("library:rate", "[\"" + id + "\", 1]")), liked);
    EXPECT_EQ(document_text(), before);
    EXPECT_EQ(stored(id).at("updatedAt"), updated);

    EXPECT_EQ(data_of(call("library:rate", "[\"" + id + "\", -1]")).as_object().at("rating"),
              Value(-1));
    EXPECT_EQ(data_of(call("library:rate", "[\"" + id + "\", -0]")).as_object().at("rating"),
              Value(0));

    const auto settled = document_text();
    for (const char* bad : {R"("1")", "true", "2", "0.5", "null", "[1]"})
        EXPECT_EQ(error_of(call("library:rate", "[\"" + id + "\"," + bad + "]")),
                  "rating is invalid")
            << bad;
    EXPECT_EQ(error_of(call("library:rate", "[\"" + id + "\"]")), "rating is invalid");
    EXPECT_EQ(error_of(call("library:rate", R"(["nope", 1])")), "unknown track nope");
    EXPECT_EQ(document_text(), settled);
}

TEST_F(LibraryWiring, RemoveDeletesTheTakeAndIsQuietAboutUnknownIds) {
    wire();
    const auto keep = take("keep");
    const auto gone = take("gone");
    const auto before = document_text();
    EXPECT_EQ(data_of(call("library:remove", R"(["not-a-track"])")), Value(nullptr));
    EXPECT_EQ(document_text(), before);

    EXPECT_EQ(data_of(call("library:remove", "[\"" + gone + "\"]")), Value(nullptr));
    EXPECT_EQ(ids_of(data_of(call("library:list"))), std::vector<std::string>{keep});
    EXPECT_FALSE(fs::exists(library->tracks_root() / gone));
    EXPECT_EQ(data_of(call("library:remove", "[\"" + gone + "\"]")), Value(nullptr));
    EXPECT_TRUE(fs::exists(audio_of(keep)));
}

TEST_F(LibraryWiring, AgentsMayListButNotDelete) {
    wire();
    const auto id = take("kept from agents");
    const std::string token = core.server.agent.mint();
    auto as_agent = [&](const std::string& channel, const std::string& args) {
        quarn_core::test::RawClient client(core.server.port());
        auto reply =
            client.roundtrip(quarn_core::test::request_text("POST", "/v1/ipc/" + channel,
                                                            {{"host", core.server.host()},
                                                             {"authorization", "Bearer " + token},
                                                             {"content-type", "application/json"}},
                                                            args));
        return json(reply.body);
    };
    EXPECT_EQ(ids_of(data_of(as_agent("library:list", "[]"))), std::vector<std::string>{id});
    EXPECT_FALSE(as_agent("library:remove", "[\"" + id + "\"]").as_object().at("ok").as_bool());

    // Behind the server's allow-list the deleting handlers refuse an agent caller themselves.
    for (const auto& [channel, args] : std::vector<std::pair<std::string, std::string>>{
             {"library:remove", "[\"" + id + "\"]"},
             {"library:folder-remove", R"(["f"])"},
             {"library:prompt-remove", R"(["p"])"},
             {"library:prompts-clear", "[]"},
             {"library:emptyTrash", R"(["trash-v1:x"])"}}) {
        auto outcome = dispatch_as(CallerKind::Agent, channel, args);
        ASSERT_TRUE(std::holds_alternative<HandlerError>(outcome)) << channel;
        EXPECT_EQ(std::get<HandlerError>(outcome).message, "an agent token cannot call " + channel);
    }
    EXPECT_TRUE(fs::exists(audio_of(id)));
    // Reading stays open to them.
    auto listed = dispatch_as(CallerKind::Agent, "library:list", "[]");
    ASSERT_TRUE(std::holds_alternative<Value>(listed));
    EXPECT_EQ(ids_of(std::get<Value>(listed)), std::vector<std::string>{id});
    // The same call by the user deletes.
    auto removed = dispatch_as(CallerKind::Session, "library:remove", "[\"" + id + "\"]");
    EXPECT_TRUE(std::holds_alternative<Value>(removed));
    EXPECT_FALSE(fs::exists(audio_of(id)));
}

TEST_F(LibraryWiring, RevealAndDragOutNeedTheShell) {
    wire();
    const auto id = take("shell");
    EXPECT_EQ(error_of(call("library:reveal", "[\"" + id + "\"]")), wl::kNativeRequired);
    EXPECT_EQ(error_of(call("library:dragOut", "[\"" + id + "\"]")), wl::kNativeRequired);
    EXPECT_EQ(error_of(call("library:reveal", R"(["missing"])")), "unknown track missing");
    EXPECT_EQ(data_of(call("library:dragOut", R"(["missing"])")), Value(nullptr));
    EXPECT_EQ(error_of(call("library:reveal")), "id is invalid");
    EXPECT_EQ(error_of(call("library:dragOut")), "id is invalid");
}

TEST_F(LibraryWiring, MediaObservationsAreCheckedAndLogged) {
    wire();
    const auto id = take("played");
    auto sink = std::make_shared<quarn_sidecar::testing::RecordingLog>();
    quarn_log::ScopedSink scoped(sink);

    EXPECT_EQ(data_of(call("library:media-observed",
                           "[\"" + id + R"(", {"durationSec": 12.5, "seekable": false}])")),
              Value(nullptr));
    auto events = sink->with_message("browser media observed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "quarn_core::wiring::track_library");
    EXPECT_EQ(events[0].level, quarn_log::Level::Info);
    const auto fields = json(events[0].fields.at("fields").as_string());
    const auto& f = fields.as_object();
    EXPECT_EQ(f.at("trackId"), Value(id));
    EXPECT_EQ(f.at("browserDurationSec"), Value(12.5));
    EXPECT_EQ(f.at("seekable"), Value(false));
    ASSERT_TRUE(f.contains("containerDurationSec"));
    EXPECT_NEAR(f.at("containerDurationSec").to_number<double>(), 0.1, 1e-9);
    EXPECT_NEAR(f.at("durationDeltaSec").to_number<double>(), 12.4, 1e-9);
    EXPECT_EQ(f.at("withinOneFrame"), Value(false));

    EXPECT_EQ(
        data_of(call("library:media-observed", "[\"" + id +
                                                   R"(", {"durationSec": 0.1, "seekable": true,
                                      "seekableStartSec": 0, "seekableEndSec": 0.1}])")),
        Value(nullptr));
    EXPECT_EQ(sink->count("browser media observed"), 2u);

    const std::pair<const char*, const char*> refused[] = {
        {R"({"durationSec": 12.5, "seekable": true})", "browser seekable range is invalid"},
        {R"({"durationSec": 12.5, "seekable": true, "seekableStartSec": 5,
             "seekableEndSec": 4})",
         "browser seekable range is invalid"},
        {R"({"durationSec": 12.5, "seekable": false, "seekableStartSec": -1})",
         "browser seekable range is invalid"},
        {R"({"durationSec": -3, "seekable": false})",
         "browser media duration must be finite and positive"},
        {R"({"durationSec": 0, "seekable": false})",
         "browser media duration must be finite and positive"},
        {R"({"seekable": false})", "browser media duration must be finite and positive"},
        {R"("12.5")", "browser media duration must be finite and positive"},
        {"null", "browser media duration must be finite and positive"},
        {R"({"durationSec": 12.5, "seekable": "yes"})", "browser seekable state must be boolean"},
        {R"({"durationSec": 12.5})", "browser seekable state must be boolean"},
    };
    for (const auto& [observation, text] : refused)
        EXPECT_EQ(error_of(call("library:media-observed", "[\"" + id + "\"," + observation + "]")),
                  text)
            << observation;
    EXPECT_EQ(error_of(call("library:media-observed")), "id is invalid");
    EXPECT_EQ(error_of(call("library:media-observed",
                            R"(["other", {"durationSec": 1, "seekable": false}])")),
              "unknown track other");
    EXPECT_EQ(sink->count("browser media observed"), 2u);
}

// ---- Folders -----------------------------------------------------------------------------------

std::string folder_id(const Value& folder) {
    return std::string(folder.as_object().at("id").as_string());
}

TEST_F(LibraryWiring, FolderNamesKeepNoControlsOrDirectionOverrides) {
    wire();
    // A right-to-left override, NUL, a bell, a tab and a right-to-left mark.
    const auto made = data_of(
        call("library:folder-create", R"([" \u202eMixes\u0000 \u0007Old\u0009Takes\u200f "])"));
    EXPECT_EQ(made.as_object().at("name"), Value("Mixes Old Takes"));
    // The document holds the name as it is shown, nothing hidden before or in it.
    EXPECT_NE(document_text().find("\"Mixes Old Takes\""), std::string::npos);
    EXPECT_EQ(document_text().find("\xE2\x80\xAE"), std::string::npos);
    EXPECT_EQ(document_text().find("\\u0000"), std::string::npos);
    const std::string id(made.as_object().at("id").as_string());

    const auto before = document_text();
    EXPECT_EQ(error_of(call("library:folder-create", R"(["\u202e\u0000\u2066\u2069\u0085"])")),
              "folder name is required");
    // What is left is the name the rules judge: taken, reserved.
    EXPECT_EQ(error_of(call("library:folder-create", R"(["mixes\u202d old takes"])")),
              R"(a folder named "mixes old takes" already exists)");
    EXPECT_EQ(error_of(call("library:folder-create", R"(["No\u200e Folder"])")),
              R"("No Folder" is reserved by the Library)");
    EXPECT_EQ(document_text(), before);

    const auto renamed =
        data_of(call("library:folder-rename", "[\"" + id + R"(", "\u2067Demos\u2069\u001b"])"));
    EXPECT_EQ(renamed.as_object().at("name"), Value("Demos"));
}

TEST_F(LibraryWiring, FolderNamesAreTrimmedUniqueAndNotReserved) {
    wire();
    EXPECT_EQ(data_of(call("library:folders")), json("[]"));
    const auto demos = data_of(call("library:folder-create", R"(["  Demos  "])"));
    const auto& d = demos.as_object();
    EXPECT_EQ(d.at("name"), Value("Demos"));
    EXPECT_EQ(d.at("sortOrder"), Value(0));
    EXPECT_EQ(d.at("id").as_string().size(), 26u);
    EXPECT_TRUE(d.at("createdAt").is_int64() || d.at("createdAt").is_uint64());
    EXPECT_FALSE(d.contains("parentId"));
    std::vector<std::string> keys;
    for (const auto& m : d)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "createdAt", "sortOrder"}));

    const auto before = document_text();
    const std::pair<const char*, const char*> refused[] = {
        {R"(["demos"])", R"(a folder named "demos" already exists)"},
        {R"(["All Tracks"])", R"("All Tracks" is reserved by the Library)"},
        {R"([" NO FOLDER "])", R"("NO FOLDER" is reserved by the Library)"},
        {R"(["   "])", "folder name is required"},
        {"[42]", "name is invalid"},
        {"[]", "name is invalid"},
        {"[null]", "name is invalid"},
    };
    for (const auto& [args, text] : refused)
        EXPECT_EQ(error_of(call("library:folder-create", args)), text) << args;
    const std::string eighty(80, 'x');
    EXPECT_EQ(error_of(call("library:folder-create", "[\"" + eighty + "y\"]")),
              "folder name must be 80 characters or fewer");
    EXPECT_EQ(document_text(), before);

    const auto next = data_of(call("library:folder-create", "[\"" + eighty + "\"]"));
    EXPECT_EQ(next.as_object().at("sortOrder"), Value(1));
    // Forty characters above U+FFFF count eighty units.
    std::string astral;
    for (int i = 0; i < 40; ++i)
        astral += "\xF0\x9F\x8E\xB5";
    EXPECT_EQ(
        data_of(call("library:folder-create", "[\"" + astral + "\"]")).as_object().at("sortOrder"),
        Value(2));
    EXPECT_EQ(error_of(call("library:folder-create", "[\"" + astral + "x\"]")),
              "folder name must be 80 characters or fewer");

    const auto listed = data_of(call("library:folders", R"(["extra"])"));
    ASSERT_EQ(listed.as_array().size(), 3u);
    EXPECT_EQ(listed.as_array()[0], demos);
}

TEST_F(LibraryWiring, FolderRenameChecksTheIdFirstAndWritesOnlyAChange) {
    wire();
    const auto demos = folder_id(data_of(call("library:folder-create", R"(["Demos"])")));
    data_of(call("library:folder-create", R"(["Mixes"])"));
    EXPECT_EQ(error_of(call("library:folder-rename", R"(["nope", ""])")), "unknown folder nope");
    EXPECT_EQ(error_of(call("library:folder-rename", R"(["nope", 3])")), "name is invalid");
    EXPECT_EQ(error_of(call("library:folder-rename", "[\"" + demos + R"(", "mixes"])")),
              R"(a folder named "mixes" already exists)");

    const auto before = document_text();
    const auto same = data_of(call("library:folder-rename", "[\"" + demos + R"(", " Demos "])"));
    EXPECT_EQ(same.as_object().at("name"), Value("Demos"));
    EXPECT_EQ(document_text(), before);

    const auto cased = data_of(call("library:folder-rename", "[\"" + demos + R"(", "DEMOS"])"));
    EXPECT_EQ(cased.as_object().at("name"), Value("DEMOS"));
    EXPECT_EQ(cased.as_object().at("sortOrder"), same.as_object().at("sortOrder"));
    EXPECT_EQ(cased.as_object().at("createdAt"), same.as_object().at("createdAt"));
    EXPECT_NE(document_text(), before);
}

TEST_F(LibraryWiring, FolderOrderAndTheRenumberingAtTheLargestSortOrder) {
    wire();
    data_of(call("library:folder-create", R"(["Banana"])"));
    data_of(call("library:folder-create", R"(["apple"])"));
    data_of(call("library:folder-create", R"(["cherry"])"));
    edit([](quarn_library::store::LibraryData& doc) {
        for (auto& f : doc.folders)
            f.sort_order = f.name == "cherry" ? 9007199254740991.0 : 5.0;
    });
    const auto listed = data_of(call("library:folders"));
    std::vector<std::string> names;
    for (const auto& f : listed.as_array())
        names.emplace_back(f.as_object().at("name").as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"apple", "Banana", "cherry"}));

    const auto made = data_of(call("library:folder-create", R"(["date"])"));
    EXPECT_EQ(made.as_object().at("sortOrder"), Value(3));
    std::vector<std::pair<std::string, Value>> after;
    const auto relisted = data_of(call("library:folders"));
    for (const auto& f : relisted.as_array())
        after.emplace_back(std::string(f.as_object().at("name").as_string()),
                           f.as_object().at("sortOrder"));
    EXPECT_EQ(
        after,
        (std::vector<std::pair<std::string, Value>>{
            {"apple", Value(0)}, {"Banana", Value(1)}, {"cherry", Value(2)}, {"date", Value(3)}}));
}

TEST_F(LibraryWiring, RemovingAFolderReparentsItsChildrenAndUnfilesItsTracks) {
    wire();
    const auto projects = folder_id(data_of(call("library:folder-create", R"(["Projects"])")));
    const auto mixes = folder_id(data_of(call("library:folder-create", R"(["Mixes"])")));
    const auto stems = folder_id(data_of(call("library:folder-create", R"(["Stems"])")));
    edit([&](quarn_library::store::LibraryData& doc) {
        for (auto& f : doc.folders) {
            if (f.id == mixes) f.parent_id = projects;
            if (f.id == stems) f.parent_id = mixes;
        }
    });
    const auto live = take("live");
    const auto trashed = take("trashed");
    const auto elsewhere = take("elsewhere");
    data_of(call("library:move-to-folder", "[\"" + live + "\",\"" + mixes + "\"]"));
    data_of(call("library:move-to-folder", "[\"" + trashed + "\",\"" + mixes + "\"]"));
    data_of(call("library:move-to-folder", "[\"" + elsewhere + "\",\"" + projects + "\"]"));
    data_of(call("library:trash", "[\"" + trashed + "\"]"));

    const auto snapshot = data_of(call("library:folder-remove", "[\"" + mixes + "\"]"));
    const auto& s = snapshot.as_object();
    ASSERT_EQ(s.at("tracks").as_array().size(), 3u);
    for (const auto& row : s.at("tracks").as_array()) {
        const auto& r = row.as_object();
        if (r.at("id") == Value(elsewhere)) {
            EXPECT_EQ(r.at("folderId"), Value(projects));
        } else {
            EXPECT_FALSE(r.contains("folderId")) << r.at("id");
        }
        EXPECT_FALSE(r.contains("detected"));
    }
    ASSERT_EQ(s.at("folders").as_array().size(), 2u);
    for (const auto& f : s.at("folders").as_array()) {
        if (f.as_object().at("id") == Value(stems)) {
            EXPECT_EQ(f.as_object().at("parentId"), Value(projects));
        }
    }
    EXPECT_FALSE(stored(trashed).contains("folderId"));
    EXPECT_TRUE(stored(trashed).contains("trashedAt"));

    // A top-level folder's children become top-level.
    const auto top = data_of(call("library:folder-remove", "[\"" + projects + "\"]"));
    ASSERT_EQ(top.as_object().at("folders").as_array().size(), 1u);
    EXPECT_FALSE(top.as_object().at("folders").as_array()[0].as_object().contains("parentId"));

    EXPECT_EQ(error_of(call("library:folder-remove")), "id is invalid");
    EXPECT_EQ(error_of(call("library:folder-remove", "[\"" + mixes + "\"]")),
              "unknown folder " + mixes);
}

TEST_F(LibraryWiring, MovingATrackIntoAndOutOfAFolder) {
    wire();
    const auto folder = folder_id(data_of(call("library:folder-create", R"(["Keepers"])")));
    const auto id = take("filed");
    const auto moved =
        data_of(call("library:move-to-folder", "[\"" + id + "\",\"" + folder + "\"]"));
    EXPECT_EQ(moved.as_object().at("folderId"), Value(folder));
    EXPECT_EQ(stored(id).at("folderId"), Value(folder));

    const auto before = document_text();
    EXPECT_EQ(data_of(call("library:move-to-folder", "[\"" + id + "\",\"" + folder + "\"]")),
              moved);
    EXPECT_EQ(document_text(), before);

    EXPECT_EQ(error_of(call("library:move-to-folder", "[\"" + id + R"(", "nowhere"])")),
              "unknown folder nowhere");
    EXPECT_EQ(error_of(call("library:move-to-folder", "[\"" + id + "\", 5]")),
              "folderId is invalid");
    EXPECT_EQ(error_of(call("library:move-to-folder", R"(["ghost", 5])")), "folderId is invalid");
    EXPECT_EQ(error_of(call("library:move-to-folder", R"(["ghost", null])")),
              "unknown track ghost");
    EXPECT_EQ(document_text(), before);

    const auto out = data_of(call("library:move-to-folder", "[\"" + id + "\", \"\"]"));
    EXPECT_FALSE(out.as_object().contains("folderId"));
    EXPECT_FALSE(stored(id).contains("folderId"));
    data_of(call("library:move-to-folder", "[\"" + id + "\",\"" + folder + "\"]"));
    EXPECT_FALSE(data_of(call("library:move-to-folder", "[\"" + id + "\", null]"))
                     .as_object()
                     .contains("folderId"));
    data_of(call("library:move-to-folder", "[\"" + id + "\",\"" + folder + "\"]"));
    EXPECT_FALSE(data_of(call("library:move-to-folder", "[\"" + id + "\"]"))
                     .as_object()
                     .contains("folderId"));
}

// ---- Prompt history ----------------------------------------------------------------------------

TEST_F(LibraryWiring, PromptsListStarredFirstThenMostRecent) {
    wire();
    for (const char* text : {"one", "two", "three", "four"})
        ASSERT_TRUE(rt.sync([&] { return library->record_prompt_use(text); }));
    std::map<std::string, std::string> ids;
    edit([&](quarn_library::store::LibraryData& doc) {
        for (auto& p : doc.prompts) {
            ids[p.text] = p.id;
            if (p.text == "one") p.last_used_at = 100;
            if (p.text == "two") {
                p.last_used_at = 50;
                p.starred = true;
            }
            if (p.text == "three") p.last_used_at = 200;
            if (p.text == "four") {
                p.last_used_at = 100; // ties with "one", recorded after it
                p.use_count = -3;
            }
        }
    });
    auto texts = [&] {
        std::vector<std::string> out;
        const auto listed = data_of(call("library:prompts", "[1]"));
        for (const auto& p : listed.as_array())
            out.emplace_back(p.as_object().at("text").as_string());
        return out;
    };
    EXPECT_EQ(texts(), (std::vector<std::string>{"two", "three", "one", "four"}));
    const auto listed = data_of(call("library:prompts"));
    const auto& four = listed.as_array()[3].as_object();
    EXPECT_EQ(four.at("useCount"), Value(0));
    std::vector<std::string> keys;
    for (const auto& m : four)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "lastUsedAt", "useCount", "starred"}));

    // Starring keeps the time and moves the entry into the starred group.
    const auto starred = data_of(call("library:prompt-star", "[\"" + ids["one"] + "\", true]"));
    EXPECT_EQ(starred.as_object().at("starred"), Value(true));
    EXPECT_EQ(starred.as_object().at("lastUsedAt"), Value(100));
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two", "three", "four"}));

    // Starring a starred entry answers it unchanged.
    EXPECT_EQ(data_of(call("library:prompt-star", "[\"" + ids["one"] + "\", true]")), starred);

    for (const char* bad : {"1", R"("true")", "null"})
        EXPECT_EQ(error_of(call("library:prompt-star", "[\"" + ids["one"] + "\"," + bad + "]")),
                  "starred is invalid")
            << bad;
    EXPECT_EQ(error_of(call("library:prompt-star", "[null, true]")), "id is invalid");
    EXPECT_EQ(error_of(call("library:prompt-star", "[\"x\"]")), "starred is invalid");
}

TEST_F(LibraryWiring, PromptRemoveAndClearWriteOnlyWhatTheyDrop) {
    wire();
    for (const char* text : {"keep me", "drop me", "and me"})
        ASSERT_TRUE(rt.sync([&] { return library->record_prompt_use(text); }));
    // Another use of the same first line counts for the entry first recorded.
    ASSERT_TRUE(rt.sync([&] { return library->record_prompt_use("  KEEP me\nother words"); }));
    auto listed = data_of(call("library:prompts"));
    ASSERT_EQ(listed.as_array().size(), 3u);
    std::map<std::string, std::string> ids;
    for (const auto& p : listed.as_array()) {
        ids[std::string(p.as_object().at("text").as_string())] =
            std::string(p.as_object().at("id").as_string());
        if (p.as_object().at("text") == Value("keep me")) {
            EXPECT_EQ(p.as_object().at("useCount"), Value(2));
        }
    }
    data_of(call("library:prompt-star", "[\"" + ids["keep me"] + "\", true]"));

    const auto before = document_text();
    EXPECT_EQ(data_of(call("library:prompt-remove", R"(["no such entry"])")), Value(nullptr));
    EXPECT_EQ(document_text(), before);
    EXPECT_EQ(data_of(call("library:prompt-remove", "[\"" + ids["drop me"] + "\"]")),
              Value(nullptr));
    EXPECT_EQ(data_of(call("library:prompts")).as_array().size(), 2u);

    EXPECT_EQ(data_of(call("library:prompts-clear", "[\"ignored\"]")), Value(1));
    const auto only_starred = document_text();
    EXPECT_EQ(data_of(call("library:prompts-clear")), Value(0));
    EXPECT_EQ(document_text(), only_starred);
    const auto left = data_of(call("library:prompts"));
    ASSERT_EQ(left.as_array().size(), 1u);
    EXPECT_EQ(left.as_array()[0].as_object().at("text"), Value("keep me"));
}

} // namespace

} // namespace library_test
