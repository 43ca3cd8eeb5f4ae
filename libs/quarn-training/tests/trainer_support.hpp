#pragma once
// The fake trainer under a real sidecar supervisor as the Core's start and stop of the training
// sidecar, and small stand-ins for the Core host and the style library behind the host bridge.
#include "pipeline_support.hpp"

#include "quarn_training/host_bridge.hpp"
#include "quarn_training/sidecar_client.hpp"

#include "quarn_sidecar/supervisor.hpp"
#include "quarn_sidecar_test/support.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quarn_training::testing {

namespace asio = boost::asio;
using quarn_sidecar::testing::FakePack;
using quarn_sidecar::testing::RecordingLog;
using quarn_sidecar::testing::TestRuntime;
using sidecar_client::kTrainingPluginId;

// The Core's start and stop of the training sidecar, over a real supervisor: the fake trainer in
// the mode the test asks for, started on the first `ensure_running` after each stop.
class SupervisedTrainer final : public TrainingSidecar {
public:
    SupervisedTrainer(const fs::path& root, TestRuntime& runtime, std::string mode,
                      std::vector<std::string> extra = {})
        : runtime_(runtime), pack_(root / "plugins", std::string(kTrainingPluginId), "1.0.0"),
          log_file_(root / "trainer.log"),
          supervisor_(
              quarn_sidecar::supervisor::Supervisor::create(quarn_sidecar::testing::test_config(
                  root / "plugins", root / "logs", runtime.executor(), log_))) {
        args_ = {"--trainer", std::move(mode), "--trainer-log", log_file_.string()};
        args_.insert(args_.end(), extra.begin(), extra.end());
    }
    // From the test's thread: the last reference may go on a run-time thread, after the run.
    void shutdown() {
        if (!shut_.exchange(true)) runtime_.sync([&] { return supervisor_.stop_all(); });
    }

    asio::awaitable<TrainingResult<void>> ensure_running() override {
        ++starts;
        if (supervisor_.get(kTrainingPluginId)) co_return TrainingResult<void>{};
        auto started = co_await supervisor_.start(pack_.manifest(args_));
        if (!started) co_return std::unexpected(TrainingError::msg(started.error().display()));
        co_return TrainingResult<void>{};
    }
    asio::awaitable<TrainingResult<void>> stop() override {
        co_await supervisor_.stop(std::string(kTrainingPluginId));
        ++stops;
        co_return TrainingResult<void>{};
    }
    std::shared_ptr<TrainingSidecarClient> client() override {
        return sidecar_client::SidecarClient::make(quarn_sidecar::transport::BoundTransport(
            std::string(kTrainingPluginId), supervisor_.transport()));
    }

    bool running() const { return supervisor_.get(kTrainingPluginId) != nullptr; }
    // The trainer's request lines of one kind ("start", "poll", "cancel").
    std::vector<std::string> requests(std::string_view kind) const {
        std::vector<std::string> out;
        if (!fs::exists(log_file_)) return out;
        const std::string prefix = std::string(kind) + " ";
        for (const auto& line : quarn_sidecar::testing::read_lines(log_file_))
            if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
        return out;
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    TestRuntime& runtime_;
    FakePack pack_;
    fs::path log_file_;
    std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
    quarn_sidecar::supervisor::Supervisor supervisor_;
    std::vector<std::string> args_;
    std::atomic<bool> shut_{false};
};

// The style library as the bridge reaches it: records what it is asked to import.
class RecordingLibrary final : public host_bridge::AdapterLibrary {
public:
    struct Import {
        fs::path file;
        quarn_contract::adapters::AdapterImportDisclosure disclosure;
        bool existed = false;
    };
    asio::awaitable<TrainingResult<std::vector<std::string>>> style_names() override {
        co_return std::vector<std::string>{};
    }
    asio::awaitable<TrainingResult<void>>
    import_adapter_file(fs::path file,
                        quarn_contract::adapters::AdapterImportDisclosure disclosure) override {
        std::lock_guard lock(mutex_);
        imports_.push_back({file, std::move(disclosure), fs::is_regular_file(file)});
        co_return TrainingResult<void>{};
    }
    asio::awaitable<TrainingResult<void>> download_adapter_file(upload_flow::DownloadSource,
                                                                fs::path) override {
        co_return std::unexpected(TrainingError::msg("no downloads here"));
    }
    std::vector<Import> imports() const {
        std::lock_guard lock(mutex_);
        return imports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Import> imports_;
};

// The Core host as far as the bridge's registration needs it.
class BridgeHost final : public host_bridge::TrainingHost {
public:
    BridgeHost(fs::path scratch, std::shared_ptr<RecordingHost> events)
        : scratch_(std::move(scratch)), events_(std::move(events)) {}
    quarn_contract::training::TrainingPackState pack_state() override {
        return {.installed = true, .version = "1.0.0", .platform_supported = true};
    }
    fs::path scratch_root() override { return scratch_; }
    asio::awaitable<std::optional<double>> vram_total_mb() override { co_return 8192.0; }
    asio::awaitable<bool> queue_busy() override { co_return false; }
    asio::awaitable<std::optional<fs::path>> pick_folder() override { co_return std::nullopt; }
    bool trainings_endpoint_configured() override { return endpoint; }
    bool trainings_configured() override { return endpoint; }
    std::string install_id() override { return "install-1"; }
    std::string app_version() override { return "0.0.0-test"; }
    std::uint32_t threads() override { return 3; }
    void emit_progress(TrainingProgressEvent event) override {
        events_->emit_progress(std::move(event));
    }
    void emit_jobs(std::vector<TrainingJobView> jobs) override {
        events_->emit_jobs(std::move(jobs));
    }
    void log_error(std::string_view context, std::string_view message) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(std::string(context) + ": " + std::string(message));
    }
    std::vector<std::string> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }

    bool endpoint = false;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> errors_;
    fs::path scratch_;
    std::shared_ptr<RecordingHost> events_;
};

} // namespace quarn_training::testing
