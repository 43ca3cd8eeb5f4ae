// The playlist channels over a real Core server and the Core host's track library on disk:
// "playlists.json" after each change, the refusals in their order, the pruning of takes that left
// the library, and the M3U files the export writes into the "playlists" folder.
#include "quarn_core/wiring/library_playlists.hpp"

#include "library_fixture.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace library_playlists_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_wiring_test;
using quarn_json::Value;
namespace playlists = quarn_core::wiring::library::playlists;

std::string text_of(const Value& v, std::string_view key) {
    return std::string(v.as_object().at(key).as_string());
}

std::vector<std::string> ids_of(const Value& record) {
    std::vector<std::string> out;
    for (const auto& id : record.as_object().at("trackIds").as_array())
        out.emplace_back(id.as_string());
    return out;
}

class PlaylistChannels : public LibraryChannels {
protected:
    void SetUp() override { wire(&playlists::register_from); }

    fs::path doc() const { return root() / "playlists.json"; }
    // The document's inode: an atomic replacement gives the file a new one, so an unchanged
    // inode shows that nothing was written.
    ino_t doc_inode() const {
        struct stat st {};
        EXPECT_EQ(::stat(doc().c_str(), &st), 0);
        return st.st_ino;
    }
    Value doc_json() const { return json(quarn_test::read_file(doc())); }

    std::string create(std::string_view name) {
        const Value made = data_of(call("library:playlistCreate", "[" + jstr(name) + "]"));
        return made.is_object() ? text_of(made, "id") : std::string();
    }
    Value add(const std::string& playlist, const std::string& track) {
        return call("library:playlistAdd", "[" + jstr(playlist) + "," + jstr(track) + "]");
    }
};

TEST(PlaylistRegistration, NothingWithoutATrackLibrary) {
    CoreServer core;
    auto d = quarn_core::wiring::deps::SliceDeps::create(
        "/nonexistent", quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", false),
        core.bus(), core.rt.executor());
    ASSERT_TRUE(playlists::register_from(core.registry(), d));
    for (const char* channel :
         {"library:playlists", "library:playlistCreate", "library:playlistExport"})
        EXPECT_EQ(error_of(core.call(channel)), unknown(channel));
}

TEST_F(PlaylistChannels, AFirstListingIsEmptyAndWritesNothing) {
    EXPECT_EQ(data_of(call("library:playlists")), json("[]"));
    EXPECT_FALSE(fs::exists(doc()));
}

TEST_F(PlaylistChannels, CreateTrimsAndKeepsNamesUniqueInAnyLetterCase) {
    const Value made = data_of(call("library:playlistCreate", R"(["  Road Trip  "])"));
    const auto& o = made.as_object();
    EXPECT_EQ(text_of(made, "name"), "Road Trip");
    EXPECT_EQ(text_of(made, "id").size(), 26u);
    EXPECT_EQ(o.at("createdAt"), o.at("updatedAt"));
    EXPECT_EQ(o.at("trackIds"), json("[]"));
    // The members in the renderer's order.
    std::vector<std::string> keys;
    for (const auto& m : o)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "createdAt", "updatedAt", "trackIds"}));

    EXPECT_EQ(error_of(call("library:playlistCreate", R"([" road trip "])")),
              "a playlist named \"road trip\" already exists");
    const Value saved = doc_json();
    EXPECT_EQ(saved.as_object().at("version"), json("1"));
    ASSERT_EQ(saved.as_object().at("playlists").as_array().size(), 1u);
    EXPECT_EQ(saved.as_object().at("playlists").as_array()[0], made);

    // New playlists go to the end; the listing keeps document order.
    const std::string second = create("Another");
    const Value listed = data_of(call("library:playlists"));
    ASSERT_EQ(listed.as_array().size(), 2u);
    EXPECT_EQ(listed.as_array()[0], made);
    EXPECT_EQ(text_of(listed.as_array()[1], "id"), second);
}

TEST_F(PlaylistChannels, NameRuleAndArgumentTypes) {
    std::string eighty;
    for (int i = 0; i < 40; ++i)
        eighty += "\xF0\x9F\x8E\xB5"; // U+1F3B5: two UTF-16 units each
    const struct {
        std::string args;
        std::string error;
    } refused[] = {
        {R"(["   "])", "playlist name is required"},
        {R"([""])", "playlist name is required"},
        {"[" + jstr(eighty + "a") + "]", "playlist name must be 80 characters or fewer"},
        {"[12]", "name is invalid"},
        {"[null]", "name is invalid"},
        {"[]", "name is invalid"},
        {R"([["a"]])", "name is invalid"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(error_of(call("library:playlistCreate", c.args)), c.error) << c.args;
    EXPECT_FALSE(fs::exists(doc()));
    EXPECT_EQ(text_of(data_of(call("library:playlistCreate", "[" + jstr(eighty) + "]")), "name"),
              eighty);
}

TEST_F(PlaylistChannels, RenameChecksTheNameBeforeTheId) {
    const std::string a = create("Alpha");
    create("Beta");
    // A taken name wins over an id that names nothing.
    EXPECT_EQ(error_of(call("library:playlistRename", R"(["nope","BETA"])")),
              "a playlist named \"BETA\" already exists");
    EXPECT_EQ(error_of(call("library:playlistRename", R"(["nope","Gamma"])")),
              "unknown playlist nope");
    EXPECT_EQ(error_of(call("library:playlistRename", "[" + jstr(a) + ",7]")), "name is invalid");

    // The same name again answers the record and writes nothing.
    const ino_t before = doc_inode();
    const Value same = data_of(call("library:playlistRename", "[" + jstr(a) + R"(,"Alpha"])"));
    EXPECT_EQ(text_of(same, "name"), "Alpha");
    EXPECT_EQ(doc_inode(), before);

    // A change of letter case only is a change.
    const Value cased = data_of(call("library:playlistRename", "[" + jstr(a) + R"(,"  ALPHA "])"));
    EXPECT_EQ(text_of(cased, "name"), "ALPHA");
    EXPECT_GE(cased.as_object().at("updatedAt").to_number<double>(),
              same.as_object().at("updatedAt").to_number<double>());
    EXPECT_NE(doc_inode(), before);
    EXPECT_EQ(doc_json().as_object().at("playlists").as_array()[0], cased);
}

TEST_F(PlaylistChannels, DeleteAnswersTheRemovedRecordAndKeepsTheOthersInOrder) {
    const std::string a = create("A");
    const std::string b = create("B");
    const std::string c = create("C");
    EXPECT_EQ(error_of(call("library:playlistDelete")), "unknown playlist null");
    EXPECT_EQ(error_of(call("library:playlistDelete", "[12]")), "unknown playlist 12");
    EXPECT_EQ(error_of(call("library:playlistDelete", R"(["12"])")), "unknown playlist 12");
    const Value removed = data_of(call("library:playlistDelete", "[" + jstr(b) + "]"));
    EXPECT_EQ(text_of(removed, "id"), b);
    EXPECT_EQ(text_of(removed, "name"), "B");
    const Value saved = doc_json();
    const auto& left = saved.as_object().at("playlists").as_array();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(text_of(left[0], "id"), a);
    EXPECT_EQ(text_of(left[1], "id"), c);
}

TEST_F(PlaylistChannels, AgentsCannotDeleteAPlaylist) {
    const std::string a = create("Keep");
    // The server's allow-list refuses the agent token before any handler runs...
    const std::string token = core.server.agent.mint();
    quarn_core::test::RawClient client(core.server.port());
    auto reply =
        client.roundtrip(quarn_core::test::request_text("POST", "/v1/ipc/library:playlistDelete",
                                                        {{"host", core.server.host()},
                                                         {"authorization", "Bearer " + token},
                                                         {"content-type", "application/json"}},
                                                        "[" + jstr(a) + "]"));
    EXPECT_NE(reply.body.find("an agent token cannot call library:playlistDelete"),
              std::string::npos)
        << reply.body;
    // ...and the handler refuses an agent caller itself.
    EXPECT_EQ(error_of(dispatch_as_agent("library:playlistDelete", "[" + jstr(a) + "]")),
              "an agent token cannot call library:playlistDelete");
    EXPECT_EQ(data_of(call("library:playlists")).as_array().size(), 1u);
}

// A playlist id that is not a text is read as the renderer's String() of it, which names no
// playlist (the library's own tests hold every channel to it): the channels that take a track
// too answer "unknown playlist <text>" once the track has passed, and nothing is written.
TEST_F(PlaylistChannels, IdsThatAreNotTextsNameNoPlaylist) {
    const std::string p = create("Mix");
    const std::string t = take("one");
    data_of(add(p, t));
    const ino_t before = doc_inode();
    for (const char* channel : {"library:playlistAdd", "library:playlistRemove"})
        for (const auto& id : kNonTextIds) {
            const auto args = with_value("[@," + jstr(t) + "]", id.json);
            EXPECT_EQ(error_of(call(channel, args)), "unknown playlist " + std::string(id.text))
                << channel << " " << args;
        }
    EXPECT_EQ(doc_inode(), before);
    EXPECT_FALSE(fs::exists(root() / "playlists"));
    // The name is judged before the id, and the track before the playlist.
    EXPECT_EQ(error_of(call("library:playlistRename", R"([null," mix "])")),
              R"(a playlist named "mix" already exists)");
    EXPECT_EQ(error_of(call("library:playlistAdd", R"([null,"missing"])")),
              "unknown track missing");
}

TEST_F(PlaylistChannels, AddRemoveAndTheirRefusals) {
    const std::string p = create("Mix");
    const std::string t1 = take("one");
    const std::string t2 = take("two");
    const std::string gone = take("gone");
    trash(gone);

    EXPECT_EQ(error_of(add(p, "missing")), "unknown track missing");
    EXPECT_EQ(error_of(add(p, gone)), "a take in the trash cannot be added to a playlist");
    EXPECT_EQ(error_of(add("nope", t1)), "unknown playlist nope");
    EXPECT_EQ(error_of(call("library:playlistAdd", "[" + jstr(p) + ",5]")), "trackId is invalid");
    EXPECT_EQ(error_of(call("library:playlistAdd", "[" + jstr(p) + "]")), "trackId is invalid");
    // The track's check comes before the playlist's.
    EXPECT_EQ(error_of(add("nope", "missing")), "unknown track missing");

    EXPECT_EQ(ids_of(data_of(add(p, t1))), std::vector<std::string>{t1});
    EXPECT_EQ(ids_of(data_of(add(p, t2))), (std::vector<std::string>{t1, t2}));
    // Adding again changes nothing and writes nothing.
    const ino_t before = doc_inode();
    EXPECT_EQ(ids_of(data_of(add(p, t1))), (std::vector<std::string>{t1, t2}));
    EXPECT_EQ(doc_inode(), before);

    // Removing a take the playlist does not hold is no error and writes nothing.
    const std::string args = "[" + jstr(p) + "," + jstr(gone) + "]";
    EXPECT_EQ(ids_of(data_of(call("library:playlistRemove", args))),
              (std::vector<std::string>{t1, t2}));
    EXPECT_EQ(doc_inode(), before);
    EXPECT_EQ(error_of(call("library:playlistRemove", R"(["nope","x"])")), "unknown playlist nope");
    EXPECT_EQ(error_of(call("library:playlistRemove", "[" + jstr(p) + ",null]")),
              "trackId is invalid");
    const Value after =
        data_of(call("library:playlistRemove", "[" + jstr(p) + "," + jstr(t1) + "]"));
    EXPECT_EQ(ids_of(after), std::vector<std::string>{t2});
    EXPECT_EQ(doc_json().as_object().at("playlists").as_array()[0], after);
}

TEST_F(PlaylistChannels, ReorderMustNameEachTakeOnce) {
    const std::string p = create("Order");
    const std::string a = take("a");
    const std::string b = take("b");
    const std::string c = take("c");
    for (const auto& t : {a, b, c})
        data_of(add(p, t));
    const std::string head = "[" + jstr(p) + ",";
    const std::string refusal = "playlist order must list each take in it exactly once";
    const std::vector<std::string> refused = {
        "[" + jstr(a) + "," + jstr(a) + "," + jstr(b) + "]",       // one twice
        "[" + jstr(a) + "," + jstr(b) + "]",                       // one left out
        "[" + jstr(a) + "," + jstr(b) + "," + jstr("other") + "]", // one not held
    };
    for (const auto& order : refused)
        EXPECT_EQ(error_of(call("library:playlistReorder", head + order + "]")), refusal) << order;
    EXPECT_EQ(error_of(call("library:playlistReorder", head + "[1,2,3]]")), "trackIds is invalid");
    EXPECT_EQ(error_of(call("library:playlistReorder", head + "\"abc\"]")), "trackIds is invalid");
    EXPECT_EQ(error_of(call("library:playlistReorder", "[" + jstr(p) + "]")),
              "trackIds is invalid");
    EXPECT_EQ(error_of(call("library:playlistReorder", R"(["nope",[]])")), "unknown playlist nope");

    const std::string reversed = "[" + jstr(c) + "," + jstr(b) + "," + jstr(a) + "]";
    EXPECT_EQ(ids_of(data_of(call("library:playlistReorder", head + reversed + "]"))),
              (std::vector<std::string>{c, b, a}));
    EXPECT_EQ(ids_of(doc_json().as_object().at("playlists").as_array()[0]),
              (std::vector<std::string>{c, b, a}));

    // A take deleted for good is pruned first, so an order that still names it is refused.
    delete_for_good(b);
    EXPECT_EQ(error_of(call("library:playlistReorder", head + reversed + "]")), refusal);
    const std::string two = "[" + jstr(a) + "," + jstr(c) + "]";
    EXPECT_EQ(ids_of(data_of(call("library:playlistReorder", head + two + "]"))),
              (std::vector<std::string>{a, c}));
}

TEST_F(PlaylistChannels, ATakeDeletedForGoodLeavesEveryPlaylistAtTheNextListing) {
    const std::string p = create("One");
    const std::string q = create("Two");
    const std::string keep = take("keep");
    const std::string lost = take("lost");
    for (const auto& pl : {p, q}) {
        data_of(add(pl, keep));
        data_of(add(pl, lost));
    }
    const Value before = doc_json();
    delete_for_good(lost);
    // A refused edit saves nothing, not even the pruning.
    EXPECT_EQ(error_of(call("library:playlistRename", "[" + jstr(p) + R"(,"TWO"])")),
              "a playlist named \"TWO\" already exists");
    EXPECT_EQ(doc_json(), before);

    const Value listed = data_of(call("library:playlists"));
    for (const auto& record : listed.as_array())
        EXPECT_EQ(ids_of(record), std::vector<std::string>{keep});
    EXPECT_EQ(doc_json().as_object().at("playlists"), listed);
}

TEST_F(PlaylistChannels, ExportWritesTheM3uFileBesideTheTracks) {
    const std::string p = create("Mix: A/B");
    const std::string first = take("first");
    const std::string second = take("second");
    const std::string third = take("third");
    const std::string fourth = take("fourth");
    const std::string binned = take("binned");
    edit_track(first, [](auto& r) {
        r.name = "Line\nfeed, with\ttab";
        r.duration_sec = 183.5;
    });
    edit_track(second, [](auto& r) {
        r.name = "  Zweite Übung  ";
        r.duration_sec = 0.4;
    });
    edit_track(third, [](auto& r) {
        r.name = "Third";
        r.duration_sec = -2.0;
    });
    edit_track(fourth, [](auto& r) {
        r.name = "Fourth";
        r.duration_sec.reset();
    });
    for (const auto& t : {first, second, third, fourth, binned})
        data_of(add(p, t));
    trash(binned);

    EXPECT_EQ(error_of(call("library:playlistExport", R"(["nope"])")), "unknown playlist nope");
    EXPECT_EQ(error_of(call("library:playlistExport")), "unknown playlist null");

    const Value out = data_of(call("library:playlistExport", "[" + jstr(p) + "]"));
    const fs::path folder = root() / "playlists";
    EXPECT_EQ(text_of(out, "fileName"), "Mix- A-B.m3u");
    EXPECT_EQ(text_of(out, "path"), (folder / "Mix- A-B.m3u").string());
    EXPECT_EQ(out.as_object().at("entries"), json("4"));
    EXPECT_EQ(out.as_object().at("skipped"), json("1"));
    const std::string expected = "#EXTM3U\n"
                                 "#EXTINF:184,Line feed, with tab\n"
                                 "../" +
                                 first +
                                 "/audio.wav\n"
                                 "#EXTINF:0,Zweite Übung\n"
                                 "../" +
                                 second +
                                 "/audio.wav\n"
                                 "#EXTINF:-1,Third\n"
                                 "../" +
                                 third +
                                 "/audio.wav\n"
                                 "#EXTINF:-1,Fourth\n"
                                 "../" +
                                 fourth + "/audio.wav\n";
    EXPECT_EQ(quarn_test::read_file(folder / "Mix- A-B.m3u"), expected);
    // Each entry leads to the take's audio from the export folder.
    EXPECT_TRUE(fs::is_regular_file(folder / ".." / first / "audio.wav"));

    // A take whose audio is gone is skipped; the second export replaces the first file whole and
    // leaves no temporary behind.
    fs::remove(root() / second / "audio.wav");
    const Value again = data_of(call("library:playlistExport", "[" + jstr(p) + "]"));
    EXPECT_EQ(again.as_object().at("entries"), json("3"));
    EXPECT_EQ(again.as_object().at("skipped"), json("2"));
    const std::string text = quarn_test::read_file(folder / "Mix- A-B.m3u");
    EXPECT_EQ(text.find(second), std::string::npos);
    EXPECT_NE(text.find(third), std::string::npos);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Mix- A-B.m3u"});
}

TEST_F(PlaylistChannels, AnExportOfOnlyTrashedTakesHoldsTheHeaderAlone) {
    const std::string p = create("con");
    const std::string a = take("a");
    const std::string b = take("b");
    data_of(add(p, a));
    data_of(add(p, b));
    trash(a);
    trash(b);
    const Value out = data_of(call("library:playlistExport", "[" + jstr(p) + "]"));
    EXPECT_EQ(text_of(out, "fileName"), "con-playlist.m3u");
    EXPECT_EQ(out.as_object().at("entries"), json("0"));
    EXPECT_EQ(out.as_object().at("skipped"), json("2"));
    EXPECT_EQ(quarn_test::read_file(root() / "playlists" / "con-playlist.m3u"), "#EXTM3U\n");
}

TEST_F(PlaylistChannels, NamesKeepNoControlsOrDirectionOverrides) {
    // A right-to-left override would show the name, and the exported list's file name, reversed.
    const Value made =
        data_of(call("library:playlistCreate", R"(["\u202eRoad\u0000 Trip\r\nMix\u2066"])"));
    EXPECT_EQ(text_of(made, "name"), "Road Trip  Mix");
    const std::string p = text_of(made, "id");
    EXPECT_EQ(doc_json().as_object().at("playlists").as_array()[0], made);

    EXPECT_EQ(error_of(call("library:playlistCreate", R"(["\u0000\u202e\u200f"])")),
              "playlist name is required");
    EXPECT_EQ(error_of(call("library:playlistCreate", R"(["road\u202d trip  mix"])")),
              "a playlist named \"road trip  mix\" already exists");

    const Value renamed =
        data_of(call("library:playlistRename", "[" + jstr(p) + R"(, "\u202eTrip\u0007"])"));
    EXPECT_EQ(text_of(renamed, "name"), "Trip");
    const Value out = data_of(call("library:playlistExport", "[" + jstr(p) + "]"));
    EXPECT_EQ(text_of(out, "fileName"), "Trip.m3u");
    EXPECT_EQ(quarn_test::read_file(root() / "playlists" / "Trip.m3u"), "#EXTM3U\n");
}

TEST_F(PlaylistChannels, ExportFileNamesFromPlaylistNames) {
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        // Windows keeps a device name whatever follows its first dot.
        {"com1.final", "com1-playlist.final.m3u"},
        {"COM10", "COM10.m3u"},
        {"...", "playlist.m3u"},
        {"LpT5", "LpT5-playlist.m3u"},
        {"a?b*c|d", "a-b-c-d.m3u"},
    };
    for (const auto& c : cases) {
        const std::string p = create(c.name);
        const Value out = data_of(call("library:playlistExport", "[" + jstr(p) + "]"));
        EXPECT_EQ(text_of(out, "fileName"), c.file) << c.name;
        EXPECT_EQ(quarn_test::read_file(root() / "playlists" / c.file), "#EXTM3U\n") << c.name;
    }
}

TEST_F(PlaylistChannels, ACorruptDocumentIsSetAsideAndTheStoreStartsEmpty) {
    fs::create_directories(root());
    quarn_test::write_file(doc(), "{\"version\":1,\"playlists\":[");
    EXPECT_EQ(data_of(call("library:playlists")), json("[]"));
    bool set_aside = false;
    for (const auto& e : fs::directory_iterator(root()))
        if (e.path().filename().string().find("playlists.json") == 0 &&
            e.path().filename().string().find(".corrupt") != std::string::npos)
            set_aside = true;
    EXPECT_TRUE(set_aside);
    create("Fresh");
    EXPECT_EQ(doc_json().as_object().at("playlists").as_array().size(), 1u);
}

} // namespace

} // namespace library_playlists_test
