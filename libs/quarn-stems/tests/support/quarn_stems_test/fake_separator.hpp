#pragma once
// Fake stem separators as real child processes under a real sidecar supervisor: each pack is the
// fake sidecar started in the separator mode a test asks for. Also small 16-bit PCM WAV files
// for the tracks they separate.
#include "quarn_sidecar_test/support.hpp"
#include "quarn_test/wav.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_sidecar/supervisor.hpp"
#include "quarn_sidecar/transport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn_stems::testing {

namespace fs = std::filesystem;
using quarn_sidecar::testing::FakePack;
using quarn_sidecar::testing::RecordingLog;
using quarn_sidecar::testing::TempDir;
using quarn_sidecar::testing::TestRuntime;

class FakeSeparators {
public:
    FakeSeparators(const fs::path& root, TestRuntime& rt) : root_(root), rt_(rt) {
        sup_.emplace(
            quarn_sidecar::supervisor::Supervisor::create(quarn_sidecar::testing::test_config(
                root / "plugins", root / "logs", rt.executor(), log_)));
        transport_ = sup_->transport();
    }
    ~FakeSeparators() { stop(); }

    void stop() {
        if (!sup_) return;
        rt_.sync([&] { return sup_->stop_all(); });
        transport_.reset();
        sup_.reset();
    }

    // Starts plug-in `id` as a separator in `mode`, with extra arguments.
    void start(const std::string& id, const std::string& mode, std::vector<std::string> extra = {},
               const std::string& version = "1.0.0") {
        packs_.insert_or_assign(id, std::make_unique<FakePack>(root_ / "plugins", id, version));
        std::vector<std::string> args{"--separator",     mode,
                                      "--record",        record_file(id).string(),
                                      "--separator-log", start_log(id).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto started = rt_.sync([&] { return sup_->start(packs_.at(id)->manifest(args)); });
        ASSERT_TRUE(started) << id << ": " << started.error().display();
    }
    void stop(const std::string& id) {
        rt_.sync([&] { return sup_->stop(id); });
    }

    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport() const {
        return transport_;
    }

    // Lets the writers of a separator started with "--separator-hold-writing" go on.
    void release_writing(const std::string& id) { post(id, "/separator/release-writing"); }
    // Lets the writers of a separator started with "--separator-hold-done" end their jobs.
    void release_done(const std::string& id) { post(id, "/separator/release-done"); }

    fs::path record_file(const std::string& id) const { return root_ / (id + ".requests"); }
    fs::path start_log(const std::string& id) const { return root_ / (id + ".starts"); }

    // "METHOD path" of every request the plug-in received, in order ("/health" included).
    std::vector<std::string> requests(const std::string& id) const {
        std::vector<std::string> out;
        if (!fs::exists(record_file(id))) return out;
        for (const auto& line : quarn_sidecar::testing::read_lines(record_file(id))) {
            const auto r = quarn_json::parse(line).value();
            out.push_back(std::string(r.at("method").as_string()) + " " +
                          std::string(r.at("path").as_string()));
        }
        return out;
    }
    std::size_t count(const std::string& id, const std::string& request) const {
        std::size_t n = 0;
        for (const auto& r : requests(id))
            n += r == request;
        return n;
    }
    // The bodies of the start requests.
    std::vector<std::string> starts(const std::string& id) const {
        if (!fs::exists(start_log(id))) return {};
        return quarn_sidecar::testing::read_lines(start_log(id));
    }

private:
    void post(const std::string& id, const std::string& path) {
        auto answer = rt_.sync([&] {
            return transport_->request(id, quarn_sidecar::transport::TransportRequest::post(path));
        });
        ASSERT_TRUE(answer) << answer.error().display();
        ASSERT_EQ(answer->status, 200);
    }

    fs::path root_;
    TestRuntime& rt_;
    std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
    std::optional<quarn_sidecar::supervisor::Supervisor> sup_;
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport_;
    std::map<std::string, std::unique_ptr<FakePack>> packs_;
};

// A 16-bit PCM WAV of a 440 Hz tone at half scale, creating the parent folders.
inline void write_pcm_wav(const fs::path& path, std::uint32_t rate, std::uint16_t channels,
                          std::uint32_t frames) {
    fs::create_directories(path.parent_path());
    namespace wav = quarn_test::wav;
    const std::string b = wav::file(
        {wav::kPcm, channels, rate, 16},
        wav::frames<std::int16_t>(frames, channels, [&](std::uint64_t f) {
            return std::lround(16383.0 * std::sin(2.0 * 3.141592653589793 * 440.0 * f / rate));
        }));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

} // namespace quarn_stems::testing
