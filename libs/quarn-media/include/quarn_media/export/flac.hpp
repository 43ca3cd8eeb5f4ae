#pragma once
// A small FLAC encoder for track export. Integer PCM already scaled to 16 or 24 bits becomes a
// complete file: "fLaC", STREAMINFO, a VORBIS_COMMENT block with the export tags, and one frame
// per block of 4096 sample frames. Each channel of a block is coded on its own as a CONSTANT,
// VERBATIM or FIXED subframe (fixed predictors of order 0 to 4, partitioned Rice residuals);
// predictor order, partition order and Rice parameters are chosen from a bit-count estimate
// worked out on partition sums, never by trial encoding. STREAMINFO carries the MD5 of the
// samples, so decoders can verify the file. The file goes to a sink a few frames at a time; only
// STREAMINFO's frame sizes and signature are written back at the end. No seek table, padding, LPC,
// inter-channel decorrelation or wasted bits. Deterministic; only the sink can fail.
//
// Stream limits the encoder does not check (more than 8 channels, rates of 2^20 Hz and above,
// 2^36 frames and more) are refused by `export_audio` before it is called.
#include "quarn_media/export.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace quarn_media::export_::bits {

// Packs bits most significant first; whole bytes leave the accumulator as soon as 8 bits are
// pending.
class BitWriter {
public:
    // Appends the low `width` bits of `value` (0 writes nothing; at most 56).
    void put(std::uint64_t value, std::uint32_t width) {
        if (width == 0) return;
        acc_ = (acc_ << width) | (value & ((std::uint64_t{1} << width) - 1));
        pending_ += width;
        while (pending_ >= 8) {
            pending_ -= 8;
            out_.push_back(static_cast<std::byte>((acc_ >> pending_) & 0xFF));
        }
    }
    // q zero bits, then a 1 bit.
    void unary(std::uint64_t q) {
        while (q >= 32) {
            put(0, 32);
            q -= 32;
        }
        put(1, static_cast<std::uint32_t>(q) + 1);
    }
    // The Rice codes of `values` with parameter k (0..14): per value, (u >> k) zero bits, a 1 bit,
    // then the low k bits; the same bits as unary and put would give, in one pass with the
    // output sized beforehand. Each code goes in without a branch on the fill: the pending bits
    // are stored as a whole big-endian word and the output moves on by the bytes completed (the
    // word's later bytes are written again by the next code; room for it is kept at the end).
    void rice(std::span<const std::uint32_t> values, std::uint32_t k) {
        std::uint64_t sum = 0;
        for (const std::uint32_t u : values)
            sum += u;
        rice(values, k, sum);
    }
    // The same with the values' sum known: the room is sized from it, since the quotients add up
    // to at most (sum >> k).
    void rice(std::span<const std::uint32_t> values, std::uint32_t k, std::uint64_t sum) {
        const std::uint64_t bits = (sum >> k) + values.size() * (std::uint64_t{k} + 1);
        const std::size_t at = out_.size();
        out_.resize(at + static_cast<std::size_t>((pending_ + bits) / 8) + 8);
        std::byte* const start = out_.data() + at;
        std::byte* p = start;
        std::uint64_t acc = acc_;
        std::uint32_t pending = pending_;                           // below 8 between codes
        auto emit = [&](std::uint64_t value, std::uint32_t width) { // 1 to 32 bits
            acc = (acc << width) | value;
            pending += width;
            std::uint64_t word = acc << (64 - pending);
            if constexpr (std::endian::native == std::endian::little)
                word = __builtin_bswap64(word);
            std::memcpy(p, &word, sizeof word);
            p += pending >> 3;
            pending &= 7;
        };
        const std::uint64_t low_mask = (std::uint64_t{1} << k) - 1;
        for (const std::uint64_t u : values) {
            std::uint64_t q = u >> k;
            if (q + 1 + k <= 32) {
                emit((std::uint64_t{1} << k) | (u & low_mask),
                     static_cast<std::uint32_t>(q + 1 + k));
                continue;
            }
            for (; q >= 31; q -= 31)
                emit(0, 31);
            emit(1, static_cast<std::uint32_t>(q) + 1);
            if (k > 0) emit(u & low_mask, k);
        }
        out_.resize(at + static_cast<std::size_t>(p - start));
        acc_ = acc;
        pending_ = pending;
    }
    // Zero bits up to the next byte boundary.
    void align() {
        if (pending_ > 0) put(0, 8 - pending_);
    }
    std::uint32_t pending() const noexcept { return pending_; }
    const std::vector<std::byte>& bytes() const noexcept { return out_; }
    std::vector<std::byte> take() && { return std::move(out_); }
    void reserve(std::size_t n) { out_.reserve(n); }
    // Forgets the bytes written, keeping the room; only at a byte boundary.
    void clear() noexcept { out_.clear(); }
    // Whole bytes written elsewhere; only at a byte boundary.
    void append(std::span<const std::byte> bytes) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    std::size_t capacity() const noexcept { return out_.capacity(); }

private:
    std::vector<std::byte> out_;
    std::uint64_t acc_ = 0;
    std::uint32_t pending_ = 0;
};

} // namespace quarn_media::export_::bits

namespace quarn_media::export_::flac {

inline constexpr std::uint32_t kBlockFrames = 4096;

// The whole file. `samples` are interleaved, within the bit depth, a whole number of frames.
std::vector<std::byte> write(const OutputFormat& format, std::span<const std::int32_t> samples,
                             const ExportTags& tags);
// The same file for `frames` frames taken from `source` a block at a time, handed to `sink`
// whenever about kFlushBytes of whole frames are ready; STREAMINFO's frame sizes and signature
// are written at their offsets last. The first failure of the sink.
inline constexpr std::size_t kFlushBytes = 256 * 1024;
SinkResult write(const OutputFormat& format, std::uint64_t frames, const SampleSource& source,
                 const ExportTags& tags, ByteSink& sink);

// One frame: header with CRC-8, one subframe per channel, padding to a byte, CRC-16.
std::vector<std::byte> frame(const OutputFormat& format, std::uint64_t frame_number,
                             std::span<const std::int32_t> block);

// CRC-8 (polynomial 0x07) and CRC-16 (0x8005) as the frame header and footer carry them.
std::uint8_t crc8(std::span<const std::byte> bytes);
std::uint16_t crc16(std::span<const std::byte> bytes);

} // namespace quarn_media::export_::flac

namespace quarn_media::export_::flac_sub {

// The kind of subframe `subframe` chose, for tests and statistics.
enum class Kind : std::uint8_t { Constant, Verbatim, Fixed };
struct Choice {
    Kind kind = Kind::Constant;
    std::uint32_t order = 0;           // FIXED only
    std::uint32_t partition_order = 0; // FIXED only
};

// Appends one subframe for `samples` (n >= 1 values of `bits` bits, 16 or 24) and says what it
// wrote. Both forms give the same bits; the frame writer hands over 32-bit samples.
Choice subframe(bits::BitWriter& out, std::span<const std::int64_t> samples, std::uint32_t bits);
Choice subframe(bits::BitWriter& out, std::span<const std::int32_t> samples, std::uint32_t bits);

// The residual search runs on vectors of 16, 8 or 4 lanes, the widest the processor has by
// default; every width gives the same bytes. Chooses `width` for the whole process and answers
// true, or answers false where the processor lacks it; 0 goes back to the widest (tests).
bool use_lane_width(int width);

} // namespace quarn_media::export_::flac_sub
