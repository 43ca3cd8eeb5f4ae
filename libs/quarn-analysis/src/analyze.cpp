#include "quarn_analysis/analyze.hpp"

#include "quarn_analysis/bands.hpp"
#include "quarn_analysis/decode.hpp"
#include "quarn_analysis/envelope.hpp"
#include "quarn_analysis/loudness.hpp"
#include "quarn_analysis/peaks.hpp"
#include "quarn_analysis/resample.hpp"
#include "quarn_analysis/round.hpp"
#include "quarn_analysis/silence.hpp"
#include "quarn_analysis/stereo.hpp"
#include "quarn_analysis/structure.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/huge_pages.hpp"
#include "quarn_storage/read_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

namespace quarn_analysis::analyze {
namespace {

// The first n samples with NaN as silence and infinities as full scale; empty when every sample
// is already finite, so the common case copies nothing.
// Whether every value is finite, as the exponents show: all ones for NaN and the infinities. The
// test runs over blocks without a branch per value.
bool all_finite(std::span<const float> x) {
    constexpr std::uint32_t exponent = 0x7F800000u;
    std::size_t i = 0;
    for (; i + 1024 <= x.size(); i += 1024) {
        std::uint32_t bad = 0;
        for (std::size_t j = i; j < i + 1024; ++j)
            bad |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(x[j]) & exponent) ==
                                              exponent);
        if (bad != 0) return false;
    }
    for (; i < x.size(); ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

std::vector<float> sanitised(std::span<const float> x, std::size_t n) {
    const auto head = x.first(n);
    if (all_finite(head)) return {};
    std::vector<float> out(head.begin(), head.end());
    for (float& v : out) {
        if (std::isnan(v))
            v = 0.0f;
        else if (std::isinf(v))
            v = v > 0 ? 1.0f : -1.0f;
    }
    return out;
}

template <class T> quarn_json::Value array_of(const std::vector<T>& items) {
    quarn_json::Array a;
    a.reserve(items.size());
    for (const auto& item : items)
        a.push_back(quarn_json::to_value(item));
    return quarn_json::Value(std::move(a));
}

} // namespace

std::string utc_stamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto secs = duration_cast<seconds>(time.time_since_epoch()).count();
    const std::int64_t s = secs < 0 ? 0 : secs;
    const std::int64_t days = s / 86400, rest = s % 86400;
    // Days to civil date, counting from 0000-03-01 in eras of 146097 days.
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rest / 3600,
                       (rest % 3600) / 60, rest % 60);
}

std::string source_name(const std::filesystem::path& path) {
    if (!path.has_filename()) return {};
    const std::string raw = path.filename().native();
    std::string out;
    std::size_t at = 0;
    while (at < raw.size()) {
        const auto d = quarn_json::utf8::decode_at(raw, at);
        if (d.valid) {
            out.append(raw, at, d.length);
            at += d.length;
        } else {
            out += "\xEF\xBF\xBD";
            at += std::max<std::size_t>(d.length, 1);
        }
    }
    return out;
}

namespace {

// What the channels themselves give (the loudness block and the stereo series), measured before
// they are folded into the mid signal, which is all the rest of the analysis reads.
struct ChannelMeasures {
    loudness::Loudness loudness;
    stereo::StereoSeries stereo;
};

ChannelMeasures measure_channels(std::span<const float> left, std::span<const float> right) {
    return {loudness::analyse_loudness(left, right, 44100),
            envelope::stereo_series(left, right, 44100.0, left.size())};
}

// The rest of the analysis from the mid signal at 44100 Hz, which is let go as soon as the stages
// that read it whole are done (the halved signal, the spectral pass, the peaks): the two signals
// at once were the largest part of a long song's memory.
schema::AnalysisV1 analyse_mid(std::vector<float>& mid, ChannelMeasures channels, std::string id,
                               std::string source) {
    const std::size_t n = mid.size();
    const double duration = static_cast<double>(n) / 44100.0;
    const double rate = envelope::frame_rate_for(duration);
    const auto mid22 = resample::resample(mid, 44100, 22050);
    auto spectral = bands::spectral_pass(mid, 44100.0, rate);
    auto peaks = peaks::peaks_block(mid);
    std::vector<float>().swap(mid); // `= {}` would keep its memory
    const auto features = envelope::features_from_parts(
        std::move(channels.stereo), std::move(spectral), n, 44100.0, 22050.0, mid22);
    auto structure = structure::analyse_structure_with(n, mid22, features, features.percussive);
    const auto silence = silence::find_silence(features.rms, rate, duration);

    schema::AnalysisV1 doc;
    doc.id = std::move(id);
    doc.source = std::move(source);
    doc.duration = schema::stored(round::round_dp(3, duration));
    doc.analyzed_at = utc_stamp(std::chrono::system_clock::now());
    doc.tool = schema::tool_stamp();
    doc.tempo = std::move(structure.tempo);
    doc.key = structure.key;
    doc.loudness = quarn_json::Value(channels.loudness.to_json());
    doc.envelopes =
        quarn_json::Value(envelope::encode_envelopes(features, rate, 44100.0).to_json());
    doc.peaks = quarn_json::Value(std::move(peaks));
    doc.onsets = array_of(structure.onsets);
    doc.silence = array_of(silence);
    doc.transitions = array_of(structure.transitions);
    doc.segments = std::move(structure.segments);
    return doc;
}

// Two channels' stretch with NaN as silence and infinities as full scale, copied only where a
// sample needs it; without a right channel the left one stands for both sides.
struct FiniteStretch {
    std::vector<float> left_fixed, right_fixed;
    std::span<const float> left, right;

    FiniteStretch(std::span<const float> l, std::optional<std::span<const float>> r)
        : left_fixed(sanitised(l, l.size())), left(l) {
        if (!left_fixed.empty()) left = left_fixed;
        right = left;
        if (r) {
            right_fixed = sanitised(*r, r->size());
            right = right_fixed.empty() ? *r : std::span<const float>(right_fixed);
        }
    }

    // The stretch's mid signal appended to `mid`.
    void fold_into(std::vector<float>& mid) const {
        const std::size_t at = mid.size();
        mid.resize(at + left.size());
        for (std::size_t i = 0; i < left.size(); ++i)
            mid[at + i] = (left[i] + right[i]) * 0.5f;
    }
};

// A file at another rate comes to 44100 Hz by its phases' weights where its ratio repeats soon
// (48000 and 96000 do, the rates the engines and most recorders write), by the kernel sum
// otherwise.
std::vector<float> at_analysis_rate(std::span<const float> x, std::uint32_t rate) {
    if (auto y = resample::resample_by_phases(x, rate, 44100)) return std::move(*y);
    return resample::resample(x, rate, 44100);
}

// NaN as silence and infinities as full scale, in place.
void sanitise(std::span<float> x) {
    if (all_finite(x)) return;
    for (float& v : x) {
        if (std::isnan(v))
            v = 0.0f;
        else if (std::isinf(v))
            v = v > 0 ? 1.0f : -1.0f;
    }
}

// The two channels' first n samples (the shorter one's length), sanitised where they must be.
struct SanitisedPair {
    std::vector<float> left_fixed, right_fixed;
    std::span<const float> left, right;

    SanitisedPair(std::span<const float> left_in, std::span<const float> right_in)
        : left_fixed(sanitised(left_in, std::min(left_in.size(), right_in.size()))),
          right_fixed(sanitised(right_in, std::min(left_in.size(), right_in.size()))),
          left(left_in.first(std::min(left_in.size(), right_in.size()))),
          right(right_in.first(left.size())) {
        if (!left_fixed.empty()) left = left_fixed;
        if (!right_fixed.empty()) right = right_fixed;
    }

    std::vector<float> mid() const {
        const std::size_t n = left.size();
        std::vector<float> out;
        // A four-minute channel is some 40 MB: on huge pages its first touch takes a few dozen
        // page faults instead of ten thousand.
        out.reserve(n);
        quarn_storage::memory::prefer_huge_pages(out.data(), n * sizeof(float));
        out.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = (left[i] + right[i]) * 0.5f;
        return out;
    }
};

} // namespace

schema::AnalysisV1 analyze_stereo(std::span<const float> left_in, std::span<const float> right_in,
                                  std::string id, std::string source) {
    const SanitisedPair pair(left_in, right_in);
    auto channels = measure_channels(pair.left, pair.right);
    std::vector<float> mid = pair.mid();
    return analyse_mid(mid, std::move(channels), std::move(id), std::move(source));
}

structure::KeyAndTempo key_and_tempo_stereo(std::span<const float> left,
                                            std::span<const float> right) {
    std::vector<float> mid = SanitisedPair(left, right).mid();
    const auto mid22 = resample::resample(mid, 44100, 22050);
    const std::size_t n = mid.size();
    std::vector<float>().swap(mid);
    return structure::key_and_tempo(n, mid22);
}

namespace {

// A WAV read a second at a time: each block is measured (loudness, level, stereo series) and
// folded into the mid signal as it comes, so the channels are never held whole (a 16-minute
// song's two were some 340 MB beside its mid signal). A file at another rate whose phases repeat
// soon (48 and 96 kHz among them) is brought to 44100 Hz as it comes, each channel by its own
// stream, the same bits as at_analysis_rate() on the whole channel; the blocks measured are then
// seconds of the resampled channels. A second is a whole number of the loudness meter's block
// hops, the only borders where it closes a block, so every value is that of one pass over the
// whole file. None when the file is no such WAV (or at a rate of no such stream), or when a read
// failed part way.
std::optional<schema::AnalysisV1> analyse_wav_in_blocks(const std::filesystem::path& path,
                                                        const std::string& id,
                                                        const std::string& source) {
    auto opened = quarn_storage::open_regular(path);
    if (!opened) return std::nullopt;
    const quarn_storage::UniqueFd fd = std::move(*opened);
    constexpr std::size_t kBlock = 44100;
    std::vector<float> mid;
    std::optional<loudness::LoudnessStream> loud;
    std::optional<stereo::StereoPass> pass;
    // At another rate: the channels' streams and what they made that is not yet measured.
    std::optional<resample::PhaseStream> streams[2];
    std::vector<float> made[2];
    bool both = false;
    std::uint32_t rate = 0;
    const auto start = [&](const decode::StreamShape& shape) {
        rate = shape.sample_rate;
        both = shape.channels >= 2;
        auto n = static_cast<std::size_t>(shape.frames);
        if (rate != 44100) {
            for (int c = 0; c < (both ? 2 : 1); ++c) {
                streams[c] = resample::PhaseStream::make(rate, 44100, shape.frames);
                if (!streams[c]) return false;
            }
            n = streams[0]->output_length();
        }
        // A four-minute channel is some 40 MB: on huge pages its first touch takes a few dozen
        // page faults instead of ten thousand.
        mid.reserve(n);
        quarn_storage::memory::prefer_huge_pages(mid.data(), n * sizeof(float));
        loud.emplace(44100, n);
        const auto [hop, frames] = envelope::frame_grid(44100.0, n);
        pass.emplace(hop, frames, n);
        return true;
    };
    // A mono file's one channel stands for both sides; a third and more are left out.
    const auto measure = [&](std::span<const float> left,
                             std::optional<std::span<const float>> right) {
        const FiniteStretch stretch(left, right);
        loud->push(stretch.left, stretch.right);
        pass->push(stretch.left, stretch.right);
        stretch.fold_into(mid);
    };
    // The resampled seconds, measured as soon as both channels have made one (all that is left
    // at the end).
    const auto measure_made = [&](bool last) {
        const std::size_t ready = both ? std::min(made[0].size(), made[1].size()) : made[0].size();
        std::size_t at = 0;
        while (at + kBlock <= ready || (last && at < ready)) {
            const std::size_t len = std::min(kBlock, ready - at);
            const std::span<const float> l = std::span(made[0]).subspan(at, len);
            measure(l, both ? std::optional(std::span<const float>(made[1]).subspan(at, len))
                            : std::nullopt);
            at += len;
        }
        for (int c = 0; c < (both ? 2 : 1); ++c)
            made[c].erase(made[c].begin(), made[c].begin() + static_cast<std::ptrdiff_t>(at));
    };
    const auto block = [&](std::span<const std::span<const float>> ch) {
        if (rate == 44100) {
            measure(ch[0], ch.size() >= 2 ? std::optional(ch[1]) : std::nullopt);
            return;
        }
        for (int c = 0; c < (both ? 2 : 1); ++c)
            streams[c]->push(ch[static_cast<std::size_t>(c)], made[c]);
        measure_made(false);
    };
    if (!decode::read_wav_blocks(fd.get(), {}, kBlock, start, block)) return std::nullopt;
    if (rate != 44100) {
        for (int c = 0; c < (both ? 2 : 1); ++c)
            streams[c]->finish(made[c]);
        measure_made(true);
    }
    return analyse_mid(mid, {loud->finish(), pass->finish()}, id, source);
}

} // namespace

Result<schema::AnalysisV1> analyze(const std::filesystem::path& path, std::string id) {
    const std::string source = source_name(path);
    if (auto doc = analyse_wav_in_blocks(path, id, source)) return std::move(*doc);
    auto audio = decode::decode_file(path);
    if (!audio) return std::unexpected(audio.error());
    auto& ch = audio->channels;
    // A mono file's one channel stands for both sides: no copy of it, and one resampling.
    const bool stereo = ch.size() >= 2;
    std::vector<float> left = std::move(ch[0]);
    std::vector<float> right = stereo ? std::move(ch[1]) : std::vector<float>{};
    if (audio->sample_rate != 44100) {
        left = at_analysis_rate(left, audio->sample_rate);
        if (stereo) right = at_analysis_rate(right, audio->sample_rate);
    }
    // The channels are this call's own: the mid signal is folded into the left one in place and
    // the right one let go as soon as it is measured, so a long file is held about once over
    // rather than three times (left, right and mid).
    const std::size_t n = stereo ? std::min(left.size(), right.size()) : left.size();
    left.resize(n);
    sanitise(left);
    if (stereo) {
        right.resize(n);
        sanitise(right);
    }
    const std::span<const float> r = stereo ? std::span<const float>(right) : left;
    auto channels = measure_channels(left, r);
    for (std::size_t i = 0; i < n; ++i)
        left[i] = (left[i] + r[i]) * 0.5f;
    std::vector<float>().swap(right); // `= {}` would keep its memory
    return analyse_mid(left, std::move(channels), std::move(id), source);
}

} // namespace quarn_analysis::analyze
