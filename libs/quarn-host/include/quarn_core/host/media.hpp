#pragma once
// The Core host's side of the media routes and of the media library: the track, stem and probe
// lookups behind "/v1/media/...", the routes' place in the Core server, and the strict WAV reader
// and output level meter that the track library is given.
//
// Every lookup answers none rather than an error, so a caller can never tell an unknown track
// from a refused one; the only traces are warnings in the Core log. Files are always named
// relative to the folder they belong to (the tracks root, the heavy-data root) and opened beneath
// it without following links.
#include "quarn_core/host/seams.hpp"
#include "quarn_core/server.hpp"

#include "quarn_media/routes.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace quarn_core::host {
class CoreHost;
}

namespace quarn_core::host::media {

inline constexpr std::string_view kTarget = "quarn_core::host::media";

// The media library's strict reader (`try_parse_wav`) and output level meter (errors as their
// code), for `HostServices::media`.
seams::Media services();

// The waveform analysis supervisor over the media library's analyser (4096 envelope buckets,
// failures as their code) with a 120 s time-out, for `HostServices::track_analysis`. Its jobs run
// on `executor`.
std::shared_ptr<seams::TrackAnalysisService> track_analysis(boost::asio::any_io_executor executor);

// The routes in the Core server: the media router behind the server's guard, its replies
// streamed with the lengths they declare.
std::shared_ptr<quarn_core::server::MediaRoutes>
server_routes(quarn_media::routes::MediaRoutes routes);

// Whether a track's audio is a WAV file the strict reader accepts, remembered per file identity
// (device, inode, size, modification time) so that repeated requests for the stems of one track
// do not read its source again. Only the chunk headers are read. Safe for concurrent use.
class WavCheck {
public:
    // Blocking: run it on the blocking pool.
    bool is_wav(const quarn_media::file::MediaPath& audio);
    std::size_t reads() const;

private:
    using Key = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>;
    static constexpr std::size_t kMaxEntries = 4096;
    mutable std::mutex mutex_;
    std::map<Key, bool> known_;
    std::size_t reads_ = 0;
};

// The host's lookups. Held by the routes; the host is held weakly, and once it is gone every
// lookup answers none.
class HostMedia final : public quarn_media::routes::TrackLookup,
                        public quarn_media::routes::StemLookup,
                        public quarn_media::routes::ProbeLookup {
public:
    explicit HostMedia(std::weak_ptr<CoreHost> host) : host_(std::move(host)) {}

    boost::asio::awaitable<std::optional<quarn_media::routes::TrackMediaFile>>
    track_media(std::string id) override;
    boost::asio::awaitable<std::optional<quarn_media::file::MediaPath>>
    stem_file(std::string track_id, std::string set_id, std::string role) override;
    boost::asio::awaitable<std::optional<quarn_media::file::MediaPath>>
    probe_file(quarn_media::routes::ProbeMediaKind kind) override;

    const WavCheck& wav_check() const noexcept { return *wav_; }

private:
    std::weak_ptr<CoreHost> host_;
    // Shared with checks still running on the blocking pool.
    std::shared_ptr<WavCheck> wav_ = std::make_shared<WavCheck>();
};

// A track's audio file named beneath the tracks root: "<id>/audio.wav" under the root that the
// library's proven path lies in.
quarn_media::file::MediaPath track_audio(const std::filesystem::path& proven_audio);

} // namespace quarn_core::host::media
