#include "quarn_media/export.hpp"

#include <algorithm>

namespace quarn_media::export_::riff {

namespace {

void put(std::vector<std::byte>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
}

void id(std::vector<std::byte>& out, std::string_view four) {
    for (const char c : four)
        out.push_back(static_cast<std::byte>(c));
}

} // namespace

void chunk(std::vector<std::byte>& out, std::string_view four, std::span<const std::byte> body) {
    id(out, four);
    put(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() % 2 == 1) out.push_back(std::byte{0});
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

SinkResult write(const OutputFormat& format, std::uint64_t frames, const SampleSource& source,
                 const ExportTags& tags, ByteSink& sink) {
    const std::uint32_t width = format.bits / 8;
    const std::uint64_t block_align = std::uint64_t{format.channels} * width;
    const std::uint64_t data_bytes = frames * block_align;

    std::vector<std::byte> out;
    id(out, "RIFF");
    put(out, 0, 4); // filled in once the header's size is known
    id(out, "WAVE");
    id(out, "fmt ");
    put(out, 16, 4);
    put(out, 1, 2); // PCM
    put(out, format.channels, 2);
    put(out, format.sample_rate, 4);
    put(out, format.sample_rate * block_align, 4);
    put(out, block_align, 2);
    put(out, format.bits, 2);
    chunk(out, "LIST", tags::riff_info(tags));
    if (const auto id3 = tags::id3(tags)) chunk(out, "id3 ", *id3);
    id(out, "data");
    put(out, data_bytes, 4);
    // The header, the samples and the pad byte of an odd length.
    const std::uint64_t riff_size = out.size() + data_bytes + data_bytes % 2 - 8;
    for (int i = 0; i < 4; ++i)
        out[4 + static_cast<std::size_t>(i)] =
            static_cast<std::byte>((riff_size >> (8 * i)) & 0xFF);
    if (auto written = sink.write(out); !written) return written;

    // The samples go out a few blocks at a time through one buffer.
    constexpr std::uint64_t kBlockFrames = 4096;
    constexpr std::size_t kFlushBytes = 256 * 1024;
    out.clear();
    out.reserve(kFlushBytes + kBlockFrames * block_align + 1);
    std::vector<std::int32_t> block(kBlockFrames * format.channels);
    for (std::uint64_t first = 0; first < frames; first += kBlockFrames) {
        const std::span<std::int32_t> part =
            std::span(block).first(std::min(kBlockFrames, frames - first) * format.channels);
        source(first, part);
        const std::size_t at = out.size();
        out.resize(at + part.size() * width);
        std::byte* p = out.data() + at;
        for (const std::int32_t s : part) {
            const auto u = static_cast<std::uint32_t>(s);
            for (std::uint32_t i = 0; i < width; ++i)
                *p++ = static_cast<std::byte>((u >> (8 * i)) & 0xFF);
        }
        if (out.size() >= kFlushBytes) {
            if (auto written = sink.write(out); !written) return written;
            out.clear();
        }
    }
    if (data_bytes % 2 == 1) out.push_back(std::byte{0});
    return sink.write(out);
}

} // namespace quarn_media::export_::riff
