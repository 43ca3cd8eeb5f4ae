#pragma once
// The service functions behind the plug-in pack channels: installs through the queue, the
// queue's reading of an install reply, cancelling, the licence acknowledgement log and the look-up
// of one manifest in the signed catalog.
#include "quarn_contract/contract.hpp"
#include "quarn_contract/envelope.hpp"
#include "quarn_plugins/install.hpp"
#include "quarn_plugins/install_queue.hpp"
#include "quarn_plugins/lifecycle.hpp"
#include "quarn_plugins/model_licenses.hpp"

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

} // namespace quarn_plugins::channels
