#pragma once
// The render channels' fixture: a real Core server over the Core host's track library on disk,
// takes made of generated tones (16-bit PCM WAV written here, not by the code under test), and
// independent readings of what the channels wrote: the float WAV header and samples, the file's
// SHA-256 by the system's sha256sum, and the track folders' leftover temporaries.
#include "library_fixture.hpp"

#include "quarn_core/wiring/register.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace quarn_wiring_test {

using Channels = std::vector<std::vector<double>>;

// A sine of `hz` at `amplitude` in every channel (the right one a quarter turn later).
inline Channels tone(double seconds, std::uint32_t rate, int channels = 2, double hz = 440,
                     double amplitude = 0.25) {
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    Channels out(channels, std::vector<double>(frames));
    for (int c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < frames; ++i)
            out[c][i] =
                amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate +
                                     c * std::numbers::pi / 2);
    return out;
}

// The channels as a 16-bit PCM WAV file with the plain 44-byte header.
inline std::vector<std::byte> pcm16_wav(const Channels& channels, std::uint32_t rate) {
    namespace wav = quarn_test::wav;
    const auto n = static_cast<std::uint16_t>(channels.size());
    const std::size_t frames = channels.empty() ? 0 : channels[0].size();
    return wav::byte_vector(
        wav::file({wav::kPcm, n, rate, 16},
                  wav::frames<std::int16_t>(frames, n, [&](std::uint64_t f, std::uint16_t c) {
                      return wav::s16(channels[c][f]);
                  })));
}

// A float WAV read without the code under test: the header's fields and the samples.
struct FloatWav {
    std::uint16_t format = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::vector<float> samples; // interleaved
    std::size_t frames() const { return channels ? samples.size() / channels : 0; }
    std::vector<double> channel(std::size_t c) const {
        std::vector<double> out;
        for (std::size_t i = c; i < samples.size(); i += channels)
            out.push_back(samples[i]);
        return out;
    }
};

inline std::optional<FloatWav> read_float_wav(const fs::path& path) {
    const std::string b = quarn_test::read_file(path);
    // The float writer's layout: an 18-byte format chunk, then "fact", then "data" at 50.
    if (b.size() < 58 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0 ||
        b.compare(12, 4, "fmt ") != 0 || b.compare(38, 4, "fact") != 0 ||
        b.compare(50, 4, "data") != 0)
        return std::nullopt;
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                          static_cast<unsigned char>(b[at + 1]) << 8);
    };
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16;
    };
    FloatWav w;
    w.format = u16(20);
    w.channels = u16(22);
    w.rate = u32(24);
    w.bits = u16(34);
    const std::uint32_t data = u32(54);
    if (w.bits != 32 || 58 + std::size_t(data) != b.size() ||
        u32(46) * std::size_t(w.channels) * 4 != data)
        return std::nullopt;
    w.samples.resize(data / 4);
    std::memcpy(w.samples.data(), b.data() + 58, data);
    return w;
}

// SHA-256 of a file by the system's sha256sum; empty when it failed, which no digest matches.
inline std::string sha256sum(const fs::path& path) {
    const auto theirs = child::run({"sha256sum", path.string()}, {.merge_errors = false});
    if (theirs.status != 0) return {};
    return theirs.output.substr(0, 64);
}

// Names in a folder that start with ".", other than "." and "..".
inline std::vector<std::string> hidden_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with('.')) out.push_back(name);
    }
    return out;
}

class MediaChannels : public LibraryChannels {
protected:
    // The Core's whole registration over the host's track library, as the desktop program runs it.
    void wire_all() {
        wire([](quarn_core::registry::Registry& registry,
                const quarn_core::wiring::deps::SliceDeps& deps) {
            return quarn_core::wiring::register_first_slice(registry, deps);
        });
    }

    // A take whose audio is `audio`; its id. Without a preset the record keeps none at all.
    std::string add(const std::vector<std::byte>& audio, std::string prompt = "a take",
                    std::optional<std::string> preset = {},
                    std::optional<std::string> lyrics = {}) {
        auto facts = quarn_media::wav::parse_wav(audio);
        EXPECT_TRUE(facts) << (facts ? "" : facts.error().message);
        if (!facts) return {};
        quarn_library::service::GeneratedTrackRequest request;
        request.prompt = prompt;
        request.preset = preset.value_or("");
        request.lyrics = lyrics;
        request.requested_duration_sec = facts->duration_sec;
        auto saved =
            rt.sync([&] { return library->add_generated_track(request, audio, *facts, {}); });
        EXPECT_TRUE(saved) << saved.error().display();
        if (saved && !preset) {
            edit_track(saved->id, [](quarn_library::store::TrackRecord& r) { r.preset.reset(); });
        }
        return saved ? saved->id : std::string();
    }

    std::string add_tone(double seconds, std::uint32_t rate, int channels = 2,
                         std::string prompt = "a take") {
        return add(pcm16_wav(tone(seconds, rate, channels), rate), std::move(prompt));
    }

    fs::path audio_of(const std::string& id) const { return root() / id / "audio.wav"; }

    // The stored record of a track, from the library document on disk.
    quarn_json::Object stored(const std::string& id) const {
        auto doc = quarn_json::parse(quarn_test::read_file(root() / "library.json"));
        EXPECT_TRUE(doc);
        if (doc)
            for (const auto& t : doc->as_object().at("tracks").as_array())
                if (t.as_object().at("id") == quarn_json::Value(id)) return t.as_object();
        ADD_FAILURE() << "no stored track " << id;
        return {};
    }

    // The render markers in the tracks root.
    std::vector<std::string> markers() const {
        std::vector<std::string> out;
        for (const auto& name : hidden_files(root()))
            if (name.ends_with(".rendering")) out.push_back(name);
        return out;
    }

    std::size_t track_count() const {
        auto doc = quarn_json::parse(quarn_test::read_file(root() / "library.json"));
        return doc ? doc->as_object().at("tracks").as_array().size() : 0;
    }
};

} // namespace quarn_wiring_test
