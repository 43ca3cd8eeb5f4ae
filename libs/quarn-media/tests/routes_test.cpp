// The media routes without a server: planning and slicing (the Range rule itself is tested with
// quarn-http1), and serving real files through the router with lookups of the test's own (the
// Core server tests live with the host).
#include "quarn_media/routes.hpp"

#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace routes_test {

namespace {

using namespace quarn_media;
using routes::MediaPath;
namespace fs = std::filesystem;

TEST(ByteRanges, Planning) {
    using H = std::map<std::string, std::string>;
    auto plan = range::plan_media_response("GET", "bytes=0-99", 1000, "audio/wav");
    EXPECT_EQ(plan.status, 206);
    EXPECT_EQ(plan.headers, (H{{"Accept-Ranges", "bytes"},
                               {"Content-Length", "100"},
                               {"Content-Range", "bytes 0-99/1000"},
                               {"Content-Type", "audio/wav"}}));
    EXPECT_EQ(plan.body, std::make_pair(std::uint64_t{0}, std::uint64_t{99}));

    plan = range::plan_media_response("GET", "bytes=1000-", 1000, "audio/wav");
    EXPECT_EQ(plan.status, 416);
    EXPECT_EQ(plan.headers.at("Content-Range"), "bytes */1000");
    EXPECT_EQ(plan.headers.at("Content-Length"), "0");
    EXPECT_FALSE(plan.body);

    plan = range::plan_media_response("HEAD", "bytes=0-9", 1000, "audio/wav");
    EXPECT_EQ(plan.status, 200);
    EXPECT_EQ(plan.headers.at("Content-Length"), "1000");
    EXPECT_FALSE(plan.body);

    plan = range::plan_media_response("POST", std::nullopt, 1000, "audio/wav");
    EXPECT_EQ(plan.status, 405);
    EXPECT_EQ(plan.headers, (H{{"Allow", "GET, HEAD"}, {"Content-Length", "0"}}));

    plan = range::plan_media_response("get", std::nullopt, 0, "audio/wav");
    EXPECT_EQ(plan.status, 200);
    EXPECT_EQ(plan.headers.at("Content-Length"), "0");
    EXPECT_FALSE(plan.body);
    EXPECT_EQ(range::plan_media_response("GET", "bytes=0-", 0, "x").status, 416);

    const std::uint64_t big = 5'000'000;
    plan = slice::plan_sliced_media_response("GET", "bytes=0-", big, "audio/wav", 1'024'000);
    EXPECT_EQ(plan.headers.at("Content-Range"), "bytes 0-1023999/5000000");
    EXPECT_EQ(plan.headers.at("Content-Length"), "1024000");
    plan = slice::plan_sliced_media_response("GET", "bytes=4500000-", big, "audio/wav", 1'024'000);
    EXPECT_EQ(plan.headers.at("Content-Range"), "bytes 4500000-4999999/5000000");
    plan = slice::plan_sliced_media_response("GET", "bytes=-2000000", big, "audio/wav", 1'024'000);
    EXPECT_EQ(plan.headers.at("Content-Range"), "bytes 3000000-4023999/5000000");
    // A whole-file reply is never cut, and a slice of 0 still serves one byte.
    EXPECT_EQ(slice::plan_sliced_media_response("GET", std::nullopt, big, "x", 10)
                  .headers.at("Content-Length"),
              "5000000");
    EXPECT_EQ(slice::plan_sliced_media_response("GET", "bytes=5-", big, "x", 0)
                  .headers.at("Content-Range"),
              "bytes 5-5/5000000");
}

TEST(MediaFile, ContentTypes) {
    EXPECT_EQ(file::media_mime("wav"), "audio/wav");
    EXPECT_EQ(file::media_mime("WAV"), "audio/wav");
    EXPECT_EQ(file::media_mime("mp3"), "audio/mpeg");
    EXPECT_EQ(file::media_mime("Flac"), "audio/flac");
    EXPECT_EQ(file::media_mime("ogg"), "application/octet-stream");
    auto r =
        file::bodyless(1000, {{"Good", "x"}, {"Bad Name", "y"}, {"Ctl", "a\nb"}, {"Tab", "a\tb"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Good", "x"}, {"Tab", "a\tb"}}));
}

// ---- Serving through the router ------------------------------------------------------------

struct Lookups : routes::TrackLookup, routes::StemLookup, routes::ProbeLookup {
    std::mutex mutex;
    std::map<std::string, routes::TrackMediaFile> tracks;
    std::optional<MediaPath> stem;
    std::map<routes::ProbeMediaKind, MediaPath> probes;
    std::vector<std::string> asked;

    boost::asio::awaitable<std::optional<routes::TrackMediaFile>>
    track_media(std::string id) override {
        std::lock_guard lock(mutex);
        asked.push_back("track " + id);
        auto it = tracks.find(id);
        if (it == tracks.end()) co_return std::nullopt;
        co_return it->second;
    }
    boost::asio::awaitable<std::optional<MediaPath>> stem_file(std::string t, std::string s,
                                                               std::string r) override {
        std::lock_guard lock(mutex);
        asked.push_back("stem " + t + " " + s + " " + r);
        co_return stem;
    }
    boost::asio::awaitable<std::optional<MediaPath>>
    probe_file(routes::ProbeMediaKind kind) override {
        std::lock_guard lock(mutex);
        asked.push_back(std::string("probe ") + std::string(routes::debug_text(kind)));
        auto it = probes.find(kind);
        if (it == probes.end()) co_return std::nullopt;
        co_return it->second;
    }
};

struct Served {
    std::uint16_t status = 0;
    std::map<std::string, std::string> headers; // lower-case names
    bool has_body = false;
    std::string body;
    std::optional<std::error_code> error;
};

struct Fixture {
    quarn_test::TempDir dir;
    std::shared_ptr<Lookups> lookups = std::make_shared<Lookups>();
    std::vector<std::pair<std::string, std::string>> errors; // label, error text
    std::mutex error_mutex;
    routes::MediaRouter router;

    Fixture() : router(make()) {}
    routes::MediaRouter make() {
        routes::MediaRoutes r;
        r.track_lookup = lookups;
        r.stem_lookup = lookups;
        r.probe_lookup = lookups;
        r.on_error = std::make_shared<const file::OnError>(
            [this](std::string_view label, std::error_code e) {
                std::lock_guard lock(error_mutex);
                errors.emplace_back(std::string(label), e.message());
            });
        return routes::media_router(std::move(r));
    }

    void track(const std::string& id, const std::string& relative, const std::string& format) {
        lookups->tracks[id] = {MediaPath{dir.path(), relative}, format};
    }

    // `between` runs after the reply's head and first piece, before the rest is read.
    Served get(std::string method, std::string path,
               std::optional<std::string> range = std::nullopt,
               std::function<void()> between = {}) {
        return quarn_test::run_awaitable(
            collect(std::move(method), std::move(path), std::move(range), std::move(between)));
    }

    boost::asio::awaitable<Served> collect(std::string method, std::string path,
                                           std::optional<std::string> range,
                                           std::function<void()> between) {
        auto handling = router.handle({std::move(method), std::move(path), std::move(range)});
        auto reply = co_await std::move(handling);
        Served out;
        out.status = reply.status;
        for (auto& [n, v] : reply.headers) {
            std::string lower = n;
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out.headers[lower] = v;
        }
        out.has_body = reply.body != nullptr;
        if (!reply.body) co_return out;
        bool first = true;
        for (;;) {
            auto next = reply.body->next();
            auto piece = co_await std::move(next);
            if (!piece) {
                out.error = piece.error();
                break;
            }
            if (piece->empty()) break;
            EXPECT_LE(piece->size(), file::kReadChunk);
            out.body += *piece;
            if (first && between) between();
            first = false;
        }
        co_return out;
    }
};

TEST(MediaRoutes, ServesWholeFilesAndRanges) {
    Fixture f;
    const std::string content = quarn_test::pattern_bytes(1000, 1);
    quarn_test::write_file(f.dir / "t1" / "audio.wav", content);
    f.track("t1", "t1/audio.wav", "wav");

    auto whole = f.get("GET", "/v1/media/track/t1");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, content);
    EXPECT_EQ(whole.headers["content-length"], "1000");
    EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
    EXPECT_EQ(whole.headers["content-type"], "audio/wav");
    EXPECT_EQ(whole.headers["cache-control"], "no-store");
    EXPECT_EQ(whole.headers["referrer-policy"], "no-referrer");
    EXPECT_FALSE(whole.headers.contains("x-content-type-options"));

    auto part = f.get("GET", "/v1/media/track/t1", "bytes=100-199");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, content.substr(100, 100));
    EXPECT_EQ(part.headers["content-range"], "bytes 100-199/1000");
    EXPECT_FALSE(part.headers.contains("x-content-type-options"));

    auto head = f.get("HEAD", "/v1/media/track/t1", "bytes=0-9");
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(head.has_body);
    EXPECT_EQ(head.headers["content-length"], "1000");

    auto lower = f.get("get", "/v1/media/track/t1", "bytes=-10");
    EXPECT_EQ(lower.status, 206);
    EXPECT_EQ(lower.body, content.substr(990));

    auto bad = f.get("GET", "/v1/media/track/t1", "bytes=5-3");
    EXPECT_EQ(bad.status, 416);
    EXPECT_FALSE(bad.has_body);
    EXPECT_EQ(bad.headers["content-range"], "bytes */1000");
    EXPECT_EQ(bad.headers["x-content-type-options"], "nosniff");

    auto post = f.get("POST", "/v1/media/track/t1");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.headers["allow"], "GET, HEAD");
    EXPECT_EQ(post.headers["content-length"], "0");
    EXPECT_EQ(post.headers["x-content-type-options"], "nosniff");
    EXPECT_FALSE(post.headers.contains("content-type"));
    // The method is judged only once a file is found.
    auto unknown = f.get("DELETE", "/v1/media/track/nope");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.headers["content-length"], "0");
    EXPECT_EQ(unknown.headers["cache-control"], "no-store");
    EXPECT_EQ(unknown.headers["x-content-type-options"], "nosniff");
    EXPECT_TRUE(f.errors.empty());
}

TEST(MediaRoutes, LongFilesComeInSlices) {
    Fixture f;
    const std::string content = quarn_test::pattern_bytes(5'000'000, 2);
    quarn_test::write_file(f.dir / "long.mp3", content);
    f.track("long", "long.mp3", "mp3");
    auto first = f.get("GET", "/v1/media/track/long", "bytes=0-");
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.headers["content-range"], "bytes 0-1023999/5000000");
    EXPECT_EQ(first.headers["content-type"], "audio/mpeg");
    EXPECT_EQ(first.body, content.substr(0, 1'024'000));
    auto tail = f.get("GET", "/v1/media/track/long", "bytes=-2000000");
    EXPECT_EQ(tail.headers["content-range"], "bytes 3000000-4023999/5000000");
    EXPECT_EQ(tail.body, content.substr(3'000'000, 1'024'000));
    auto end = f.get("GET", "/v1/media/track/long", "bytes=4500000-");
    EXPECT_EQ(end.body, content.substr(4'500'000));
    // Without a Range header the whole file streams in one reply.
    EXPECT_EQ(f.get("GET", "/v1/media/track/long").body, content);
}

TEST(MediaRoutes, FilesThatChangeWhileStreaming) {
    Fixture f;
    const std::string content = quarn_test::pattern_bytes(300'000, 3);
    const auto path = f.dir / "a.wav";
    quarn_test::write_file(path, content);
    f.track("a", "a.wav", "wav");
    // Shrunk after the head was sent: the body ends early, without an error.
    auto shrunk = f.get("GET", "/v1/media/track/a", std::nullopt,
                        [&] { ASSERT_EQ(::truncate(path.c_str(), 100'000), 0); });
    EXPECT_EQ(shrunk.headers["content-length"], "300000");
    EXPECT_FALSE(shrunk.error);
    EXPECT_EQ(shrunk.body, content.substr(0, 100'000));
    // Grown: nothing beyond the planned interval is sent.
    quarn_test::write_file(path, content);
    auto grown = f.get("GET", "/v1/media/track/a", std::nullopt, [&] {
        std::FILE* out = std::fopen(path.c_str(), "a");
        std::fputs("more bytes", out);
        std::fclose(out);
    });
    EXPECT_EQ(grown.body, content);
}

TEST(MediaRoutes, ParametersAreCheckedBeforeAnyLookup) {
    Fixture f;
    const std::vector<std::string> refused = {
        "/v1/media/track/" + std::string(129, 'a'),
        "/v1/media/track/a.b",
        "/v1/media/track/a%2Fb",
        "/v1/media/track/a%25b",
        "/v1/media/track/%FF",
        "/v1/media/track/%zz",
        "/v1/media/stem/t/s/.wav",
        "/v1/media/stem/t/s/vocals.",
        "/v1/media/stem/t/s/a..b",
        "/v1/media/stem/t/s.1/stem.vocals",
        "/v1/media/stem/t/s/" + std::string(129, 'r'),
        "/v1/media/probe/Source",
        "/v1/media/probe/other",
    };
    for (const auto& path : refused) {
        auto r = f.get("GET", path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << path;
    }
    EXPECT_TRUE(f.lookups->asked.empty());
    // An upper-case track id reaches the track lookup as it is; the stem route lowercases it.
    f.get("GET", "/v1/media/track/" + std::string(128, 'A'));
    f.get("GET", "/v1/media/stem/TrAcK/Set_1/stem.vocals");
    f.get("GET", "/v1/media/stem/t/s/vocals");
    f.get("GET", "/v1/media/stem/t/s/vocals.wav");
    f.get("GET", "/v1/media/probe/source");
    EXPECT_EQ(
        f.lookups->asked,
        (std::vector<std::string>{"track " + std::string(128, 'A'), "stem track Set_1 stem.vocals",
                                  "stem t s vocals", "stem t s vocals.wav", "probe Source"}));
    // Shapes that are not the routes' are not claimed at all.
    for (const auto* path : {"/v1/media/track/", "/v1/media/track/a/b", "/v1/media/stem/a/b",
                             "/v1/media/stem/a//b", "/v1/media/other/x", "/v1/media", "/v1/ipc/x"})
        EXPECT_FALSE(f.router.claims(path)) << path;
    EXPECT_TRUE(f.router.claims("/v1/media/track/%zz"));
}

TEST(MediaRoutes, StemsAndProbesAreWav) {
    Fixture f;
    quarn_test::write_file(f.dir / "stems" / "s1" / "vocals.wav", "stem bytes");
    f.lookups->stem = MediaPath{f.dir.path(), "stems/s1/vocals.wav"};
    auto stem = f.get("GET", "/v1/media/stem/T1/s1/stem.vocals");
    EXPECT_EQ(stem.status, 200);
    EXPECT_EQ(stem.headers["content-type"], "audio/wav");
    EXPECT_EQ(stem.body, "stem bytes");
    // The probe's file may not exist yet: a plain 404, nothing reported.
    f.lookups->probes[routes::ProbeMediaKind::Result] =
        MediaPath{f.dir.path(), "engine-actions-probe/result.wav"};
    EXPECT_EQ(f.get("GET", "/v1/media/probe/result").status, 404);
    quarn_test::write_file(f.dir / "engine-actions-probe" / "result.wav", "RIFF");
    auto probe = f.get("GET", "/v1/media/probe/result");
    EXPECT_EQ(probe.body, "RIFF");
    EXPECT_EQ(probe.headers["content-type"], "audio/wav");
    for (auto [format, type] : {std::pair{"WAV", "audio/wav"},
                                {"flac", "audio/flac"},
                                {"ogg", "application/octet-stream"}}) {
        f.track(format, "stems/s1/vocals.wav", format);
        EXPECT_EQ(f.get("HEAD", std::string("/v1/media/track/") + format).headers["content-type"],
                  type);
    }
    EXPECT_TRUE(f.errors.empty());
}

TEST(MediaRoutes, WhatIsNotARegularFileReachableWithoutLinks) {
    Fixture f;
    fs::create_directories(f.dir / "folder");
    f.track("dir", "folder", "wav");
    EXPECT_EQ(f.get("GET", "/v1/media/track/dir").status, 404);
    ASSERT_EQ(::mkfifo((f.dir / "fifo").c_str(), 0600), 0);
    f.track("fifo", "fifo", "wav"); // opening does not wait for a writer
    EXPECT_EQ(f.get("GET", "/v1/media/track/fifo").status, 404);
    f.track("gone", "missing/audio.wav", "wav");
    EXPECT_EQ(f.get("GET", "/v1/media/track/gone").status, 404);
    EXPECT_TRUE(f.errors.empty());

    // A link anywhere on the way is refused and reported, even one that stays inside.
    quarn_test::write_file(f.dir / "real.wav", "x");
    fs::create_symlink(f.dir / "real.wav", f.dir / "link.wav");
    f.track("link", "link.wav", "wav");
    EXPECT_EQ(f.get("GET", "/v1/media/track/link").status, 404);
    fs::create_directory_symlink(f.dir / "folder", f.dir / "via");
    quarn_test::write_file(f.dir / "folder" / "in.wav", "y");
    f.lookups->stem = MediaPath{f.dir.path(), "via/in.wav"};
    EXPECT_EQ(f.get("GET", "/v1/media/stem/Tx/s/stem.bass").status, 404);
    f.track("escape", "../outside.wav", "wav");
    EXPECT_EQ(f.get("GET", "/v1/media/track/escape").status, 404);
    ASSERT_EQ(f.errors.size(), 3u);
    EXPECT_EQ(f.errors[0].first, "track link");
    EXPECT_EQ(f.errors[1].first, "stem tx/s/stem.bass");
    EXPECT_EQ(f.errors[2].first, "track escape");

    if (::geteuid() != 0) {
        quarn_test::write_file(f.dir / "locked.wav", "z");
        ::chmod((f.dir / "locked.wav").c_str(), 0);
        f.track("locked", "locked.wav", "wav");
        EXPECT_EQ(f.get("GET", "/v1/media/track/locked").status, 404);
        ASSERT_EQ(f.errors.size(), 4u);
        EXPECT_EQ(f.errors[3].first, "track locked");
    }
}

} // namespace

} // namespace routes_test
