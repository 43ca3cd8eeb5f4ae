#include "quarn_analysis/decode_pieces.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace quarn_analysis::decode_pieces {

namespace {

// A piece is at least this long, so a short stream is not split for nothing.
constexpr std::uint64_t kPieceSeconds = 10;
constexpr unsigned kMaxPieces = 4;

} // namespace

unsigned count(std::uint64_t frames, std::uint32_t rate) {
    if (rate == 0) return 0;
    const std::uint64_t by_length = frames / (kPieceSeconds * rate);
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<std::uint64_t>({by_length, kMaxPieces, hardware}));
}

bool run(unsigned pieces, std::uint64_t frames,
         const std::function<bool(std::uint64_t, std::uint64_t)>& piece,
         const std::function<void()>& beside) {
    if (pieces == 0) return false;
    std::vector<char> done(pieces, 0);
    std::vector<std::thread> threads;
    bool started = true;
    auto one = [&](unsigned i) {
        done[i] = piece(frames * i / pieces, frames * (i + 1) / pieces) ? 1 : 0;
    };
    try {
        for (unsigned i = 1; i < pieces; ++i)
            threads.emplace_back(one, i);
        if (beside) threads.emplace_back(beside);
    } catch (const std::system_error&) {
        started = false;
    }
    if (started) one(0);
    for (std::thread& t : threads)
        t.join();
    return started && std::all_of(done.begin(), done.end(), [](char ok) { return ok != 0; });
}

bool read_piece(SNDFILE* file, const SF_INFO& info, sf_count_t frames, std::size_t channels,
                sf_count_t from, sf_count_t to, sf_count_t block,
                const std::function<sf_count_t(sf_count_t)>& read,
                const std::function<bool(sf_count_t, sf_count_t)>& take) {
    if (!file || info.frames != frames || static_cast<std::size_t>(info.channels) != channels)
        return false;
    if (from > 0 && sf_seek(file, from, SEEK_SET) != from) return false;
    for (sf_count_t at = from; at < to;) {
        const sf_count_t want = std::min(block, to - at);
        if (read(want) != want || !take(at, want)) return false;
        at += want;
    }
    if (to == frames && read(1) != 0) return false;
    return sf_error(file) == SF_ERR_NO_ERROR;
}

} // namespace quarn_analysis::decode_pieces
