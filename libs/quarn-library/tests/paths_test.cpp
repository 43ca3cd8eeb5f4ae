#include "support.hpp"

#include "quarn_library/paths.hpp"
#include "quarn_test/expected.hpp"

namespace paths_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using paths::resolve;
using paths::track_directory_blocking;
using paths::track_storage_blocking;

const std::string kId = "01hf7yat00abcdefghjkmnpqrs";
const std::string kOther = "01hf7yat00zzzzzzzzzzzzzzzz";

struct PathsFixture {
    TempDir dir;
    fs::path root = dir / "tracks";
    PathsFixture() {
        write_file(root / kId / "audio.wav", "RIFF");
        write_file(root / kOther / "audio.wav", "RIFF");
    }
    std::string stored(const std::string& id) const { return (root / id / "audio.wav").string(); }
};

std::string refusal(const error::Result<paths::TrackStorage>& r) {
    return r ? std::string("accepted") : r.error().display();
}

// The outcome of the proof of one track, which the prover of many tracks of the root must give
// alike, with the same folder and audio when it accepts.
std::string proof(const fs::path& root, const std::string& id, const std::string& file_path) {
    const auto one = track_storage_blocking(root, id, file_path);
    const paths::StorageProver prover(root);
    const auto many = prover.prove(id, file_path);
    EXPECT_EQ(refusal(many), refusal(one)) << id << " " << file_path;
    if (one && many) {
        EXPECT_EQ(many->folder(), one->folder());
        EXPECT_EQ(many->audio(), one->audio());
    }
    return refusal(one);
}

TEST(TrackPaths, Resolve) {
    EXPECT_EQ(resolve("/a/./b/../c"), fs::path("/a/c"));
    EXPECT_EQ(resolve("/../x"), fs::path("/x"));
    EXPECT_EQ(resolve("/a/b/"), fs::path("/a/b"));
    EXPECT_EQ(resolve("rel/x"), fs::current_path() / "rel/x");
}

TEST(TrackPaths, InvalidIdentityTouchesNothing) {
    const fs::path nowhere = "/nonexistent/quarn/tracks";
    for (std::string id : {std::string("01HF7YAT00ABCDEFGHJKMNPQRS"), kId.substr(1), kId + "0",
                           std::string("../x")}) {
        auto dir = track_directory_blocking(nowhere, id);
        ASSERT_TRUE(dir);
        EXPECT_FALSE(*dir);
        EXPECT_EQ(proof(nowhere, id, "/nonexistent/quarn/tracks/" + id + "/audio.wav"),
                  "track identity is invalid");
    }
}

TEST(TrackPaths, StoredPathMustNameTheTracksOwnAudio) {
    PathsFixture f;
    struct Case {
        std::string file_path;
        std::string outcome;
    } cases[] = {
        {f.stored(kId), "accepted"},
        {(f.root / kId / ".." / kId / "." / "audio.wav").string(), "accepted"},
        {(f.root / kId / "Audio.wav").string(), "track storage path is outside the library"},
        {(f.root / kId / "sub" / "audio.wav").string(),
         "track storage path is outside the library"},
        {f.stored(kOther), "track storage path is outside the library"},
        {(f.dir / "elsewhere" / kId / "audio.wav").string(),
         "track storage path is outside the library"},
        {kId + "/audio.wav", "track storage path is outside the library"},
        {"", "track storage path is outside the library"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proof(f.root, kId, c.file_path), c.outcome) << c.file_path;
    // The root spelled otherwise, the stored path as written under either spelling, and paths
    // that differ from the written one in a byte or a separator: one outcome from either proof.
    const std::string plain = f.root.string();
    for (const std::string& root :
         {plain, plain + "/", (f.root.parent_path() / "." / "tracks").string()}) {
        for (const std::string& stored :
             {plain + "/" + kId + "/audio.wav", root + "/" + kId + "/audio.wav",
              plain + "//" + kId + "/audio.wav", plain + "/" + kId + "/audio.wa",
              plain + "/" + kId + "/audio.wavx", plain + "/" + kId + "audio.wav",
              plain + "/" + kOther + "/audio.wav"})
            proof(root, kId, stored);
        EXPECT_EQ(proof(root, kId, plain + "/" + kId + "/audio.wav"), "accepted") << root;
    }
    auto ok = track_storage_blocking(f.root, kId, f.stored(kId));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->folder(), fs::canonical(f.root / kId));
    EXPECT_EQ(ok->audio(), fs::canonical(f.root / kId) / "audio.wav");
}

TEST(TrackPaths, MissingThingsAreUnavailable) {
    PathsFixture f;
    const fs::path missing_root = f.dir / "no-such-root";
    auto none = track_directory_blocking(missing_root, kId);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(proof(missing_root, kId, (missing_root / kId / "audio.wav").string()),
              "track storage is unavailable or outside the library");

    const std::string lonely = "01hf7yat00nnnnnnnnnnnnnnnn";
    fs::create_directories(f.root / lonely);
    EXPECT_EQ(proof(f.root, lonely, f.stored(lonely)),
              "track storage is unavailable or outside the library");
    fs::create_directories(f.root / lonely / "audio.wav");
    EXPECT_EQ(proof(f.root, lonely, f.stored(lonely)),
              "track storage is unavailable or outside the library");

    const std::string plain = "01hf7yat00pppppppppppppppp";
    write_file(f.root / plain, "a file where a folder belongs");
    auto file = track_directory_blocking(f.root, plain);
    ASSERT_TRUE(file);
    EXPECT_FALSE(*file);
}

TEST(TrackPaths, LinksAreNeverFollowed) {
    PathsFixture f;
    // A track folder that is a link, to a folder outside or inside the root.
    write_file(f.dir / "outside" / "audio.wav", "RIFF");
    fs::create_directory_symlink(f.dir / "outside", f.root / "01hf7yat00qqqqqqqqqqqqqqqq");
    fs::create_directory_symlink(f.root / kOther, f.root / "01hf7yat00wwwwwwwwwwwwwwww");
    for (std::string id :
         {std::string("01hf7yat00qqqqqqqqqqqqqqqq"), std::string("01hf7yat00wwwwwwwwwwwwwwww")}) {
        auto dir = track_directory_blocking(f.root, id);
        ASSERT_TRUE(dir) << id;
        EXPECT_FALSE(*dir) << id;
        EXPECT_EQ(proof(f.root, id, f.stored(id)),
                  "track storage is unavailable or outside the library")
            << id;
    }
    // An audio file that is a link, even to a file in its own folder.
    const std::string linked = "01hf7yat00mmmmmmmmmmmmmmmm";
    write_file(f.root / linked / "take.wav", "RIFF");
    fs::create_symlink("take.wav", f.root / linked / "audio.wav");
    EXPECT_EQ(proof(f.root, linked, f.stored(linked)),
              "track storage is unavailable or outside the library");
}

TEST(TrackPaths, TroubleOtherThanAbsenceIsAnError) {
    PathsFixture f;
    const fs::path file_root = f.dir / "root-is-a-file";
    write_file(file_root, "x");
    auto dir = track_directory_blocking(file_root, kId);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().display(), "track storage is unavailable");
    ASSERT_NE(dir.error().source(), nullptr);
    EXPECT_EQ(dir.error().source()->display(), std::strerror(ENOTDIR));
    EXPECT_EQ(proof(file_root, kId, (file_root / kId / "audio.wav").string()),
              "track storage is unavailable or outside the library");
}

TEST(TrackPaths, RootWhosePathIsNotUtf8) {
    TempDir dir;
    const fs::path root = dir / std::string("tr\xffks");
    write_file(root / kId / "audio.wav", "RIFF");
    const std::string stored = paths::path_text(root / kId / "audio.wav");
    EXPECT_NE(stored, (root / kId / "audio.wav").string());
    auto ok = track_storage_blocking(root, kId, stored);
    ASSERT_OK(ok);
    EXPECT_TRUE(fs::exists(ok->audio()));
    EXPECT_EQ(ok->audio(), fs::canonical(root) / kId / "audio.wav");
    // Another track's path stays refused under the lossy comparison too.
    EXPECT_EQ(proof(root, kId, paths::path_text(root / kOther / "audio.wav")),
              "track storage path is outside the library");
}

TEST(TrackPaths, AsynchronousForms) {
    PathsFixture f;
    auto dir = run_awaitable(paths::track_directory(f.root, kId));
    ASSERT_TRUE(dir && *dir);
    EXPECT_EQ(**dir, fs::canonical(f.root / kId));
    auto storage = run_awaitable(paths::track_storage(f.root, kId, f.stored(kId)));
    ASSERT_TRUE(storage);
}

} // namespace

} // namespace paths_test
