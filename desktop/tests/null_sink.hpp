#pragma once
// Hearing what the real program plays: a PulseAudio server of the test's own with one null sink,
// "heard", whose monitor parec records into a file as 48 kHz stereo 16-bit PCM while the program
// plays into the sink, and the level of that recording over a stretch of it.
#include "quarn_test/temp_dir.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quarn_desktop_test {

// Whether the sound server and its recorder are installed (scripts/install-deps installs them).
inline bool null_sink_tools() {
    return std::system("command -v pulseaudio >/dev/null && command -v parec >/dev/null") == 0;
}

// Shell lines that start the server with its runtime folder in `dir`/pulse ($pulse), export
// PULSE_SERVER for what runs after them, and record the sink's monitor into `raw` ($rec). The
// recorder asks for small fragments, so that the file's size follows the sink's clock closely.
inline std::string null_sink_start(const std::filesystem::path& dir,
                                   const std::filesystem::path& raw) {
    const std::string d = dir.string();
    const std::string pulse = d + "/pulse";
    return "mkdir -p " + pulse + "\nPULSE_RUNTIME_PATH=" + pulse +
           " pulseaudio -n --daemonize=no --exit-idle-time=-1 --load='module-null-sink "
           "sink_name=heard' --load='module-native-protocol-unix socket=" +
           pulse + "/socket auth-anonymous=1' >" + d +
           "/pulse.log 2>&1 & pulse=$!\n"
           "for i in $(seq 1 100); do [ -S " +
           pulse + "/socket ] && break; sleep 0.1; done\nexport PULSE_RUNTIME_PATH=" + pulse +
           " PULSE_SERVER=unix:" + pulse +
           "/socket\nparec -d heard.monitor --format=s16le --rate=48000 --channels=2 "
           "--latency-msec=20 >" +
           raw.string() + " & rec=$!\n";
}

// Shell lines that stop the recorder and the server started by `null_sink_start`.
inline std::string null_sink_stop() {
    return "kill $rec; wait $rec; kill $pulse; wait $pulse\n";
}

// A recording made by `null_sink_start`.
struct Recording {
    static constexpr int kRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr std::size_t kFrameBytes = 2 * kChannels;

    std::vector<std::int16_t> samples; // interleaved

    static Recording read(const std::filesystem::path& raw) {
        const std::string bytes = quarn_test::read_file(raw);
        Recording r;
        r.samples.reserve(bytes.size() / 2);
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            r.samples.push_back(
                static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                          static_cast<std::uint8_t>(bytes[i + 1]) << 8));
        return r;
    }

    std::size_t frames() const { return samples.size() / kChannels; }
    double seconds() const { return static_cast<double>(frames()) / kRate; }

    // The RMS level in dBFS of the frames in [from, to) seconds (clipped to the recording); far
    // below -100 for digital silence or an empty stretch.
    double level_db(double from, double to) const {
        const auto frame_at = [&](double s) {
            const double f = std::floor(s * kRate);
            return f <= 0 ? std::size_t{0} : std::min(frames(), static_cast<std::size_t>(f));
        };
        const std::size_t a = frame_at(from);
        const std::size_t b = frame_at(to);
        double sum = 0;
        for (std::size_t i = a * kChannels; i < b * kChannels; ++i)
            sum += (samples[i] / 32768.0) * (samples[i] / 32768.0);
        const double n = static_cast<double>((b > a ? b - a : 0) * kChannels);
        return 10 * std::log10((n > 0 ? sum / n : 0) + 1e-24);
    }

    // The tenths of a second from `from` until `to` (whole tenths only), and how many of them are
    // louder than `db` dBFS.
    struct Tenths {
        int all = 0;
        int loud = 0;
        double loudest = -240;
    };
    // The equal-tempered note (MIDI number, A4 = 69) from `low` to `high` whose pure tone carries
    // the most power in [from, to) seconds, both channels together: the pitch heard there.
    int strongest_note(double from, double to, int low = 36, int high = 84) const {
        const auto frame_at = [&](double s) {
            const double f = std::floor(s * kRate);
            return f <= 0 ? std::size_t{0} : std::min(frames(), static_cast<std::size_t>(f));
        };
        const std::size_t a = frame_at(from);
        const std::size_t b = frame_at(to);
        int best = low;
        double most = -1;
        for (int note = low; note <= high; ++note) {
            // Goertzel's recurrence at the note's frequency.
            const double w = 2 * M_PI * 440.0 * std::pow(2.0, (note - 69) / 12.0) / kRate;
            const double k = 2 * std::cos(w);
            double s1 = 0, s2 = 0;
            for (std::size_t i = a; i < b; ++i) {
                const double x = (samples[i * kChannels] + samples[i * kChannels + 1]) / 65536.0;
                const double s0 = x + k * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
            if (power > most) {
                most = power;
                best = note;
            }
        }
        return best;
    }

    Tenths tenths(double from, double to, double db) const {
        Tenths out;
        for (double t = from; t + 0.1 <= to; t += 0.1, ++out.all) {
            const double level = level_db(t, t + 0.1);
            out.loud += level > db;
            out.loudest = std::max(out.loudest, level);
        }
        return out;
    }
};

} // namespace quarn_desktop_test
