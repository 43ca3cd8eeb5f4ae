#include "quarn_analysis/decode.hpp"
#include "quarn_analysis/decode_pieces.hpp"

#include "quarn_media/analysis.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/huge_pages.hpp"
#include "quarn_storage/pread.hpp"
#include "quarn_storage/read_file.hpp"

#include <mpg123.h>
#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace quarn_analysis::decode {
namespace {

constexpr std::string_view kNoAudio = "the file decodes to no audio";
constexpr std::string_view kMidway = "the stream changes format midway";
constexpr std::string_view kTooLong = "the decoded audio is longer than the analysis takes";
constexpr std::string_view kTooBig = "the file is larger than the analysis takes";

bool starts_with(std::string_view bytes, std::string_view magic) {
    return bytes.substr(0, magic.size()) == magic;
}

Result<Audio> finish(Audio audio) {
    if (audio.channels.empty() || audio.channels[0].empty() || audio.sample_rate == 0)
        return std::unexpected(decode_err(kNoAudio));
    return audio;
}

// --- libsndfile over memory (FLAC, Ogg, and WAV codecs the strict reader does not take) ---

struct Memory {
    std::string_view bytes;
    sf_count_t at = 0;
};

sf_count_t vio_len(void* user) {
    return static_cast<sf_count_t>(static_cast<Memory*>(user)->bytes.size());
}
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<Memory*>(user);
    sf_count_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? vio_len(user) : 0;
    const sf_count_t to = base + offset;
    if (to < 0 || to > vio_len(user)) return -1;
    m->at = to;
    return m->at;
}
sf_count_t vio_read(void* ptr, sf_count_t count, void* user) {
    auto* m = static_cast<Memory*>(user);
    const sf_count_t left = vio_len(user) - m->at;
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, left));
    std::memcpy(ptr, m->bytes.data() + m->at, static_cast<std::size_t>(n));
    m->at += n;
    return n;
}
sf_count_t vio_write(const void*, sf_count_t, void*) {
    return 0;
}
sf_count_t vio_tell(void* user) {
    return static_cast<Memory*>(user)->at;
}

// Room for `frames` more frames in every channel, reserved once for the length the stream
// states (capped by the limit, so a false header reserves no more than the decode may hold).
void reserve_frames(Audio& audio, std::uint64_t frames, const Limits& limits) {
    const std::uint64_t c = audio.channels.size();
    if (c == 0) return;
    const auto n = static_cast<std::size_t>(std::min(frames, limits.max_samples / c));
    for (auto& channel : audio.channels) {
        channel.reserve(n);
        quarn_storage::memory::prefer_huge_pages(channel.data(), n * sizeof(float));
    }
}

// Interleaved frames put in the channels from frame `at` on; a stereo stream, the common case,
// in one loop.
void put_interleaved(Audio& audio, std::size_t at, const float* samples, std::size_t frames) {
    const std::size_t c = audio.channels.size();
    if (c == 2) {
        float* l = audio.channels[0].data() + at;
        float* r = audio.channels[1].data() + at;
        for (std::size_t k = 0; k < frames; ++k) {
            l[k] = samples[2 * k];
            r[k] = samples[2 * k + 1];
        }
        return;
    }
    for (std::size_t j = 0; j < c; ++j) {
        float* out = audio.channels[j].data() + at;
        for (std::size_t k = 0; k < frames; ++k)
            out[k] = samples[k * c + j];
    }
}

// Interleaved frames appended to the channels.
void append_interleaved(Audio& audio, const float* samples, std::size_t frames) {
    const std::size_t at = audio.channels[0].size();
    for (auto& channel : audio.channels)
        channel.resize(at + frames);
    put_interleaved(audio, at, samples, frames);
}

constexpr sf_count_t kBlock = 4096;

// The frames [from, to) of a FLAC of `frames` stated frames, decoded by a handle of its own into
// their place in `audio` (sized for them); false where the decode from the start must look.
bool decode_flac_piece(std::string_view bytes, Audio& audio, sf_count_t frames, sf_count_t from,
                       sf_count_t to) {
    Memory mem{bytes, 0};
    SF_VIRTUAL_IO io{vio_len, vio_seek, vio_read, vio_write, vio_tell};
    SF_INFO info{};
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> f(sf_open_virtual(&io, SFM_READ, &info, &mem),
                                                  sf_close);
    const std::size_t c = audio.channels.size();
    std::vector<float> buf(static_cast<std::size_t>(kBlock) * c);
    return decode_pieces::read_piece(
        f.get(), info, frames, c, from, to, kBlock,
        [&](sf_count_t want) { return sf_readf_float(f.get(), buf.data(), want); },
        [&](sf_count_t at, sf_count_t n) {
            put_interleaved(audio, static_cast<std::size_t>(at), buf.data(),
                            static_cast<std::size_t>(n));
            return true;
        });
}

// A FLAC that states its length, within the limit, decoded in pieces side by side; nothing when
// it is not one or a piece failed (the decode from the start then says what it finds).
std::optional<Audio> flac_in_pieces(std::string_view bytes, const SF_INFO& info,
                                    const Limits& limits) {
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC || info.frames <= 0 ||
        info.frames == SF_COUNT_MAX)
        return std::nullopt;
    const auto frames = static_cast<std::uint64_t>(info.frames);
    const auto c = static_cast<std::size_t>(info.channels);
    if (frames > limits.max_samples / c) return std::nullopt;
    const unsigned pieces =
        decode_pieces::count(frames, static_cast<std::uint32_t>(info.samplerate));
    if (pieces < 2) return std::nullopt;
    Audio audio;
    audio.sample_rate = static_cast<std::uint32_t>(info.samplerate);
    audio.channels.assign(c, {});
    reserve_frames(audio, frames, limits);
    for (auto& channel : audio.channels)
        channel.resize(static_cast<std::size_t>(frames));
    const bool whole =
        decode_pieces::run(pieces, frames, [&](std::uint64_t from, std::uint64_t to) {
            return decode_flac_piece(bytes, audio, info.frames, static_cast<sf_count_t>(from),
                                     static_cast<sf_count_t>(to));
        });
    if (!whole) return std::nullopt;
    return audio;
}

Result<Audio> decode_sndfile(std::string_view bytes, const Limits& limits) {
    Memory mem{bytes, 0};
    SF_VIRTUAL_IO io{vio_len, vio_seek, vio_read, vio_write, vio_tell};
    SF_INFO info{};
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &mem);
    if (f == nullptr) return std::unexpected(decode_err(sf_strerror(nullptr)));
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> guard(f, sf_close);
    if (info.channels <= 0 || info.samplerate <= 0) return std::unexpected(decode_err(kNoAudio));
    if (auto pieces = flac_in_pieces(bytes, info, limits)) return finish(std::move(*pieces));
    const auto c = static_cast<std::size_t>(info.channels);
    Audio audio;
    audio.sample_rate = static_cast<std::uint32_t>(info.samplerate);
    audio.channels.assign(c, {});
    if (info.frames > 0) reserve_frames(audio, static_cast<std::uint64_t>(info.frames), limits);
    std::vector<float> buf(static_cast<std::size_t>(kBlock) * c);
    std::uint64_t total = 0;
    for (;;) {
        const sf_count_t got = sf_readf_float(f, buf.data(), kBlock);
        if (got <= 0) break;
        total += static_cast<std::uint64_t>(got) * c;
        if (total > limits.max_samples)
            return std::unexpected(AnalysisError::unsupported(std::string(kTooLong)));
        append_interleaved(audio, buf.data(), static_cast<std::size_t>(got));
    }
    if (sf_error(f) != SF_ERR_NO_ERROR) return std::unexpected(decode_err(sf_strerror(f)));
    return finish(std::move(audio));
}

// --- WAV through the strict reader ---

bool is_companded(std::string_view bytes) {
    // The fmt chunk's format tag (6 A-law, 7 µ-law), found by a plain chunk walk; the strict
    // reader refuses these codecs and decides everything else.
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string_view id = bytes.substr(at, 4);
        const auto u8 = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
        };
        const std::uint32_t size =
            u8(at + 4) | (u8(at + 5) << 8) | (u8(at + 6) << 16) | (u8(at + 7) << 24);
        if (id == "fmt " && at + 10 <= bytes.size()) {
            const std::uint32_t tag = u8(at + 8) | (u8(at + 9) << 8);
            return tag == 6 || tag == 7;
        }
        at += 8 + static_cast<std::size_t>(size) + (size & 1);
    }
    return false;
}

// Every frame's samples into the channels, the layout fixed when this is compiled (one test of
// the layout per file, not per sample).
template <quarn_media::analysis::SampleLayout L>
void split_channels(std::string_view bytes, const quarn_media::analysis::WavFacts& f,
                    Audio& audio) {
    const auto* data = reinterpret_cast<const std::byte*>(bytes.data()) + f.data_offset;
    const std::uint32_t width = f.block_align_bytes / f.channels;
    for (std::uint32_t j = 0; j < f.channels; ++j) {
        const std::byte* p = data + std::uint64_t{j} * width;
        float* out = audio.channels[j].data();
        for (std::uint64_t k = 0; k < f.frames; ++k, p += f.block_align_bytes)
            out[k] = static_cast<float>(quarn_media::analysis::sample_as<L>(p));
    }
}

// The audio of a WAV with room for each channel's frames, none of them written yet. Each channel
// is made on its own (copies of one zeroed channel wrote, and faulted in, a whole channel's memory
// once more), and a four-minute channel is some 40 MB: on huge pages its first touch takes a few
// dozen page faults instead of ten thousand.
Audio audio_for(const quarn_media::analysis::WavFacts& f) {
    Audio audio;
    audio.sample_rate = f.sample_rate_hz;
    audio.channels.resize(f.channels);
    for (auto& channel : audio.channels) {
        channel.reserve(f.frames);
        quarn_storage::memory::prefer_huge_pages(channel.data(), f.frames * sizeof(float));
    }
    return audio;
}

Result<Audio> decode_wav(std::string_view bytes, const Limits& limits) {
    auto facts = quarn_media::wav::parse_wav(bytes);
    if (!facts) {
        if (facts.error().code == "empty_data") return std::unexpected(decode_err(kNoAudio));
        if (facts.error().code == "unsupported_codec") {
            if (is_companded(bytes)) return decode_sndfile(bytes, limits);
            return std::unexpected(AnalysisError::unsupported(facts.error().message));
        }
        return std::unexpected(decode_err(facts.error().message));
    }
    const auto& f = *facts;
    if (f.channels == 0 || f.frames == 0) return std::unexpected(decode_err(kNoAudio));
    if (f.frames > limits.max_samples / f.channels)
        return std::unexpected(AnalysisError::unsupported(std::string(kTooLong)));
    Audio audio = audio_for(f);
    for (auto& channel : audio.channels)
        channel.resize(f.frames);
    using quarn_media::analysis::LayoutTag;
    using quarn_media::analysis::SampleLayout;
    with_layout(quarn_media::analysis::sample_layout(f),
                [&]<SampleLayout L>(LayoutTag<L>) { split_channels<L>(bytes, f, audio); });
    return finish(std::move(audio));
}

// --- WAV straight from the file ---

// The channels of a WAV on disk, read a block of frames at a time: the file's bytes are never
// held whole (a four-minute song is some 40 MB read, faulted in and copied only to be converted).
// Nothing but a WAV the strict reader takes, read to its end, comes back: for every other file,
// and when a read fails or comes up short (the file changed meanwhile), the whole file is read
// and decoded as before, so its outcome and its error are exactly those of that path.
// Frames [k0, k0 + nb) of the file into one array per channel, through `buf` (nb frames of
// bytes); false when the read fails or comes up short (the file changed meanwhile).
template <quarn_media::analysis::SampleLayout L>
bool read_frames(int fd, const quarn_media::analysis::WavFacts& f, std::uint64_t k0, std::size_t nb,
                 std::vector<std::byte>& buf, float* const* out) {
    const std::uint32_t align = f.block_align_bytes;
    const std::uint32_t width = align / f.channels;
    const std::size_t want = nb * align;
    const auto got = quarn_storage::pread_full(fd, reinterpret_cast<char*>(buf.data()), want,
                                               f.data_offset + k0 * align);
    if (!got || *got != want) return false;
    for (std::uint32_t j = 0; j < f.channels; ++j) {
        float* o = out[j];
        const std::byte* p = buf.data() + std::size_t{j} * width;
        for (std::size_t k = 0; k < nb; ++k, p += align)
            o[k] = static_cast<float>(quarn_media::analysis::sample_as<L>(p));
    }
    return true;
}

template <quarn_media::analysis::SampleLayout L>
bool read_channels(int fd, const quarn_media::analysis::WavFacts& f, Audio& audio) {
    const std::uint32_t align = f.block_align_bytes;
    // Blocks small enough for the cache: each channel grows by a block at a time, so its zero
    // fill is overwritten while still there.
    const std::uint64_t block_frames = std::max<std::uint64_t>(1, (256u << 10) / align);
    std::vector<std::byte> buf(static_cast<std::size_t>(block_frames * align));
    std::vector<float*> out(f.channels);
    for (std::uint64_t k0 = 0; k0 < f.frames; k0 += block_frames) {
        const auto nb = static_cast<std::size_t>(std::min(block_frames, f.frames - k0));
        for (std::uint32_t j = 0; j < f.channels; ++j) {
            auto& channel = audio.channels[j];
            channel.resize(static_cast<std::size_t>(k0) + nb);
            out[j] = channel.data() + k0;
        }
        if (!read_frames<L>(fd, f, k0, nb, buf, out.data())) return false;
    }
    return true;
}

// The facts of a WAV on disk the strict reader takes and the limits allow, with at least one
// frame; none for every other file.
std::optional<quarn_media::analysis::WavFacts> wav_facts(int fd, const Limits& limits) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uint64_t>(st.st_size) > limits.max_file_bytes)
        return std::nullopt;
    char magic[4];
    const auto got = quarn_storage::pread_full(fd, magic, sizeof magic, 0);
    if (!got || *got != sizeof magic) return std::nullopt;
    const std::string_view head(magic, sizeof magic);
    if (head != "RIFF" && head != "RIFX" && head != "RF64") return std::nullopt;
    auto facts = quarn_media::wav::parse_wav_fd(fd);
    if (!facts) return std::nullopt;
    const auto& f = *facts;
    if (f.channels == 0 || f.frames == 0 || f.frames > limits.max_samples / f.channels)
        return std::nullopt;
    return *facts;
}

std::optional<Audio> wav_from_file(int fd, const Limits& limits) {
    const auto facts = wav_facts(fd, limits);
    if (!facts) return std::nullopt;
    const auto& f = *facts;
    Audio audio = audio_for(f);
    using quarn_media::analysis::LayoutTag;
    using quarn_media::analysis::SampleLayout;
    const bool read =
        with_layout(quarn_media::analysis::sample_layout(f),
                    [&]<SampleLayout L>(LayoutTag<L>) { return read_channels<L>(fd, f, audio); });
    if (!read) return std::nullopt;
    return audio;
}

// --- MP3 through mpg123 ---

Result<Audio> decode_mp3(std::string_view bytes, const Limits& limits) {
    int err = MPG123_OK;
    std::unique_ptr<mpg123_handle, void (*)(mpg123_handle*)> mh(mpg123_new(nullptr, &err),
                                                                mpg123_delete);
    if (!mh) return std::unexpected(AnalysisError::unsupported(mpg123_plain_strerror(err)));
    mpg123_param(mh.get(), MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_QUIET, 0.0);
    if (mpg123_open_feed(mh.get()) != MPG123_OK)
        return std::unexpected(decode_err(mpg123_strerror(mh.get())));
    if (mpg123_feed(mh.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) !=
        MPG123_OK)
        return std::unexpected(decode_err(mpg123_strerror(mh.get())));
    Audio audio;
    std::size_t channels = 0;
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        std::size_t done = 0;
        const int r = mpg123_read(mh.get(), buf.data(), buf.size(), &done);
        if (r == MPG123_NEW_FORMAT) {
            long rate = 0;
            int ch = 0, enc = 0;
            mpg123_getformat(mh.get(), &rate, &ch, &enc);
            if (channels != 0 && (static_cast<std::size_t>(ch) != channels ||
                                  static_cast<std::uint32_t>(rate) != audio.sample_rate))
                return std::unexpected(AnalysisError::unsupported(std::string(kMidway)));
            if (enc != MPG123_ENC_FLOAT_32)
                return std::unexpected(AnalysisError::unsupported("mpg123 gave no float output"));
            channels = static_cast<std::size_t>(ch);
            audio.sample_rate = static_cast<std::uint32_t>(rate);
            if (audio.channels.empty()) {
                audio.channels.assign(channels, {});
                // The length an Xing or Info header states, when the stream has one.
                if (const off_t stated = mpg123_length(mh.get()); stated > 0)
                    reserve_frames(audio, static_cast<std::uint64_t>(stated), limits);
            }
        }
        if (done > 0 && channels > 0) {
            const auto* samples = reinterpret_cast<const float*>(buf.data());
            const std::size_t frames = done / sizeof(float) / channels;
            if ((audio.channels[0].size() + frames) * channels > limits.max_samples)
                return std::unexpected(AnalysisError::unsupported(std::string(kTooLong)));
            append_interleaved(audio, samples, frames);
        }
        if (r == MPG123_NEED_MORE || r == MPG123_DONE) break;
        if (r != MPG123_OK && r != MPG123_NEW_FORMAT)
            return std::unexpected(decode_err(mpg123_strerror(mh.get())));
    }
    return finish(std::move(audio));
}

bool looks_like_mp3(std::string_view b) {
    if (starts_with(b, "ID3")) return true;
    return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF &&
           (static_cast<unsigned char>(b[1]) & 0xE0) == 0xE0;
}

} // namespace

AnalysisError decode_err(std::string_view text) {
    return AnalysisError::decode(std::string(text));
}

bool read_wav_blocks(int fd, const Limits& limits, std::size_t block_frames,
                     const std::function<bool(const StreamShape&)>& start,
                     const std::function<void(std::span<const std::span<const float>>)>& block) {
    const auto facts = wav_facts(fd, limits);
    if (!facts || block_frames == 0) return false;
    const auto& f = *facts;
    if (!start({f.sample_rate_hz, f.channels, f.frames})) return false;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block_frames, f.frames));
    std::vector<std::byte> buf(n * f.block_align_bytes);
    std::vector<std::vector<float>> channels(f.channels, std::vector<float>(n));
    std::vector<float*> out(f.channels);
    std::vector<std::span<const float>> spans(f.channels);
    using quarn_media::analysis::LayoutTag;
    using quarn_media::analysis::SampleLayout;
    return with_layout(quarn_media::analysis::sample_layout(f), [&]<SampleLayout L>(LayoutTag<L>) {
        for (std::uint64_t k0 = 0; k0 < f.frames; k0 += n) {
            const auto nb = static_cast<std::size_t>(std::min<std::uint64_t>(n, f.frames - k0));
            for (std::uint32_t j = 0; j < f.channels; ++j) {
                out[j] = channels[j].data();
                spans[j] = std::span<const float>(channels[j]).first(nb);
            }
            if (!read_frames<L>(fd, f, k0, nb, buf, out.data())) return false;
            block(spans);
        }
        return true;
    });
}

Result<Audio> decode_stream(std::string bytes, std::optional<std::string> hint,
                            const Limits& limits) {
    const std::string_view b = bytes;
    if (b.size() > limits.max_file_bytes)
        return std::unexpected(AnalysisError::unsupported(std::string(kTooBig)));
    if (starts_with(b, "RIFF") || starts_with(b, "RIFX") || starts_with(b, "RF64"))
        return decode_wav(b, limits);
    if (starts_with(b, "fLaC") || starts_with(b, "OggS")) return decode_sndfile(b, limits);
    if (looks_like_mp3(b) || (hint && (*hint == "mp3" || *hint == "MP3")))
        return decode_mp3(b, limits);
    return std::unexpected(decode_err("the container is not recognised"));
}

Result<Audio> decode_file(const std::filesystem::path& path, const Limits& limits) {
    // Opened here so that a file that cannot be opened keeps its own error and one that cannot
    // be read says EIO.
    auto opened = quarn_storage::open_regular(path);
    if (!opened)
        return std::unexpected(
            AnalysisError::io(std::error_code(opened.error().value(), std::generic_category())));
    const quarn_storage::UniqueFd fd = std::move(*opened);
    if (auto audio = wav_from_file(fd.get(), limits)) return finish(std::move(*audio));
    auto bytes = quarn_storage::read_whole_fd(fd.get(), limits.max_file_bytes);
    if (!bytes)
        return std::unexpected(AnalysisError::io(std::error_code(EIO, std::generic_category())));
    if (bytes->size() > limits.max_file_bytes)
        return std::unexpected(AnalysisError::unsupported(std::string(kTooBig)));
    std::optional<std::string> hint;
    if (path.has_extension()) {
        const std::string ext = path.extension().string().substr(1);
        hint = ext;
    }
    return decode_stream(std::move(*bytes), std::move(hint), limits);
}

} // namespace quarn_analysis::decode
