#pragma once
// Frames 0 … count − 1 of `size` samples every `hop` samples (hop ≤ size), cut from a signal handed
// over in pieces in file order: each frame is given once, in order, as the same samples however
// the signal is split. A frame that lies inside one piece is read where it lies; only one that
// spans pieces is put together, from what was kept of the pieces before (less than a frame).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quarn_processors::builtin::framer {

class Framer {
public:
    Framer(std::size_t size, std::size_t hop, std::size_t count)
        : size_(size), hop_(hop), count_(count) {}

    // `frame(const float*)` is called for each frame the piece completes.
    template <class Frame> void add(std::span<const float> piece, Frame&& frame) {
        const std::uint64_t base = received_;
        received_ += piece.size();
        for (; next_ < count_; ++next_) {
            const std::uint64_t start = std::uint64_t{next_} * hop_;
            if (start + size_ > received_) break;
            if (start >= base) {
                frame(piece.data() + (start - base));
                continue;
            }
            const auto kept = static_cast<std::size_t>(base - start);
            joined_.assign(kept_.begin() + static_cast<std::ptrdiff_t>(start - kept_from_),
                           kept_.end());
            joined_.insert(joined_.end(), piece.begin(),
                           piece.begin() + static_cast<std::ptrdiff_t>(size_ - kept));
            frame(joined_.data());
        }
        keep(base, piece);
    }

    std::size_t count() const { return count_; }

private:
    // What the next frame needs of the samples so far: those from its start on.
    void keep(std::uint64_t base, std::span<const float> piece) {
        if (next_ >= count_) {
            kept_.clear();
            kept_from_ = received_;
            return;
        }
        const std::uint64_t from = std::min<std::uint64_t>(std::uint64_t{next_} * hop_, received_);
        if (from >= base) {
            kept_.assign(piece.begin() + static_cast<std::ptrdiff_t>(from - base), piece.end());
        } else {
            kept_.erase(kept_.begin(),
                        kept_.begin() + static_cast<std::ptrdiff_t>(from - kept_from_));
            kept_.insert(kept_.end(), piece.begin(), piece.end());
        }
        kept_from_ = from;
    }

    std::size_t size_;
    std::size_t hop_;
    std::size_t count_;
    std::size_t next_ = 0;       // the next frame to give
    std::uint64_t received_ = 0; // samples handed over so far
    std::vector<float> kept_;    // samples kept_from_ … received_ − 1
    std::uint64_t kept_from_ = 0;
    std::vector<float> joined_; // a frame that spans pieces
};

} // namespace quarn_processors::builtin::framer
