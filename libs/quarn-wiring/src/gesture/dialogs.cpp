#include "quarn_core/wiring/gesture/dialogs.hpp"

#include "dialog_support.hpp"
#include "finish_lookups.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/wiring/gesture/channels.hpp"
#include "quarn_core/wiring/gesture/picked.hpp"
#include "quarn_core/wiring/gesture/proof_plan.hpp"
#include "quarn_core/wiring/gesture/reveal.hpp"
#include "quarn_core/wiring/gesture/training_plan.hpp"
#include "quarn_core/wiring/track_library.hpp"
#include "quarn_jobs/gesture/dialog_finishes.hpp"
#include "quarn_jobs/gesture/export_handoff.hpp"
#include "quarn_jobs/gesture/export_job.hpp"
#include "quarn_jobs/gesture/export_stems.hpp"
#include "quarn_jobs/gesture/import.hpp"
#include "quarn_jobs/gesture/sample_pack.hpp"
#include "quarn_jobs/sample_pack.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/jsstr/value.hpp"
#include "quarn_library/service.hpp"

#include <algorithm>
#include <utility>

namespace quarn_core::wiring::gesture::dialogs {

using detail::arg;
using detail::filter;

namespace {

channels::Work dialog_work(Work work) {
    return channels::Work{channels::Work::Dialog{std::move(work)}};
}

// Title, then the optional button, default name, filters and "mayCreate", in that order.
struct Spec {
    std::string_view title;
    std::string_view button = {};
    std::optional<std::string> default_name = {};
    quarn_json::Array filters = {};
    bool may_create = false;

    quarn_json::Value json() && {
        quarn_json::Object o;
        o.emplace("title", quarn_json::String(title));
        if (!button.empty()) o.emplace("button", quarn_json::String(button));
        if (default_name) o.emplace("defaultName", quarn_json::String(*default_name));
        o.emplace("filters", std::move(filters));
        if (may_create) o.emplace("mayCreate", true);
        return quarn_json::Value(std::move(o));
    }
};

quarn_json::Array one_filter(quarn_json::Value f) {
    quarn_json::Array list;
    list.push_back(std::move(f));
    return list;
}

} // namespace

boost::asio::awaitable<Planned> plan_track_import(Ctx ctx, quarn_json::Array args) {
    auto library = detail::library(ctx);
    if (!library) co_return Planned::answer(std::move(library.error()));
    const auto request = arg(args, 0);
    const auto* fields = request.if_object();
    const auto* rights = fields ? fields->if_contains("rightsAcknowledged") : nullptr;
    // Only the JSON value true counts as the user's statement, not anything merely truthy.
    if (!rights || !rights->is_bool() || !rights->get_bool())
        co_return Planned::answer(quarn_jobs::gesture::imports::refused(
            quarn_library::import_audio::error::RightsRequired{}));
    const auto* source = fields->if_contains("source");
    if (source && source->is_string() && source->get_string() == "drop") {
        // A drop needs no dialog: the next dropped file is imported now.
        auto dropped = ctx.drop ? ctx.drop->take() : std::nullopt;
        if (!dropped) co_return Planned::answer(ok(nullptr));
        auto import = quarn_jobs::gesture::imports::import_one(
            *library, std::filesystem::path(*dropped), quarn_jobs::gesture::imports::now_ms());
        co_return Planned::answer(co_await std::move(import));
    }
    co_return Planned::gesture(
        Kind::PickFile,
        Spec{.title = "Import audio",
             .button = "Import",
             .filters =
                 one_filter(filter("Audio (WAV, FLAC, MP3, OGG)", {"wav", "flac", "mp3", "ogg"}))}
            .json(),
        dialog_work(Work{AudioImport{quarn_jobs::gesture::imports::now_ms()}}));
}

boost::asio::awaitable<Planned> plan_track_export(Ctx ctx, quarn_json::Array args) {
    const auto id = arg(args, 0);
    if (!id.is_string()) co_return Planned::answer(coded("trackId must be a string", "bad_args"));
    const std::string track_id(id.get_string());
    auto options = quarn_jobs::gesture::export_job::options(arg(args, 1));
    if (!options) co_return Planned::answer(std::move(options.error()));
    auto library = detail::library(ctx);
    if (!library) co_return Planned::answer(std::move(library.error()));
    auto list = (*library)->list_tracks();
    auto rows = co_await std::move(list);
    if (!rows) co_return Planned::answer(failed_from(rows.error()));
    auto row = std::find_if(rows->begin(), rows->end(),
                            [&](const auto& track) { return track.id == track_id; });
    if (row == rows->end()) co_return Planned::answer(failed("track is unavailable"));
    if (options->stems()) {
        // Only that a set exists is checked now; the finish chooses the set again.
        auto newest = quarn_jobs::gesture::exports::stems::newest_set(*library, track_id);
        auto set = co_await std::move(newest);
        if (!set) co_return Planned::answer(std::move(set.error()));
    }
    auto job = std::make_shared<const quarn_jobs::gesture::exports::Job>(
        quarn_jobs::gesture::exports::Job{std::move(*row), *options});
    quarn_json::Value spec;
    Kind kind = Kind::SaveFile;
    if (job->options.handoff()) {
        kind = Kind::PickFolder;
        spec = quarn_jobs::gesture::exports::handoff::spec();
    } else if (job->options.stems()) {
        spec = Spec{.title = "Export stems",
                    .default_name = quarn_jobs::gesture::exports::default_name(*job),
                    .filters = one_filter(filter("Zip archive", {"zip"}))}
                   .json();
    } else {
        quarn_json::Value f;
        switch (job->options.audio()->format) {
        case quarn_jobs::gesture::exports::AudioFormat::Wav:
            f = filter("WAV audio", {"wav"});
            break;
        case quarn_jobs::gesture::exports::AudioFormat::Flac:
            f = filter("FLAC audio", {"flac"});
            break;
        case quarn_jobs::gesture::exports::AudioFormat::Mp3:
            f = filter("MP3 audio", {"mp3"});
            break;
        }
        spec = Spec{.title = "Export track",
                    .default_name = quarn_jobs::gesture::exports::default_name(*job),
                    .filters = one_filter(std::move(f))}
                   .json();
    }
    co_return Planned::gesture(kind, std::move(spec),
                               dialog_work(Work{TrackExport{std::move(job)}}));
}

boost::asio::awaitable<Planned> plan_sample_pack(Ctx ctx, quarn_json::Array args) {
    if (!ctx.deps.queue_host || !detail::track_library(ctx))
        co_return Planned::answer(
            coded("the generation queue is not wired in this Core", "not_ported"));
    auto read = ::quarn_pipeline_builtins::sample_pack::plan::PackPlan::read(arg(args, 0));
    // The reader's own message is not shown.
    if (!read) co_return Planned::answer(failed("invalid sample pack request"));
    // The real folder is picked later; the preflight's answer is only a check here.
    auto checked = read->preflight(ctx.deps.data_dir / "sample-pack-preflight-unused");
    if (!checked) co_return Planned::answer(failed(checked.error()));
    if (::quarn_jobs::sample_pack_channels::is_running(ctx.deps.data_dir))
        co_return Planned::answer(failed("a sample pack is already being made"));
    // Said before the folder is asked for; the run checks again when it starts.
    if (auto doc = ctx.deps.queue_host->snapshot()) {
        const auto room = ::quarn_jobs::sample_pack::queue_taker::queue_room(*doc);
        if (room < checked->size())
            co_return Planned::answer(
                failed(::quarn_jobs::sample_pack::outcome::no_room_text(checked->size(), room)));
    }
    auto plan = std::make_shared<const ::quarn_pipeline_builtins::sample_pack::plan::PackPlan>(
        std::move(*read));
    co_return Planned::gesture(Kind::PickFolder,
                               Spec{.title = "Choose a folder for the sample pack",
                                    .button = "Make pack here",
                                    .may_create = true}
                                   .json(),
                               dialog_work(Work{SamplePackRun{std::move(plan)}}));
}

boost::asio::awaitable<Planned> plan_sample_pack_reveal(Ctx ctx, quarn_json::Array) {
    auto folder = ::quarn_jobs::sample_pack_channels::last_folder(ctx.deps.data_dir);
    std::error_code ec;
    if (!folder || !std::filesystem::is_directory(*folder, ec))
        co_return Planned::answer(failed("no sample pack folder to show"));
    co_return Planned::gesture(Kind::Reveal, path_spec(*folder), channels::Work{});
}

boost::asio::awaitable<Planned> plan_stems_export(Ctx ctx, quarn_json::Array args) {
    std::string track_id = detail::stem_text(arg(args, 0));
    std::string set_id = detail::stem_text(arg(args, 1));
    auto stems = detail::stems(ctx);
    if (!stems) co_return Planned::answer(std::move(stems.error()));
    auto library = detail::library(ctx);
    if (!library) co_return Planned::answer(std::move(library.error()));
    auto read = (*library)->get_processor_input(track_id);
    auto input = co_await std::move(read);
    if (!input) co_return Planned::answer(failed_from(input.error()));
    if (!*input) co_return Planned::answer(failed("track is unavailable"));
    auto list = (*stems)->track_stems(track_id);
    auto view = co_await std::move(list);
    if (!view) co_return Planned::answer(failed(view.error()));
    const bool known = std::any_of(view->sets.begin(), view->sets.end(),
                                   [&](const auto& set) { return set.id == set_id; });
    if (!known) co_return Planned::answer(failed("stem set is unavailable"));
    co_return Planned::gesture(
        Kind::PickFolder, Spec{.title = "Export stems to a folder", .may_create = true}.json(),
        dialog_work(Work{StemsExport{std::move(track_id), std::move(set_id)}}));
}

boost::asio::awaitable<Planned> plan_benchmark(Ctx ctx, quarn_json::Array args) {
    std::string id = string_arg(arg(args, 0));
    auto host = processors(ctx);
    if (!host) co_return Planned::answer(std::move(host.error()));
    auto runs = (*host)->benchmarks();
    if (!runs) co_return Planned::answer(failed(runs.error()));
    const bool known = std::any_of(runs->begin(), runs->end(),
                                   [&](const auto& view) { return view.run.id == id; });
    if (!known) co_return Planned::answer(failed("benchmark is unavailable"));
    // The dialog description names the run, so it is built before the id moves into the work
    // (function arguments have no set evaluation order).
    auto spec = Spec{.title = "Export processor benchmark",
                     .default_name = "quarn-processor-benchmark-" + id + ".json",
                     .filters = one_filter(filter("JSON", {"json"}))}
                    .json();
    co_return Planned::gesture(Kind::SaveFile, std::move(spec),
                               dialog_work(Work{BenchmarkSave{std::move(id)}}));
}

boost::asio::awaitable<Planned> plan_adapter_import(Ctx, quarn_json::Array args) {
    // The disclosure is checked before anything else is looked at.
    if (!track_library::truthy(arg(args, 2)))
        co_return Planned::answer(failed("style disclosure must be acknowledged"));
    const auto format = arg(args, 0);
    const bool peft = format.is_string() && format.get_string() == "peft";
    quarn_json::Array filters;
    if (format.is_string() && format.get_string() == "safetensors")
        filters.push_back(filter("Safetensors", {"safetensors"}));
    co_return Planned::gesture(
        peft ? Kind::PickFolder : Kind::PickFile,
        Spec{.title = peft ? "Choose PEFT adapter folder" : "Choose Safetensors adapter",
             .button = "Import adapter",
             .filters = std::move(filters)}
            .json(),
        dialog_work(Work{AdapterImport{arg(args, 1)}}));
}

boost::asio::awaitable<Planned> plan_training_folder(Ctx ctx, quarn_json::Array) {
    co_return training::plan(ctx);
}

boost::asio::awaitable<Planned> plan_compatibility_proof(Ctx ctx, quarn_json::Array args) {
    co_return proof::plan(ctx, args);
}

boost::asio::awaitable<Planned> plan_export_reveal(Ctx ctx, quarn_json::Array) {
    co_return export_reveal::plan(ctx);
}

std::string string_arg(const quarn_json::Value& value) {
    if (value.is_null()) return {};
    return quarn_contract::jsstr::js_string(value);
}

std::expected<std::shared_ptr<quarn_core::host::seams::ProcessorHost>, quarn_json::Value>
processors(const Ctx& ctx) {
    const auto* handle = detail::track_library(ctx);
    if (!handle) return std::unexpected(detail::no_library());
    auto host = handle->processors ? handle->processors->get() : nullptr;
    if (!host) return std::unexpected(failed("processor host is not initialized"));
    return host;
}

boost::asio::awaitable<std::optional<std::string>>
Picked::show_save_dialog(std::string, std::string, std::string, std::vector<std::string>) const {
    co_return path_;
}

// The dialog finishes: the services looked up in the context, then the work (quarn-jobs'
// `gesture/dialog_finishes.hpp`).
namespace finishes {

namespace jobs = quarn_jobs::gesture::dialogs::finishes;

boost::asio::awaitable<quarn_json::Value> track_export(Ctx ctx, TrackExport work, Paths paths) {
    const auto* handle = detail::track_library(ctx);
    auto op = jobs::track_export({handle ? handle->library : nullptr, ctx.deps.data_dir},
                                 std::move(work.job), std::move(paths));
    co_return co_await std::move(op);
}

boost::asio::awaitable<quarn_json::Value> stems_export(Ctx ctx, StemsExport work, Paths paths) {
    auto stems = detail::stems(ctx);
    if (!stems) co_return std::move(stems.error());
    auto op = jobs::stems_export(ctx.deps.track_library->library, std::move(work.track_id),
                                 std::move(work.set_id), std::move(paths));
    co_return co_await std::move(op);
}

boost::asio::awaitable<quarn_json::Value> benchmark(Ctx ctx, BenchmarkSave work, Paths paths) {
    auto host = processors(ctx);
    if (!host) co_return std::move(host.error());
    if (paths.empty()) co_return ok(false);
    auto dialog = std::make_shared<const Picked>(paths.front());
    auto write = (*host)->export_benchmark(std::move(work.benchmark_id), std::move(dialog));
    auto written = co_await std::move(write);
    if (!written) co_return failed(written.error());
    co_return ok(*written);
}

boost::asio::awaitable<quarn_json::Value> audio_import(Ctx ctx, AudioImport work, Paths paths) {
    if (paths.size() != 1) co_return ok(nullptr);
    const auto* handle = detail::track_library(ctx);
    auto import = quarn_jobs::gesture::imports::import_one(handle ? handle->library : nullptr,
                                                           std::filesystem::path(paths.front()),
                                                           work.planned_at_ms);
    co_return co_await std::move(import);
}

boost::asio::awaitable<quarn_json::Value> adapter_import(Ctx ctx, AdapterImport work, Paths paths) {
    if (paths.size() != 1) co_return ok(nullptr);
    auto details = jobs::import_details(work.details);
    if (!details) co_return failed(details.error());
    auto open_op = detail::adapter_library(ctx);
    auto opened = co_await std::move(open_op);
    if (!opened) co_return std::move(opened.error());
    auto op = jobs::adapter_import(std::move(*opened), std::move(*details),
                                   std::filesystem::path(paths.front()));
    co_return co_await std::move(op);
}

} // namespace finishes

boost::asio::awaitable<Planned> plan(Ctx ctx, std::string channel, quarn_json::Array args) {
    const auto* row = channels::find(channel);
    if (!row || row->by != channels::PlannedBy::Dialogs)
        co_return Planned::answer(
            coded(channel + ": Core's half of this gesture is not ported yet", "not_ported"));
    auto op = row->plan(std::move(ctx), std::move(args));
    co_return co_await std::move(op);
}

boost::asio::awaitable<quarn_json::Value> finish(Ctx ctx, Work work,
                                                 std::vector<std::string> paths) {
    if (!detail::all_absolute(paths))
        co_return coded("a picked path must be absolute", "bad_request");
    auto run = std::visit(
        [&](auto& w) -> boost::asio::awaitable<quarn_json::Value> {
            using W = std::decay_t<decltype(w)>;
            if constexpr (std::is_same_v<W, StemsExport>)
                return finishes::stems_export(std::move(ctx), std::move(w), std::move(paths));
            else if constexpr (std::is_same_v<W, BenchmarkSave>)
                return finishes::benchmark(std::move(ctx), std::move(w), std::move(paths));
            else if constexpr (std::is_same_v<W, AdapterImport>)
                return finishes::adapter_import(std::move(ctx), std::move(w), std::move(paths));
            else if constexpr (std::is_same_v<W, TrackExport>)
                return finishes::track_export(std::move(ctx), std::move(w), std::move(paths));
            else if constexpr (std::is_same_v<W, AudioImport>)
                return finishes::audio_import(std::move(ctx), std::move(w), std::move(paths));
            else if constexpr (std::is_same_v<W, PersonaExport>)
                return personas::finish_export(std::move(ctx), std::move(w.persona_id),
                                               std::move(paths));
            else if constexpr (std::is_same_v<W, PersonaImport>)
                return personas::finish_import(std::move(ctx), std::move(paths));
            else if constexpr (std::is_same_v<W, TrainingFolder>)
                return training::finish(std::move(ctx), std::move(paths));
            else
                return gesture::sample_pack::finish(std::move(ctx), *w.plan, std::move(paths));
        },
        work.value);
    co_return co_await std::move(run);
}

} // namespace quarn_core::wiring::gesture::dialogs

namespace quarn_core::wiring::gesture::sample_pack {

boost::asio::awaitable<quarn_json::Value>
finish(Ctx ctx, quarn_pipeline_builtins::sample_pack::plan::PackPlan plan,
       std::vector<std::string> paths) {
    std::shared_ptr<quarn_library::service::Library> library;
    if (ctx.deps.track_library) library = ctx.deps.track_library->library;
    auto op = quarn_jobs::gesture::sample_pack::finish_with(ctx.deps.queue_host, std::move(library),
                                                            ctx.deps.data_dir, std::move(plan),
                                                            std::move(paths));
    co_return co_await std::move(op);
}

} // namespace quarn_core::wiring::gesture::sample_pack
