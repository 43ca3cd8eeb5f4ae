#pragma once
// An in-process scan seam for the folder scan's own rules: its "scan" stage answers with scripted
// results, while the scratch folders the scan makes are real folders on disk. The wiring's tests
// run the scan against the fake trainer as a child process.
#include "quarn_core/host/seams.hpp"

#include "quarn_json/reader.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn_jobs_test {

namespace fs = std::filesystem;
using quarn_core::host::seams::TrainingScan;

class FakeScan final : public TrainingScan {
public:
    explicit FakeScan(fs::path root) : root_(std::move(root)) {}

    boost::asio::awaitable<std::expected<void, std::string>> ensure_running() override {
        ++starts;
        if (start_error) co_return std::unexpected(*start_error);
        running = true;
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
    run_stage(std::string stage, std::string job_id, quarn_json::Value params) override {
        stages.push_back(stage);
        job_ids.push_back(job_id);
        this->params.push_back(params);
        scratch_seen.push_back(fs::is_directory(std::string(params.at("scratch").as_string())));
        if (during_stage) {
            auto op = during_stage();
            co_await std::move(op);
        }
        if (stage_error) co_return std::unexpected(*stage_error);
        co_return result;
    }
    boost::asio::awaitable<void> stop() override {
        ++stops;
        running = false;
        co_return;
    }
    fs::path scratch_root() const override { return root_; }
    boost::asio::awaitable<std::optional<double>> vram_total_mb() override { co_return vram; }
    std::optional<std::string> active_job_id() const override { return active_job; }
    boost::asio::awaitable<quarn_contract::training::TrainingPreflightReport>
    preflight(std::optional<std::uint64_t> tracks) override {
        preflight_counts.push_back(tracks);
        co_return quarn_contract::training::TrainingPreflightReport::from_rows({}, 1234);
    }
    void remember_folder(std::string token, fs::path folder, std::uint64_t tracks) override {
        folders[token] = {folder, tracks};
    }

    quarn_json::Value result =
        quarn_json::parse(R"({"trackCount":12.9,"totalDurationSec":1799.5})").value();
    std::optional<std::string> start_error;
    std::optional<std::string> stage_error;
    std::optional<std::string> active_job;
    std::optional<double> vram = 8192;
    std::function<boost::asio::awaitable<void>()> during_stage;
    int starts = 0;
    int stops = 0;
    bool running = false;
    std::vector<std::string> stages;
    std::vector<std::string> job_ids;
    std::vector<quarn_json::Value> params;
    std::vector<bool> scratch_seen;
    std::vector<std::optional<std::uint64_t>> preflight_counts;
    std::map<std::string, std::pair<fs::path, std::uint64_t>> folders;

private:
    fs::path root_;
};

} // namespace quarn_jobs_test
