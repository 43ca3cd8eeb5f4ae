#include "quarn_pipeline_builtins/wav_write.hpp"

#include <cstring>

namespace quarn_pipeline_builtins::wav_write {

namespace {

void put(std::vector<std::byte>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
}
void tag(std::vector<std::byte>& out, const char* four) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::byte>(four[i]));
}

} // namespace

std::expected<std::vector<std::byte>, error::BuiltinError>
encode_wav(error::Stage stage, const pcm::PcmAudio& audio,
           const std::optional<loop_point::LoopMarker>& marker) {
    if (auto ok = audio.validate(stage); !ok) return std::unexpected(ok.error());
    const std::uint64_t frames = audio.samples.size() / audio.channels;
    if (marker && (marker->start_frame >= marker->end_frame || marker->end_frame > frames ||
                   marker->sample_rate != audio.sample_rate))
        return std::unexpected(error::BuiltinError{"loop marker does not fit the audio", stage,
                                                   error::Kind::BadParams});
    const int width = audio.bits_per_sample / 8;
    const std::uint64_t block = std::uint64_t{audio.channels} * static_cast<std::uint64_t>(width);
    const std::uint64_t data = audio.samples.size() * static_cast<std::uint64_t>(width);

    std::vector<std::byte> out;
    out.reserve(data + 128);
    tag(out, "RIFF");
    put(out, 0, 4); // filled in last
    tag(out, "WAVE");
    tag(out, "fmt ");
    put(out, 16, 4);
    put(out, 1, 2);
    put(out, audio.channels, 2);
    put(out, audio.sample_rate, 4);
    put(out, audio.sample_rate * block, 4);
    put(out, block, 2);
    put(out, audio.bits_per_sample, 2);
    tag(out, "data");
    put(out, data, 4);
    for (const std::int32_t s : audio.samples)
        put(out, static_cast<std::uint32_t>(s), width);
    if (data & 1) out.push_back(std::byte{0});
    if (marker) {
        const std::uint64_t rate = audio.sample_rate;
        tag(out, "smpl");
        put(out, 60, 4);
        put(out, 0, 4);                                   // manufacturer
        put(out, 0, 4);                                   // product
        put(out, (2'000'000'000 + rate) / (2 * rate), 4); // sample period in ns, rounded
        put(out, 60, 4);                                  // MIDI unity note
        put(out, 0, 4);                                   // pitch fraction
        put(out, 0, 4);                                   // SMPTE format
        put(out, 0, 4);                                   // SMPTE offset
        put(out, 1, 4);                                   // loops
        put(out, 0, 4);                                   // sampler data
        put(out, 0, 4);                                   // cue point id
        put(out, 0, 4);                                   // forward
        put(out, marker->start_frame, 4);
        put(out, marker->end_frame - 1, 4); // the last frame inside the loop
        put(out, 0, 4);                     // fraction
        put(out, 0, 4);                     // endless
    }
    const std::uint64_t riff = out.size() - 8;
    for (int i = 0; i < 4; ++i)
        out[4 + static_cast<std::size_t>(i)] = static_cast<std::byte>((riff >> (8 * i)) & 0xFF);
    return out;
}

} // namespace quarn_pipeline_builtins::wav_write
