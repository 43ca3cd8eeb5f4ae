#include "quarn_core/host/media.hpp"

#include "quarn_core/host/core_host.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_library/analysis/supervisor.hpp"
#include "quarn_media/analysis.hpp"
#include "quarn_media/level.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_stems/ids.hpp"
#include "quarn_stems/promote.hpp"
#include "quarn_storage/confine.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace quarn_core::host {

namespace mr = quarn_media::routes;
using quarn_media::file::MediaPath;

mr::MediaRoutes CoreHost::media_routes() {
    auto lookups = std::make_shared<media::HostMedia>(weak_from_this());
    mr::MediaRoutes routes;
    routes.track_lookup = lookups;
    routes.stem_lookup = lookups;
    routes.probe_lookup = lookups;
    routes.slice_bytes = mr::kCoreSliceBytes;
    routes.on_error = std::make_shared<const quarn_media::file::OnError>(
        [log = log_](std::string_view label, std::error_code error) {
            if (label.size() >= 6 && label.starts_with("track ")) {
                log.warn(media::kTarget, "library media read failed",
                         {{"trackId", quarn_json::Value(label.substr(6))},
                          {"error", quarn_json::Value(error.message())}});
            } else {
                log.warn(media::kTarget, "media read failed",
                         {{"media", quarn_json::Value(label)},
                          {"error", quarn_json::Value(error.message())}});
            }
        });
    return routes;
}

boost::asio::awaitable<std::optional<quarn_library::service::ProcessorInput>>
CoreHost::track_input(std::string id) const {
    auto library = library_;
    auto asking = library->get_processor_input(std::move(id));
    auto input = co_await std::move(asking);
    if (!input) co_return std::nullopt;
    co_return std::move(*input);
}

} // namespace quarn_core::host

namespace quarn_core::host::media {

namespace {

namespace fs = std::filesystem;

// Lower-cased by ASCII folding; no other character lower-cases to a letter of "wav".
bool is_wav_format(std::string_view format) {
    if (format.size() != 3) return false;
    std::string lower(format);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "wav";
}

// The file beneath its root, without a link, when it is a regular file.
std::optional<quarn_storage::UniqueFd> open_regular(const MediaPath& path) {
    auto root = quarn_storage::confine::open_root(path.root);
    if (!root) return std::nullopt;
    auto fd =
        quarn_storage::confine::open_beneath(root->get(), path.relative, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::move(*fd);
}

template <class F> boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> off_thread(F f) {
    try {
        auto job = quarn_async::run_blocking(std::move(f));
        co_return co_await std::move(job);
    } catch (...) {
    }
    // A failed blocking job ("background task failed") answers like any other failure.
    co_return std::nullopt;
}

class Streamed final : public quarn_core::server::BodyStream {
public:
    explicit Streamed(std::shared_ptr<quarn_media::server::BodyStream> inner)
        : inner_(std::move(inner)) {}
    boost::asio::awaitable<std::expected<std::string, std::error_code>> next() override {
        auto reading = inner_->next();
        co_return co_await std::move(reading);
    }

private:
    std::shared_ptr<quarn_media::server::BodyStream> inner_;
};

class ServerMedia final : public quarn_core::server::MediaRoutes {
public:
    explicit ServerMedia(mr::MediaRouter router) : router_(std::move(router)) {}

    bool claims(std::string_view path) const override { return router_.claims(path); }

    boost::asio::awaitable<quarn_core::server::Response>
    handle(quarn_core::server::Request request) override {
        mr::MediaRequest asked{std::move(request.method), std::move(request.path),
                               mr::range_of(request.headers.first_raw("range"))};
        auto handling = router_.handle(std::move(asked));
        auto reply = co_await std::move(handling);
        quarn_core::server::Response out;
        out.status = reply.status;
        out.headers = std::move(reply.headers);
        // Every media reply states its own length: the file's, the interval's, or 0.
        out.declared_length = true;
        if (reply.body) out.stream = std::make_shared<Streamed>(std::move(reply.body));
        co_return out;
    }

private:
    mr::MediaRouter router_;
};

// The supervisor behind the host's seam, which adds its shutdown to the library's interface.
class WaveformAnalysis final : public seams::TrackAnalysisService {
public:
    explicit WaveformAnalysis(
        std::shared_ptr<quarn_library::analysis::supervisor::TrackAnalysis> inner)
        : inner_(std::move(inner)) {}
    boost::asio::awaitable<Outcome> ensure(quarn_library::store::TrackRecord record) override {
        return inner_->ensure(std::move(record));
    }
    void schedule(quarn_library::store::TrackRecord record, FollowUp follow_up) override {
        inner_->schedule(std::move(record), std::move(follow_up));
    }
    boost::asio::awaitable<void> cancel_jobs(std::string id) override {
        return inner_->cancel_jobs(std::move(id));
    }
    void release(std::string_view id) override { inner_->release(id); }
    boost::asio::awaitable<void> shutdown() override { return inner_->shutdown(); }

private:
    std::shared_ptr<quarn_library::analysis::supervisor::TrackAnalysis> inner_;
};

} // namespace

std::shared_ptr<seams::TrackAnalysisService> track_analysis(boost::asio::any_io_executor executor) {
    namespace sv = quarn_library::analysis::supervisor;
    sv::Analyzer analyzer = [](std::span<const std::byte> bytes)
        -> std::expected<quarn_contract::media::AudioAnalysis, std::string> {
        auto analysed = quarn_media::analysis::analyze_wav(bytes, 4096);
        if (!analysed) return std::unexpected(std::string(analysed.error().code()));
        return std::move(*analysed);
    };
    return std::make_shared<WaveformAnalysis>(sv::TrackAnalysis::with_timeout(
        std::move(analyzer), std::chrono::seconds(120), std::move(executor)));
}

namespace {

std::expected<quarn_library::output_level::OutputLevel, std::string>
library_level(const quarn_media::level::Result<quarn_media::level::OutputLevel>& level) {
    if (!level) return std::unexpected(std::string(level.error().code()));
    return quarn_library::output_level::OutputLevel{level->true_peak_dbtp, level->loudness_lufs,
                                                    level->gain_db};
}

// The media library's feed behind the library's seam.
class LevelFeed final : public quarn_library::output_level::LevelFeed {
public:
    explicit LevelFeed(const quarn_library::output_level::FeedFormat& f) : feed_(facts_of(f)) {}
    void push(std::span<const std::byte> data) override { feed_.push(data); }
    std::expected<quarn_library::output_level::OutputLevel, std::string>
    finish(std::span<const std::byte> wav) override {
        return library_level(feed_.finish(wav));
    }

private:
    static quarn_media::wav::WavFacts facts_of(const quarn_library::output_level::FeedFormat& f) {
        quarn_media::wav::WavFacts facts;
        facts.codec = quarn_contract::media::WavCodec::Pcm;
        facts.channels = f.channels;
        facts.sample_rate_hz = f.sample_rate;
        facts.bits_per_sample = f.bits;
        facts.block_align_bytes = static_cast<std::uint32_t>(f.channels) * (f.bits / 8);
        facts.frames = f.frames;
        return facts;
    }

    quarn_media::level::OutputLevelFeed feed_;
};

} // namespace

seams::Media services() {
    seams::Media m;
    m.parse_wav = [](std::span<const std::byte> bytes) {
        return quarn_media::wav::try_parse_wav(bytes);
    };
    m.level_meter = [](std::span<const std::byte> wav) {
        return library_level(quarn_media::level::measure_output_level(wav));
    };
    m.level_feed = [](const quarn_library::output_level::FeedFormat& format)
        -> std::unique_ptr<quarn_library::output_level::LevelFeed> {
        return std::make_unique<LevelFeed>(format);
    };
    return m;
}

std::shared_ptr<quarn_core::server::MediaRoutes> server_routes(mr::MediaRoutes routes) {
    return std::make_shared<ServerMedia>(mr::media_router(std::move(routes)));
}

MediaPath track_audio(const fs::path& proven_audio) {
    const fs::path folder = proven_audio.parent_path();
    return MediaPath{folder.parent_path(), (folder.filename() / proven_audio.filename()).string()};
}

bool WavCheck::is_wav(const MediaPath& audio) {
    auto fd = open_regular(audio);
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return false;
    const Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    {
        std::lock_guard lock(mutex_);
        if (auto it = known_.find(key); it != known_.end()) return it->second;
    }
    auto facts = quarn_media::wav::parse_wav_fd(fd->get());
    // A failed read says nothing about the file: it is tried again next time.
    if (!facts && facts.error().code == "read_failed") return false;
    std::lock_guard lock(mutex_);
    ++reads_;
    if (known_.size() >= kMaxEntries) known_.clear();
    known_[key] = facts.has_value();
    return facts.has_value();
}

std::size_t WavCheck::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

boost::asio::awaitable<std::optional<mr::TrackMediaFile>> HostMedia::track_media(std::string id) {
    auto host = host_.lock();
    if (!host) co_return std::nullopt;
    auto asking = host->track_input(id);
    auto input = co_await std::move(asking);
    if (input) co_return mr::TrackMediaFile{track_audio(input->audio_path), input->format};
    // Only classifies the refusal for the log; its path is never served.
    auto library = host->library();
    auto checking = library->track_audio_file(id);
    auto audio = co_await std::move(checking);
    if (!audio) {
        const std::string error = audio.error().display();
        if (!error.starts_with("unknown track "))
            host->log().warn(
                kTarget, "refused unsafe library media path",
                {{"trackId", quarn_json::Value(id)}, {"error", quarn_json::Value(error)}});
    }
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<MediaPath>>
HostMedia::stem_file(std::string track_id, std::string set_id, std::string role_word) {
    const auto role = quarn_stems::promote::stem_role_from_str(role_word);
    if (!role) co_return std::nullopt;
    auto host = host_.lock();
    if (!host) co_return std::nullopt;
    auto asking = host->track_input(std::move(track_id));
    auto input = co_await std::move(asking);
    if (!input || !is_wav_format(input->format)) co_return std::nullopt;
    const MediaPath audio = track_audio(input->audio_path);
    if (!input->audio) {
        // Without facts in the record, the source must prove to be WAV.
        auto checking = off_thread([check = wav_, audio] { return check->is_wav(audio); });
        auto is_wav = co_await std::move(checking);
        if (!is_wav || !*is_wav) co_return std::nullopt;
    }
    if (!input->audio_path.has_parent_path()) co_return std::nullopt;
    if (!quarn_stems::ids::is_transform_job_id_str(set_id)) co_return std::nullopt;
    auto listing = off_thread([folder = input->audio_path.parent_path(), id = input->track_id] {
        return quarn_stems::promote::read_stem_sets(folder, id);
    });
    auto sets = co_await std::move(listing);
    if (!sets) co_return std::nullopt;
    for (const auto& set : *sets) {
        if (set.id != set_id) continue;
        for (const auto& file : set.files) {
            if (file.role != *role) continue;
            const fs::path folder = fs::path(audio.relative).parent_path();
            MediaPath candidate{audio.root, (folder / "stems" / set.id / file.file).string()};
            auto probing = off_thread([candidate] { return open_regular(candidate).has_value(); });
            auto regular = co_await std::move(probing);
            if (!regular || !*regular) co_return std::nullopt;
            co_return candidate;
        }
        co_return std::nullopt;
    }
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<MediaPath>> HostMedia::probe_file(mr::ProbeMediaKind kind) {
    auto host = host_.lock();
    if (!host) co_return std::nullopt;
    // Whether it exists is the route's question.
    co_return MediaPath{host->heavy_root(), kind == mr::ProbeMediaKind::Source
                                                ? "engine-actions-probe/source.wav"
                                                : "engine-actions-probe/result.wav"};
}

} // namespace quarn_core::host::media
