#pragma once
// Finishing "training:scanFolder": the training sidecar's "scan" stage counts the usable tracks
// of the picked folder in a scratch folder of its own; the reply carries the count, the skipped
// files, a folder token the training service remembers, and the training preflight.
#include "quarn_core/host/seams.hpp"

#include "quarn_contract/training.hpp"
#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_jobs::gesture::training {

inline constexpr std::string_view kScanStage = "scan";

// {"scratch","source","ingest":false,"maxTracks":200}: the parameters of the scan stage.
quarn_json::Value probe_scan_params(std::string_view source, std::string_view scratch);

// The stage's result read leniently: counts by the renderer's number rules, "skipped" names and
// reasons with their defaults ("unknown", "unsupported") and without their hidden characters
// (quarn_contract::names::without_hidden), since the page shows them; each name is taken by the one
// rule of names (quarn_contract::names::capped), "unknown" when nothing of it is left.
struct ScanCounts {
    std::uint64_t track_count = 0;
    double total_duration_sec = 0;
    std::vector<quarn_contract::training::TrainingSkippedFile> skipped;
};
ScanCounts read_scan_result(const quarn_json::Value& result);

// The last piece of the path text, split at "/" and "\", taken by the one rule of names
// (quarn_contract::names::capped).
std::string folder_name(std::string_view path);

// The scan over the service's scan seam; `ok` null unless exactly one folder was picked.
boost::asio::awaitable<quarn_json::Value>
scan_folder(std::shared_ptr<quarn_core::host::seams::TrainingScan> scan,
            std::vector<std::string> paths);

} // namespace quarn_jobs::gesture::training
