#include "quarn_plugins/channels.hpp"

#include <algorithm>

template class quarn_plugins::install_queue::PluginInstallQueue<
    quarn_plugins::channels::InstallReply>;

namespace quarn_plugins::channels {
namespace {

using install_queue::JobFailure;
using install_queue::JobResult;
using quarn_contract::envelope::IpcFailure;

boost::asio::awaitable<JobResult<InstallReply>>
install_job(std::shared_ptr<PluginLifecycle> lifecycle, std::string id, std::string version,
            install::ProgressCallback progress, CancelSignal cancel) {
    install::InstallOptions options;
    options.progress = std::move(progress);
    options.cancel = std::move(cancel);
    auto installing =
        lifecycle->install_from_catalog(std::move(id), std::move(version), std::move(options));
    auto installed = co_await std::move(installing);
    if (installed) co_return InstallReply(std::move(*installed));
    co_return InstallReply(std::unexpect, IpcFailure{std::move(installed.error())});
}

} // namespace

boost::asio::awaitable<InstallReply> ipc_install(InstallQueue& queue,
                                                 std::shared_ptr<PluginLifecycle> lifecycle,
                                                 std::string id, std::string version,
                                                 install::ProgressCallback progress) {
    install_queue::JobHooks<InstallReply> hooks;
    hooks.start = [lifecycle, id, version, progress](CancelSignal cancel) {
        return install_job(lifecycle, id, version, progress, std::move(cancel));
    };
    hooks.cancelled = [] {
        return InstallReply(std::unexpect, IpcFailure{std::string(kInstallCancelled)});
    };
    hooks.failed = [](const JobFailure& f) {
        return InstallReply(std::unexpect,
                            IpcFailure{install_queue::install_failed_text(f.display())});
    };
    hooks.describe = &describe_install;
    auto receiver = queue.enqueue(std::move(id), std::move(version), std::move(hooks));
    if (!receiver) co_return InstallReply(std::unexpect, IpcFailure{receiver.error().display()});
    auto reply = co_await receiver->receive();
    if (!reply)
        co_return InstallReply(std::unexpect, IpcFailure{install_queue::install_failed_text(
                                                  install_queue::kTaskStopped)});
    co_return std::move(*reply);
}

install_queue::InstallDescription describe_install(const InstallReply& reply) {
    using install_queue::PluginInstallOutcome;
    if (reply) return {PluginInstallOutcome::Completed, std::nullopt};
    if (reply.error().error == kInstallCancelled)
        return {PluginInstallOutcome::Cancelled, std::nullopt};
    return {PluginInstallOutcome::Failed, reply.error().error};
}

void ipc_cancel_install(InstallQueue& queue, std::string_view id) {
    (void)queue.cancel(id);
}

std::vector<model_licenses::ModelLicenseAcknowledgement>
ipc_model_license_log(model_licenses::ModelLicenseStore& store) {
    return store.list();
}

boost::asio::awaitable<std::expected<quarn_sdk::manifest::PluginManifest, std::string>>
catalog_manifest(LifecycleHost& host, std::string id, std::string version) {
    auto loading = host.load_catalog();
    auto catalog = co_await std::move(loading);
    if (!catalog) co_return std::unexpected(std::move(catalog.error()));
    const auto* entry = lifecycle::find_entry(*catalog, id, version);
    if (entry == nullptr) co_return std::unexpected(lifecycle::not_in_catalog_text(id, version));
    co_return entry->manifest;
}

boost::asio::awaitable<std::expected<std::vector<model_licenses::ModelLicenseNotice>, std::string>>
ipc_model_licenses(LifecycleHost& host, model_licenses::ModelLicenseStore& store, std::string id,
                   std::string version) {
    auto looking = catalog_manifest(host, std::move(id), std::move(version));
    auto manifest = co_await std::move(looking);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    co_return model_licenses::pending_notices(*manifest, store);
}

boost::asio::awaitable<
    std::expected<std::vector<model_licenses::ModelLicenseAcknowledgement>, std::string>>
ipc_acknowledge_model_license(LifecycleHost& host, model_licenses::ModelLicenseStore& store,
                              std::string id, std::string version, std::string model,
                              std::string revision, quarn_storage::clock::UnixMillis clock) {
    const auto now = static_cast<double>(std::max<std::int64_t>(clock(), 0));
    auto looking = catalog_manifest(host, std::move(id), std::move(version));
    auto manifest = co_await std::move(looking);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    auto made = model_licenses::acknowledge_from_manifest(
        store, *manifest, {{std::move(model), std::move(revision)}}, now);
    if (!made) co_return std::unexpected(made.error().display());
    if (made->empty()) co_return std::unexpected(std::string(kNoticeNotInManifest));
    co_return std::move(*made);
}

} // namespace quarn_plugins::channels
