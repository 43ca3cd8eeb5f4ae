// The Core's measurer of a stem set's files: each stem's levels, envelope and facts, and its tempo
// (drums) or key (the rest) estimate, worked out on the blocking pool.
#include "quarn_core/host/stems.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/oneshot.hpp"
#include "quarn_media/analysis.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_processors/builtin/decode.hpp"
#include "quarn_processors/builtin/dsp.hpp"
#include "quarn_processors/builtin/key.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/pread.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace quarn_core::host::stem_measure {

namespace asio = boost::asio;
using quarn_stems::measure::StemFileToMeasure;
using quarn_stems::measure::StemMeasurement;

double level_db(double amplitude) {
    if (!(amplitude > 0.000001)) return -120.0;
    const double db = std::floor(20.0 * std::log10(amplitude) * 10.0 + 0.5) / 10.0;
    return std::max(db, -120.0);
}

namespace {

double round3(double v) {
    return std::floor(v * 1000.0 + 0.5) / 1000.0;
}

} // namespace

// The bytes of the data chunk read at once: whole frames, well inside the caches.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

namespace {

using quarn_contract::media::WavFacts;
using quarn_contract::sdk_types::StemRole;

// A stem file open for its measuring, with the facts its header gives.
struct OpenStem {
    quarn_storage::UniqueFd fd;
    WavFacts facts;
};

StemResult<OpenStem> open_stem(const StemFileToMeasure& file) {
    auto fd = quarn_storage::open_regular(file.path, false);
    if (!fd) return std::unexpected(StemError::io(fd.error()));
    auto facts = quarn_media::wav::parse_wav_fd(fd->get());
    if (!facts) return std::unexpected(StemError::msg(facts.error().message));
    return OpenStem{std::move(*fd), std::move(*facts)};
}

// The data chunk's whole frames handed to `take` a piece at a time, each while it is in the
// caches: a stem of a song is tens of megabytes, which would otherwise be read into memory of its
// own and then gone over again. A failure of `take` ends the reading with it; so does a short
// read (the file was cut short meanwhile), without one.
template <class Take> StemResult<void> read_frames(const OpenStem& stem, Take&& take) {
    const WavFacts& facts = stem.facts;
    const std::size_t align = facts.block_align_bytes;
    std::vector<std::byte> piece(std::max(align, kPieceBytes / align * align));
    const std::uint64_t end = facts.data_offset + facts.data_bytes;
    for (std::uint64_t at = facts.data_offset; at < end;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - at));
        auto read = quarn_storage::pread_full(stem.fd.get(), reinterpret_cast<char*>(piece.data()),
                                              want, at);
        if (!read) return std::unexpected(StemError::io(read.error()));
        const std::size_t got = *read;
        if (auto taken = take(std::span<const std::byte>(piece.data(), got / align * align));
            !taken)
            return taken;
        if (got < want) break;
        at += want;
    }
    return {};
}

// The levels, envelope and facts of a stem; no estimates.
StemResult<StemMeasurement> measure_levels(const OpenStem& stem, StemRole role) {
    // The levels alone: the audible bounds are not part of a stem's record.
    auto levels = quarn_media::analysis::WavLevelsPass::start(stem.facts, kPeakBuckets);
    if (!levels) return std::unexpected(StemError::msg(levels.error().display()));
    auto read = read_frames(stem, [&](std::span<const std::byte> frames) -> StemResult<void> {
        // Short only where the file was cut short meanwhile: the pass's end refuses it then.
        if (auto added = levels->add(frames); !added)
            return std::unexpected(StemError::msg(added.error().display()));
        return {};
    });
    if (!read) return std::unexpected(read.error());
    auto analysis = std::move(*levels).finish();
    if (!analysis) return std::unexpected(StemError::msg(analysis.error().display()));

    StemMeasurement m;
    m.role = role;
    m.peak_db = level_db(analysis->peak_amplitude);
    m.rms_db = level_db(analysis->rms_amplitude);
    m.silent = m.peak_db < kSilentBelowDb;
    m.frames = analysis->source.frames;
    m.duration_sec = analysis->source.duration_sec;
    m.sample_rate_hz = analysis->source.sample_rate_hz;
    m.channels = analysis->source.channels;
    for (double v : analysis->peaks.min)
        m.peaks_min.push_back(round3(v));
    for (double v : analysis->peaks.max)
        m.peaks_max.push_back(round3(v));
    return m;
}

// A stem's tempo (drums) or key (the rest) estimate.
struct Estimate {
    std::optional<quarn_contract::stems::StemMeasuredBpm> bpm;
    std::optional<quarn_contract::stems::StemMeasuredKey> key;
};

// The estimate of the stem's mono decode, worked out piece by piece as the decode goes, so that
// the stem's signal is never held whole. An estimate the detectors cannot give, or a decode that
// refuses the samples, is left out; it does not fail the stem. A read that fails does.
StemResult<Estimate> estimate(const OpenStem& stem, StemRole role) {
    namespace builtin = quarn_processors::builtin;
    builtin::decode::MonoFrames mono(stem.facts);
    const auto samples = static_cast<std::size_t>(mono.samples());
    const double rate = builtin::decode::kRate;
    std::optional<builtin::dsp::FluxFrames> flux;
    std::optional<builtin::key_chroma::PeakFrames> peaks;
    if (role == StemRole::Drums)
        flux.emplace(samples);
    else
        peaks.emplace(samples, rate);
    auto detect = [&](std::span<const float> signal) {
        if (flux)
            flux->add(signal);
        else
            peaks->add(signal);
    };
    bool mono_ok = true;
    auto read = read_frames(stem, [&](std::span<const std::byte> frames) -> StemResult<void> {
        if (!mono_ok) return {};
        auto signal = mono.add({reinterpret_cast<const char*>(frames.data()), frames.size()});
        if (signal)
            detect(*signal);
        else
            mono_ok = false;
        return {};
    });
    if (!read) return std::unexpected(read.error());
    Estimate out;
    if (!mono_ok) return out;
    auto last = mono.finish();
    if (!last) return out;
    detect(*last);
    if (flux) {
        if (auto bpm = builtin::dsp::tempo_of_flux(std::move(*flux).finish(), rate))
            out.bpm = quarn_contract::stems::StemMeasuredBpm{bpm->bpm, bpm->confidence};
    } else if (auto key = builtin::key::key_of(std::move(*peaks).finish())) {
        out.key =
            quarn_contract::stems::StemMeasuredKey{key->pitch_class, key->mode, key->confidence};
    }
    return out;
}

// The two halves' results as one measurement: the levels' failure first, then the estimate's;
// a silent stem gets no estimate.
StemResult<StemMeasurement> joined(StemResult<StemMeasurement> levels,
                                   StemResult<Estimate> estimated) {
    if (!levels || levels->silent) return levels;
    if (!estimated) return std::unexpected(std::move(estimated.error()));
    levels->bpm = estimated->bpm;
    levels->key = estimated->key;
    return levels;
}

} // namespace

StemResult<StemMeasurement> measure_file(const StemFileToMeasure& file) {
    auto stem = open_stem(file);
    if (!stem) return std::unexpected(stem.error());
    auto levels = measure_levels(*stem, file.role);
    if (!levels || levels->silent) return levels;
    return joined(std::move(levels), estimate(*stem, file.role));
}

asio::awaitable<StemResult<std::vector<StemMeasurement>>>
WorkerMeasurer::measure(std::vector<StemFileToMeasure> files) {
    using Outcome = StemResult<std::vector<StemMeasurement>>;
    auto [sender, receiver] = quarn_async::oneshot<Outcome>();
    // Each file is measured in two tasks on the blocking pool, all side by side: its levels, and
    // its mono decode with the estimate, each reading the data itself (the file is opened once,
    // by whichever starts first). Split so, the pool's few threads stay busy to the end, where
    // with a whole stem per task the last stems were measured one after another. The last task
    // to end answers: the first failure in the order given, else every measurement in that
    // order.
    struct Stem {
        StemFileToMeasure file;
        std::once_flag opening;
        StemResult<OpenStem> open = std::unexpected(StemError::msg("background task failed"));
        StemResult<StemMeasurement> levels =
            std::unexpected(StemError::msg("background task failed"));
        StemResult<Estimate> estimated = std::unexpected(StemError::msg("background task failed"));

        const StemResult<OpenStem>& opened() {
            std::call_once(opening, [this] { open = open_stem(file); });
            return open;
        }
    };
    struct Pending {
        explicit Pending(quarn_async::OneshotSender<Outcome> s, std::vector<StemFileToMeasure> f)
            : stems(f.size()), left(2 * f.size()), sender(std::move(s)) {
            for (std::size_t i = 0; i < f.size(); ++i)
                stems[i].file = std::move(f[i]);
        }
        std::mutex mutex;
        std::vector<Stem> stems;
        std::size_t left;
        quarn_async::OneshotSender<Outcome> sender;

        // One task has ended: the last answers.
        void ended() {
            std::lock_guard lock(mutex);
            if (--left > 0) return;
            Outcome out = std::vector<StemMeasurement>{};
            for (auto& stem : stems) {
                auto m = joined(std::move(stem.levels), std::move(stem.estimated));
                if (!m) {
                    out = std::unexpected(std::move(m.error()));
                    break;
                }
                out->push_back(std::move(*m));
            }
            sender.send(std::move(out));
        }
    };
    auto pending = std::make_shared<Pending>(std::move(sender), std::move(files));
    if (pending->stems.empty()) pending->sender.send(std::vector<StemMeasurement>{});
    // A task's own failure is its half's: "background task failed", or what it threw.
    auto guarded = [](auto half) -> decltype(half()) {
        try {
            return half();
        } catch (const std::exception& e) {
            return std::unexpected(StemError::msg(e.what()));
        } catch (...) { // answered as "background task failed"
        }
        return std::unexpected(StemError::msg("background task failed"));
    };
    // Each stem's `slot` filled by `half` in a task of its own. Not awaited, so that a measurement
    // that outlives the limit is left to finish on its own; its result is dropped.
    auto post_halves = [&](auto slot, auto half) {
        for (std::size_t i = 0; i < pending->stems.size(); ++i)
            quarn_async::post_blocking([pending, i, guarded, slot, half] {
                auto& stem = pending->stems[i];
                stem.*slot = guarded([&]() -> std::remove_cvref_t<decltype(stem.*slot)> {
                    const auto& open = stem.opened();
                    if (!open) return std::unexpected(open.error());
                    return half(*open, stem.file.role);
                });
                pending->ended();
            });
    };
    // The estimates, the longer halves, are started first.
    post_halves(&Stem::estimated, estimate);
    post_halves(&Stem::levels, measure_levels);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit_);
    auto waiting = receiver.receive();
    auto timing = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(waiting) || std::move(timing));
    if (first.index() == 1) co_return std::unexpected(StemError::msg(std::string(kTimedOut)));
    auto& received = std::get<0>(first);
    if (!received) co_return std::unexpected(StemError::msg("background task failed"));
    co_return std::move(*received);
}

} // namespace quarn_core::host::stem_measure
