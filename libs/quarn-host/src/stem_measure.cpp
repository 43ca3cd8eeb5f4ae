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
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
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

// The bytes of the data chunk read at once: whole frames, well inside the caches.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// The parts a stem's estimate is split into on the blocking pool: a few for each of its threads,
// so that the pool's threads stay busy to the end of the set, whichever stem is measured last.
constexpr std::size_t kEstimateParts = 8;

using quarn_contract::media::WavFacts;
using quarn_contract::sdk_types::StemRole;
namespace builtin = quarn_processors::builtin;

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

// The data chunk's whole frames `first` … `end` − 1 handed to `take` a piece at a time, each while
// it is in the caches: a stem of a song is tens of megabytes, which would otherwise be read into
// memory of its own and then gone over again. A failure of `take` ends the reading with it; so
// does a short read (the file was cut short meanwhile), without one.
template <class Take>
StemResult<void> read_frames(const OpenStem& stem, std::uint64_t first, std::uint64_t end,
                             Take&& take) {
    const WavFacts& facts = stem.facts;
    const std::size_t align = facts.block_align_bytes;
    const std::uint64_t last = facts.data_offset + std::min(end, facts.frames) * align;
    std::uint64_t at = facts.data_offset + std::min(first, facts.frames) * align;
    if (at >= last) return {};
    std::vector<std::byte> piece(static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max(align, kPieceBytes / align * align), last - at)));
    while (at < last) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), last - at));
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
    auto read = read_frames(stem, 0, stem.facts.frames,
                            [&](std::span<const std::byte> frames) -> StemResult<void> {
                                // Short only where the file was cut short meanwhile: the pass's
                                // end refuses it then.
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

// One part of a stem's estimate: the flux (drums) or the peaks (the rest) of a range of the
// detector's frames, and whether the decode took every sample they need.
struct EstimatePart {
    std::vector<double> flux;
    std::optional<builtin::key_chroma::PeakFrames> peaks;
    bool decoded = true;
};

// Part `part` of `parts` of the estimate of the stem's mono decode: the detector's frames split
// into ranges of about the same length, worked out from that range's decode alone, so that the
// parts can be worked out side by side and the stem's signal is never held whole. Each frame's
// values are those of the whole signal's. A decode that refuses a sample leaves the part without
// its values; a read that fails fails it.
StemResult<EstimatePart> estimate_part(const OpenStem& stem, StemRole role, std::size_t part,
                                       std::size_t parts) {
    const auto samples =
        static_cast<std::size_t>(builtin::decode::MonoFrames(stem.facts).samples());
    const double rate = builtin::decode::kRate;
    const bool drums = role == StemRole::Drums;
    const std::size_t frames = drums ? builtin::dsp::FluxFrames::frames(samples)
                                     : builtin::key_chroma::PeakFrames::frames(samples);
    const std::size_t first = frames * part / parts;
    const std::size_t end = frames * (part + 1) / parts;
    EstimatePart out;
    std::optional<builtin::dsp::FluxFrames> flux;
    std::size_t from = 0, to = 0;
    if (drums) {
        flux.emplace(samples, first, end);
        from = flux->first_sample();
        to = flux->end_sample();
    } else {
        out.peaks.emplace(samples, rate, first, end);
        from = out.peaks->first_sample();
        to = out.peaks->end_sample();
    }
    if (first == end) return out;
    auto detect = [&](std::span<const float> signal) {
        if (flux)
            flux->add(signal);
        else
            out.peaks->add(signal);
    };
    builtin::decode::MonoFrames mono(stem.facts, from, to);
    auto read = read_frames(
        stem, mono.frames_from(), mono.frames_end(),
        [&](std::span<const std::byte> bytes) -> StemResult<void> {
            if (!out.decoded) return {};
            auto signal = mono.add({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
            if (signal)
                detect(*signal);
            else
                out.decoded = false;
            return {};
        });
    if (!read) return std::unexpected(read.error());
    if (!out.decoded) return out;
    auto last = mono.finish();
    if (!last) {
        out.decoded = false;
        return out;
    }
    detect(*last);
    if (flux) out.flux = std::move(*flux).finish();
    return out;
}

// The estimate of the stem from its parts in order: the first part that failed fails it; a part
// the decode refused leaves it out, as do detectors that cannot give one.
StemResult<Estimate> estimate_of(std::vector<StemResult<EstimatePart>>& parts, StemRole role) {
    for (auto& part : parts)
        if (!part) return std::unexpected(part.error());
    Estimate out;
    if (parts.empty() ||
        std::any_of(parts.begin(), parts.end(), [](const auto& part) { return !part->decoded; }))
        return out;
    const double rate = builtin::decode::kRate;
    if (role == StemRole::Drums) {
        std::vector<double> flux;
        for (const auto& part : parts)
            flux.insert(flux.end(), part->flux.begin(), part->flux.end());
        if (auto bpm = builtin::dsp::tempo_of_flux(flux, rate))
            out.bpm = quarn_contract::stems::StemMeasuredBpm{bpm->bpm, bpm->confidence};
        return out;
    }
    auto& peaks = *parts.front()->peaks;
    for (std::size_t i = 1; i < parts.size(); ++i)
        peaks.join(std::move(*parts[i]->peaks));
    if (auto key = builtin::key::key_of(std::move(peaks).finish()))
        out.key =
            quarn_contract::stems::StemMeasuredKey{key->pitch_class, key->mode, key->confidence};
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
    std::vector<StemResult<EstimatePart>> whole;
    whole.push_back(estimate_part(*stem, file.role, 0, 1));
    return joined(std::move(levels), estimate_of(whole, file.role));
}

asio::awaitable<StemResult<std::vector<StemMeasurement>>>
WorkerMeasurer::measure(std::vector<StemFileToMeasure> files) {
    using Outcome = StemResult<std::vector<StemMeasurement>>;
    auto [sender, receiver] = quarn_async::oneshot<Outcome>();
    // Each file is measured in tasks on the blocking pool, all side by side: its levels, and
    // kEstimateParts parts of its estimate, each reading the data it needs itself (the file is
    // opened once, by whichever starts first); the last part of a stem to end joins the parts
    // into its estimate. Split so, the pool's few threads stay busy to the end, where with a whole
    // stem per task the last stems were measured one after another. The last task to end
    // answers: the first failure in the order given, else every measurement in that order.
    struct Stem {
        StemFileToMeasure file;
        std::once_flag opening;
        StemResult<OpenStem> open = std::unexpected(StemError::msg("background task failed"));
        StemResult<StemMeasurement> levels =
            std::unexpected(StemError::msg("background task failed"));
        std::vector<StemResult<EstimatePart>> parts;
        std::atomic<std::size_t> parts_left{kEstimateParts};
        StemResult<Estimate> estimated = std::unexpected(StemError::msg("background task failed"));

        const StemResult<OpenStem>& opened() {
            std::call_once(opening, [this] { open = open_stem(file); });
            return open;
        }
    };
    struct Pending {
        explicit Pending(quarn_async::OneshotSender<Outcome> s, std::vector<StemFileToMeasure> f)
            : stems(f.size()), left((1 + kEstimateParts) * f.size()), sender(std::move(s)) {
            for (std::size_t i = 0; i < f.size(); ++i) {
                stems[i].file = std::move(f[i]);
                for (std::size_t part = 0; part < kEstimateParts; ++part)
                    stems[i].parts.emplace_back(
                        std::unexpected(StemError::msg("background task failed")));
            }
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
    // A task's own failure is its own: "background task failed", or what it threw.
    auto guarded = [](auto work) -> decltype(work()) {
        try {
            return work();
        } catch (const std::exception& e) {
            return std::unexpected(StemError::msg(e.what()));
        } catch (...) { // answered as "background task failed"
        }
        return std::unexpected(StemError::msg("background task failed"));
    };
    // `work` of stem i in a task of its own. Not awaited, so that a measurement that outlives
    // the limit is left to finish on its own; its result is dropped.
    auto start = [&](std::size_t i, auto work) {
        quarn_async::post_blocking([pending, i, work] {
            work(pending->stems[i]);
            pending->ended();
        });
    };
    // The levels, the longest tasks, are started first. The estimates' parts, short, go a turn
    // of the executor later: behind what the caller starts beside the measuring by then (the
    // files' hashes, say, long tasks that cannot be split), so that they keep the pool's threads
    // busy to the end. A stem's parts follow one another, so that each estimate is joined as soon
    // as it can be.
    for (std::size_t i = 0; i < pending->stems.size(); ++i)
        start(i, [guarded](Stem& stem) {
            stem.levels = guarded([&]() -> StemResult<StemMeasurement> {
                const auto& open = stem.opened();
                if (!open) return std::unexpected(open.error());
                return measure_levels(*open, stem.file.role);
            });
        });
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    for (std::size_t i = 0; i < pending->stems.size(); ++i)
        for (std::size_t part = 0; part < kEstimateParts; ++part)
            start(i, [guarded, part](Stem& stem) {
                stem.parts[part] = guarded([&]() -> StemResult<EstimatePart> {
                    const auto& open = stem.opened();
                    if (!open) return std::unexpected(open.error());
                    return estimate_part(*open, stem.file.role, part, kEstimateParts);
                });
                // The count's order makes the other parts' results seen by the last to end.
                if (stem.parts_left.fetch_sub(1, std::memory_order_acq_rel) == 1)
                    stem.estimated =
                        guarded([&] { return estimate_of(stem.parts, stem.file.role); });
            });
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor);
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
