// MP3 through LAME: constant 320 kbit/s, the rate and channel count of the source, and LAME's
// own Info frame (encoder delay and padding, so that decoders trim them) written over the empty
// first frame it reserves.
#include "quarn_media/export.hpp"

#include <lame/lame.h>

#include <algorithm>
#include <memory>

namespace quarn_media::export_::mp3 {

namespace {

// Frames handed to LAME per call; its output buffer is sized for this many (LAME asks for 1.25
// times the samples and 7200 bytes). The encoded frames go to the sink about kFlushBytes at a
// time.
constexpr std::uint64_t kBlockFrames = 4096;
constexpr std::size_t kEncodedBytes = kBlockFrames * 5 / 4 + 7200;
constexpr std::size_t kFlushBytes = 256 * 1024;

ExportError write_failed(const SinkResult& result) {
    return ExportError{result.error().message(), "write_failed"};
}

ExportError encode_failed(std::string_view what) {
    return ExportError{"MP3 encoder: " + std::string(what), "encode_failed"};
}

std::string_view lame_text(int code) {
    switch (code) {
    case -1:
        return "the output buffer was too small";
    case -2:
        return "out of memory";
    case -3:
        return "the encoder was not set up";
    case -4:
        return "psychoacoustic model failure";
    default:
        return "encoding failed";
    }
}

struct LameClose {
    void operator()(lame_global_flags* gf) const { lame_close(gf); }
};

Result<void> check_format(const OutputFormat& format) {
    const std::uint32_t rate = format.sample_rate;
    if (rate != 32000 && rate != 44100 && rate != 48000)
        return std::unexpected(
            ExportError{"MP3 export needs 32, 44.1 or 48 kHz, not " + std::to_string(rate) + " Hz",
                        "bad_rate"});
    const std::uint32_t channels = format.channels;
    if (channels != 1 && channels != 2)
        return std::unexpected(ExportError{
            "MP3 export needs mono or stereo, not " + std::to_string(channels), "bad_channels"});
    return {};
}

} // namespace

Result<void> write(const OutputFormat& format, std::uint64_t frames, const FloatSource& source,
                   const ExportTags& tags, ByteSink& sink) {
    if (auto checked = check_format(format); !checked) return checked;
    const std::uint32_t channels = format.channels;
    const std::uint32_t rate = format.sample_rate;

    std::unique_ptr<lame_global_flags, LameClose> gf(lame_init());
    if (!gf) return std::unexpected(encode_failed("could not start the encoder"));
    lame_set_num_channels(gf.get(), static_cast<int>(channels));
    lame_set_in_samplerate(gf.get(), static_cast<int>(rate));
    lame_set_out_samplerate(gf.get(), static_cast<int>(rate));
    lame_set_VBR(gf.get(), vbr_off);
    lame_set_brate(gf.get(), 320);
    if (lame_init_params(gf.get()) < 0)
        return std::unexpected(encode_failed("the encoder refused its settings"));

    // LAME keeps what it has not framed yet, so its frames do not depend on the block size.
    std::vector<std::byte> out;
    out.reserve(kFlushBytes + kEncodedBytes);
    const auto id3 = tags::id3(tags);
    if (id3) out.insert(out.end(), id3->begin(), id3->end());
    const std::uint64_t audio_start = out.size();
    std::uint64_t total = 0; // bytes handed to the sink
    auto flush = [&]() -> Result<void> {
        if (auto written = sink.write(out); !written) return std::unexpected(write_failed(written));
        total += out.size();
        out.clear();
        return {};
    };

    std::vector<float> block(kBlockFrames * channels);
    std::vector<unsigned char> encoded(kEncodedBytes);
    auto append = [&](int n) -> Result<void> {
        const auto* p = reinterpret_cast<const std::byte*>(encoded.data());
        out.insert(out.end(), p, p + n);
        if (out.size() >= kFlushBytes) return flush();
        return {};
    };
    for (std::uint64_t at = 0; at < frames; at += kBlockFrames) {
        const auto n = static_cast<int>(std::min<std::uint64_t>(kBlockFrames, frames - at));
        const std::span<float> part =
            std::span(block).first(static_cast<std::size_t>(n) * channels);
        source(at, part);
        const int written =
            channels == 2
                ? lame_encode_buffer_interleaved_ieee_float(
                      gf.get(), part.data(), n, encoded.data(), static_cast<int>(encoded.size()))
                : lame_encode_buffer_ieee_float(gf.get(), part.data(), part.data(), n,
                                                encoded.data(), static_cast<int>(encoded.size()));
        if (written < 0) return std::unexpected(encode_failed(lame_text(written)));
        if (auto appended = append(written); !appended) return appended;
    }
    const int flushed =
        lame_encode_flush(gf.get(), encoded.data(), static_cast<int>(encoded.size()));
    if (flushed < 0) return std::unexpected(encode_failed(lame_text(flushed)));
    const auto* p = reinterpret_cast<const std::byte*>(encoded.data());
    out.insert(out.end(), p, p + flushed);
    if (auto done = flush(); !done) return done;

    // The Info frame replaces the empty frame LAME put first, known only now.
    const std::size_t info = lame_get_lametag_frame(gf.get(), encoded.data(), encoded.size());
    if (info > encoded.size()) return std::unexpected(encode_failed("the Info frame is too large"));
    if (info > 0 && audio_start + info <= total)
        if (auto patched =
                sink.write_at(audio_start, std::as_bytes(std::span(encoded.data(), info)));
            !patched)
            return std::unexpected(write_failed(patched));
    return {};
}

} // namespace quarn_media::export_::mp3
