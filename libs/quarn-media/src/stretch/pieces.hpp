#pragma once
// A long track is stretched in pieces side by side, each by a stretcher of its own with the same
// settings, and the pieces are joined where their renderings agree best. Pieces overlap around
// each cut; every piece maps input sample x to output sample out_at(x), the whole track's
// mapping, so the pieces line up with one another and with a single stretcher's rendering.
// There is one piece per core the process may run on, so that every core renders one piece
// and one core renders the whole track with one stretcher: each seam is audio rendered twice.
// Where the cuts fall depends on the track's length and rate and on that number of cores alone.
#include <cstdint>
#include <span>
#include <vector>

namespace quarn_stretch::pieces {

// The nearest output sample to input sample x of n, n_out samples in all.
std::uint64_t out_at(std::uint64_t x, std::uint64_t n, std::uint64_t n_out);

// Input [in_begin, in_end) renders to output [out_begin, out_end).
struct Piece {
    std::uint64_t in_begin = 0;
    std::uint64_t in_end = 0;
    std::uint64_t out_begin = 0;
    std::uint64_t out_end = 0;
};

// Between piece k - 1 and piece k, the output [begin, end) both render. The crossfade from the
// one to the other starts in [first, last]: two seconds into piece k, whose stretcher renders
// differently from one that has heard the track from earlier on until then, and before piece
// k - 1's last moments.
struct Seam {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

struct Plan {
    std::vector<Piece> pieces; // in order; one piece is the whole track
    std::vector<Seam> seams;   // pieces.size() - 1 of them
    std::uint64_t fade = 0;    // the crossfade's length in output samples
};

// One piece per core of `cores`, each at least 10 s long and all of the same length with their
// overlaps, as many as leave every seam apart from the next; a track shorter than 20 s, or one
// core, is one piece.
Plan plan(std::uint64_t n, std::uint64_t n_out, std::uint32_t rate, unsigned cores);

// The cores this process may run on (its affinity), at least one.
unsigned usable_cores();

// Where the crossfade from `from` to `to` (the two renderings of one seam, channel by channel,
// of equal length) starts, between `first` and `last` (indexes into them, `last` + `fade` at most
// their length): the window of `fade` samples over which the two differ least.
std::uint64_t best_join(std::span<const std::span<const float>> from,
                        std::span<const std::span<const float>> to, std::uint64_t fade,
                        std::uint64_t first, std::uint64_t last);

// Crossfades `into` (the earlier piece's rendering, rewritten in place) to `to` over
// [at, at + fade) and takes `to` from there on. The fade's shape follows how alike the two are
// over the window: a plain sum of raised-cosine gains where they are the same signal, equal
// power where they share nothing, so the level holds either way.
void crossfade(std::span<const std::span<float>> into, std::span<const std::span<const float>> to,
               std::uint64_t at, std::uint64_t fade);

// The threads a render of `pieces` pieces runs on: one per piece, at most one per core this
// process may run on.
unsigned workers(std::size_t pieces);

// What every piece's stretcher is given.
struct Settings {
    std::uint64_t seed = 0;
    float rate = 0;
    float semitones = 0;
    bool keep_formant = false;
};

// What a render did: `result` is the flat call's (1 done, 0 the input was too short for the
// stretcher, with one piece only, -1 a stretcher could not be made or failed, or room for a
// piece could not be had); `joins` are where each seam's crossfade starts, in output samples.
struct Rendered {
    int result = -1;
    std::vector<std::uint64_t> joins;
};

// Renders `plan` of the channels `in` into `out` (n_out samples each; one piece is written
// straight into them), the caller's thread working beside the others.
Rendered render(const Plan& plan, std::span<const std::span<const float>> in,
                std::span<const std::span<float>> out, const Settings& settings);

} // namespace quarn_stretch::pieces
