#include "quarn_library/import_audio/decode.hpp"

#include "quarn_library/import_audio/prepare.hpp"

#include "quarn_analysis/decode_pieces.hpp"
#include "quarn_http1/write_all.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/fd.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

namespace quarn_library::import_audio::decode {

namespace {

// libsndfile reads the source from memory through these callbacks.
struct Memory {
    const Bytes* bytes;
    SourceDigest* digest = nullptr;
    sf_count_t at = 0;
};

sf_count_t mem_length(void* user) {
    return static_cast<sf_count_t>(static_cast<Memory*>(user)->bytes->size());
}

sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<Memory*>(user);
    const auto size = static_cast<sf_count_t>(m->bytes->size());
    sf_count_t base = 0;
    if (whence == SEEK_CUR) base = m->at;
    if (whence == SEEK_END) base = size;
    const sf_count_t to = base + offset;
    if (to < 0) return -1;
    m->at = to;
    return to;
}

sf_count_t mem_read(void* out, sf_count_t count, void* user) {
    auto* m = static_cast<Memory*>(user);
    const auto size = static_cast<sf_count_t>(m->bytes->size());
    if (count <= 0 || m->at >= size) return 0;
    const sf_count_t n = std::min(count, size - m->at);
    std::memcpy(out, m->bytes->data() + m->at, static_cast<std::size_t>(n));
    if (m->digest)
        m->digest->read(static_cast<std::size_t>(m->at), static_cast<std::size_t>(m->at + n));
    m->at += n;
    return n;
}

sf_count_t mem_write(const void*, sf_count_t, void*) {
    return 0;
}

sf_count_t mem_tell(void* user) {
    return static_cast<Memory*>(user)->at;
}

struct CloseSndfile {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

// Samples that libsndfile decodes as floating point (lossy codecs, float WAV) are converted
// here, so that clamping and scaling are ours and not the library's normalisation choice.
bool floating(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
        return true;
    default:
        return false;
    }
}

// More than 16 stated bits keep 24 bits of the source; lossy sources state none.
std::uint16_t output_bits(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
        return 24;
    default:
        return 16;
    }
}

std::int32_t to_i32(double s) {
    if (std::isnan(s)) return 0;
    const double scaled = std::round(std::clamp(s, -1.0, 1.0) * 2147483648.0);
    if (scaled >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(scaled);
}

constexpr sf_count_t kBlockFrames = 4096;
// The WAV's data is sent on to the device in steps of this many bytes while it is written.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{8} << 20;

// Interleaved samples as the WAV's little-endian bytes: the top 16 or 24 bits of each.
std::byte* pack(std::span<const std::int32_t> interleaved, std::size_t width, std::byte* out) {
    if (width == 2 && std::endian::native == std::endian::little) {
        // The common case as whole 16-bit values, which the compiler packs a vector at a time.
        for (const std::int32_t s : interleaved) {
            const auto top = static_cast<std::uint16_t>(static_cast<std::uint32_t>(s) >> 16);
            std::memcpy(out, &top, 2);
            out += 2;
        }
        return out;
    }
    for (const std::int32_t s : interleaved) {
        const auto u = static_cast<std::uint32_t>(s);
        if (width == 2) {
            *out++ = static_cast<std::byte>(u >> 16);
            *out++ = static_cast<std::byte>(u >> 24);
        } else {
            *out++ = static_cast<std::byte>(u >> 8);
            *out++ = static_cast<std::byte>(u >> 16);
            *out++ = static_cast<std::byte>(u >> 24);
        }
    }
    return out;
}

// The 44-byte header of a PCM WAV of `total` bytes, itself included.
std::array<std::byte, 44> wav_header(std::uint16_t channels, std::uint32_t sample_rate,
                                     std::uint16_t bits, std::uint64_t total) {
    std::array<std::byte, 44> header{};
    auto put32 = [&header](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            header[at + i] = static_cast<std::byte>(v >> (8 * i));
    };
    auto put16 = [&header](std::size_t at, std::uint16_t v) {
        header[at] = static_cast<std::byte>(v);
        header[at + 1] = static_cast<std::byte>(v >> 8);
    };
    auto tag = [&header](std::size_t at, const char* four) {
        std::memcpy(header.data() + at, four, 4);
    };
    const auto block_align = static_cast<std::uint16_t>(channels * bits / 8);
    tag(0, "RIFF");
    put32(4, static_cast<std::uint32_t>(total - 8));
    tag(8, "WAVE");
    tag(12, "fmt ");
    put32(16, 16);
    put16(20, 1);
    put16(22, channels);
    put32(24, sample_rate);
    put32(28, static_cast<std::uint32_t>(block_align) * sample_rate);
    put16(32, block_align);
    put16(34, bits);
    tag(36, "data");
    put32(40, static_cast<std::uint32_t>(total - 44));
    return header;
}

ImportError write_failed(std::error_code error) {
    return ImportError(error::Refused{
        quarn_library::error::LibraryError(quarn_library::error::IoError{error, {}})});
}

ImportError write_failed(int error) {
    return write_failed(std::error_code(error, std::system_category()));
}

struct Scratch {
    quarn_storage::UniqueFd fd;
    bool linkable = false;
};

// An unnamed file in the folder: nothing is left behind whatever stops the process. Where the
// file system cannot make one, a named file is made and unlinked at once (and cannot be named
// again).
std::expected<Scratch, ImportError> scratch_file(const std::filesystem::path& in) {
    const std::filesystem::path folder = in.empty() ? std::filesystem::temp_directory_path() : in;
    quarn_storage::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (fd) return Scratch{std::move(fd), true};
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return std::unexpected(write_failed(errno));
    std::string name = (folder / ".quarn-import-XXXXXX").string();
    fd = quarn_storage::UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(write_failed(errno));
    (void)::unlink(name.c_str());
    return Scratch{std::move(fd), false};
}

} // namespace

Writer::Writer(int fd, std::uint16_t channels, std::uint32_t sample_rate, std::uint16_t bits)
    : fd_(fd), block_(44), channels_(channels), sample_rate_(sample_rate), bits_(bits) {}

std::expected<void, ImportError> Writer::append(std::span<const std::int32_t> interleaved,
                                                output_level::LevelFeed* level) {
    const std::size_t width = bits_ == 24 ? 3 : 2;
    const std::size_t at = block_.size();
    block_.resize(at + interleaved.size() * width);
    pack(interleaved, width, block_.data() + at);
    frames_ += interleaved.size() / channels_;
    bytes_ += interleaved.size() * width;
    // The first block carries the header's reserved room; every block leaves at once.
    if (const auto failed = quarn_storage::write_all(fd_, block_))
        return std::unexpected(write_failed(failed));
    if (level) level->push(std::span<const std::byte>(block_).subspan(at));
    block_.clear();
    // The take syncs this file before it names it; what is on its way already is not waited for
    // then.
    if (bytes_ - flushed_ >= kWritebackBytes) {
        quarn_storage::atomic::start_writeback(fd_, flushed_, bytes_ - flushed_);
        flushed_ = bytes_;
    }
    return {};
}

std::expected<std::uint64_t, ImportError> Writer::finish() && {
    if (!block_.empty()) {
        if (const auto failed = quarn_storage::write_all(fd_, block_))
            return std::unexpected(write_failed(failed));
        block_.clear();
    }
    const std::uint64_t total = bytes_;
    if (total - 44 > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(ImportError(error::TooLarge{total}));
    const auto header = wav_header(channels_, sample_rate_, bits_, total);
    if (const auto failed = quarn_http1::write_all_at(fd_, 0, std::as_bytes(std::span(header))))
        return std::unexpected(write_failed(failed.value()));
    return total;
}

DecodedWav::DecodedWav(DecodedWav&& other) noexcept
    : fd_(std::move(other.fd_)), linkable_(std::exchange(other.linkable_, false)),
      data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

DecodedWav::~DecodedWav() {
    if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
}

void SourceDigest::read(std::size_t from, std::size_t to) {
    to = std::min(to, source_.size());
    if (from > done_ || to <= done_) return;
    hasher_.update(source_.data() + done_, to - done_);
    done_ = to;
}

std::string SourceDigest::finish() {
    read(done_, source_.size());
    return hasher_.finish_hex();
}

ImportError corrupt(std::string_view text) {
    return ImportError::corrupt(std::string(text));
}

namespace {

// A FLAC whose stream states its length is decoded in pieces side by side
// (quarn_analysis::decode_pieces): its frames are independent and the decoder seeks to a frame's
// first sample, so each piece decodes exactly what a decode from the start gives at its place.
// A piece writes its bytes this many blocks at a time.
constexpr std::size_t kPieceWriteBlocks = 4;

struct PieceFormat {
    int fd;
    std::size_t channels;
    std::uint16_t bits;
    sf_count_t frames; // the stated length
};

// Decodes the frames [from, to) into their place in the WAV; false where the decode from the
// start must look instead (quarn_analysis::decode_pieces::read_piece), or a write failed.
bool decode_piece(const Bytes& source, const PieceFormat& format, sf_count_t from, sf_count_t to) {
    Memory memory{&source, nullptr};
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO info{};
    std::unique_ptr<SNDFILE, CloseSndfile> file(sf_open_virtual(&io, SFM_READ, &info, &memory));
    const std::size_t width = format.bits / 8;
    const std::size_t frame_bytes = format.channels * width;
    std::vector<std::int32_t> samples(static_cast<std::size_t>(kBlockFrames) * format.channels);
    std::vector<std::byte> out(kPieceWriteBlocks * samples.size() * width);
    std::byte* end = out.data();
    std::uint64_t offset = 44 + static_cast<std::uint64_t>(from) * frame_bytes;
    std::uint64_t flushed = offset;
    // 16-bit samples are decoded straight into the buffer, as the WAV's little-endian bytes;
    // others as 32-bit values, which are packed into it.
    const bool direct = width == 2 && std::endian::native == std::endian::little;
    // The blocks are gathered until the buffer is full or the piece ends, then written at once.
    auto take = [&](sf_count_t at, sf_count_t n) {
        if (direct)
            end += static_cast<std::size_t>(n) * frame_bytes;
        else
            end = pack(std::span(samples.data(), static_cast<std::size_t>(n) * format.channels),
                       width, end);
        if (end != out.data() + out.size() && at + n < to) return true;
        const auto bytes = std::span<const std::byte>(out.data(), end);
        end = out.data();
        if (quarn_http1::write_all_at(format.fd, offset, bytes)) return false;
        offset += bytes.size();
        if (offset - flushed >= kWritebackBytes) {
            quarn_storage::atomic::start_writeback(format.fd, flushed, offset - flushed);
            flushed = offset;
        }
        return true;
    };
    const bool whole = quarn_analysis::decode_pieces::read_piece(
        file.get(), info, format.frames, format.channels, from, to, kBlockFrames,
        [&](sf_count_t want) {
            return direct ? sf_readf_short(file.get(), reinterpret_cast<short*>(end), want)
                          : sf_readf_int(file.get(), samples.data(), want);
        },
        take);
    if (whole && offset > flushed)
        quarn_storage::atomic::start_writeback(format.fd, flushed, offset - flushed);
    return whole;
}

// The stated length decoded in `pieces` pieces, the source hashed beside them; false where any
// piece failed or a thread could not be had (the digest may be done by then, which the decode
// from the start then leaves as it is).
bool decode_in_pieces(const Bytes& source, const PieceFormat& format, unsigned pieces,
                      SourceDigest* digest) {
    std::function<void()> hash;
    if (digest) hash = [digest, &source] { digest->read(0, source.size()); };
    return quarn_analysis::decode_pieces::run(
        pieces, static_cast<std::uint64_t>(format.frames),
        [&source, &format](std::uint64_t from, std::uint64_t to) {
            return decode_piece(source, format, static_cast<sf_count_t>(from),
                                static_cast<sf_count_t>(to));
        },
        hash);
}

} // namespace

std::expected<DecodedWav, ImportError> decode(std::shared_ptr<const Bytes> source,
                                              SourceFormat format,
                                              const std::filesystem::path& scratch,
                                              SourceDigest* digest, LevelFeeding* level) {
    // libsndfile recognises the container from its content; the sniffed format only decides
    // whether the stated length can be trusted before decoding (see below).
    Memory memory{source.get(), digest};
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO info{};
    std::unique_ptr<SNDFILE, CloseSndfile> file(sf_open_virtual(&io, SFM_READ, &info, &memory));
    if (!file) return std::unexpected(corrupt(sf_strerror(nullptr)));
    if (info.samplerate <= 0) return std::unexpected(corrupt("no sample rate"));
    const auto rate = static_cast<std::uint32_t>(info.samplerate);
    const auto limit = static_cast<std::uint64_t>(error::kMaxSeconds) * rate;
    // An MP3's stated length is libmpg123's estimate when the stream has no length header, so
    // for MP3 only the frames actually decoded count.
    const bool stated =
        format != SourceFormat::Mp3 && info.frames > 0 && info.frames != SF_COUNT_MAX;
    if (stated && static_cast<std::uint64_t>(info.frames) > limit)
        return std::unexpected(ImportError(
            error::TooLong{static_cast<double>(info.frames) / static_cast<double>(rate)}));
    if (info.channels < 1 || info.channels > 8)
        return std::unexpected(
            ImportError::unsupported(std::to_string(info.channels) + " channels"));
    const auto channels = static_cast<std::size_t>(info.channels);
    const std::uint16_t bits = output_bits(info.format);
    // What the header announces decides before any decoding: frames x channels x bytes.
    const std::uint64_t frame_bytes = channels * (bits / 8);
    if (stated) {
        const std::uint64_t announced = 44 + static_cast<std::uint64_t>(info.frames) * frame_bytes;
        if (announced > error::kMaxDecodedBytes)
            return std::unexpected(ImportError(error::DecodedTooLarge{announced}));
    }
    const bool as_double = floating(info.format);
    if (as_double) sf_command(file.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);

    auto out = scratch_file(scratch);
    if (!out) return std::unexpected(std::move(out.error()));
    auto mapped = [&out](std::uint64_t total) -> std::expected<DecodedWav, ImportError> {
        const auto size = static_cast<std::size_t>(total);
        void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, out->fd.get(), 0);
        if (data == MAP_FAILED) return std::unexpected(write_failed(errno));
        return DecodedWav(std::move(out->fd), out->linkable, static_cast<const std::byte*>(data),
                          size);
    };
    const bool flac = format == SourceFormat::Flac &&
                      (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && !as_double;
    if (const unsigned pieces =
            quarn_analysis::decode_pieces::count(static_cast<std::uint64_t>(info.frames), rate);
        flac && stated && pieces >= 2) {
        // Measured from the finished file instead of fed: the pieces are not written in order.
        const PieceFormat piece{out->fd.get(), channels, bits, info.frames};
        if (decode_in_pieces(*source, piece, pieces, digest)) {
            const std::uint64_t total = 44 + static_cast<std::uint64_t>(info.frames) * frame_bytes;
            if (total - 44 > std::numeric_limits<std::uint32_t>::max())
                return std::unexpected(ImportError(error::TooLarge{total}));
            const auto header = wav_header(static_cast<std::uint16_t>(channels), rate, bits, total);
            if (const auto failed = quarn_http1::write_all_at(out->fd.get(), 0, header))
                return std::unexpected(write_failed(failed.value()));
            return mapped(total);
        }
        // Decoded again from the start, over what the pieces wrote, to the end the decode finds.
        if (::ftruncate(out->fd.get(), 0) != 0) return std::unexpected(write_failed(errno));
    }
    Writer writer(out->fd.get(), static_cast<std::uint16_t>(channels), rate, bits);
    // Only a length known now can be measured as it is written (the meter must know it first);
    // a decode that ends up another length is measured from its file.
    output_level::LevelFeed* feed = nullptr;
    if (level && level->start && stated) {
        level->feed =
            level->start(output_level::FeedFormat{static_cast<std::uint16_t>(channels), rate, bits,
                                                  static_cast<std::uint64_t>(info.frames)});
        feed = level->feed.get();
    }
    std::vector<std::int32_t> samples(static_cast<std::size_t>(kBlockFrames) * channels);
    std::vector<double> reals(as_double ? samples.size() : 0);
    for (;;) {
        sf_count_t got = 0;
        if (as_double) {
            got = sf_readf_double(file.get(), reals.data(), kBlockFrames);
            if (got > 0)
                std::transform(reals.begin(),
                               reals.begin() + got * static_cast<sf_count_t>(channels),
                               samples.begin(), to_i32);
        } else {
            got = sf_readf_int(file.get(), samples.data(), kBlockFrames);
        }
        if (got <= 0) break;
        // Checked before the block is written, so a stream that decodes to far more than its
        // container claims never grows the file past the limits.
        const std::uint64_t frames = writer.frames() + static_cast<std::uint64_t>(got);
        if (frames > limit)
            return std::unexpected(ImportError(
                error::TooLong{static_cast<double>(frames) / static_cast<double>(rate)}));
        const std::uint64_t bytes = 44 + frames * frame_bytes;
        if (bytes > error::kMaxDecodedBytes)
            return std::unexpected(ImportError(error::DecodedTooLarge{bytes}));
        auto appended = writer.append(
            std::span(samples.data(), static_cast<std::size_t>(got) * channels), feed);
        if (!appended) return std::unexpected(std::move(appended.error()));
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR)
        return std::unexpected(corrupt(sf_strerror(file.get())));
    if (writer.frames() == 0) return std::unexpected(corrupt("the file decodes to no audio"));
    auto total = std::move(writer).finish();
    if (!total) return std::unexpected(std::move(total.error()));
    return mapped(*total);
}

} // namespace quarn_library::import_audio::decode
