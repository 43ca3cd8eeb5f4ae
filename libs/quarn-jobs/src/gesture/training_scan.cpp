#include "quarn_jobs/gesture/training_scan.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_jobs/gesture/reply_objects.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/mutex.hpp"
#include "quarn_contract/jsstr/parse.hpp"
#include "quarn_contract/jsstr/value.hpp"
#include "quarn_contract/names.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_storage/ids.hpp"
#include "quarn_storage/tree.hpp"
#include "quarn_storage/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace quarn_jobs::gesture::training {

namespace {

using quarn_core::host::seams::TrainingScan;

// The training sidecar is shared by every scan of one service and its training jobs: a scan
// counts itself in before it starts the sidecar and out when it ends, and only the last scan out
// stops it, and only when no training job holds it. The count and the start and stop calls are
// serialised by one lock per service.
struct SidecarShare {
    quarn_async::AsyncMutex lock;
    std::size_t scans = 0; // under `lock`
};

std::shared_ptr<SidecarShare> share_of(const std::shared_ptr<TrainingScan>& scan) {
    static std::mutex mutex;
    static std::map<const TrainingScan*, std::weak_ptr<SidecarShare>> shares;
    std::lock_guard guard(mutex);
    std::erase_if(shares, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = shares[scan.get()];
    auto share = slot.lock();
    if (!share) {
        share = std::make_shared<SidecarShare>();
        slot = share;
    }
    return share;
}

const quarn_json::Value* member(const quarn_json::Value& value, std::string_view key) {
    const auto* object = value.if_object();
    return object ? object->if_contains(key) : nullptr;
}

// The member as the page shows it: the sidecar's words without the characters that would hide or
// reverse what follows them.
std::string text_or(const quarn_json::Value* value, std::string_view fallback) {
    if (!value || value->is_null()) return std::string(fallback);
    return quarn_contract::names::without_hidden(quarn_contract::jsstr::js_string(*value));
}

// A skipped file's name by the one rule of names, its fallback when nothing of it is left.
std::string name_or(const quarn_json::Value* value, std::string_view fallback) {
    std::string name = quarn_contract::names::capped(text_or(value, fallback));
    return name.empty() ? std::string(fallback) : name;
}

std::string simple_uuid() {
    std::string id = quarn_storage::ids::uuid_v4();
    std::erase(id, '-');
    return id;
}

template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> blocking(F f) {
    try {
        auto op = quarn_async::run_blocking(std::move(f));
        co_return co_await std::move(op);
    } catch (...) {
        co_return std::unexpected(std::string("background task failed"));
    }
}

} // namespace

quarn_json::Value probe_scan_params(std::string_view source, std::string_view scratch) {
    quarn_json::Object params;
    params["scratch"] = scratch;
    params["source"] = source;
    params["ingest"] = false;
    params["maxTracks"] = 200;
    return params;
}

ScanCounts read_scan_result(const quarn_json::Value& result) {
    using quarn_contract::jsstr::js_number_from_value;
    ScanCounts counts;
    if (const auto* tracks = member(result, "trackCount"); tracks && !tracks->is_null()) {
        const double n = js_number_from_value(*tracks);
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        if (std::isfinite(n) && n > 0)
            counts.track_count = n >= 18446744073709551616.0 ? kMax : static_cast<std::uint64_t>(n);
    }
    double seconds = 0;
    if (const auto* total = member(result, "totalDurationSec"); total && !total->is_null())
        seconds = js_number_from_value(*total);
    const double rounded = std::floor(seconds + 0.5);
    counts.total_duration_sec = std::isfinite(rounded) ? rounded : 0.0;
    if (const auto* skipped = member(result, "skipped"); skipped && skipped->is_array()) {
        for (const auto& element : skipped->get_array()) {
            quarn_contract::training::TrainingSkippedFile file{"unknown", "unsupported"};
            if (element.is_object()) {
                file.name = name_or(member(element, "name"), "unknown");
                file.reason = text_or(member(element, "reason"), "unsupported");
            }
            counts.skipped.push_back(std::move(file));
        }
    }
    return counts;
}

std::string folder_name(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    return quarn_contract::names::capped(cut == std::string_view::npos ? path
                                                                       : path.substr(cut + 1));
}

boost::asio::awaitable<quarn_json::Value> scan_folder(std::shared_ptr<TrainingScan> scan,
                                                      std::vector<std::string> paths) {
    if (paths.size() != 1) co_return ok(quarn_json::Value());
    const std::filesystem::path folder(paths.front());
    auto share = share_of(scan);

    {
        auto guard = co_await share->lock.lock();
        auto running = co_await scan->ensure_running();
        if (!running) co_return failed(running.error());
        ++share->scans;
    }
    // Counts the scan out, stopping the sidecar when nobody else holds it.
    auto release = [scan, share]() -> boost::asio::awaitable<void> {
        auto guard = co_await share->lock.lock();
        if (--share->scans == 0 && !scan->active_job_id()) {
            auto op = scan->stop();
            co_await std::move(op);
        }
    };

    const std::filesystem::path root = scan->scratch_root();
    const std::filesystem::path scratch = root / ("probe-" + simple_uuid());
    auto make = [root, scratch]() -> std::error_code {
        std::error_code error;
        std::filesystem::create_directories(root, error);
        if (error) return error;
        std::filesystem::create_directory(scratch, error);
        return error;
    };
    auto made = co_await blocking(std::move(make));
    std::optional<std::string> scratch_error;
    if (!made)
        scratch_error = made.error();
    else if (*made)
        scratch_error = made->message();
    if (scratch_error) {
        auto op = release();
        co_await std::move(op);
        co_return failed(*scratch_error);
    }

    auto params = probe_scan_params(quarn_storage::utf8::lossy(folder.native()),
                                    quarn_storage::utf8::lossy(scratch.native()));
    auto stage = co_await scan->run_stage(
        std::string(kScanStage), "probe-" + quarn_storage::ids::uuid_v4(), std::move(params));
    auto sweep = [scratch] {
        (void)quarn_storage::tree::remove_tree(scratch);
        return 0;
    };
    (void)co_await blocking(std::move(sweep));
    {
        auto op = release();
        co_await std::move(op);
    }
    if (!stage) co_return failed(stage.error());

    auto counts = read_scan_result(*stage);
    quarn_contract::training::TrainingScanResult result;
    result.folder_token = quarn_storage::ids::uuid_v4();
    result.folder_name = folder_name(paths.front());
    result.track_count = counts.track_count;
    result.total_duration_sec = quarn_json::Finite::or_zero(counts.total_duration_sec);
    result.skipped = std::move(counts.skipped);
    scan->remember_folder(result.folder_token, folder, result.track_count);
    result.preflight = co_await scan->preflight(result.track_count);
    auto vram = co_await scan->vram_total_mb();
    if (vram && std::isfinite(*vram)) result.vram_total_mb = *vram;
    co_return ok(quarn_json::to_value(result));
}

} // namespace quarn_jobs::gesture::training
