#include "quarn_training_test/upload_support.hpp"

#include "net/test_pki.hpp"
#include "quarn_async/blocking.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/temp_dir.hpp"

#include <fmt/format.h>

#include <fstream>

namespace quarn_training::testing {
namespace {

namespace asio = boost::asio;
namespace http = quarn_storage::http;
using error::TrainingError;
using error::TrainingResult;
using namespace quarn_contract::training;

void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("could not write " + path.string());
}

TrainingStageRecord stage(TrainingStageName name, TrainingStageStatus status) {
    TrainingStageRecord s;
    s.name = name;
    s.status = status;
    s.percent = quarn_json::Finite::clamp(status == TrainingStageStatus::Done ? 100 : 0, 0, 100);
    return s;
}

} // namespace

asio::awaitable<std::shared_ptr<StoreJobs>> StoreJobs::open(fs::path jobs_json) {
    auto store = std::make_shared<store::FileTrainingStore>(std::move(jobs_json));
    auto jobs = std::shared_ptr<StoreJobs>(new StoreJobs(store));
    auto loading = store->load();
    auto loaded = co_await std::move(loading);
    jobs->document_ = std::move(loaded.document);
    co_return jobs;
}

std::optional<TrainingJobRecord> StoreJobs::get_record(std::string_view job_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : document_.jobs)
        if (r.view.id == job_id) return r;
    return std::nullopt;
}

TrainingResult<void> StoreJobs::with_job(std::string_view job_id, const Mutation& mutation) {
    std::lock_guard lock(mutex_);
    for (auto& r : document_.jobs) {
        if (r.view.id != job_id) continue;
        mutation(r);
        return {};
    }
    return std::unexpected(TrainingError::msg("unknown training job " + std::string(job_id)));
}

asio::awaitable<void> StoreJobs::save() {
    store::TrainingDocument snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot = document_;
    }
    auto writing = store_->replace(std::move(snapshot));
    auto written = co_await std::move(writing);
    if (!written) ++failed_saves_;
}

void StoreJobs::add(TrainingJobRecord record) {
    std::lock_guard lock(mutex_);
    document_.jobs.insert(document_.jobs.begin(), std::move(record));
}

void StoreJobs::remove(std::string_view job_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(document_.jobs, [&](const TrainingJobRecord& r) { return r.view.id == job_id; });
}

LoopbackHost::LoopbackHost(std::shared_ptr<http::HttpTransport> http, fs::path work)
    : http_(std::move(http)), work_(std::move(work)) {}

asio::awaitable<TrainingResult<std::string>>
LoopbackHost::read_slice(fs::path path, std::uint64_t offset, std::uint64_t length) {
    auto reading = quarn_storage::hash::read_slice(std::move(path), offset, length);
    auto slice = co_await std::move(reading);
    if (!slice) co_return std::unexpected(TrainingError::io(slice.error()));
    co_return std::string(reinterpret_cast<const char*>(slice->data()), slice->size());
}

asio::awaitable<TrainingResult<void>> LoopbackHost::download(upload_flow::DownloadSource source,
                                                             fs::path target) {
    bool fail = false;
    {
        std::lock_guard lock(mutex_);
        download_urls_.push_back(source.url);
        fail = fail_download_ && *fail_download_ == downloads_;
        ++downloads_;
    }
    if (fail) co_return std::unexpected(TrainingError::msg("download refused"));
    http::HttpPolicy policy;
    policy.name = "test-download";
    policy.max_bytes = source.bytes;
    policy.timeout = http::HttpTimeout::total(std::chrono::seconds(30));
    auto sending = http::send(*http_, std::move(policy), http::HttpRequest::get(source.url));
    auto reply = co_await std::move(sending);
    if (!reply) co_return std::unexpected(TrainingError::msg(reply.error().display()));
    if (!reply->ok())
        co_return std::unexpected(TrainingError::msg(fmt::format("HTTP {}", reply->status)));
    if (reply->body.size() != source.bytes ||
        quarn_storage::hash::sha256_hex(std::string_view(reply->body)) != source.sha256)
        co_return std::unexpected(TrainingError::msg("downloaded file does not match"));
    write_bytes(target, reply->body);
    co_return TrainingResult<void>{};
}

asio::awaitable<TrainingResult<void>>
LoopbackHost::register_adapter(fs::path file,
                               quarn_contract::adapters::AdapterImportDisclosure disclosure) {
    std::lock_guard lock(mutex_);
    const fs::path kept =
        work_ / "imported" / fmt::format("{}-{}", imported_.size(), file.filename().string());
    const std::string bytes = quarn_test::read_file(file);
    write_bytes(kept, bytes);
    imported_.push_back({kept, bytes, std::move(disclosure)});
    co_return TrainingResult<void>{};
}

asio::awaitable<TrainingResult<fs::path>> LoopbackHost::temp_dir() {
    std::lock_guard lock(mutex_);
    const fs::path dir = work_ / fmt::format("pulldown-{}", temp_dirs_.size());
    std::error_code ec;
    if (!fs::create_directories(dir, ec)) co_return std::unexpected(TrainingError::io(ec));
    temp_dirs_.push_back(dir);
    co_return dir;
}

asio::awaitable<TrainingResult<void>> LoopbackHost::remove_temp(fs::path folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) co_return std::unexpected(TrainingError::io(ec));
    co_return TrainingResult<void>{};
}

void LoopbackHost::emit_progress(TrainingProgressEvent event) {
    std::lock_guard lock(mutex_);
    progress_.push_back(std::move(event));
}

void LoopbackHost::fail_download(std::optional<std::size_t> n) {
    std::lock_guard lock(mutex_);
    fail_download_ = n;
    downloads_ = 0;
}

std::vector<Imported> LoopbackHost::imported() const {
    std::lock_guard lock(mutex_);
    return imported_;
}

std::vector<TrainingProgressEvent> LoopbackHost::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

std::vector<fs::path> LoopbackHost::temp_dirs() const {
    std::lock_guard lock(mutex_);
    return temp_dirs_;
}

std::vector<std::string> LoopbackHost::download_urls() const {
    std::lock_guard lock(mutex_);
    return download_urls_;
}

std::shared_ptr<http::client::HttpClient> test_client() {
    auto client = http::client::HttpClient::with_builder([] {
        http::client::ClientConfig c;
        c.ca_pem = quarn_storage::testing::net::test_pki().ca_cert_pem;
        c.env = [](std::string_view) { return std::optional<std::string>(); };
        return c;
    });
    if (!client) throw std::runtime_error(client.error().display());
    return *client;
}

quarn_storage::endpoints::Endpoints endpoints_for(std::string base) {
    return quarn_storage::endpoints::Endpoints(
        [base](std::string_view name) -> std::optional<std::string> {
            if (name == "QUARN_TRAININGS_BASE" && !base.empty()) return base;
            return std::nullopt;
        },
        quarn_storage::endpoints::BuildKind::Unofficial);
}

TrainingJobRecord community_job(const fs::path& scratch, std::string job_id,
                                std::string training_id, const std::vector<ArtifactFile>& files) {
    TrainingJobRecord r;
    r.view.id = std::move(job_id);
    r.view.name = "dusty-tape";
    r.view.training_id = std::move(training_id);
    r.view.version = 3;
    r.view.visibility = TrainingVisibility::Community;
    r.view.consent.public_upload_acknowledged_at = 1'700'000'000'000;
    r.view.consent.rights_attested_at = 1'700'000'000'000;
    r.view.status = TrainingJobStatus::AwaitingUpload;
    r.view.created_at = 1'700'000'000'000;
    r.view.updated_at = 1'700'000'000'000;
    for (auto name : {TrainingStageName::Scan, TrainingStageName::Dataset,
                      TrainingStageName::TrainTexture, TrainingStageName::Export})
        r.view.stages.push_back(stage(name, TrainingStageStatus::Done));
    r.view.stages.push_back(stage(TrainingStageName::Upload, TrainingStageStatus::Queued));
    r.view.stages.push_back(stage(TrainingStageName::Pulldown, TrainingStageStatus::Queued));
    r.folder_path = (scratch / "songs").string();
    r.scratch_dir = scratch.string();
    const fs::path output = scratch / "output";
    for (const auto& f : files) {
        write_bytes(output / f.file_name, f.bytes);
        r.view.categories.push_back(f.category);
        r.view.artifacts.push_back({f.category, f.file_name, f.bytes.size(),
                                    quarn_storage::hash::sha256_hex(std::string_view(f.bytes))});
    }
    write_bytes(output / "metadata.json", R"({"name":"dusty-tape","categories":["texture"]})");
    return r;
}

} // namespace quarn_training::testing
