#pragma once
// What the export job tests share: a job of a track and its options, named tracks, small file
// helpers, PCM WAVs of a known sample, and the fixture over the Core host's own track library.
#include "quarn_jobs/gesture/export_handoff.hpp"
#include "quarn_jobs/gesture/export_job.hpp"
#include "quarn_jobs/gesture/export_reveal.hpp"
#include "quarn_jobs/gesture/export_stems.hpp"
#include "quarn_jobs/gesture/reply_objects.hpp"

#include "quarn_jobs_test/library_fixture.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_media/export.hpp"
#include "quarn_stems/promote.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/file_size_limit.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wav.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace gesture_export_test {

using namespace quarn_jobs_test;
namespace exports = quarn_jobs::gesture::exports;
namespace export_job = quarn_jobs::gesture::export_job;
namespace export_reveal = quarn_jobs::gesture::export_reveal;
using quarn_contract::library::LibraryTrack;

inline std::string text(const quarn_json::Value& v) {
    return quarn_json::to_string(v);
}

inline exports::Job job_of(LibraryTrack track, std::string_view options) {
    auto read = export_job::options(json(options));
    EXPECT_TRUE(read) << options;
    return exports::Job{std::move(track), read ? *read : exports::ExportOptions{}};
}

inline LibraryTrack named(std::string name) {
    LibraryTrack t;
    t.id = "01hzzzzzzzzzzzzzzzzzk3m9qz";
    t.name = std::move(name);
    t.prompt = "dusty funk drums";
    return t;
}

inline void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.flush()) << path;
}

// A 16-bit PCM WAV of `frames` stereo frames at 48 kHz, every sample `value`.
inline std::string pcm_wav(std::uint32_t frames, std::int16_t value) {
    namespace wav = quarn_test::wav;
    return wav::file({wav::kPcm, 2, 48000, 16},
                     wav::frames<std::int16_t>(frames, 2, [&](std::uint64_t) { return value; }));
}

inline std::vector<std::string> names_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using quarn_test::FileSizeLimit;

inline std::span<const std::byte> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

class ExportJobs : public LibraryJobs {
protected:
    void SetUp() override { open(); }

    LibraryTrack row(const std::string& id) {
        auto listed = rt.sync([&] { return library->list_tracks(); });
        EXPECT_TRUE(listed);
        for (auto& t : *listed)
            if (t.id == id) return t;
        ADD_FAILURE() << "no row " << id;
        return {};
    }

    exports::Sources sources() { return exports::Sources{library, data()}; }

    fs::path out_dir() {
        const fs::path dir = data().parent_path() / "out";
        fs::create_directories(dir);
        return dir;
    }

    fs::path track_audio(const std::string& id) {
        auto audio = rt.sync([&] { return library->track_audio_file(id); });
        EXPECT_TRUE(audio);
        return audio ? *audio : fs::path();
    }

    fs::path track_folder(const std::string& id) {
        auto audio = rt.sync([&] { return library->track_audio_file(id); });
        EXPECT_TRUE(audio);
        return audio->parent_path();
    }

    // A stem set folder with one WAV per role; `created_at` orders the sets.
    void stem_set(const std::string& track_id, const std::string& set_id, std::int64_t created_at,
                  const std::vector<std::pair<std::string, std::string>>& stems,
                  double duration = 187.25, double peak = -0.44, bool silent = false) {
        const fs::path folder = track_folder(track_id) / "stems" / set_id;
        fs::create_directories(folder);
        quarn_json::Array files;
        for (const auto& [role, file] : stems) {
            write_file(folder / file, pcm_wav(480, 500));
            quarn_json::Object f;
            f["role"] = role;
            f["file"] = file;
            f["durationSec"] = duration;
            f["peakDb"] = peak;
            f["silent"] = silent;
            files.push_back(std::move(f));
        }
        quarn_json::Object record;
        record["schema"] = 1;
        record["id"] = set_id;
        record["trackId"] = track_id;
        record["createdAt"] = created_at;
        record["providerId"] = "vx.quarn.stems.demucs";
        record["providerName"] = "Demucs";
        record["providerVersion"] = "4.0.1";
        record["model"] = "htdemucs";
        record["modelLabel"] = "Hybrid Transformer";
        record["files"] = std::move(files);
        write_file(folder / "set.v1.json", quarn_json::to_string(quarn_json::Value(record)));
    }

    std::vector<std::string> zip_names(const fs::path& zip) {
        auto listed = child::run({"unzip", "-Z1", zip.string()});
        EXPECT_EQ(listed.status, 0) << listed.output;
        std::vector<std::string> names;
        std::istringstream lines(listed.output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) names.push_back(line);
        return names;
    }
};

} // namespace gesture_export_test
