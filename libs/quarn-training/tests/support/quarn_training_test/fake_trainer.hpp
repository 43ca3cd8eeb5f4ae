#pragma once
// Fake style trainers as real child processes under a real sidecar supervisor: each pack is the
// fake sidecar started in the trainer mode a test asks for, with its request log beside it.
#include "quarn_sidecar_test/support.hpp"

#include "quarn_sidecar/supervisor.hpp"
#include "quarn_sidecar/transport.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn_training::testing {

namespace fs = std::filesystem;
using quarn_sidecar::testing::FakePack;
using quarn_sidecar::testing::RecordingLog;
using quarn_sidecar::testing::TempDir;
using quarn_sidecar::testing::TestRuntime;

class FakeTrainers {
public:
    FakeTrainers(const fs::path& root, TestRuntime& rt) : root_(root), rt_(rt) {
        sup_.emplace(
            quarn_sidecar::supervisor::Supervisor::create(quarn_sidecar::testing::test_config(
                root / "plugins", root / "logs", rt.executor(), log_)));
        transport_ = sup_->transport();
    }
    ~FakeTrainers() { stop(); }
    FakeTrainers(const FakeTrainers&) = delete;
    FakeTrainers& operator=(const FakeTrainers&) = delete;

    void stop() {
        if (!sup_) return;
        rt_.sync([&] { return sup_->stop_all(); });
        transport_.reset();
        sup_.reset();
    }

    // Starts plug-in `id` as a trainer in `mode`, with extra arguments ("--route" answers, a
    // fault stage).
    void start(const std::string& id, const std::string& mode,
               std::vector<std::string> extra = {}) {
        packs_.insert_or_assign(id, std::make_unique<FakePack>(root_ / "plugins", id, "1.0.0"));
        std::vector<std::string> args{"--trainer", mode, "--trainer-log", log_file(id).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto started = rt_.sync([&] { return sup_->start(packs_.at(id)->manifest(args)); });
        ASSERT_TRUE(started) << id << ": " << started.error().display();
    }

    quarn_sidecar::transport::BoundTransport bound(const std::string& id) const {
        return quarn_sidecar::transport::BoundTransport(id, transport_);
    }

    fs::path log_file(const std::string& id) const { return root_ / (id + ".trainer"); }
    // The trainer's request lines so far: "start <target> <body>", "poll <target>",
    // "cancel <target>".
    std::vector<std::string> requests(const std::string& id) const {
        if (!fs::exists(log_file(id))) return {};
        return quarn_sidecar::testing::read_lines(log_file(id));
    }
    // The requests of one kind ("poll", "cancel", "start"), their targets (and bodies) only.
    std::vector<std::string> requests(const std::string& id, std::string_view kind) const {
        std::vector<std::string> out;
        const std::string prefix = std::string(kind) + " ";
        for (const auto& line : requests(id))
            if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
        return out;
    }

private:
    fs::path root_;
    TestRuntime& rt_;
    std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
    std::optional<quarn_sidecar::supervisor::Supervisor> sup_;
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport_;
    std::map<std::string, std::unique_ptr<FakePack>> packs_;
};

} // namespace quarn_training::testing
