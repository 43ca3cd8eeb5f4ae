#include "quarn_training/host_bridge.hpp"

#include "quarn_training/names.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_hardware/nvidia.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/ids.hpp"

#include <algorithm>
#include <system_error>

namespace quarn_training::host_bridge {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

TrainingError background_failed() {
    return TrainingError::msg(std::string(kBackgroundFailed));
}

} // namespace

asio::awaitable<std::optional<std::uint64_t>> TrainingHost::free_disk_bytes() {
    const fs::path root = scratch_root();
    // the training folder may not exist yet; its parent (the heavy-data root) does
    const fs::path where = root.has_parent_path() ? root.parent_path() : root;
    try {
        co_return co_await quarn_hardware::nvidia::free_disk_bytes(where);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

HostBridge::HostBridge(std::shared_ptr<TrainingHost> host, std::shared_ptr<AdapterLibrary> adapters)
    : host_(std::move(host)), adapters_(std::move(adapters)) {}

std::uint32_t HostBridge::threads() {
    return host_->threads();
}

void HostBridge::emit_progress(TrainingProgressEvent event) {
    host_->emit_progress(std::move(event));
}

void HostBridge::emit_jobs(std::vector<TrainingJobView> jobs) {
    host_->emit_jobs(std::move(jobs));
}

asio::awaitable<TrainingResult<void>> HostBridge::register_local(TrainingJobRecord record) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (auto& import : names::private_imports(record, std::max<std::int64_t>(now, 0))) {
        auto imported =
            co_await adapters_->import_adapter_file(import.path, std::move(import.disclosure));
        if (!imported) co_return imported;
    }
    co_return TrainingResult<void>{};
}

asio::awaitable<TrainingResult<std::string>>
HostBridge::read_slice(fs::path path, std::uint64_t offset, std::uint64_t length) {
    quarn_storage::hash::SliceResult bytes = std::unexpected(std::error_code{});
    try {
        bytes = co_await quarn_storage::hash::read_slice(std::move(path), offset, length);
    } catch (const std::exception&) {
        co_return std::unexpected(background_failed());
    }
    if (!bytes) co_return std::unexpected(TrainingError::io(bytes.error()));
    std::string out(bytes->size(), '\0');
    std::transform(bytes->begin(), bytes->end(), out.begin(),
                   [](std::byte b) { return static_cast<char>(b); });
    co_return out;
}

asio::awaitable<TrainingResult<void>> HostBridge::download(DownloadSource source, fs::path target) {
    co_return co_await adapters_->download_adapter_file(std::move(source), std::move(target));
}

asio::awaitable<TrainingResult<void>>
HostBridge::register_adapter(fs::path file, AdapterImportDisclosure disclosure) {
    co_return co_await adapters_->import_adapter_file(std::move(file), std::move(disclosure));
}

asio::awaitable<TrainingResult<fs::path>> HostBridge::temp_dir() {
    const fs::path root = host_->scratch_root();
    std::string uuid = quarn_storage::ids::uuid_v4();
    std::erase(uuid, '-');
    const fs::path folder = root / (std::string(kTempPrefix) + uuid);
    std::optional<std::error_code> made;
    try {
        made = co_await quarn_async::run_blocking([root, folder] {
            std::error_code ec;
            fs::create_directories(root, ec);
            if (ec) return ec;
            // a folder that is already there is refused: the run owns a fresh one
            if (!fs::create_directory(folder, ec) && !ec)
                ec = std::make_error_code(std::errc::file_exists);
            return ec;
        });
    } catch (const std::exception&) {
        co_return std::unexpected(background_failed());
    }
    if (*made) co_return std::unexpected(TrainingError::io(*made));
    co_return folder;
}

asio::awaitable<TrainingResult<void>> HostBridge::remove_temp(fs::path folder) {
    std::error_code ec;
    try {
        ec = co_await quarn_async::run_blocking([folder] {
            std::error_code e;
            fs::remove_all(folder, e); // links inside are removed, not followed
            if (e == std::errc::no_such_file_or_directory) e.clear();
            return e;
        });
    } catch (const std::exception&) {
        co_return std::unexpected(background_failed());
    }
    if (ec) co_return std::unexpected(TrainingError::io(ec));
    co_return TrainingResult<void>{};
}

} // namespace quarn_training::host_bridge
