// Long library documents: read in parts side by side exactly as one reader reads them, checked
// whole, and edited one track at a time.
#include "store_support.hpp"

#include "quarn_library/identity.hpp"
#include "quarn_library/store.hpp"
#include "quarn_test/expected.hpp"

#include <bit>
#include <tuple>

namespace store_long_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using namespace quarn_library::testing::store_support;
using store::LibraryStore;
using store::NewTrack;

// A document of several megabytes is read in parts side by side; these cases check that it
// reads exactly as one reader reads it.
constexpr std::size_t kLongTracks = 4000;

std::string long_track_id(std::size_t i) {
    return "t" + std::to_string(100000 + i);
}

store::LibraryData long_document() {
    store::LibraryData doc;
    folders::FolderRecord folder;
    folder.id = "F";
    folder.name = "Folder";
    doc.folders.push_back(folder);
    for (std::size_t i = 0; i < kLongTracks; ++i) {
        store::TrackRecord t;
        t.id = long_track_id(i);
        t.created_at = quarn_json::Finite::or_zero(static_cast<double>(i));
        t.updated_at = t.created_at;
        t.name = "Track \u2014 " + std::to_string(i);
        t.prompt = "p";
        t.lyrics = std::string(1000, 'l');
        t.file_path = "/x/" + t.id + "/audio.wav";
        t.format = "wav";
        t.rating = quarn_json::Finite(0.0);
        t.tags = {"a", std::to_string(i % 7)};
        t.config = *json::parse(R"({"bpm":96,"guidance":7.5})");
        if (i % 3 == 0) t.folder_id = "F";
        t.extra.emplace("gainDb", json::canonical(json::Json(static_cast<double>(i) / 8)));
        doc.tracks.push_back(std::move(t));
    }
    return doc;
}

TEST(LibraryStoreDocument, ALongDocumentReadsWhole) {
    const store::LibraryData doc = long_document();
    const std::string text = store::serialize_document(doc);
    ASSERT_GT(text.size(), std::size_t{4} << 20);
    auto parsed = store::parse_document(text);
    ASSERT_OK(parsed);
    const auto& read = std::get<store::LibraryData>(*parsed);
    ASSERT_EQ(read.tracks.size(), kLongTracks);
    for (std::size_t i = 0; i < kLongTracks; ++i)
        ASSERT_EQ(read.tracks[i], doc.tracks[i]) << i;
    EXPECT_EQ(store::serialize_document(read), text);

    // A folder the document does not have is dropped in every part.
    std::string unknown_folder = text;
    for (std::size_t at = 0;
         (at = unknown_folder.find("\"folderId\": \"F\"", at)) != std::string::npos;)
        unknown_folder.replace(at + 13, 1, "G");
    auto dropped = store::parse_document(unknown_folder);
    ASSERT_OK(dropped);
    for (const auto& t : std::get<store::LibraryData>(*dropped).tracks)
        ASSERT_FALSE(t.folder_id) << t.id;
}

// Each track holds an array whose objects are laid out as the tracks are, so that most guesses
// of where a track starts fall inside a track.
TEST(LibraryStoreDocument, ALongDocumentInAnotherLayoutReadsWhole) {
    const std::string nested =
        R"([{"id":"x","createdAt":1,"updatedAt":1,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[]},)"
        "\n  "
        R"({"id":"y","createdAt":1,"updatedAt":1,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[]}])";
    std::string text = R"({"version":1,"tracks":[)";
    for (std::size_t i = 0; i < kLongTracks; ++i) {
        if (i > 0) text += ",\n  ";
        text += R"({"id":")" + long_track_id(i) +
                R"(","createdAt":1,"updatedAt":1,"name":"n","prompt":"p","filePath":"f",)"
                R"("format":"wav","rating":0,"tags":[],"lyrics":")" +
                std::string(1000, 'l') + R"(","nested":)" + nested + "}";
    }
    text += R"(],"folders":[]})";
    ASSERT_GT(text.size(), std::size_t{4} << 20);
    const auto expected_nested = json::parse(nested);
    ASSERT_OK(expected_nested);

    auto parsed = store::parse_document(text);
    ASSERT_OK(parsed);
    const auto& read = std::get<store::LibraryData>(*parsed);
    ASSERT_EQ(read.tracks.size(), kLongTracks);
    for (std::size_t i = 0; i < kLongTracks; ++i) {
        ASSERT_EQ(read.tracks[i].id, long_track_id(i));
        ASSERT_EQ(read.tracks[i].extra.size(), 1u);
        ASSERT_TRUE(json::equal(read.tracks[i].extra.at("nested"), *expected_nested)) << i;
    }

    // A track near the end that does not read, or that repeats a member, is what one reader
    // makes of it too.
    std::string bad = text;
    const std::size_t late = bad.find("\"id\":\"" + long_track_id(kLongTracks - 10) + "\"");
    ASSERT_NE(late, std::string::npos);
    bad.replace(late, 4, "\"idx\"");
    auto refused = store::parse_document(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "library document has an unsupported shape: track: missing field `id`");
    std::string repeated = text;
    repeated.insert(late, R"("name":"first",)");
    auto last_wins = store::parse_document(repeated);
    ASSERT_OK(last_wins);
    const auto& tracks = std::get<store::LibraryData>(*last_wins).tracks;
    ASSERT_EQ(tracks.size(), kLongTracks);
    EXPECT_EQ(tracks[kLongTracks - 10].name, "n");
    EXPECT_EQ(tracks[kLongTracks - 11].name, "n");
}

// A track whose own text holds what the layout puts between tracks (a free-form value written
// by hand over lines) makes the count of elements of its part miss: the array still reads
// whole, each record in its place.
TEST(LibraryStoreDocument, ALongDocumentWithTheLayoutsSeparatorInsideATrackReadsWhole) {
    const store::LibraryData doc = long_document();
    std::string text = store::serialize_document(doc);
    const std::size_t odd = kLongTracks / 16;
    const std::size_t at = text.find("\"id\": \"" + long_track_id(odd) + "\"");
    ASSERT_NE(at, std::string::npos);
    text.insert(at, "\"nested\": [{},\n  {}],\n   ");
    auto parsed = store::parse_document(text);
    ASSERT_OK(parsed);
    const auto& read = std::get<store::LibraryData>(*parsed);
    ASSERT_EQ(read.tracks.size(), kLongTracks);
    for (std::size_t i = 0; i < kLongTracks; ++i)
        ASSERT_EQ(read.tracks[i].id, doc.tracks[i].id) << i;
    const json::Json* nested = json::get(read.tracks[odd].extra, "nested");
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(json::stringify(*nested), "[{},{}]");
}

// The first edit of a long document read from its file writes the text of that track alone
// anew: the texts of the others are those read, part by part.
TEST(LibraryStoreDocument, AnEditOfALongDocumentRewritesOnlyTheTrackItChanged) {
    StoreFixture f;
    store::LibraryData doc = long_document();
    fs::create_directories(f.root);
    write_file(f.file, store::serialize_document(doc));
    const std::string id = long_track_id(kLongTracks * 3 / 4);
    ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(Rename{id, "renamed"})));
    doc.tracks[kLongTracks * 3 / 4].name = "renamed";
    EXPECT_EQ(read_file(f.file), store::serialize_document(doc));
    auto all = run_awaitable(f.store->ids());
    ASSERT_OK(all);
    ASSERT_EQ(all->size(), kLongTracks);
    EXPECT_EQ(all->back(), long_track_id(kLongTracks - 1));
}

// The check of a long text in parts: parts start between characters, and a bad byte anywhere
// is found.
TEST(LibraryStoreDocument, ALongDocumentIsCheckedForUtf8Whole) {
    store::LibraryData doc = long_document();
    for (auto& t : doc.tracks)
        t.lyrics = [] {
            std::string dashes;
            for (int i = 0; i < 400; ++i)
                dashes += "\u2014";
            return dashes;
        }();
    const std::string text = store::serialize_document(doc);
    {
        StoreFixture f;
        fs::create_directories(f.root);
        write_file(f.file, text);
        auto all = run_awaitable(f.store->ids());
        ASSERT_OK(all);
        EXPECT_EQ(all->size(), kLongTracks);
    }
    for (const std::size_t lyric : {text.find("\u2014", text.size() / 3), text.rfind("\u2014")}) {
        StoreFixture f;
        fs::create_directories(f.root);
        std::string bad = text;
        ASSERT_NE(lyric, std::string::npos);
        bad[lyric + 1] = 'x'; // a lead byte without its continuation
        write_file(f.file, bad);
        auto all = run_awaitable(f.store->ids());
        ASSERT_FALSE(all);
        EXPECT_EQ(all.error().display(), "stream did not contain valid UTF-8");
        EXPECT_EQ(read_file(f.file), bad);
    }
}

TEST(LibraryStoreDocument, WritesLeaveNoTemporaryBehind) {
    StoreFixture f;
    f.add(f.track("a"));
    f.add(f.track("b"));
    EXPECT_EQ(names_in(f.root), std::set<std::string>{"library.json"});
}

} // namespace

} // namespace store_long_test
