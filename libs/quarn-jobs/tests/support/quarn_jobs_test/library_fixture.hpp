#pragma once
// The Core host's own track library on disk for the job tests: takes are saved as generated WAV
// files through the facade, and the jobs are called on that facade directly. The wiring's
// library channel tests build their Core server on it.
#include "quarn_core/host/engine_runtime.hpp"

#include "quarn_host_test/support.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_library/service.hpp"
#include "quarn_media/master.hpp"
#include "quarn_media/wav.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_jobs_test {

namespace fs = std::filesystem;

// The test-side reading of a reply or argument text: a fault shows as a failed expectation.
inline quarn_json::Value json(std::string_view text) {
    auto parsed = quarn_json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : quarn_json::Value(nullptr);
}

class LibraryJobs : public quarn_core::host::testing::HostFixture {
protected:
    LibraryJobs() { fs::create_directories(data()); }

    // The engine runtime over the data folder and the Core host's track library.
    void open() {
        runtime = make_runtime();
        auto host = runtime->host();
        ASSERT_TRUE(host);
        library = host->track_library().library;
        ASSERT_TRUE(library);
    }

    // A generated take of `seconds` seconds saved in the library; its id.
    std::string take(std::string prompt, double seconds = 0.1) {
        const auto frames = static_cast<std::size_t>(seconds * 48000);
        std::vector<double> samples(frames * 2, 0.1);
        auto wav = quarn_media::master::writer::float_wav(samples, 2, 48000);
        auto facts = quarn_media::wav::parse_wav(
            std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
        EXPECT_TRUE(facts);
        quarn_library::service::GeneratedTrackRequest request;
        request.prompt = std::move(prompt);
        request.requested_duration_sec = seconds;
        auto saved = rt.sync([&] {
            return library->add_generated_track(
                request, std::vector<std::byte>(wav.begin(), wav.end()), *facts, {});
        });
        EXPECT_TRUE(saved) << saved.error().display();
        return saved ? saved->id : std::string();
    }

    std::shared_ptr<quarn_core::host::process::EngineRuntime> runtime;
    std::shared_ptr<quarn_library::service::Library> library;
};

} // namespace quarn_jobs_test
