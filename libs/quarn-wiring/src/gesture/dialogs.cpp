#include "quarn_core/wiring/gesture/dialogs.hpp"

#include "dialog_finishes.hpp"
#include "dialog_support.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/wiring/gesture/personas.hpp"
#include "quarn_core/wiring/gesture/picked.hpp"
#include "quarn_core/wiring/gesture/proof_plan.hpp"
#include "quarn_core/wiring/gesture/training_plan.hpp"
#include "quarn_core/wiring/track_library.hpp"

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

Planned plan_benchmark(const Ctx& ctx, const quarn_json::Array& args) {
    std::string id = string_arg(arg(args, 0));
    auto host = processors(ctx);
    if (!host) return Planned::answer(std::move(host.error()));
    auto runs = (*host)->benchmarks();
    if (!runs) return Planned::answer(failed(runs.error()));
    const bool known = std::any_of(runs->begin(), runs->end(),
                                   [&](const auto& view) { return view.run.id == id; });
    if (!known) return Planned::answer(failed("benchmark is unavailable"));
    return Planned::gesture(Kind::SaveFile,
                            Spec{.title = "Export processor benchmark",
                                 .default_name = "quarn-processor-benchmark-" + id + ".json",
                                 .filters = one_filter(filter("JSON", {"json"}))}
                                .json(),
                            dialog_work(Work{BenchmarkSave{std::move(id)}}));
}

Planned plan_adapter_import(const quarn_json::Array& args) {
    // The disclosure is checked before anything else is looked at.
    if (!track_library::truthy(arg(args, 2)))
        return Planned::answer(failed("style disclosure must be acknowledged"));
    const auto format = arg(args, 0);
    const bool peft = format.is_string() && format.get_string() == "peft";
    quarn_json::Array filters;
    if (format.is_string() && format.get_string() == "safetensors")
        filters.push_back(filter("Safetensors", {"safetensors"}));
    return Planned::gesture(peft ? Kind::PickFolder : Kind::PickFile,
                            Spec{.title = peft ? "Choose PEFT adapter folder"
                                               : "Choose Safetensors adapter",
                                 .button = "Import adapter",
                                 .filters = std::move(filters)}
                                .json(),
                            dialog_work(Work{AdapterImport{arg(args, 1)}}));
}

} // namespace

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

boost::asio::awaitable<Planned> plan(Ctx ctx, std::string channel, quarn_json::Array args) {
    if (channel == "stems:export") {
        auto p = plan_stems_export(std::move(ctx), std::move(args));
        co_return co_await std::move(p);
    }
    if (channel == "processors:export-benchmark") co_return plan_benchmark(ctx, args);
    if (channel == "adapters:import-from-dialog") co_return plan_adapter_import(args);
    if (channel == "personas:import" || channel == "personas:export") {
        auto p = personas::plan(std::move(ctx), std::move(channel), std::move(args));
        co_return co_await std::move(p);
    }
    if (channel == "training:scanFolder") co_return training::plan(ctx);
    if (channel == "adapters:run-compatibility-proof") co_return proof::plan(ctx, args);
    co_return Planned::answer(
        coded(channel + ": Core's half of this gesture is not ported yet", "not_ported"));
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
                return not_yet(std::move(ctx));
            else
                return not_yet(std::move(ctx));
        },
        work.value);
    co_return co_await std::move(run);
}

} // namespace quarn_core::wiring::gesture::dialogs
