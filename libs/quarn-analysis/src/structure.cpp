#include "quarn_analysis/structure.hpp"

#include "quarn_analysis/bands.hpp"
#include "quarn_analysis/beat_track.hpp"
#include "quarn_analysis/chroma.hpp"
#include "quarn_analysis/downbeat.hpp"
#include "quarn_analysis/grid.hpp"
#include "quarn_analysis/key.hpp"
#include "quarn_analysis/onset.hpp"
#include "quarn_analysis/rhythm.hpp"
#include "quarn_analysis/round.hpp"
#include "quarn_analysis/segment.hpp"
#include "quarn_analysis/segment_tempo.hpp"
#include "quarn_analysis/tuning.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

namespace quarn_analysis::structure {

using round::to_count;

namespace {

constexpr MelSettings kCoarse{512, 2048, 128, 80.0, 1};
constexpr MelSettings kFine{128, 2048, 128, 80.0, 1};

// The onset envelopes of the coarse and fine log-mel grids, the coarse grid itself and the
// tuning, from one walk over the fine frames: the coarse grid (hop 512) is every fourth of the
// fine one (hop 128), as are the tuning estimate's frames.
struct Onsets {
    onset::LogMel coarse_log_mel;
    std::vector<double> coarse;
    std::vector<double> fine;
    double tuning = 0;
};

Onsets onsets_of(std::span<const float> mid2) {
    auto peaks = tuning::pitch_peaks_for(22050.0);
    auto grids = onset::log_mel_two_grids(mid2, kFine, kCoarse.hop / kFine.hop, 22050.0,
                                          [&peaks](std::span<const double> p) { peaks(p); });
    Onsets out;
    out.coarse = onset::onset_from_log_mel(grids.coarse, kCoarse);
    out.fine = onset::onset_from_log_mel(grids.fine, kFine);
    grids.fine = {};
    out.coarse_log_mel = std::move(grids.coarse);
    out.tuning = tuning::tuning_from_peaks(peaks, 36);
    return out;
}

grid::RhythmGrid rhythm_of(const Onsets& onsets, double duration) {
    const auto ticks = beat_track::beat_ticks(onsets.coarse, 512, 22050.0);
    return grid::analyse_rhythm(ticks, onsets.fine, 172.265625, duration);
}

} // namespace

KeyAndTempo key_and_tempo(std::size_t n, std::span<const float> mid2) {
    const double duration = static_cast<double>(n) / 44100.0;
    // The key does not wait for the onsets' walk: its tuning comes from a walk of its own over
    // the coarse frames alone (the same frames, so the same bits), and the key's chroma runs
    // beside the onsets and the beat tracking.
    KeyAndTempo out;
    std::exception_ptr key_failed;
    std::thread key([&] {
        try {
            out.key = key::key_from_frames(chroma::chroma_cqt_tuned(
                mid2, 22050.0, tuning::estimate_tuning(mid2, 36, 22050.0)));
        } catch (...) {
            key_failed = std::current_exception();
        }
    });
    grid::RhythmGrid rhythm;
    try {
        const auto grids =
            onset::log_mel_two_grids(mid2, kFine, kCoarse.hop / kFine.hop, 22050.0, {});
        Onsets onsets;
        onsets.coarse = onset::onset_from_log_mel(grids.coarse, kCoarse);
        onsets.fine = onset::onset_from_log_mel(grids.fine, kFine);
        rhythm = rhythm_of(onsets, duration);
    } catch (...) {
        key.join();
        throw;
    }
    key.join();
    if (key_failed) std::rethrow_exception(key_failed);
    out.bpm = schema::stored(round::round_dp(2, rhythm.bpm));
    return out;
}

StructureResult analyse_structure_with(std::size_t n, std::span<const float> mid2,
                                       const envelope::Features& features,
                                       std::span<const double> percussive) {
    const double duration = static_cast<double>(n) / 44100.0;
    const Onsets onsets = onsets_of(mid2);
    const auto& coarse_log_mel = onsets.coarse_log_mel;
    const auto& coarse = onsets.coarse;
    const auto& fine = onsets.fine;
    const double tuning = onsets.tuning;
    const grid::RhythmGrid rhythm = rhythm_of(onsets, duration);
    const double rate = envelope::frame_rate_for(duration);
    std::vector<double> downbeats;
    {
        const auto kick = bands::kick(features.bands);
        downbeats = downbeat::find_downbeats(rhythm.ticks, kick, 4, rate);
    }
    StructureResult out;
    out.tempo = rhythm::tempo_record(rhythm, downbeats);

    // The whole-track chroma serves the key, the beat-synchronous features and the sections' keys.
    const auto chroma = chroma::chroma_cqt_tuned(mid2, 22050.0, tuning);
    out.key = key::key_from_frames(chroma);
    const auto spans =
        segment::segment_track(mid2, 22050.0, downbeats, duration, &chroma, &coarse_log_mel);

    if (!features.rms.empty()) {
        describe::DescribeInput in;
        in.rate = rate;
        in.rms = features.rms;
        in.centroid = features.centroid;
        in.percussive = percussive;
        in.rms_ref = describe::percentile(features.rms, 99.0);
        in.centroid_ref = describe::percentile(features.centroid, 99.0);
        for (const auto& s : spans)
            out.segments.push_back(describe::describe_span(s, in));
    }
    out.onsets = onsets::onsets_block(coarse, 512, 22050.0);
    out.transitions = transitions::find_transitions(out.segments, features.rms, rate);

    const segment_tempo::OnsetData od{coarse, fine, 43.06640625, 172.265625, 22050.0, 512};
    for (auto& rec : out.segments) {
        const std::size_t a = to_count(std::trunc(rec.start * 44100.0));
        const std::size_t b = std::min(to_count(std::trunc(rec.end * 44100.0)), n);
        if (b >= a && b - a >= 3 * 44100) {
            // The mean of the track's chroma frames centred within the stretch (frame u sits at
            // 512·u of the halved signal, 1024·u of the mid one), at the track's tuning: a
            // transform of each section's own audio cost as much again as the track's.
            const std::size_t first = (a + 1023) / 1024;
            const std::size_t end = std::min(b / 1024 + 1, chroma.size());
            if (first < end)
                rec.key = key::key_from_frames(std::span(chroma).subspan(first, end - first));
        }
        if (const auto t = segment_tempo::section_tempo(od, rec.start, rec.end, out.tempo.bpm))
            rec.tempo = describe::SegmentTempo{schema::stored(round::round_dp(2, t->first)),
                                               schema::stored(round::round_dp(3, t->second))};
    }
    return out;
}

} // namespace quarn_analysis::structure
