// MP3 through LAME: constant 320 kbit/s, the rate and channel count of the source, and LAME's
// own Info frame (encoder delay and padding, so that decoders trim them) written over the empty
// first frame it reserves.
#include "quarn_media/export.hpp"

#include <lame/lame.h>

#include <algorithm>
#include <memory>

namespace quarn_media::export_::mp3 {

namespace {

// Frames handed to LAME per call; its output buffer is sized for this many.
constexpr std::size_t kChunkFrames = 1 << 16;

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

} // namespace

Result<std::vector<std::byte>> write(const OutputFormat& format, std::span<const double> samples,
                                     const ExportTags& tags, double gain) {
    const std::uint32_t rate = format.sample_rate;
    if (rate != 32000 && rate != 44100 && rate != 48000)
        return std::unexpected(
            ExportError{"MP3 export needs 32, 44.1 or 48 kHz, not " + std::to_string(rate) + " Hz",
                        "bad_rate"});
    const std::uint32_t channels = format.channels;
    if (channels != 1 && channels != 2)
        return std::unexpected(ExportError{
            "MP3 export needs mono or stereo, not " + std::to_string(channels), "bad_channels"});

    std::vector<float> pcm(samples.size());
    std::transform(samples.begin(), samples.end(), pcm.begin(),
                   [&](double x) { return static_cast<float>(std::clamp(x * gain, -1.0, 1.0)); });

    std::unique_ptr<lame_global_flags, LameClose> gf(lame_init());
    if (!gf) return std::unexpected(encode_failed("could not start the encoder"));
    lame_set_num_channels(gf.get(), static_cast<int>(channels));
    lame_set_in_samplerate(gf.get(), static_cast<int>(rate));
    lame_set_out_samplerate(gf.get(), static_cast<int>(rate));
    lame_set_VBR(gf.get(), vbr_off);
    lame_set_brate(gf.get(), 320);
    if (lame_init_params(gf.get()) < 0)
        return std::unexpected(encode_failed("the encoder refused its settings"));

    const std::uint64_t frames = samples.size() / channels;
    const auto id3 = tags::id3(tags);
    std::vector<std::byte> out;
    out.reserve(static_cast<std::size_t>((frames * 320000 / 8) / rate + 4096) +
                (id3 ? id3->size() : 0));
    if (id3) out.insert(out.end(), id3->begin(), id3->end());
    const std::size_t audio_start = out.size();

    std::vector<unsigned char> buffer(kChunkFrames * 5 / 4 + 7200);
    auto append = [&](int n) {
        const auto* p = reinterpret_cast<const std::byte*>(buffer.data());
        out.insert(out.end(), p, p + n);
    };
    for (std::uint64_t at = 0; at < frames; at += kChunkFrames) {
        const auto n = static_cast<int>(std::min<std::uint64_t>(kChunkFrames, frames - at));
        const float* block = pcm.data() + at * channels;
        const int written =
            channels == 2 ? lame_encode_buffer_interleaved_ieee_float(
                                gf.get(), block, n, buffer.data(), static_cast<int>(buffer.size()))
                          : lame_encode_buffer_ieee_float(gf.get(), block, block, n, buffer.data(),
                                                          static_cast<int>(buffer.size()));
        if (written < 0) return std::unexpected(encode_failed(lame_text(written)));
        append(written);
    }
    const int flushed = lame_encode_flush(gf.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (flushed < 0) return std::unexpected(encode_failed(lame_text(flushed)));
    append(flushed);

    // The Info frame replaces the empty frame LAME put first.
    const std::size_t info = lame_get_lametag_frame(gf.get(), buffer.data(), buffer.size());
    if (info > buffer.size()) return std::unexpected(encode_failed("the Info frame is too large"));
    if (info > 0 && audio_start + info <= out.size())
        std::copy_n(reinterpret_cast<const std::byte*>(buffer.data()), info,
                    out.begin() + static_cast<std::ptrdiff_t>(audio_start));
    return out;
}

} // namespace quarn_media::export_::mp3
