#pragma once
// A long stream whose frames decode independently of one another (FLAC) is decoded in pieces
// side by side, one thread each: the analysis decoder and the import share the plan.
#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace quarn_analysis::decode_pieces {

// How many pieces `frames` at `rate` are decoded in: one per ten seconds, at most four and no
// more than the hardware's threads. Fewer than two: decode from the start.
unsigned count(std::uint64_t frames, std::uint32_t rate);

// `piece(from, to)` over [0, frames) cut in `pieces` even pieces, the first on the calling thread
// and each other one on a thread of its own, with `beside` (when given) on one more. True when
// every piece returned true; false also when a thread could not be had (nothing runs on the
// calling thread then, and every thread started is joined first).
bool run(unsigned pieces, std::uint64_t frames,
         const std::function<bool(std::uint64_t from, std::uint64_t to)>& piece,
         const std::function<void()>& beside = {});

// One piece, the frames [from, to) of a stream stated to hold `frames` frames of `channels`
// channels, read through `file`: a handle of the piece's own on the whole stream, `info` its
// facts. `read(want)` decodes the next `want` frames (at most `block`) and gives how many it
// decoded; `take(at, n)` keeps the `n` frames just decoded, which start at frame `at`. False on
// anything the decode from the start must look at instead: no handle, another length or channel
// count than stated, a seek that fails, fewer frames than stated, more after the stated end (for
// the last piece), a `take` that fails, a decoder error.
bool read_piece(SNDFILE* file, const SF_INFO& info, sf_count_t frames, std::size_t channels,
                sf_count_t from, sf_count_t to, sf_count_t block,
                const std::function<sf_count_t(sf_count_t want)>& read,
                const std::function<bool(sf_count_t at, sf_count_t n)>& take);

} // namespace quarn_analysis::decode_pieces
