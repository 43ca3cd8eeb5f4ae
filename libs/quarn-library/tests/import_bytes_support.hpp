#pragma once
// What the audio import tests share: the strict WAV reader, a file's or a text's bytes, silent
// PCM WAVs, and the data and facts of a WAV the strict reader accepts.
#include "import_audio_support.hpp"
#include "support.hpp"

#include "quarn_library/import_audio/decode.hpp"
#include "quarn_library/import_audio/prepare.hpp"
#include "quarn_library/import_audio/probe.hpp"

#include "quarn_media/wav.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/wav.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quarn_library::testing::import_audio_test {

namespace ia = import_audio;
using ia::ImportError;
using ia::SourceFormat;
using quarn_test::TempDir;
using namespace std::string_literals;
namespace wav = quarn_test::wav;
using wav::Chunk;
using wav::fmt_payload;
using wav::le16;
using wav::le32;
using wav::riff;

inline import::WavReader strict_reader() {
    return [](std::span<const std::byte> b) { return quarn_media::wav::try_parse_wav(b); };
}

inline std::shared_ptr<const ia::Bytes> load(const fs::path& path) {
    const std::string text = read_file(path);
    auto bytes = std::make_shared<ia::Bytes>(text.size());
    std::memcpy(bytes->data(), text.data(), text.size());
    return bytes;
}

inline std::shared_ptr<const ia::Bytes> bytes_from(std::string_view text) {
    auto bytes = std::make_shared<ia::Bytes>(text.size());
    std::memcpy(bytes->data(), text.data(), text.size());
    return bytes;
}

// A PCM WAV of silent frames.
inline std::string pcm_wav(std::uint16_t channels, std::uint32_t rate, std::uint32_t frames) {
    return wav::file({wav::kPcm, channels, rate, 16},
                     std::string(std::size_t(frames) * channels * 2, '\0'));
}

// The data chunk's bytes and the facts of a WAV the strict reader accepts.
struct Pcm {
    quarn_contract::media::WavFacts facts;
    std::string data;
};
inline Pcm pcm_of(std::span<const std::byte> wav) {
    auto facts = quarn_media::wav::parse_wav(wav);
    EXPECT_TRUE(facts) << (facts ? "" : facts.error().message);
    if (!facts) return {};
    return {*facts, std::string(reinterpret_cast<const char*>(wav.data()) + facts->data_offset,
                                facts->data_bytes)};
}
inline Pcm pcm_of(const fs::path& path) {
    return pcm_of(*load(path));
}

} // namespace quarn_library::testing::import_audio_test
