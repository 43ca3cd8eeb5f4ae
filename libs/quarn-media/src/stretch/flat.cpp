// The only translation unit that sees Rubber Band's interface.
#include "quarn_stretch/flat.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

using RubberBand::RubberBandStretcher;

struct quarn_stretcher {
    std::unique_ptr<RubberBandStretcher> kit;
    int channels = 0;
    std::size_t block = 0; // the preset's analysis block: 0.12 x rate samples
};

namespace {

constexpr std::size_t kChunk = 16384;

// Offline (a study pass over the whole input, then exact output length), the finer R3 engine,
// on the caller's thread; stereo channels are analysed together to keep the image.
constexpr RubberBandStretcher::Options kOptions =
    RubberBandStretcher::OptionProcessOffline | RubberBandStretcher::OptionEngineFiner |
    RubberBandStretcher::OptionThreadingNever | RubberBandStretcher::OptionPitchHighQuality |
    RubberBandStretcher::OptionChannelsTogether | RubberBandStretcher::OptionFormantShifted;

} // namespace

extern "C" {

quarn_stretcher* quarn_stretch_create(int32_t channels, uint64_t /*seed*/, float sample_rate) {
    if (channels <= 0 || !(sample_rate > 0) || !std::isfinite(sample_rate)) return nullptr;
    try {
        auto handle = std::make_unique<quarn_stretcher>();
        handle->kit = std::make_unique<RubberBandStretcher>(
            static_cast<std::size_t>(sample_rate), static_cast<std::size_t>(channels), kOptions);
        handle->channels = channels;
        handle->block = static_cast<std::size_t>(0.12 * static_cast<double>(sample_rate));
        return handle.release();
    } catch (...) {
        return nullptr;
    }
}

void quarn_stretch_destroy(quarn_stretcher* handle) {
    delete handle;
}

void quarn_stretch_set_transpose_semitones(quarn_stretcher* handle, float semitones) {
    if (!handle) return;
    try {
        handle->kit->setPitchScale(std::pow(2.0, static_cast<double>(semitones) / 12.0));
    } catch (...) {
    }
}

void quarn_stretch_set_keep_formant(quarn_stretcher* handle, int32_t keep) {
    if (!handle) return;
    try {
        handle->kit->setFormantOption(keep != 0 ? RubberBandStretcher::OptionFormantPreserved
                                                : RubberBandStretcher::OptionFormantShifted);
    } catch (...) {
    }
}

int32_t quarn_stretch_exact(quarn_stretcher* handle, const float* const* inputs,
                            int32_t input_length, float* const* outputs, int32_t output_length) {
    if (!handle || !inputs || !outputs || input_length < 0 || output_length < 0) return -1;
    const auto channels = static_cast<std::size_t>(handle->channels);
    const auto in_len = static_cast<std::size_t>(input_length);
    const auto out_len = static_cast<std::size_t>(output_length);
    auto zero_outputs = [&] {
        for (std::size_t c = 0; c < channels; ++c)
            std::fill(outputs[c], outputs[c] + out_len, 0.0f);
    };
    if (in_len == 0 || out_len == 0 || in_len < handle->block) {
        zero_outputs();
        return 0;
    }
    try {
        RubberBandStretcher& kit = *handle->kit;
        kit.setTimeRatio(static_cast<double>(out_len) / static_cast<double>(in_len));
        kit.setExpectedInputDuration(in_len);
        kit.setMaxProcessSize(kChunk);

        std::vector<const float*> at(channels);
        for (std::size_t done = 0; done < in_len;) {
            const std::size_t n = std::min(kChunk, in_len - done);
            for (std::size_t c = 0; c < channels; ++c)
                at[c] = inputs[c] + done;
            done += n;
            kit.study(at.data(), n, done == in_len);
        }

        std::size_t produced = 0;
        std::vector<float*> to(channels);
        std::vector<std::vector<float>> sink(channels, std::vector<float>(kChunk));
        // Takes what is ready; anything beyond the exact length is dropped.
        auto drain = [&] {
            for (int ready = kit.available(); ready > 0; ready = kit.available()) {
                const std::size_t want =
                    std::min<std::size_t>(static_cast<std::size_t>(ready), kChunk);
                for (std::size_t c = 0; c < channels; ++c)
                    to[c] = sink[c].data();
                const std::size_t got = kit.retrieve(to.data(), want);
                const std::size_t keep = produced < out_len ? std::min(got, out_len - produced) : 0;
                for (std::size_t c = 0; c < channels; ++c)
                    std::copy(sink[c].begin(), sink[c].begin() + static_cast<std::ptrdiff_t>(keep),
                              outputs[c] + produced);
                produced += keep;
                if (got == 0) break;
            }
        };
        for (std::size_t done = 0; done < in_len;) {
            const std::size_t n = std::min(kChunk, in_len - done);
            for (std::size_t c = 0; c < channels; ++c)
                at[c] = inputs[c] + done;
            done += n;
            kit.process(at.data(), n, done == in_len);
            drain();
        }
        while (kit.available() > 0)
            drain();
        for (std::size_t c = 0; c < channels; ++c)
            std::fill(outputs[c] + produced, outputs[c] + out_len, 0.0f);
        return 1;
    } catch (...) {
        return -1;
    }
}

} // extern "C"
