// Editing one track over the library channels: rename, rate and remove, what agents may do, the
// shell actions answered on a direct call, and the media observations that are logged.
#include "library_wiring_support.hpp"

#include "quarn_log/log.hpp"
#include "quarn_sidecar_test/support.hpp"

namespace library_test {
namespace {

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
    EXPECT_EQ(error_of(call("library:reveal")), "unknown track null");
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
    EXPECT_EQ(error_of(call("library:media-observed")), "unknown track null");
    EXPECT_EQ(error_of(call("library:media-observed",
                            R"(["other", {"durationSec": 1, "seekable": false}])")),
              "unknown track other");
    EXPECT_EQ(sink->count("browser media observed"), 2u);
}

} // namespace
} // namespace library_test
