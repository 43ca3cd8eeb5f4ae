#include "quarn_training/host_bridge.hpp"

#include "quarn_training/names.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_hardware/nvidia.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/ids.hpp"
#include "quarn_storage/tree.hpp"

#include <algorithm>
#include <system_error>

namespace quarn_training::host_bridge {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

fs::path measured_folder(const fs::path& scratch) {
    return scratch.has_parent_path() ? scratch.parent_path() : scratch;
}

// The scratch root with its ancestors, then a new folder in it; one that is already there is
// refused, since the run owns a fresh one.
std::expected<fs::path, std::error_code> make_fresh_folder(const fs::path& root,
                                                           const std::string& name) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(ec);
    const fs::path folder = root / name;
    if (!fs::create_directory(folder, ec))
        return std::unexpected(ec ? ec : std::make_error_code(std::errc::file_exists));
    return folder;
}

// Links inside are removed, not followed; an absent tree is no failure.
std::error_code remove_tree(const fs::path& folder) {
    auto removed = quarn_storage::tree::remove_tree(folder);
    return removed ? std::error_code{} : removed.error();
}

// Plain functions, not coroutines: GCC mishandles lambdas with captures that live in a
// coroutine's frame (their captures are destroyed twice).
asio::awaitable<std::expected<fs::path, std::error_code>> fresh_folder_blocking(fs::path root,
                                                                                std::string name) {
    return quarn_async::run_blocking(
        [root = std::move(root), name = std::move(name)] { return make_fresh_folder(root, name); });
}

asio::awaitable<std::error_code> remove_tree_blocking(fs::path folder) {
    return quarn_async::run_blocking([folder = std::move(folder)] { return remove_tree(folder); });
}

} // namespace

asio::awaitable<std::optional<std::uint64_t>> TrainingHost::free_disk_bytes() {
    // the training folder may not exist yet; its parent (the heavy-data root) does
    fs::path where = measured_folder(scratch_root());
    co_return co_await quarn_hardware::nvidia::free_disk_bytes(std::move(where));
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
    auto bytes = co_await quarn_storage::hash::read_slice(std::move(path), offset, length);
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
    std::string uuid = quarn_storage::ids::uuid_v4();
    std::erase(uuid, '-');
    auto made =
        co_await fresh_folder_blocking(host_->scratch_root(), std::string(kTempPrefix) + uuid);
    if (!made) co_return std::unexpected(TrainingError::io(made.error()));
    co_return std::move(*made);
}

asio::awaitable<TrainingResult<void>> HostBridge::remove_temp(fs::path folder) {
    const std::error_code ec = co_await remove_tree_blocking(std::move(folder));
    if (ec) co_return std::unexpected(TrainingError::io(ec));
    co_return TrainingResult<void>{};
}

} // namespace quarn_training::host_bridge
