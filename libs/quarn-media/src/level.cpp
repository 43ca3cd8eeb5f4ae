#include "quarn_media/level.hpp"

#include "quarn_storage/huge_pages.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace quarn_media::level {

namespace {

// Parsed and within the analysis limits (the bucket limit is not in question here).
Result<wav::WavFacts> checked_facts(wav::Bytes bytes) {
    auto facts = wav::parse_wav(bytes);
    if (!facts) return std::unexpected(WavAnalysisError(std::move(facts.error())));
    if (auto limits = analysis::check_analysis_limits(*facts, analysis::kMaxBuckets); !limits)
        return std::unexpected(limits.error());
    return std::move(*facts);
}

constexpr std::uint64_t kBlockFrames = 4096;

// Frames converted to doubles in one layout (known when this is compiled) and handed to `visit`
// as interleaved values in blocks of kBlockFrames from the first frame on, the last one shorter,
// whatever runs of whole frames they come in: the meters settle their filters at the end of what
// they are handed, so a file read in place and one fed while it is written give them the same
// blocks. A non-finite float sample stops the reading with its error before its block is handed
// on.
template <analysis::SampleLayout L> class Blocks {
public:
    explicit Blocks(const wav::WavFacts& facts)
        : width_(facts.bits_per_sample / 8), channels_(facts.channels),
          align_(facts.block_align_bytes), block_(kBlockFrames * facts.channels) {}

    template <class Visit>
    Result<void> add(const std::byte* frame, std::uint64_t frames, Visit&& visit) {
        constexpr bool kFloat =
            L == analysis::SampleLayout::Float32 || L == analysis::SampleLayout::Float64;
        for (std::uint64_t done = 0; done < frames;) {
            const std::uint64_t n = std::min(kBlockFrames - filled_, frames - done);
            double* out = block_.data() + filled_ * channels_;
            if constexpr (L == analysis::SampleLayout::Pcm16) {
                // Packed frames of 16-bit samples (the common case) as one run of samples, which
                // the compiler converts a vector at a time.
                if (align_ == 2 * std::uint64_t{channels_}) {
                    const std::uint64_t m = n * channels_;
                    for (std::uint64_t k = 0; k < m; ++k)
                        out[k] = analysis::sample_as<L>(frame + 2 * k);
                    frame += n * align_;
                    done += n;
                    read_ += n;
                    filled_ += n;
                    if (filled_ == kBlockFrames) flush(visit);
                    continue;
                }
            }
            for (std::uint64_t i = 0; i < n; ++i, frame += align_) {
                for (std::uint32_t c = 0; c < channels_; ++c) {
                    const double s = analysis::sample_as<L>(frame + c * width_);
                    if constexpr (kFloat)
                        if (!std::isfinite(s))
                            return std::unexpected(analysis::non_finite_sample(read_ + i, c));
                    *out++ = s;
                }
            }
            done += n;
            read_ += n;
            filled_ += n;
            if (filled_ == kBlockFrames) flush(visit);
        }
        return {};
    }

    template <class Visit> void finish(Visit&& visit) {
        if (filled_ > 0) flush(visit);
    }

private:
    template <class Visit> void flush(Visit& visit) {
        visit(std::span<const double>(block_.data(), filled_ * channels_));
        filled_ = 0;
    }

    std::uint64_t width_;
    std::uint32_t channels_;
    std::uint64_t align_;
    std::vector<double> block_;
    std::uint64_t filled_ = 0;
    std::uint64_t read_ = 0;
};

// Every frame of the file in order, in the blocks of `Blocks`.
template <analysis::SampleLayout L, class Visit>
Result<void> each_block(wav::Bytes bytes, const wav::WavFacts& facts, Visit&& visit) {
    Blocks<L> blocks(facts);
    auto read = blocks.add(bytes.data() + facts.data_offset, facts.frames, visit);
    if (!read) return read;
    blocks.finish(visit);
    return {};
}

// A rounded value never carries a negative zero.
double positive_zero(double v) {
    return v == 0 ? 0.0 : v;
}

OutputLevel level_of(true_peak::TruePeakMeter& peak, lufs::LoudnessMeter& loudness) {
    OutputLevel out;
    const double tp = peak.finish();
    if (tp > 0) {
        const double d = 20 * std::log10(tp);
        out.true_peak_dbtp = positive_zero(std::round(d * 100) / 100);
        out.gain_db = positive_zero(std::floor(std::min(-1.0 - d, 0.0) * 100) / 100);
    }
    if (auto l = loudness.finish()) out.loudness_lufs = positive_zero(std::round(*l * 100) / 100);
    return out;
}

// Every sample of the file in one layout, known when this is compiled; integer PCM is always
// finite, so only floats are checked.
template <analysis::SampleLayout L>
Result<void> decode_as(wav::Bytes bytes, const wav::WavFacts& facts, std::vector<double>& out) {
    constexpr bool kFloat =
        L == analysis::SampleLayout::Float32 || L == analysis::SampleLayout::Float64;
    const std::uint64_t width = facts.bits_per_sample / 8;
    const std::uint32_t channels = facts.channels;
    const std::byte* frame = bytes.data() + facts.data_offset;
    // A four-minute stereo master is some 180 MB of doubles: on huge pages its first touch takes
    // a few hundred page faults instead of some fifty thousand.
    const std::size_t n = facts.frames * channels;
    out.reserve(n);
    quarn_storage::memory::prefer_huge_pages(out.data(), n * sizeof(double));
    out.resize(n);
    double* to = out.data();
    for (std::uint64_t i = 0; i < facts.frames; ++i, frame += facts.block_align_bytes) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            const double s = analysis::sample_as<L>(frame + c * width);
            if constexpr (kFloat)
                if (!std::isfinite(s)) return std::unexpected(analysis::non_finite_sample(i, c));
            *to++ = s;
        }
    }
    return {};
}

// The first non-finite sample of a float file, in file order.
template <analysis::SampleLayout L>
Result<void> all_finite(wav::Bytes bytes, const wav::WavFacts& facts) {
    const std::uint64_t width = facts.bits_per_sample / 8;
    const std::byte* frame = bytes.data() + facts.data_offset;
    for (std::uint64_t i = 0; i < facts.frames; ++i, frame += facts.block_align_bytes)
        for (std::uint32_t c = 0; c < facts.channels; ++c)
            if (!std::isfinite(analysis::sample_as<L>(frame + c * width)))
                return std::unexpected(analysis::non_finite_sample(i, c));
    return {};
}

} // namespace

Result<wav::WavFacts> check_decodable(wav::Bytes bytes) {
    using analysis::SampleLayout;
    auto facts = checked_facts(bytes);
    if (!facts) return std::unexpected(facts.error());
    Result<void> finite;
    if (analysis::sample_layout(*facts) == SampleLayout::Float32)
        finite = all_finite<SampleLayout::Float32>(bytes, *facts);
    else if (analysis::sample_layout(*facts) == SampleLayout::Float64)
        finite = all_finite<SampleLayout::Float64>(bytes, *facts);
    if (!finite) return std::unexpected(finite.error());
    return facts;
}

Result<DecodedWav> decode(wav::Bytes bytes) {
    using analysis::LayoutTag;
    using analysis::SampleLayout;
    auto facts = checked_facts(bytes);
    if (!facts) return std::unexpected(facts.error());
    DecodedWav out;
    Result<void> read;
    read = with_layout(analysis::sample_layout(*facts), [&]<SampleLayout L>(LayoutTag<L>) {
        return decode_as<L>(bytes, *facts, out.samples);
    });
    if (!read) return std::unexpected(read.error());
    out.facts = std::move(*facts);
    return out;
}

Result<OutputLevel> measure_output_level(wav::Bytes bytes) {
    auto facts = checked_facts(bytes);
    if (!facts) return std::unexpected(facts.error());
    using analysis::LayoutTag;
    using analysis::SampleLayout;
    lufs::LoudnessMeter loudness(facts->channels, facts->sample_rate_hz, facts->frames);
    true_peak::TruePeakMeter peak(facts->channels);
    auto pass = [&](auto&& visit) {
        return with_layout(analysis::sample_layout(*facts), [&]<SampleLayout L>(LayoutTag<L>) {
            return each_block<L>(bytes, *facts, visit);
        });
    };
    // Both meters read each block as it is converted: the peak's kernel takes a fraction of the
    // loudness's time, so a thread of its own would save less than converting the samples twice
    // costs (and nothing on one core).
    auto read = pass([&](std::span<const double> block) {
        loudness.push_interleaved(block);
        peak.push_interleaved(block);
    });
    if (!read) return std::unexpected(read.error());

    return level_of(peak, loudness);
}

// The meters' side of a feed: the runs of frames handed to them, read by a thread of its own (or
// by the feeder where no thread could be had).
struct FeedLane {
    std::deque<std::shared_ptr<const std::vector<std::byte>>> queue;
    std::condition_variable ready;
    std::function<Result<void>(std::span<const std::byte>)> add;
    std::function<void()> end;
    Result<void> read;
    std::thread thread;
    bool threaded = false;
};

struct OutputLevelFeed::State {
    explicit State(const wav::WavFacts& f)
        : format(f), loudness(f.channels, f.sample_rate_hz, f.frames), peak(f.channels) {}

    // A lane's thread is woken for this many runs at once (waking it for each would cost more
    // than reading one); a lane holds this many at most, the feeder waits rather than outgrow it.
    static constexpr std::size_t kBatch = 16;
    static constexpr std::size_t kQueued = 256;

    wav::WavFacts format;
    lufs::LoudnessMeter loudness;
    true_peak::TruePeakMeter peak;
    std::uint64_t frames_fed = 0;
    std::mutex mutex;
    std::condition_variable room;
    bool closed = false;
    // Both meters read each block as it is converted, on one thread: together they take about
    // half a decode's time, so they keep up with it, and the samples are converted once.
    std::array<FeedLane, 1> lanes;

    void take(FeedLane& lane, std::span<const std::byte> run) {
        if (lane.read) lane.read = lane.add(run);
    }

    void drain(FeedLane& lane) {
        std::deque<std::shared_ptr<const std::vector<std::byte>>> runs;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                lane.ready.wait(lock, [&] { return lane.queue.size() >= kBatch || closed; });
                if (lane.queue.empty()) break;
                runs.swap(lane.queue);
            }
            room.notify_one();
            for (const auto& run : runs)
                take(lane, *run);
            runs.clear();
        }
        if (lane.read) lane.end();
    }

    // Ends the threads once they have read what is queued; `discard` drops that first.
    void close(bool discard) {
        {
            std::lock_guard lock(mutex);
            closed = true;
            if (discard)
                for (FeedLane& lane : lanes)
                    lane.queue.clear();
        }
        for (FeedLane& lane : lanes)
            lane.ready.notify_one();
        for (FeedLane& lane : lanes)
            if (lane.thread.joinable()) lane.thread.join();
    }
};

OutputLevelFeed::OutputLevelFeed(const wav::WavFacts& format)
    : state_(std::make_unique<State>(format)) {
    using analysis::LayoutTag;
    using analysis::SampleLayout;
    State& st = *state_;
    auto make = [&st](FeedLane& lane, auto visit) {
        with_layout(analysis::sample_layout(st.format), [&]<SampleLayout L>(LayoutTag<L>) {
            auto blocks = std::make_shared<Blocks<L>>(st.format);
            const std::uint64_t align = st.format.block_align_bytes;
            lane.add = [blocks, visit, align](std::span<const std::byte> run) {
                return blocks->add(run.data(), align ? run.size() / align : 0, visit);
            };
            lane.end = [blocks, visit] { blocks->finish(visit); };
        });
    };
    make(st.lanes[0], [&st](std::span<const double> block) {
        st.loudness.push_interleaved(block);
        st.peak.push_interleaved(block);
    });
    for (FeedLane& lane : st.lanes) {
        try {
            lane.thread = std::thread([&st, &lane] { st.drain(lane); });
            lane.threaded = true;
        } catch (const std::exception&) {
            // No thread to be had: the feeder reads for this meter itself.
        }
    }
}

OutputLevelFeed::~OutputLevelFeed() {
    if (state_ && !state_->closed) state_->close(true);
}

void OutputLevelFeed::push(std::span<const std::byte> data) {
    State& st = *state_;
    if (st.closed || data.empty()) return;
    if (st.format.block_align_bytes) st.frames_fed += data.size() / st.format.block_align_bytes;
    std::shared_ptr<const std::vector<std::byte>> run;
    for (FeedLane& lane : st.lanes) {
        if (!lane.threaded) {
            st.take(lane, data);
            continue;
        }
        if (!run) run = std::make_shared<const std::vector<std::byte>>(data.begin(), data.end());
        bool batch = false;
        {
            std::unique_lock lock(st.mutex);
            st.room.wait(lock, [&] { return lane.queue.size() < State::kQueued; });
            lane.queue.push_back(run);
            batch = lane.queue.size() >= State::kBatch;
        }
        if (batch) lane.ready.notify_one();
    }
}

Result<OutputLevel> OutputLevelFeed::finish(wav::Bytes wav) {
    State& st = *state_;
    if (!st.closed) {
        st.close(false);
        // A lane read by the feeder ends here; a thread ended its own when it drained.
        for (FeedLane& lane : st.lanes)
            if (!lane.threaded && lane.read) lane.end();
    }
    auto facts = checked_facts(wav);
    if (!facts) return std::unexpected(facts.error());
    const wav::WavFacts& f = st.format;
    const bool same = facts->channels == f.channels && facts->sample_rate_hz == f.sample_rate_hz &&
                      facts->codec == f.codec && facts->bits_per_sample == f.bits_per_sample &&
                      facts->block_align_bytes == f.block_align_bytes &&
                      facts->frames == f.frames && st.frames_fed == f.frames;
    if (!same) return measure_output_level(wav);
    for (const FeedLane& lane : st.lanes)
        if (!lane.read) return std::unexpected(lane.read.error());
    return level_of(st.peak, st.loudness);
}

} // namespace quarn_media::level
