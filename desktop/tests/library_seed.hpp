#pragma once
// A profile's track library of one take, as the Core's library keeps it, for the tests that run
// the real Core over it: the take's folder with its audio, and "library.json" naming it.
#include "quarn_json/writer.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quarn_desktop_test {

// The take `id` ("Night drive", prompt "warm synthwave") with `wav` as its audio.
inline void seed_library(const std::filesystem::path& profile, std::string_view id,
                         const std::string& wav) {
    using quarn_json::Value;
    const std::filesystem::path folder = profile / "tracks" / std::string(id);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "audio.wav", std::ios::binary) << wav;
    quarn_json::Object track{{"id", std::string(id)},
                             {"createdAt", 1'700'000'000'000},
                             {"updatedAt", 1'700'000'000'000},
                             {"name", "Night drive"},
                             {"prompt", "warm synthwave"},
                             {"filePath", (folder / "audio.wav").native()},
                             {"format", "wav"},
                             {"rating", 0},
                             {"tags", quarn_json::Array{}}};
    quarn_json::Object doc{{"version", 1},
                           {"tracks", quarn_json::Array{Value(std::move(track))}},
                           {"folders", quarn_json::Array{}},
                           {"prompts", quarn_json::Array{}}};
    std::ofstream(profile / "tracks" / "library.json") << quarn_json::to_string(Value(doc));
}

} // namespace quarn_desktop_test
