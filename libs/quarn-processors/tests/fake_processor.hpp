#pragma once
// The fake processor plug-in as a real child process under a real supervisor: each pack is the
// fake sidecar started with the processor mode and arguments a test asks for.
#include "quarn_sidecar_test/support.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_sidecar/supervisor.hpp"
#include "quarn_sidecar/transport.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn_processors::testing {

namespace fs = std::filesystem;
using quarn_sidecar::testing::FakePack;
using quarn_sidecar::testing::RecordingLog;
using quarn_sidecar::testing::TempDir;
using quarn_sidecar::testing::TestRuntime;

class FakeProcessors {
public:
    FakeProcessors(const fs::path& root, TestRuntime& rt) : root_(root), rt_(rt) {
        sup_.emplace(
            quarn_sidecar::supervisor::Supervisor::create(quarn_sidecar::testing::test_config(
                root / "plugins", root / "logs", rt.executor(), log_)));
        transport_ = sup_->transport();
    }
    ~FakeProcessors() { stop(); }

    void stop() {
        if (!sup_) return;
        rt_.sync([&] { return sup_->stop_all(); });
        transport_.reset();
        sup_.reset();
    }

    // Starts plug-in `id` speaking the processor protocol in `mode`, with extra arguments.
    void start(const std::string& id, const std::string& mode,
               std::vector<std::string> extra = {}) {
        packs_.emplace(id, std::make_unique<FakePack>(root_ / "plugins", id, "1.0.0"));
        std::vector<std::string> args{"--processor",     mode,
                                      "--record",        record_file(id).string(),
                                      "--processor-log", start_log(id).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto started = rt_.sync([&] { return sup_->start(packs_.at(id)->manifest(args)); });
        ASSERT_TRUE(started) << id << ": " << started.error().display();
    }

    quarn_sidecar::transport::BoundTransport bound(const std::string& id) const {
        return quarn_sidecar::transport::BoundTransport(id, transport_);
    }
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport() const {
        return transport_;
    }

    fs::path record_file(const std::string& id) const { return root_ / (id + ".requests"); }
    fs::path start_log(const std::string& id) const { return root_ / (id + ".starts"); }

    // "METHOD path" of every request the plug-in received, in order.
    std::vector<std::string> requests(const std::string& id) const {
        std::vector<std::string> out;
        if (!fs::exists(record_file(id))) return out;
        for (const auto& line : quarn_sidecar::testing::read_lines(record_file(id))) {
            const auto r = quarn_json::parse(line).value();
            const std::string path(r.at("path").as_string());
            if (path == "/health") continue;
            out.push_back(std::string(r.at("method").as_string()) + " " + path);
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
    fs::path root_;
    TestRuntime& rt_;
    std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
    std::optional<quarn_sidecar::supervisor::Supervisor> sup_;
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport_;
    std::map<std::string, std::unique_ptr<FakePack>> packs_;
};

} // namespace quarn_processors::testing
