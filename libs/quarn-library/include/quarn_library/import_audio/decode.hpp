#pragma once
// Decoding of an imported file (WAV, FLAC, MP3, Ogg Vorbis) to a plain 16- or 24-bit PCM WAV,
// through libsndfile (which reads MP3 through libmpg123). The WAV is streamed block by block to an
// unnamed file on disk, so memory holds one block whatever the audio's size. The length and the
// decoded size are checked from the stream's stated length first (before anything is decoded)
// and again with every block written, so a stream that decodes to far more than it claims is
// stopped as soon as it passes a limit. The source's digest is taken as the decoder reads it, and
// the WAV's data starts on its way to the device while the decoding goes on.
#include "quarn_library/import_audio/error.hpp"
#include "quarn_library/output_level.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_storage/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_library::import_audio {
enum class SourceFormat;
using Bytes = std::vector<std::byte>;
} // namespace quarn_library::import_audio

namespace quarn_library::import_audio::decode {

using error::ImportError;

class SourceDigest;

// Writes the WAV to a file open for writing, positioned at its start: the header's 44 bytes are
// reserved first and written by `finish`; samples go out one block at a time.
class Writer {
public:
    Writer(int fd, std::uint16_t channels, std::uint32_t sample_rate, std::uint16_t bits);

    std::uint16_t channels() const noexcept { return channels_; }
    std::uint32_t sample_rate() const noexcept { return sample_rate_; }
    std::uint16_t bits() const noexcept { return bits_; }
    std::uint64_t frames() const noexcept { return frames_; }
    // The WAV's size so far, its header included.
    std::uint64_t bytes() const noexcept { return bytes_; }

    // Appends interleaved frames given as signed 32-bit samples (the top bits are kept); their
    // bytes go to `level` too, when given, once written. A write error is Refused with the
    // system's text.
    std::expected<void, ImportError> append(std::span<const std::int32_t> interleaved,
                                            output_level::LevelFeed* level = nullptr);
    // Writes the header; the WAV's size in bytes, or TooLarge when its data would not fit a
    // 32-bit size.
    std::expected<std::uint64_t, ImportError> finish() &&;

private:
    int fd_;
    std::uint64_t flushed_ = 0; // bytes whose writing to the device has been started
    std::vector<std::byte> block_;
    std::uint16_t channels_;
    std::uint32_t sample_rate_;
    std::uint16_t bits_;
    std::uint64_t frames_ = 0;
    std::uint64_t bytes_ = 44;
};

// The SHA-256 of a source taken while a decoder reads it: a read that reaches past the bytes
// hashed so far hashes the new ones, and `finish` hashes what no read reached. The digest is that
// of all the bytes in their order whatever the reads were; where the decoder reads in order (as
// it does past a file's headers) the bytes are hashed as they are read, in one pass.
class SourceDigest {
public:
    explicit SourceDigest(std::span<const std::byte> source) : source_(source) {}
    // The decoder read the bytes [from, to).
    void read(std::size_t from, std::size_t to);
    // 64 lowercase hexadecimal characters; the digest is spent afterwards.
    std::string finish();

private:
    std::span<const std::byte> source_;
    quarn_contract::digest::Hasher hasher_;
    std::size_t done_ = 0;
};

// The output level measured while a decode is written: `start`ed when the source states its
// length before decoding, the feed left in `feed` (none otherwise).
struct LevelFeeding {
    output_level::LevelFeedStart start;
    std::unique_ptr<output_level::LevelFeed> feed;
};

// A decoded WAV: an unnamed file (it leaves no trace when the process stops) mapped read-only,
// so that reading it costs page cache, not the process's own memory. Move-only.
class DecodedWav {
public:
    DecodedWav(DecodedWav&& other) noexcept;
    DecodedWav& operator=(DecodedWav&&) = delete;
    DecodedWav(const DecodedWav&) = delete;
    ~DecodedWav();

    std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
    operator std::span<const std::byte>() const noexcept { return bytes(); }
    std::size_t size() const noexcept { return size_; }
    // The file, open for writing; `linkable` when it can be given a name (an O_TMPFILE file),
    // so that the take keeps this very file instead of a copy.
    int fd() const noexcept { return fd_.get(); }
    bool linkable() const noexcept { return linkable_; }

private:
    friend std::expected<DecodedWav, ImportError> decode(std::shared_ptr<const Bytes>, SourceFormat,
                                                         const std::filesystem::path&,
                                                         SourceDigest*, LevelFeeding*);
    DecodedWav(quarn_storage::UniqueFd fd, bool linkable, const std::byte* data,
               std::size_t size) noexcept
        : fd_(std::move(fd)), linkable_(linkable), data_(data), size_(size) {}
    quarn_storage::UniqueFd fd_;
    bool linkable_ = false;
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

// A decoding library's error as Corrupt with its text.
ImportError corrupt(std::string_view text);

// Decodes into an unnamed file in `scratch` (a folder on the disk that will keep the take, so
// the decoded audio never has to fit in memory). DecodedTooLarge when the stated length or the
// audio decoded so far makes a WAV of more than error::kMaxDecodedBytes; Refused when the file
// cannot be made or written. `digest`, when given, is told of every read of the source; `level`,
// when given, is fed the decoded audio.
std::expected<DecodedWav, ImportError> decode(std::shared_ptr<const Bytes> source,
                                              SourceFormat format,
                                              const std::filesystem::path& scratch,
                                              SourceDigest* digest = nullptr,
                                              LevelFeeding* level = nullptr);

} // namespace quarn_library::import_audio::decode
