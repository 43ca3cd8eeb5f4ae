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
#include <limits>

namespace quarn_analysis::structure {

using round::to_count;

StructureResult analyse_structure_with(std::size_t n, std::span<const float> mid2,
                                       const envelope::Features& features,
                                       std::span<const double> percussive) {
    const double duration = static_cast<double>(n) / 44100.0;
    const MelSettings coarse_s{512, 2048, 128, 80.0, 1};
    const MelSettings fine_s{128, 2048, 128, 80.0, 1};
    // The coarse log-mel serves the beat tracker's envelope and the beat-synchronous features.
    // Its frames (hop 512) are every fourth of the fine grid's (hop 128), as are the tuning
    // estimate's: one walk over the fine frames gives all three.
    auto peaks = tuning::pitch_peaks_for(22050.0);
    auto grids = onset::log_mel_two_grids(mid2, fine_s, coarse_s.hop / fine_s.hop, 22050.0,
                                          [&peaks](std::span<const double> p) { peaks(p); });
    const auto coarse_log_mel = std::move(grids.coarse);
    const auto coarse = onset::onset_from_log_mel(coarse_log_mel, coarse_s);
    const auto fine = onset::onset_from_log_mel(grids.fine, fine_s);
    grids.fine = {};
    const double tuning = tuning::tuning_from_peaks(peaks, 36);
    grid::RhythmGrid rhythm;
    {
        const auto ticks = beat_track::beat_ticks(coarse, 512, 22050.0);
        rhythm = grid::analyse_rhythm(ticks, fine, 172.265625, duration);
    }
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
