#pragma once
// A long stream whose frames decode independently of one another (FLAC) is decoded in pieces
// side by side, one thread each: the analysis decoder and the import share the plan.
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

} // namespace quarn_analysis::decode_pieces
