#pragma once
// The three media routes of the Core: "/v1/media/track/{id}", "/v1/media/stem/{track_id}/
// {set_id}/{role}" and "/v1/media/probe/{kind}". They know nothing of the library or of stems:
// three lookups, which the Core host implements, turn the path parameters into files, and the
// routes serve those with byte ranges. The Core server puts them behind its guard, so origin,
// host and token are checked before a handler here runs.
#include "quarn_media/file.hpp"
#include "quarn_media/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_media::routes {

using file::MediaPath;
using server::MediaResponse;

struct TrackMediaFile {
    MediaPath path;
    std::string format; // the track's format word: "wav", "mp3", "flac" ...
};

enum class ProbeMediaKind { Source, Result };

// "Source" or "Result".
std::string_view debug_text(ProbeMediaKind kind);

// The lookups are called from many requests at once; they answer none rather than fail.
class TrackLookup {
public:
    virtual ~TrackLookup() = default;
    virtual boost::asio::awaitable<std::optional<TrackMediaFile>> track_media(std::string id) = 0;
};

class StemLookup {
public:
    virtual ~StemLookup() = default;
    virtual boost::asio::awaitable<std::optional<MediaPath>>
    stem_file(std::string track_id, std::string set_id, std::string role) = 0;
};

class ProbeLookup {
public:
    virtual ~ProbeLookup() = default;
    virtual boost::asio::awaitable<std::optional<MediaPath>> probe_file(ProbeMediaKind kind) = 0;
};

inline constexpr std::uint64_t kCoreSliceBytes = 1'024'000;

// Built once by the Core host, then shared read-only by every request.
struct MediaRoutes {
    std::shared_ptr<TrackLookup> track_lookup;
    std::shared_ptr<StemLookup> stem_lookup;
    std::shared_ptr<ProbeLookup> probe_lookup;
    std::uint64_t slice_bytes = kCoreSliceBytes; // largest body of one 206 reply
    std::shared_ptr<const file::OnError> on_error;

    // Each checks its parameters, asks its lookup and serves what it names; a bad parameter or
    // an unknown file is a bodiless 404 without asking.
    boost::asio::awaitable<MediaResponse>
    track(std::string method, std::optional<std::string> range, std::string id) const;
    boost::asio::awaitable<MediaResponse> stem(std::string method, std::optional<std::string> range,
                                               std::string track_id, std::string set_id,
                                               std::string role) const;
    boost::asio::awaitable<MediaResponse>
    probe(std::string method, std::optional<std::string> range, std::string kind) const;
    boost::asio::awaitable<MediaResponse> serve(std::string label, std::string method,
                                                std::optional<std::string> range, MediaPath path,
                                                std::string content_type) const;
};

// 1 to 128 characters, each an ASCII letter or digit, "-" or "_".
bool is_identifier(std::string_view text);
// At most 128 characters: segments separated by ".", each a non-empty run of ASCII letters,
// digits, "-" and "_".
bool is_role(std::string_view text);

// The Range header as text: the first one's bytes, invalid UTF-8 replaced by U+FFFD.
std::optional<std::string> range_of(std::optional<std::string_view> raw);

struct MediaRequest {
    std::string method;
    std::string path; // as received, percent-encoded, without the query
    std::optional<std::string> range;
};

class MediaRouter {
public:
    explicit MediaRouter(std::shared_ptr<const MediaRoutes> routes) : routes_(std::move(routes)) {}

    // The path has the shape of one of the three routes (its parameters may still be refused).
    bool claims(std::string_view path) const;
    // Every reply passes through `server::finish`.
    boost::asio::awaitable<MediaResponse> handle(MediaRequest request) const;

private:
    std::shared_ptr<const MediaRoutes> routes_;
};

MediaRouter media_router(MediaRoutes routes);

} // namespace quarn_media::routes
