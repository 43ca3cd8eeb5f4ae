#pragma once
// Sound files written by libsndfile (a writer that is not ours) and the outside programs the
// tests compare against.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quarn_analysis::test {

// Interleaves the channels and writes them with libsndfile, a writer that is not ours.
inline void write_audio(const std::filesystem::path& p, const std::vector<std::vector<float>>& ch,
                        int rate, int format) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(ch.size());
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> inter;
    for (std::size_t i = 0; i < ch[0].size(); ++i)
        for (const auto& c : ch)
            inter.push_back(c[i]);
    sf_writef_float(f, inter.data(), static_cast<sf_count_t>(ch[0].size()));
    sf_close(f);
}

inline bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace quarn_analysis::test
