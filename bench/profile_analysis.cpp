// The analysis document of each file named, one line per file, with the time stamp blanked: two
// builds' outputs on the same renders can then be compared line by line. With --song SECONDS it
// analyses the benchmark's generated song from samples instead (repeated with --times N), for
// perf's profiles of the analysis alone. With --write-take it writes the benchmark's take at a
// rate as a 16-bit WAV file, so that a file at 48 or 96 kHz can be profiled as bench_analysis
// reads it.
//
//   profile_analysis FILE...
//   profile_analysis --song 240 [--times N]
//   profile_analysis --write-take 48000 240 take.wav
#include "analysis_song.hpp"

#include "quarn_analysis/analyze.hpp"
#include "quarn_desktop_lib/allocator.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    if (argc >= 3 && std::string_view(argv[1]) == "--song") {
        std::vector<float> left, right;
        make_song(std::atof(argv[2]), left, right);
        const int times =
            argc >= 5 && std::string_view(argv[3]) == "--times" ? std::atoi(argv[4]) : 1;
        for (int i = 0; i < times; ++i) {
            auto doc = quarn_analysis::analyze::analyze_stereo(left, right, "song", "");
            doc.analyzed_at = "";
            if (i + 1 == times) std::puts(quarn_analysis::schema::to_json(doc).c_str());
        }
        return 0;
    }
    if (argc == 5 && std::string_view(argv[1]) == "--write-take") {
        std::vector<float> left, right;
        const double rate = std::atof(argv[2]);
        make_song(std::atof(argv[3]), left, right, rate);
        write_wav(argv[4], left, right, static_cast<std::uint32_t>(rate));
        return 0;
    }
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        auto doc = quarn_analysis::analyze::analyze(argv[i], "file");
        if (!doc) {
            std::fprintf(stderr, "%s: %s\n", argv[i], doc.error().display().c_str());
            ++failed;
            continue;
        }
        doc->analyzed_at = "";
        std::puts(quarn_analysis::schema::to_json(*doc).c_str());
    }
    return failed == 0 ? 0 : 1;
}
