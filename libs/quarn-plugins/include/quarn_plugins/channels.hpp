#pragma once
// The service functions behind the plug-in pack channels: installs through the queue, the
// queue's reading of an install reply, cancelling, the licence acknowledgement log and the look-up
// of one manifest in the signed catalog, and the two licence channels that read a catalog version's
// notices before it is installed.
#include "quarn_contract/contract.hpp"
#include "quarn_contract/envelope.hpp"
#include "quarn_plugins/install.hpp"
#include "quarn_plugins/install_queue.hpp"
#include "quarn_plugins/lifecycle.hpp"
#include "quarn_plugins/model_licenses.hpp"
#include "quarn_storage/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_plugins::channels {

using quarn_contract::contract::InstalledPlugin;
using InstallReply = quarn_contract::envelope::IpcResult<InstalledPlugin>;
using InstallQueue = install_queue::PluginInstallQueue<InstallReply>;
} // namespace quarn_plugins::channels

// The queue's coroutine and its spawn are compiled once, in channels.cpp, not in every unit that
// enqueues an install.
extern template class quarn_plugins::install_queue::PluginInstallQueue<
    quarn_plugins::channels::InstallReply>;

namespace quarn_plugins::channels {

inline constexpr std::string_view kInstallCancelled = "install cancelled";

// Enqueues the install (the work: install_from_catalog with the job's cancel signal and the
// progress callback) and waits for its reply. The queue's refusal gives its text; a job that
// disappears without a reply gives "install failed: the install task stopped".
boost::asio::awaitable<InstallReply> ipc_install(InstallQueue& queue,
                                                 std::shared_ptr<PluginLifecycle> lifecycle,
                                                 std::string id, std::string version,
                                                 install::ProgressCallback progress);

// Completed for success; cancelled (no message) for exactly "install cancelled"; otherwise
// failed with the error text as message.
install_queue::InstallDescription describe_install(const InstallReply& reply);

// Always succeeds, also for an id that is neither queued nor running.
void ipc_cancel_install(InstallQueue& queue, std::string_view id);

std::vector<model_licenses::ModelLicenseAcknowledgement>
ipc_model_license_log(model_licenses::ModelLicenseStore& store);

// The manifest of the catalog entry with exactly this id and version; the host's catalog error
// unchanged, or "plugin <id>@<version> is not in the signed catalog".
boost::asio::awaitable<std::expected<quarn_sdk::manifest::PluginManifest, std::string>>
catalog_manifest(LifecycleHost& host, std::string id, std::string version);

// "plugins:model-licenses": the notices of that catalog version not acknowledged yet, in manifest
// order; the catalog look-up's text when the version cannot be found.
boost::asio::awaitable<std::expected<std::vector<model_licenses::ModelLicenseNotice>, std::string>>
ipc_model_licenses(LifecycleHost& host, model_licenses::ModelLicenseStore& store, std::string id,
                   std::string version);

inline constexpr std::string_view kNoticeNotInManifest =
    "that licence notice is not in the signed manifest";

// "plugins:acknowledge-model-license": acknowledges the notice (model, revision) of that catalog
// version at the clock's time (whole milliseconds, 0 before the epoch) and gives what was
// recorded. Texts: the catalog look-up's, the store's error, or kNoticeNotInManifest when the
// signed manifest has no such notice (nothing is written then).
boost::asio::awaitable<
    std::expected<std::vector<model_licenses::ModelLicenseAcknowledgement>, std::string>>
ipc_acknowledge_model_license(
    LifecycleHost& host, model_licenses::ModelLicenseStore& store, std::string id,
    std::string version, std::string model, std::string revision,
    quarn_storage::clock::UnixMillis clock = quarn_storage::clock::system_unix_millis);

} // namespace quarn_plugins::channels
