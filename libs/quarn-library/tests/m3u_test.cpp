// The M3U text, file names and the export into the tracks root.
#include "support.hpp"

#include "quarn_library/playlists/m3u.hpp"
#include "quarn_test/sync_log.hpp"

namespace m3u_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using playlists::m3u::m3u_file_name;
using playlists::m3u::m3u_text;
using playlists::m3u::M3uEntry;
using playlists::m3u::one_line;

const std::string kA = "01hf7yat00aaaaaaaaaaaaaaaa";
const std::string kB = "01hf7yat00bbbbbbbbbbbbbbbb";
const std::string kC = "01hf7yat00cccccccccccccccc";

TEST(M3uText, LinesAndDurations) {
    EXPECT_EQ(m3u_text({}), "#EXTM3U\n");
    const std::vector<M3uEntry> entries{
        {181.5, "Intro", "../a/audio.wav"},
        {59.4, "Out\nro", "../b/audio.wav"},
        {std::nullopt, "   ", "p"},
        {-3, "neg", "p"},
        {0.5, "half", "p"},
        {0.4, "under", "p"},
        {-0.0, "zero", "p"},
        {std::numeric_limits<double>::infinity(), "inf", "p"},
        {1e300, "huge", "p"},
    };
    EXPECT_EQ(m3u_text(entries), "#EXTM3U\n"
                                 "#EXTINF:182,Intro\n../a/audio.wav\n"
                                 "#EXTINF:59,Out ro\n../b/audio.wav\n"
                                 "#EXTINF:-1,\np\n"
                                 "#EXTINF:-1,neg\np\n"
                                 "#EXTINF:1,half\np\n"
                                 "#EXTINF:0,under\np\n"
                                 "#EXTINF:0,zero\np\n"
                                 "#EXTINF:-1,inf\np\n"
                                 "#EXTINF:9223372036854775807,huge\np\n");
}

TEST(M3uText, OneLine) {
    EXPECT_EQ(one_line("a\r\nb\tc\x7f"
                       "d"),
              "a  b c d");
    EXPECT_EQ(one_line("\xc2\x85"
                       "x\xc2\x9f"),
              "x"); // U+0085 and U+009F
    // A byte order mark is hidden as well: it becomes a space, which is trimmed.
    EXPECT_EQ(one_line("\xef\xbb\xbfx\xe3\x80\x80"), "x");
    EXPECT_EQ(one_line(" \n "), "");
    // Direction controls would show the rest of the line reversed in a player's list.
    EXPECT_EQ(one_line("\xe2\x80\xae"
                       "song\xe2\x80\x8f \xd8\x9c"
                       "x\xe2\x81\xa6"),
              "song   x"); // U+202E, U+200F, U+061C, U+2066
}

TEST(M3uText, FileNames) {
    struct Case {
        std::string name;
        std::string file;
    } cases[] = {
        {"Road Trip", "Road Trip.m3u"},
        {"a/b", "a-b.m3u"},
        {"a:b", "a-b.m3u"},
        {"a*b", "a-b.m3u"},
        {"<>:\"/\\|?*", "---------.m3u"},
        {"Mix. . ", "Mix.m3u"},
        {"...", "playlist.m3u"},
        {"..", "playlist.m3u"},
        {"  \xe3\x80\x80 ", "playlist.m3u"},
        {"con", "con-playlist.m3u"},
        // Windows keeps a device name whatever follows its first dot.
        {"com1.live", "com1-playlist.live.m3u"},
        {".hidden", "hidden.m3u"},
        {"zero\u200Bwidth\uFEFF", "zero-width-.m3u"},
        {"tag\U000E0041", "tag-.m3u"},
        {"Lpt9", "Lpt9-playlist.m3u"},
        {"COM10", "COM10.m3u"},
        {"Console", "Console.m3u"},
        {"tab\there", "tab-here.m3u"},
        {"song\xe2\x80\xae"
         "3pm",
         "song-3pm.m3u"}, // U+202E
        {"\xe2\x81\xa7"
         "Mix\xe2\x81\xa9",
         "-Mix-.m3u"}, // U+2067, U+2069
        {"Caf\xc3\xa9 \xe2\x99\xab", "Caf\xc3\xa9 \xe2\x99\xab.m3u"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m3u_file_name(c.name), c.file) << c.name;
}

struct ExportFixture : TracksFixture {
    ExportFixture() {
        make_track(kA, 1);
        make_track(kB, 2);
        make_track(kC, 3);
        set(kA, "Intro", 181.5);
        set(kB, "Outro", 59.4);
    }
    void set(const std::string& id, std::string name, std::optional<double> duration) {
        auto s = run_awaitable(library->store());
        auto changed = run_awaitable(s->mutate<error::Unit>(
            [&](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
                for (auto& t : doc.tracks)
                    if (t.id == id) {
                        t.name = name;
                        t.duration_sec = duration;
                    }
                return store::Change<error::Unit>{};
            }));
        ASSERT_TRUE(changed);
    }
    playlists::model::PlaylistRecord playlist(const std::string& name,
                                              const std::vector<std::string>& ids) {
        auto p = run_awaitable(library->create_playlist(name));
        EXPECT_TRUE(p);
        for (const auto& id : ids)
            EXPECT_TRUE(run_awaitable(library->add_to_playlist(p->id, id)));
        return *p;
    }
};

TEST(M3uExport, WritesTheTakesIntoThePlaylistsFolder) {
    ExportFixture f;
    auto p = f.playlist("Road Trip", {kA, kB});
    quarn_test::SyncLog log;
    auto out = run_awaitable(f.library->export_playlist_m3u(p.id));
    ASSERT_TRUE(out) << out.error().display();
    // The playlist and the export folder made for it are on the device under their names: the
    // folder synced holding the playlist, then the tracks root holding the folder.
    const auto synced = log.entries();
    EXPECT_TRUE(quarn_test::folder_synced_before(log, f.root / "playlists", synced.size()));
    struct stat folder {};
    ASSERT_EQ(::lstat((f.root / "playlists").c_str(), &folder), 0);
    const auto held = std::find_if(synced.begin(), synced.end(), [&](const auto& e) {
        const auto name = e.listing.find("playlists");
        return e.path == f.root && name != e.listing.end() && name->second == folder.st_ino;
    });
    EXPECT_NE(held, synced.end()) << "the tracks root was not synced holding the new folder";
    EXPECT_EQ(out->file_name, "Road Trip.m3u");
    EXPECT_EQ(out->entries, 2u);
    EXPECT_EQ(out->skipped, 0u);
    const fs::path file = f.root / "playlists" / "Road Trip.m3u";
    EXPECT_EQ(out->path, file.string());
    EXPECT_EQ(read_file(file), "#EXTM3U\n#EXTINF:182,Intro\n../" + kA +
                                   "/audio.wav\n#EXTINF:59,Outro\n../" + kB + "/audio.wav\n");
    // The path lines name the takes' audio from the export folder.
    EXPECT_TRUE(fs::exists(file.parent_path() / ("../" + kA + "/audio.wav")));
    EXPECT_EQ(names_in(f.root / "playlists"), std::set<std::string>{"Road Trip.m3u"});
    EXPECT_EQ(quarn_json::to_text(*out),
              R"({"path":")" + file.string() +
                  R"(","fileName":"Road Trip.m3u","entries":2,"skipped":0})");
}

TEST(M3uExport, TrashedAndUnresolvableTakesAreSkipped) {
    ExportFixture f;
    auto p = f.playlist("Mix", {kA, kB, kC});
    auto all_trashed = f.playlist("Gone", {kB});
    ASSERT_TRUE(run_awaitable(f.library->trash_track(kB)));
    // The stored path of C leaves the library.
    auto s = run_awaitable(f.library->store());
    ASSERT_TRUE(run_awaitable(s->mutate<error::Unit>(
        [&](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
            for (auto& t : doc.tracks)
                if (t.id == kC) t.file_path = "/etc/passwd";
            return store::Change<error::Unit>{};
        })));
    auto out = run_awaitable(f.library->export_playlist_m3u(p.id));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->entries, 1u);
    EXPECT_EQ(out->skipped, 2u);
    EXPECT_EQ(read_file(f.root / "playlists" / "Mix.m3u"),
              "#EXTM3U\n#EXTINF:182,Intro\n../" + kA + "/audio.wav\n");

    auto gone = run_awaitable(f.library->export_playlist_m3u(all_trashed.id));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->entries, 0u);
    EXPECT_EQ(gone->skipped, 1u);
    EXPECT_EQ(read_file(f.root / "playlists" / "Gone.m3u"), "#EXTM3U\n");

    auto empty = f.playlist("Empty", {});
    auto none = run_awaitable(f.library->export_playlist_m3u(empty.id));
    EXPECT_EQ(none->skipped, 0u);
}

TEST(M3uExport, LongNamesLeaveRoomForTheTemporary) {
    std::string long_name;
    for (int i = 0; i < 80; ++i)
        long_name += "\xe9\x9f\xb3"; // 音: 80 characters, 240 bytes
    const std::string file = m3u_file_name(long_name);
    EXPECT_EQ(file, long_name.substr(0, 210) + ".m3u"); // 70 whole characters
    EXPECT_LE(file.size(), playlists::m3u::kMaxFileNameBytes);
    // A cut that leaves a trailing dot drops it too; a longer name stops at the one cap.
    EXPECT_EQ(m3u_file_name(std::string(79, 'a') + ".bcd"), std::string(79, 'a') + ".m3u");
    EXPECT_EQ(m3u_file_name(std::string(200, 'a')), std::string(80, 'a') + ".m3u");
    // A device name's word stays within the room as well.
    const std::string device = m3u_file_name("con." + long_name);
    EXPECT_TRUE(device.starts_with("con-playlist.\xe9\x9f\xb3")) << device;
    EXPECT_LE(device.size(), playlists::m3u::kMaxFileNameBytes);

    ExportFixture f;
    auto p = f.playlist(long_name, {kA});
    auto out = run_awaitable(f.library->export_playlist_m3u(p.id));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->file_name, file);
    EXPECT_EQ(names_in(f.root / "playlists"), std::set<std::string>{file});
}

TEST(M3uExport, NamesGivingOneFileShareIt) {
    ExportFixture f;
    auto slash = f.playlist("a/b", {kA});
    auto colon = f.playlist("a:b", {kB});
    ASSERT_TRUE(run_awaitable(f.library->export_playlist_m3u(slash.id)));
    ASSERT_TRUE(run_awaitable(f.library->export_playlist_m3u(colon.id)));
    EXPECT_EQ(names_in(f.root / "playlists"), std::set<std::string>{"a-b.m3u"});
    EXPECT_NE(read_file(f.root / "playlists" / "a-b.m3u").find(kB), std::string::npos);
}

TEST(M3uExport, UnknownPlaylistAndALinkedExportFolderWriteNothing) {
    ExportFixture f;
    auto missing = run_awaitable(f.library->export_playlist_m3u("nope"));
    EXPECT_EQ(missing.error().display(), "unknown playlist nope");
    EXPECT_FALSE(fs::exists(f.root / "playlists"));

    // A "playlists" link to a folder outside the library is not followed.
    TempDir outside;
    fs::create_directory_symlink(outside.path(), f.root / "playlists");
    auto p = f.playlist("Mix", {kA});
    auto out = run_awaitable(f.library->export_playlist_m3u(p.id));
    ASSERT_FALSE(out);
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(M3uExport, LeftoverTemporariesAreSweptAtStart) {
    EXPECT_TRUE(
        playlists::m3u::is_export_temporary("Mix.m3u.0f8fad5b-d9cb-469f-a165-70867728950e.tmp"));
    EXPECT_FALSE(
        playlists::m3u::is_export_temporary("Mix.txt.0f8fad5b-d9cb-469f-a165-70867728950e.tmp"));
    EXPECT_FALSE(playlists::m3u::is_export_temporary("Mix.m3u.tmp"));
    EXPECT_FALSE(
        playlists::m3u::is_export_temporary("Mix.m3u.0f8fad5b-d9cb-469f-a165-70867728950E.tmp"));

    LibraryFixture f;
    const fs::path folder = f.root / "playlists";
    const std::string leftover = "Mix.m3u.0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
    write_file(folder / leftover, "#EXTM3U\n");
    write_file(folder / "Mix.m3u", "#EXTM3U\n");
    write_file(folder / "notes.tmp", "mine");
    ASSERT_TRUE(run_awaitable(f.library->list_playlists()));
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"Mix.m3u", "notes.tmp"}));
}

} // namespace

} // namespace m3u_test
