// The library channels over a real Core server and a real track library on disk: the argument
// conversions, the handle and the registration itself, and listing and opening tracks.
#include "library_wiring_support.hpp"

#include "quarn_contract/jsstr/value.hpp"

#include <cmath>
#include <limits>

namespace library_test {
namespace {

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

// An id that is not a text is read as the renderer's String() makes it ("null", "12", "a,b",
// "[object Object]") where the channel refuses an id that names nothing, and answers that
// refusal; where such an id would answer success having done nothing (a removal, a drag) it is
// refused as "id is invalid". Either way nothing is written.
TEST_F(LibraryWiring, IdsThatAreNotTextsGetTheChannelsOwnRefusalOrAreRefused) {
    wire();
    take("one");
    data_of(call("library:folder-create", R"(["Folder"])"));
    data_of(call("library:playlistCreate", R"(["List"])"));
    data_of(call("library:workspaceCreate", R"(["View",{}])"));
    const auto before = document_text();
    for (const auto& reading : quarn_test::non_text_ids::kLibraryIdReadings)
        for (const auto& id : kNonTextIds) {
            const auto args = with_value(std::string(reading.args), id.json);
            EXPECT_EQ(error_of(call(std::string(reading.channel), args)),
                      quarn_test::non_text_ids::error_for(reading.error, id.text))
                << reading.channel << " " << args;
        }
    EXPECT_EQ(document_text(), before);
    // A text that names nothing is told the same.
    EXPECT_EQ(error_of(call("library:detail", R"(["12"])")), "unknown track 12");
    EXPECT_EQ(error_of(call("library:trash", R"(["null"])")), "unknown track null");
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

} // namespace
} // namespace library_test
