#include "quarn_core/host/training_seams.hpp"

#include "quarn_core/host/core_host.hpp"

#include "quarn_adapters/download.hpp"
#include "quarn_adapters/http.hpp"
#include "quarn_adapters/store.hpp"
#include "quarn_training/sidecar_client.hpp"

#include <algorithm>

namespace quarn_core::host::training_seams {

namespace {

using quarn_training::sidecar_client::kTrainingPluginId;

TrainingError msg(std::string text) {
    return TrainingError::msg(std::move(text));
}

} // namespace

// ---- Styles ------------------------------------------------------------------------------------

Styles::Styles(fs::path root, std::shared_ptr<quarn_storage::http::HttpTransport> http)
    : root_(std::move(root)), http_(std::move(http)) {}

boost::asio::awaitable<TrainingResult<std::vector<std::string>>> Styles::style_names() {
    const auto library = quarn_adapters::library::AdapterLibrary::with_system_clock(root_);
    auto read_op = quarn_adapters::library::read_document(library.document());
    auto document = co_await std::move(read_op);
    if (!document) co_return std::unexpected(msg(document.error().display()));
    std::vector<std::string> names;
    for (const auto& record : quarn_adapters::library::newest_first(document->adapters))
        names.push_back(record.disclosure.details.display_name);
    co_return names;
}

boost::asio::awaitable<TrainingResult<void>>
Styles::import_adapter_file(fs::path file,
                            quarn_contract::adapters::AdapterImportDisclosure disclosure) {
    // The handle lives in this frame for the whole import, as the library asks.
    const auto library = quarn_adapters::library::AdapterLibrary::with_system_clock(root_);
    auto import_op = library.import(std::move(file), std::move(disclosure));
    auto imported = co_await std::move(import_op);
    if (!imported) co_return std::unexpected(msg(imported.error().display()));
    co_return TrainingResult<void>{};
}

boost::asio::awaitable<TrainingResult<void>>
Styles::download_adapter_file(quarn_training::upload_flow::DownloadSource source, fs::path target) {
    if (!http_) co_return std::unexpected(msg(std::string(kNoHttpClient)));
    if (source.bytes == 0 || source.bytes > quarn_adapters::download::kMaxDownloadBytes)
        co_return std::unexpected(msg("adapter offer has an invalid or oversized file"));
    quarn_adapters::http::HttpDownloadTransport transport(http_);
    auto download_op = quarn_adapters::download::download_adapter_file(
        transport, {std::move(source.url), std::move(source.sha256), source.bytes},
        std::move(target), {});
    auto done = co_await std::move(download_op);
    if (!done) co_return std::unexpected(msg(done.error().display()));
    co_return TrainingResult<void>{};
}

// ---- Sidecar -----------------------------------------------------------------------------------

Sidecar::Sidecar(std::shared_ptr<CoreHost> host)
    : host_(host), client_(quarn_training::sidecar_client::SidecarClient::make(
                       quarn_sidecar::transport::BoundTransport(std::string(kTrainingPluginId),
                                                                host->sidecar_transport()))) {}

boost::asio::awaitable<TrainingResult<void>> Sidecar::ensure_running() {
    auto host = host_.lock();
    if (!host) co_return std::unexpected(msg("the Core is shutting down"));
    if (host->running(kTrainingPluginId)) co_return TrainingResult<void>{};
    std::optional<PluginManifest> manifest;
    for (auto& active : host->active_manifests())
        if (active.id == kTrainingPluginId) {
            manifest = std::move(active.manifest);
            break;
        }
    if (!manifest) co_return std::unexpected(msg(std::string(kPackNotInstalled)));
    if (!manifest->executable) co_return std::unexpected(msg(std::string(kNoSidecarEntry)));
    // The host's start checks the host, launches under the supervisor (nothing is launched when
    // it already supervises the pack) and notes the start in the plug-in store.
    auto start_op = host->start(std::move(*manifest));
    auto started = co_await std::move(start_op);
    if (!started) co_return std::unexpected(msg(std::move(started.error())));
    co_return TrainingResult<void>{};
}

boost::asio::awaitable<TrainingResult<void>> Sidecar::stop() {
    auto host = host_.lock();
    if (!host || !host->supervisor().health_all().contains(std::string(kTrainingPluginId)))
        co_return TrainingResult<void>{};
    auto stop_op = host->supervisor().stop(std::string(kTrainingPluginId));
    co_await std::move(stop_op);
    co_return TrainingResult<void>{};
}

std::shared_ptr<quarn_training::sidecar_client::TrainingSidecarClient> Sidecar::client() {
    return client_;
}

// ---- Lock and Held -----------------------------------------------------------------------------

Held::Held(quarn_sidecar::coordinator::ResourceRelease release) : release_(std::move(release)) {}

boost::asio::awaitable<TrainingResult<void>> Held::release_checked() {
    if (!release_) co_return TrainingResult<void>{};
    auto release = std::move(*release_);
    release_.reset();
    auto release_op = release.release();
    auto done = co_await std::move(release_op);
    if (!done) co_return std::unexpected(msg(done.error().display()));
    co_return TrainingResult<void>{};
}

boost::asio::awaitable<void> Held::release() {
    auto op = release_checked();
    (void)co_await std::move(op);
}

Lock::Lock(std::weak_ptr<wiring::host::QueueHost> queue) : queue_(std::move(queue)) {}

boost::asio::awaitable<TrainingResult<std::unique_ptr<quarn_training::pipeline::TrainingRelease>>>
Lock::begin_training() {
    std::optional<quarn_sidecar::coordinator::ResourceCoordinator> coordinator;
    if (auto queue = queue_.lock()) coordinator = queue->coordinator();
    if (!coordinator) co_return std::unexpected(msg("the GPU cannot be reserved in this Core"));
    auto begin_op = coordinator->begin_training();
    auto held = co_await std::move(begin_op);
    if (!held) co_return std::unexpected(msg(held.error().display()));
    co_return std::make_unique<Held>(std::move(*held));
}

// ---- Unavailable -------------------------------------------------------------------------------

boost::asio::awaitable<TrainingResult<quarn_training::remote::ServiceResponse>>
Unavailable::request(std::string, quarn_training::remote::ServiceRequest) {
    co_return std::unexpected(msg(std::string(kNoHttpClient)));
}

} // namespace quarn_core::host::training_seams
