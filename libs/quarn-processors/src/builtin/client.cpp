#include "quarn_processors/builtin/client.hpp"

#include "quarn_async/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quarn_processors::builtin::client {

namespace asio = boost::asio;

namespace {

bool terminal(BuiltinStatus s) {
    return s != BuiltinStatus::Running;
}

// Waits out the job's time limit; a job that ended before then ignores the failure.
asio::awaitable<void> time_limit(asio::any_io_executor executor, std::chrono::milliseconds limit,
                                 std::shared_ptr<BuiltinJobs> jobs, std::string job_id,
                                 std::uint64_t attempt) {
    asio::steady_timer timer(executor, limit);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) jobs->fail(job_id, attempt, "analysis timed out", true);
}

asio::awaitable<void> detection(std::shared_ptr<const BuiltinDetector> detector,
                                std::string provider_id, std::string audio_path,
                                std::vector<ProcessorAnalysisCapability> capabilities,
                                std::shared_ptr<BuiltinJobs> jobs, std::string job_id,
                                std::uint64_t attempt) {
    auto work = [detector, provider_id, audio_path, capabilities] {
        return detector->detect(provider_id, audio_path, capabilities);
    };
    std::expected<quarn_json::Value, ProcessorErrorV1> outcome =
        std::unexpected(ProcessorErrorV1{"detector_failed", "built-in detector failed", true});
    try {
        outcome = co_await quarn_async::run_blocking(std::move(work));
    } catch (const std::exception& e) {
        jobs->fail(job_id, attempt, e.what(), true);
        co_return;
    }
    if (!outcome) {
        jobs->finish(job_id, attempt, BuiltinStatus::Error, std::nullopt, outcome.error());
        co_return;
    }
    auto read = quarn_processor_api::processor::parse_processor_analysis_results_v1(*outcome);
    if (!read) {
        jobs->fail(job_id, attempt, "detector returned invalid results: " + read.error().display(),
                   false);
        co_return;
    }
    jobs->finish(job_id, attempt, BuiltinStatus::Done, std::move(*read), std::nullopt);
}

} // namespace

std::uint64_t BuiltinJobs::begin(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    if (jobs_.size() >= kPruneAt) {
        std::vector<std::pair<std::int64_t, std::string>> ended;
        for (const auto& [id, job] : jobs_)
            if (terminal(job.status)) ended.emplace_back(job.updated_at, id);
        std::stable_sort(ended.begin(), ended.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        const std::size_t drop = ended.empty() ? 0 : std::min(ended.size(), ended.size() / 2 + 1);
        for (std::size_t i = 0; i < drop; ++i)
            jobs_.erase(ended[i].second);
    }
    BuiltinJob job;
    job.updated_at = date_now();
    job.attempt = ++next_attempt_;
    jobs_[job_id] = std::move(job);
    return next_attempt_;
}

void BuiltinJobs::finish(const std::string& job_id, std::optional<std::uint64_t> attempt,
                         BuiltinStatus status,
                         std::optional<std::vector<ProcessorResultValue>> results,
                         std::optional<ProcessorErrorV1> error) {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end() || terminal(it->second.status)) return;
    if (attempt && it->second.attempt != *attempt) return;
    auto& job = it->second;
    job.status = status;
    if (results) job.results = std::move(results);
    if (error) job.error = std::move(error);
    job.updated_at = date_now();
}

void BuiltinJobs::fail(const std::string& job_id, std::optional<std::uint64_t> attempt,
                       std::string message, bool retryable) {
    finish(job_id, attempt, BuiltinStatus::Error, std::nullopt,
           ProcessorErrorV1{"detector_failed", std::move(message), retryable});
}

std::optional<BuiltinJob> BuiltinJobs::get(const std::string& job_id) const {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
}

std::size_t BuiltinJobs::size() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

BuiltinProcessorClient::BuiltinProcessorClient(asio::any_io_executor executor,
                                               std::string provider_id,
                                               std::shared_ptr<BuiltinJobs> jobs,
                                               std::shared_ptr<const BuiltinDetector> detector,
                                               std::chrono::milliseconds timeout)
    : executor_(std::move(executor)), provider_id_(std::move(provider_id)), jobs_(std::move(jobs)),
      detector_(std::move(detector)), timeout_(timeout) {}

asio::awaitable<errors::Result<void>>
BuiltinProcessorClient::start(ProcessorBatchRequestV1 request) {
    const auto attempt = jobs_->begin(request.job_id);
    asio::co_spawn(executor_, time_limit(executor_, timeout_, jobs_, request.job_id, attempt),
                   asio::detached);
    asio::co_spawn(executor_,
                   detection(detector_, provider_id_, request.audio_path, request.capabilities,
                             jobs_, request.job_id, attempt),
                   asio::detached);
    co_return errors::Result<void>{};
}

asio::awaitable<errors::Result<ProcessorJobStateV1>>
BuiltinProcessorClient::state(std::string job_id) {
    auto job = jobs_->get(job_id);
    if (!job)
        co_return std::unexpected(
            errors::ProcessorError::message("built-in detector job is unknown"));
    switch (job->status) {
    case BuiltinStatus::Running:
        co_return ProcessorJobStateV1::running(std::move(job_id), 0.0);
    case BuiltinStatus::Cancelled:
        co_return ProcessorJobStateV1::cancelled(std::move(job_id), 0.0);
    case BuiltinStatus::Done:
        if (job->results) co_return ProcessorJobStateV1::done(std::move(job_id), *job->results);
        [[fallthrough]];
    case BuiltinStatus::Error:
        break;
    }
    co_return ProcessorJobStateV1::failed(
        std::move(job_id), 0.0,
        job->error.value_or(
            ProcessorErrorV1{"detector_failed", "built-in detector failed", false}));
}

asio::awaitable<errors::Result<void>> BuiltinProcessorClient::cancel(std::string job_id) {
    jobs_->finish(job_id, std::nullopt, BuiltinStatus::Cancelled, std::nullopt, std::nullopt);
    co_return errors::Result<void>{};
}

CatalogueProviders::CatalogueProviders(asio::any_io_executor executor,
                                       std::shared_ptr<const BuiltinDetector> detector)
    : executor_(std::move(executor)), detector_(std::move(detector)) {}

std::span<const host::BuiltinEntry> CatalogueProviders::catalogue() const {
    return catalog::builtin_processors();
}

std::shared_ptr<quarn_processors::client::ProcessorClient>
CatalogueProviders::client(std::string_view provider_id) const {
    return std::make_shared<BuiltinProcessorClient>(executor_, std::string(provider_id), jobs_,
                                                    detector_);
}

} // namespace quarn_processors::builtin::client
