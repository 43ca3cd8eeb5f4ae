#pragma once
// The finishes of the dialog channels that the dispatcher calls once the picked paths are
// checked. Each gives one reply; what it does with no usable path is its own rule. They look the
// services up in the context and hand the work to quarn-jobs' `gesture/dialog_finishes.hpp`;
// they are defined with the dispatcher (dialogs.cpp).
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/dialogs_work.hpp"

#include "quarn_json/value.hpp"
#include "quarn_pipeline_builtins/sample_pack.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace quarn_core::wiring::gesture::dialogs::finishes {

using Paths = std::vector<std::string>;

// "track:export": the first picked path; an audio file or a stems archive written through a
// temporary sibling, or a hand-off folder inside the picked folder.
boost::asio::awaitable<quarn_json::Value> track_export(Ctx ctx, TrackExport work, Paths paths);

// "stems:export": every stem file of the set copied into the first picked folder; data the
// count.
boost::asio::awaitable<quarn_json::Value> stems_export(Ctx ctx, StemsExport work, Paths paths);

// "processors:export-benchmark": the processor host writes the run at the first picked path.
boost::asio::awaitable<quarn_json::Value> benchmark(Ctx ctx, BenchmarkSave work, Paths paths);

// "track:import": the one picked file imported with the rights acknowledged at planning time.
boost::asio::awaitable<quarn_json::Value> audio_import(Ctx ctx, AudioImport work, Paths paths);

// "adapters:import-from-dialog": the one picked file or folder into the adapter library.
boost::asio::awaitable<quarn_json::Value> adapter_import(Ctx ctx, AdapterImport work, Paths paths);

} // namespace quarn_core::wiring::gesture::dialogs::finishes

namespace quarn_core::wiring::gesture::sample_pack {

// "media:sample-pack": quarn-jobs' pack run (`gesture::sample_pack::finish_with`) over the
// context's generation queue, track library and data folder.
boost::asio::awaitable<quarn_json::Value>
finish(Ctx ctx, quarn_pipeline_builtins::sample_pack::plan::PackPlan plan,
       std::vector<std::string> paths);

} // namespace quarn_core::wiring::gesture::sample_pack
