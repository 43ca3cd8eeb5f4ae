// A user's four-minute song imported into the library through the real import (the file read,
// sniffed, hashed and decoded, the track folder written and synced, the level measured by the
// Core's meter, the record added), as FLAC and as MP3, beside `ffmpeg -i x.flac x.wav` of the same
// file in the same rounds. Goals: the FLAC import at most 2 times ffmpeg's decode to WAV, and at
// most 1.15 times it, so that what the import adds to a decode stays small. Then the analysis
// decoder on the FLAC, Ogg Vorbis and MP3 files beside ffmpeg decoding them to floats.
//
// The sources are made by `flac` (its default level), `lame` (its default 128 kb/s) and `sox`
// (Ogg Vorbis at its default quality) from the benches' generated song, 44.1 kHz 16-bit stereo. The
// library is in the temporary folder (TMPDIR), so on the disk that holds it; every import adds a
// track to it.
#include "analysis_song.hpp"
#include "library_fixture.hpp"
#include "quarn_test/wav.hpp"
#include "rounds.hpp"

#include "quarn_analysis/decode.hpp"
#include "quarn_core/host/media.hpp"
#include "quarn_desktop_lib/allocator.hpp"
#include "quarn_library/import_audio/prepare.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ia = quarn_library::import_audio;

constexpr double kSeconds = 240;

// The library fixture's host, with the Core's strict WAV reader (what an import validates with).
class Host final : public library_fixture::Host {
public:
    std::optional<quarn_contract::media::WavFacts>
    parse_wav(std::span<const std::byte> bytes) override {
        return media_.parse_wav(bytes);
    }

private:
    quarn_core::host::seams::Media media_ = quarn_core::host::media::services();
};

bool write_song(const fs::path& file) {
    std::vector<float> left, right;
    make_song(kSeconds, left, right);
    std::vector<std::int16_t> pcm(left.size() * 2);
    // A noise floor at -40 dBFS: the generated song alone packs far tighter than recorded music
    // (FLAC keeps some 60 % of a recording's bytes), and decoding costs with what is packed.
    std::mt19937 rng(89);
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    auto q = [&](float v) {
        return static_cast<std::int16_t>(
            std::lround(std::clamp(v + noise(rng), -1.0f, 1.0f) * 32767.0f));
    };
    for (std::size_t i = 0; i < left.size(); ++i) {
        pcm[2 * i] = q(left[i]);
        pcm[2 * i + 1] = q(right[i]);
    }
    const auto bytes = quarn_test::wav::byte_vector(quarn_test::wav::file(
        {quarn_test::wav::kPcm, 2, 44100, 16}, quarn_test::wav::samples(pcm)));
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool ffmpeg(const fs::path& in, const std::vector<std::string>& output) {
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-loglevel",
                                  "error",  "-y",       "-i",       in.string()};
    args.insert(args.end(), output.begin(), output.end());
    return rounds::run_quiet(std::move(args));
}

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    // For callgrind: `--flac` makes the FLAC source and imports it once.
    const bool once = argc == 2 && std::string_view(argv[1]) == "--flac";
    std::string pattern = (fs::temp_directory_path() / "quarn-bench-import-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const fs::path wav = dir / "song.wav";
    const fs::path flac = dir / "song.flac";
    const fs::path mp3 = dir / "song.mp3";
    const fs::path ogg = dir / "song.ogg";
    if (!write_song(wav) ||
        !rounds::run_quiet({"flac", "-s", "-f", "-o", flac.string(), wav.string()}) ||
        !rounds::run_quiet({"lame", "--quiet", wav.string(), mp3.string()})) {
        std::fprintf(stderr, "flac and lame are needed to make the sources\n");
        return 1;
    }
    const bool have_ogg = !once && rounds::run_quiet({"sox", wav.string(), ogg.string()});
    if (!ffmpeg(flac, {"-f", "null", "-"})) {
        std::fprintf(stderr, "ffmpeg is needed as the anchor\n");
        return 1;
    }
    std::printf("sources: %s %ju bytes, %s %ju bytes, %s %ju bytes (%.0f s of 44.1 kHz 16-bit "
                "stereo)\n",
                wav.filename().c_str(), static_cast<std::uintmax_t>(fs::file_size(wav)),
                flac.filename().c_str(), static_cast<std::uintmax_t>(fs::file_size(flac)),
                mp3.filename().c_str(), static_cast<std::uintmax_t>(fs::file_size(mp3)), kSeconds);

    const fs::path root = dir / "tracks";
    const auto media = quarn_core::host::media::services();
    auto library = quarn_library::service::Library::open(
        root, std::make_shared<Host>(), std::make_shared<library_fixture::Analysis>(),
        media.level_meter, std::make_shared<quarn_library::log::NoLog>(), media.level_feed);
    auto import = [&](const fs::path& source) {
        return [&library, source](std::optional<double>&) {
            auto r = library_fixture::run(
                library->import_audio(source, ia::RightsConfirmation{true, 1700000000000.0}));
            if (!r) {
                std::fprintf(stderr, "import failed: %s\n", r.error().display().c_str());
                return false;
            }
            // The level is part of the work measured: a record without it measured less.
            return r->extra.contains("loudnessLufs");
        };
    };
    const fs::path out = dir / "ffmpeg.wav";
    auto to_wav = [&out](const fs::path& source) {
        return [&out, source](std::optional<double>&) { return ffmpeg(source, {out.string()}); };
    };
    if (once) {
        std::optional<double> unused;
        const bool done = import(flac)(unused);
        library.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
        return done ? 0 : 1;
    }
    bool ok = true;
    const auto flac_rounds =
        rounds::compare("a four-minute FLAC imported, beside ffmpeg's decode to WAV",
                        {{"import flac", import(flac), 1}, {"ffmpeg flac", to_wav(flac)}}, 2.0,
                        "the whole import beside the decode alone");
    ok &= flac_rounds.has_value();
    // What the import adds to a decode (hashing, the level, the take's folder and its syncs).
    if (flac_rounds)
        goal::ratio("import flac", (*flac_rounds)[0], "ffmpeg flac", (*flac_rounds)[1], "ms",
                    goal::Bound::AtMost, 1.15, "the import's own work beside a decode");
    ok &= rounds::compare("a four-minute MP3 imported, beside ffmpeg's decode to WAV",
                          {{"import mp3", import(mp3), 1}, {"ffmpeg mp3", to_wav(mp3)}})
              .has_value();

    // The analysis decoder: the file to floats, one array per channel.
    auto decode = [](const fs::path& source) {
        return [source](std::optional<double>&) {
            auto audio = quarn_analysis::decode::decode_file(source);
            return audio && audio->channels.size() == 2 &&
                   audio->channels[0].size() > static_cast<std::size_t>(kSeconds * 44000);
        };
    };
    auto to_floats = [](const fs::path& source) {
        return [source](std::optional<double>&) {
            return ffmpeg(source, {"-f", "f32le", "-y", "/dev/null"});
        };
    };
    std::vector<rounds::Contender> decoders{{"decode flac", decode(flac), 1},
                                            {"ffmpeg flac", to_floats(flac)}};
    if (have_ogg) {
        decoders.push_back({"decode ogg", decode(ogg), 3});
        decoders.push_back({"ffmpeg ogg", to_floats(ogg)});
    }
    decoders.push_back({"decode mp3", decode(mp3), decoders.size() + 1});
    decoders.push_back({"ffmpeg mp3", to_floats(mp3)});
    ok &= rounds::compare("the analysis decoder, beside ffmpeg's decode to 32-bit floats",
                          std::move(decoders))
              .has_value();

    library.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok ? 0 : 1;
}
