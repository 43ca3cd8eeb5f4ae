#include "quarn_media/export/flac.hpp"

#include "quarn_contract/digest.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quarn_media::export_::flac {

namespace {

constexpr std::array<std::uint8_t, 256> make_crc8() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int b = 0; b < 8; ++b)
            c = (c & 0x80) ? ((c << 1) ^ 0x07) : (c << 1);
        t[i] = static_cast<std::uint8_t>(c & 0xFF);
    }
    return t;
}

// Slicing by eight: table k holds the CRC of a byte followed by k zero bytes, so eight bytes
// are folded in with eight lookups. The whole frame passes through it.
constexpr std::array<std::array<std::uint16_t, 256>, 8> make_crc16() {
    std::array<std::array<std::uint16_t, 256>, 8> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i << 8;
        for (int b = 0; b < 8; ++b)
            c = (c & 0x8000) ? ((c << 1) ^ 0x8005) : (c << 1);
        t[0][i] = static_cast<std::uint16_t>(c & 0xFFFF);
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i) {
            const unsigned prev = t[k - 1][i];
            t[k][i] = static_cast<std::uint16_t>(((prev << 8) ^ t[0][prev >> 8]) & 0xFFFF);
        }
    return t;
}

constexpr auto kCrc8 = make_crc8();
constexpr auto kCrc16 = make_crc16();

std::uint32_t sample_size_code(std::uint32_t bits) {
    switch (bits) {
    case 8:
        return 1;
    case 12:
        return 2;
    case 16:
        return 4;
    case 20:
        return 5;
    case 24:
        return 6;
    case 32:
        return 7;
    default:
        return 0; // from STREAMINFO
    }
}

// The frame number in FLAC's UTF-8-like coding.
void frame_number_bytes(bits::BitWriter& out, std::uint64_t n) {
    if (n < 128) {
        out.put(n, 8);
        return;
    }
    std::uint32_t c = 6;
    if (n < 2048)
        c = 1;
    else if (n < 65536)
        c = 2;
    else if (n < 2097152)
        c = 3;
    else if (n < 67108864)
        c = 4;
    else if (n < 2147483648)
        c = 5;
    // c + 1 top bits set above a 0 bit.
    const std::uint64_t prefix = (0xFF00u >> (c + 1)) & 0xFF;
    out.put(prefix | (n >> (6 * c)), 8);
    for (std::uint32_t i = c; i-- > 0;)
        out.put(0x80 | ((n >> (6 * i)) & 0x3F), 8);
}

// `bytes` big-endian bytes of `v` into `out`.
void be(std::byte* out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<std::byte>((v >> (8 * (bytes - 1 - i))) & 0xFF);
}

} // namespace

std::uint8_t crc8(std::span<const std::byte> bytes) {
    std::uint8_t c = 0;
    for (const std::byte b : bytes)
        c = kCrc8[c ^ std::to_integer<std::uint8_t>(b)];
    return c;
}

std::uint16_t crc16(std::span<const std::byte> bytes) {
    unsigned c = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t n = bytes.size();
    for (; n >= 8; n -= 8, p += 8) {
        c = kCrc16[7][p[0] ^ (c >> 8)] ^ kCrc16[6][p[1] ^ (c & 0xFF)] ^ kCrc16[5][p[2]] ^
            kCrc16[4][p[3]] ^ kCrc16[3][p[4]] ^ kCrc16[2][p[5]] ^ kCrc16[1][p[6]] ^ kCrc16[0][p[7]];
    }
    for (; n > 0; --n, ++p)
        c = ((c << 8) ^ kCrc16[0][(c >> 8) ^ *p]) & 0xFFFF;
    return static_cast<std::uint16_t>(c);
}

namespace {

// Appends one frame; `out` is at a byte boundary before and after.
void append_frame(bits::BitWriter& out, const OutputFormat& format, std::uint64_t frame_number,
                  std::span<const std::int32_t> block) {
    const std::uint32_t channels = format.channels;
    const std::size_t n = block.size() / channels;
    const std::size_t start = out.bytes().size();
    out.put(0xFFF8, 16); // sync code, reserved bit, fixed block size
    out.put(7, 4);       // block size - 1 follows as 16 bits
    out.put(0, 4);       // sample rate from STREAMINFO
    out.put(channels - 1, 4);
    out.put(sample_size_code(format.bits), 3);
    out.put(0, 1);
    frame_number_bytes(out, frame_number);
    out.put(n - 1, 16);
    out.put(crc8(std::span(out.bytes()).subspan(start)), 8);

    thread_local std::vector<std::int32_t> channel;
    channel.resize(n);
    for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < n; ++i)
            channel[i] = block[i * channels + c];
        flac_sub::subframe(out, std::span<const std::int32_t>(channel), format.bits);
    }
    out.align();
    out.put(crc16(std::span(out.bytes()).subspan(start)), 16);
}

// The MD5 of the samples as the format defines it: interleaved, little-endian, signed, in the
// stream's own byte width. Decoders check it (`flac -t`), so a damaged copy of an export shows.
// Fed block by block as the frames are written.
class Signature {
public:
    explicit Signature(std::uint32_t bits) : width_(bits / 8) {}
    void add(std::span<const std::int32_t> samples) {
        const std::size_t per_chunk = chunk_.size() / width_;
        for (std::size_t at = 0; at < samples.size(); at += per_chunk) {
            const std::size_t n = std::min(per_chunk, samples.size() - at);
            std::uint8_t* o = chunk_.data();
            const std::int32_t* v = samples.data() + at;
            if (width_ == 2) {
                for (std::size_t i = 0; i < n; ++i, o += 2) {
                    const auto u = static_cast<std::uint32_t>(v[i]);
                    o[0] = static_cast<std::uint8_t>(u);
                    o[1] = static_cast<std::uint8_t>(u >> 8);
                }
            } else {
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t b = 0; b < width_; ++b)
                        *o++ =
                            static_cast<std::uint8_t>(static_cast<std::uint32_t>(v[i]) >> (8 * b));
            }
            md5_.update(chunk_.data(), n * width_);
        }
    }
    std::array<std::uint8_t, 16> finish() {
        std::array<std::uint8_t, 16> out{};
        const std::string digest = md5_.finish_bytes();
        std::memcpy(out.data(), digest.data(), std::min(digest.size(), out.size()));
        return out;
    }

private:
    std::size_t width_;
    quarn_contract::digest::Hasher md5_{quarn_contract::digest::Algorithm::Md5};
    std::array<std::uint8_t, 3 * 8192> chunk_{};
};

// Frames are independent of each other, so a batch of blocks is encoded side by side, with the
// signature (which must see the samples in order) as one more task of the batch; the frames are
// then handed on in order, so the file is the same bytes as one thread gives.
constexpr std::size_t kBatchBlocks = 32;

class Encoders {
public:
    Encoders(const OutputFormat& format, std::uint64_t most_blocks)
        : format_(format), frames_(kBatchBlocks) {
        // The caller's thread encodes too, and never waits for a helper that has not started: a
        // busy machine that gives the helpers no time costs at most the task one of them holds.
        const auto helpers = std::min<std::uint64_t>(
            std::clamp(std::thread::hardware_concurrency(), 1u, 4u) - 1, most_blocks);
        for (std::uint64_t t = 0; t < helpers; ++t)
            helpers_.emplace_back([this] {
                std::uint64_t seen = 0;
                for (;;) {
                    generation_.wait(seen, std::memory_order_acquire);
                    seen = generation_.load(std::memory_order_acquire);
                    if (seen == kStop) return;
                    run();
                }
            });
    }
    ~Encoders() {
        generation_.store(kStop, std::memory_order_release);
        generation_.notify_all();
    }
    Encoders(const Encoders&) = delete;
    Encoders& operator=(const Encoders&) = delete;

    std::span<std::int32_t> samples(std::size_t n) {
        samples_.resize(n);
        return samples_;
    }
    // Encodes the `count` blocks in samples() as frames `number`, `number + 1`, ... and adds the
    // samples to the signature.
    void encode(std::uint64_t number, std::size_t count, Signature& md5) {
        number_ = number;
        count_ = count;
        md5_ = &md5;
        done_.store(0, std::memory_order_relaxed);
        next_.store(0, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        run();
        for (std::size_t done; (done = done_.load(std::memory_order_acquire)) < count_ + 1;)
            done_.wait(done, std::memory_order_acquire);
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }
    const std::vector<std::byte>& frame(std::size_t i) const { return frames_[i].bytes(); }

private:
    static constexpr std::uint64_t kStop = ~std::uint64_t{0};

    // Task 0 is the signature, the longest; task i + 1 is frame i. A helper that wakes late finds
    // no task left, or the tasks of the next batch, which are ready before they are handed out.
    void run() {
        for (std::size_t task; (task = next_.fetch_add(1, std::memory_order_acq_rel)) <= count_;) {
            try {
                if (task == 0) {
                    md5_->add(samples_);
                } else {
                    const std::size_t i = task - 1;
                    const std::size_t per_block = std::size_t{kBlockFrames} * format_.channels;
                    const std::size_t begin = i * per_block;
                    bits::BitWriter& out = frames_[i];
                    out.clear();
                    append_frame(out, format_, number_ + i,
                                 std::span<const std::int32_t>(samples_).subspan(
                                     begin, std::min(per_block, samples_.size() - begin)));
                }
            } catch (...) {
                const std::lock_guard lock(failure_mutex_);
                if (!failure_) failure_ = std::current_exception();
            }
            if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_ + 1) done_.notify_one();
        }
    }

    OutputFormat format_;
    std::vector<bits::BitWriter> frames_;
    std::vector<std::int32_t> samples_;
    std::uint64_t number_ = 0;
    std::size_t count_ = 0;
    Signature* md5_ = nullptr;
    std::atomic<std::size_t> next_{~std::size_t{0} / 2};
    std::atomic<std::size_t> done_{0};
    std::atomic<std::uint64_t> generation_{0};
    std::mutex failure_mutex_;
    std::exception_ptr failure_;
    std::vector<std::jthread> helpers_; // last: joined before the state they use goes
};

} // namespace

std::vector<std::byte> frame(const OutputFormat& format, std::uint64_t frame_number,
                             std::span<const std::int32_t> block) {
    bits::BitWriter out;
    out.reserve(block.size() * (format.bits / 8) + 32);
    append_frame(out, format, frame_number, block);
    return std::move(out).take();
}

std::vector<std::byte> write(const OutputFormat& format, std::span<const std::int32_t> samples,
                             const ExportTags& tags) {
    const SampleSource source = [&](std::uint64_t first, std::span<std::int32_t> block) {
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first * format.channels),
                    block.size(), block.begin());
    };
    VectorSink sink;
    // A vector never refuses.
    (void)write(format, samples.size() / format.channels, source, tags, sink);
    return std::move(sink.bytes);
}

SinkResult write(const OutputFormat& format, std::uint64_t total, const SampleSource& source,
                 const ExportTags& tags, ByteSink& sink) {
    const std::uint32_t channels = format.channels;
    const std::vector<std::byte> comment = tags::vorbis_comment(tags);

    // The frames follow the metadata directly; only STREAMINFO's frame sizes and signature wait
    // for them. The buffer holds what is not yet handed over: at most kFlushBytes and a frame.
    bits::BitWriter out;
    out.reserve(kFlushBytes + std::size_t{kBlockFrames} * channels * (format.bits / 8) + 24 +
                2 * channels + comment.size() + 64);
    for (const char c : std::string_view("fLaC"))
        out.put(static_cast<unsigned char>(c), 8);

    out.put(0x00, 8); // STREAMINFO, not the last block
    out.put(34, 24);
    const std::size_t streaminfo = out.bytes().size();
    const std::uint64_t block_size = std::clamp<std::uint64_t>(total, 1, kBlockFrames);
    out.put(block_size, 16);
    out.put(block_size, 16);
    out.put(0, 24); // minimum frame size, written last
    out.put(0, 24); // maximum frame size
    out.put(format.sample_rate, 20);
    out.put(channels - 1, 3);
    out.put(format.bits - 1, 5);
    out.put(total >> 32, 4);
    out.put(total & 0xFFFFFFFF, 32);
    for (int i = 0; i < 4; ++i)
        out.put(0, 32); // the MD5 signature, written last

    out.put(0x84, 8); // VORBIS_COMMENT, the last metadata block
    out.put(comment.size(), 24);
    for (const std::byte b : comment)
        out.put(std::to_integer<std::uint8_t>(b), 8);

    Signature md5(format.bits);
    std::size_t min_frame = 0;
    std::size_t max_frame = 0;
    const std::uint64_t blocks = (total + kBlockFrames - 1) / kBlockFrames;
    Encoders encoders(format, std::min<std::uint64_t>(blocks, kBatchBlocks));
    for (std::uint64_t number = 0; number < blocks; number += kBatchBlocks) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kBatchBlocks, blocks - number));
        const std::uint64_t first = number * kBlockFrames;
        const std::uint64_t frames = std::min<std::uint64_t>(count * kBlockFrames, total - first);
        const std::span<std::int32_t> samples = encoders.samples(frames * channels);
        for (std::uint64_t at = 0; at < frames; at += kBlockFrames)
            source(first + at,
                   samples.subspan(at * channels,
                                   std::min<std::uint64_t>(kBlockFrames, frames - at) * channels));
        encoders.encode(number, count, md5);
        for (std::size_t i = 0; i < count; ++i) {
            const std::vector<std::byte>& frame = encoders.frame(i);
            min_frame = number + i == 0 ? frame.size() : std::min(min_frame, frame.size());
            max_frame = std::max(max_frame, frame.size());
            out.append(frame);
            if (out.bytes().size() >= kFlushBytes) {
                if (auto written = sink.write(out.bytes()); !written) return written;
                out.clear();
            }
        }
    }
    if (auto written = sink.write(out.bytes()); !written) return written;

    std::array<std::byte, 6> sizes{};
    be(sizes.data(), min_frame, 3);
    be(sizes.data() + 3, max_frame, 3);
    if (auto written = sink.write_at(streaminfo + 4, sizes); !written) return written;
    const auto signature = md5.finish();
    return sink.write_at(streaminfo + 18, std::as_bytes(std::span(signature)));
}

} // namespace quarn_media::export_::flac
