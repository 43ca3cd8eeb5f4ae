#pragma once
// Helpers of the export tests: files from bytes, the outside tools that check what the exporters
// wrote (flac, ffprobe, ffmpeg, soxi, unzip), integer test signals, and a file-size limit that
// makes writes fail half-way for the clean-up tests, and the sinks that take the pieces of an
// export or refuse them.
#include "quarn_media/export/sink.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/file_size_limit.hpp"
#include "quarn_test/temp_dir.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace export_support {

inline std::vector<std::byte> to_bytes(std::string_view s) {
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    return {p, p + s.size()};
}

inline std::string to_string(std::span<const std::byte> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline void write_bytes(const std::filesystem::path& p, std::span<const std::byte> bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

inline std::string read_text(const std::filesystem::path& p) {
    return quarn_test::read_file(p);
}

// One value of a key=value line that ffprobe's "default=nw=1" writer printed, or "" when absent.
inline std::string probe_value(const std::string& output, std::string_view key) {
    const std::string needle = std::string(key) + "=";
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string_view line(output.data() + at, end - at);
        if (line.starts_with(needle)) return std::string(line.substr(needle.size()));
        at = end + 1;
    }
    return {};
}

// ffprobe's view of the first audio stream and the container's tags.
inline child::Outcome ffprobe(const std::filesystem::path& file) {
    return child::run({"ffprobe", "-v", "error", "-show_entries",
                       "stream=codec_name,sample_rate,channels,bits_per_raw_sample,bit_rate,"
                       "duration_ts:format=format_name,bit_rate:format_tags:stream_tags",
                       "-of", "default=nw=1", file.string()});
}

// Little-endian integers of `width` bytes, as `flac -d --force-raw-format` writes them.
inline std::vector<std::int32_t> from_raw(std::string_view raw, int width) {
    std::vector<std::int32_t> out(raw.size() / static_cast<std::size_t>(width));
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t v = 0;
        for (int b = width - 1; b >= 0; --b)
            v = (v << 8) |
                static_cast<unsigned char>(
                    raw[i * static_cast<std::size_t>(width) + static_cast<std::size_t>(b)]);
        const int shift = 32 - 8 * width;
        out[i] = static_cast<std::int32_t>(v << shift) >> shift;
    }
    return out;
}

// Interleaved integer PCM with stretches that exercise every kind of subframe: a tone, a ramp,
// digital silence, full-scale noise, a quiet noise floor and a held value, each channel a
// little different.
inline std::vector<std::int32_t> mixed_signal(std::uint32_t channels, std::uint64_t frames,
                                              std::uint32_t bits, std::uint32_t seed) {
    const std::int64_t top = (std::int64_t{1} << (bits - 1)) - 1;
    const std::int64_t bottom = -(std::int64_t{1} << (bits - 1));
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::int64_t> full(bottom, top);
    std::uniform_int_distribution<std::int64_t> floor(-40, 40);
    std::vector<std::int32_t> out(frames * channels);
    for (std::uint64_t i = 0; i < frames; ++i) {
        const std::uint64_t part = (i / 8192) % 6; // two whole blocks each
        for (std::uint32_t c = 0; c < channels; ++c) {
            std::int64_t v = 0;
            const double t = static_cast<double>(i) / 1000.0;
            switch (part) {
            case 0:
                v = static_cast<std::int64_t>(0.7 * static_cast<double>(top) *
                                              std::sin(2 * std::numbers::pi * (0.3 + 0.1 * c) * t));
                break;
            case 1:
                v = static_cast<std::int64_t>(i % 8192) * (top / 8192) * (c % 2 ? -1 : 1);
                break;
            case 2:
                v = 0;
                break;
            case 3:
                v = full(rng);
                break;
            case 4:
                v = floor(rng) + static_cast<std::int64_t>(c);
                break;
            default:
                v = c % 2 ? bottom : top;
                break;
            }
            out[i * channels + c] = static_cast<std::int32_t>(std::clamp(v, bottom, top));
        }
    }
    return out;
}

// Takes every piece as it comes, and remembers the largest and the patches.
struct PieceSink final : quarn_media::export_::ByteSink {
    quarn_media::export_::SinkResult write(std::span<const std::byte> bytes) override {
        largest = std::max(largest, bytes.size());
        return inner.write(bytes);
    }
    quarn_media::export_::SinkResult write_at(std::uint64_t offset,
                                              std::span<const std::byte> bytes) override {
        ++patches;
        return inner.write_at(offset, bytes);
    }
    quarn_media::export_::VectorSink inner;
    std::size_t largest = 0;
    int patches = 0;
};

// Refuses with EIO once `budget` bytes were taken; counts what it was handed after that.
struct FailingSink final : quarn_media::export_::ByteSink {
    explicit FailingSink(std::size_t budget) : budget(budget) {}
    quarn_media::export_::SinkResult write(std::span<const std::byte> bytes) override {
        if (failed || taken + bytes.size() > budget) return refuse();
        taken += bytes.size();
        return {};
    }
    quarn_media::export_::SinkResult write_at(std::uint64_t, std::span<const std::byte>) override {
        if (failed) return refuse();
        return {};
    }
    quarn_media::export_::SinkResult refuse() {
        calls_after += failed ? 1 : 0;
        failed = true;
        return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    std::size_t budget;
    std::size_t taken = 0;
    bool failed = false;
    int calls_after = 0;
};

using quarn_test::FileSizeLimit;

} // namespace export_support
