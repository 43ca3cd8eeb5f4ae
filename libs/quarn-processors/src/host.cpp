#include "quarn_processors/host.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_media/export/sink.hpp"
#include "quarn_storage/ordered.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace quarn_processors::host::detail {

using quarn_contract::processors::ProcessorAcknowledgement;
using quarn_contract::processors::ProcessorRuntime;

using Acknowledgements = std::map<std::string, ProcessorAcknowledgement>;

std::vector<ProcessorAnalysisCapability> known_capabilities(const PluginManifest& manifest) {
    std::vector<ProcessorAnalysisCapability> out;
    for (const auto& text : manifest.capabilities)
        if (auto c = convert::capability_from_str(text)) out.push_back(*c);
    return out;
}

const BuiltinEntry* builtin_entry(const BuiltinProviders* builtins, std::string_view id) {
    if (!builtins) return nullptr;
    for (const auto& entry : builtins->catalogue())
        if (entry.id == id) return &entry;
    return nullptr;
}

std::optional<ProcessorAcknowledgement> ack_of(const Acknowledgements& acks,
                                               const std::string& id) {
    auto it = acks.find(id);
    if (it == acks.end()) return std::nullopt;
    return it->second;
}

ProcessorProviderView view_of(
    std::string id, std::string name, std::string version,
    std::vector<ProcessorAnalysisCapability> capabilities, ProcessorRuntime runtime,
    const std::optional<quarn_contract::processor_evaluation::ProcessorEvaluationV1>& evaluation,
    const Acknowledgements& acks) {
    ProcessorProviderView v;
    const auto ack = ack_of(acks, id);
    v.acknowledged = selection::acknowledgement_matches(evaluation, version, ack);
    v.requires_acknowledgement = selection::requires_acknowledgement(evaluation);
    v.legal_status = selection::legal_status_of(evaluation);
    v.id = std::move(id);
    v.name = std::move(name);
    v.version = std::move(version);
    v.capabilities = std::move(capabilities);
    v.runtime = runtime;
    return v;
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

} // namespace quarn_processors::host::detail

namespace quarn_processors::host {

using namespace detail;
using errors::ProcessorError;
namespace asio = boost::asio;
using quarn_contract::processors::ProcessorAcknowledgement;
using quarn_contract::processors::ProcessorRuntime;

// ---- Wiring ----------------------------------------------------------------------------------

Wiring::Wiring(std::shared_ptr<const InstalledProcessors> installed,
               std::shared_ptr<const ProcessorSidecars> sidecars,
               std::shared_ptr<const BuiltinProviders> builtins,
               std::shared_ptr<const ProcessorHostDeps> deps, client::SidecarBounds bounds)
    : installed_(std::move(installed)), sidecars_(std::move(sidecars)),
      builtins_(std::move(builtins)), deps_(std::move(deps)), bounds_(bounds) {}

std::optional<PluginManifest> Wiring::active_manifest(std::string_view plugin_id) const {
    if (!installed_) return std::nullopt;
    const auto packs = installed_->list_installed();
    auto pack = std::find_if(packs.begin(), packs.end(),
                             [&](const InstalledPlugin& p) { return p.id == plugin_id; });
    if (pack == packs.end() || !pack->active_version || pack->active_version->empty())
        return std::nullopt;
    return installed_->read_installed_manifest(plugin_id, *pack->active_version);
}

std::optional<ProcessorProvider> Wiring::provider(std::string_view plugin_id) const {
    if (const auto* entry = builtin_entry(builtins_.get(), plugin_id))
        return ProcessorProvider{entry->id,         entry->version,
                                 entry->name,       entry->capabilities,
                                 entry->evaluation, selection::legal_status_of(entry->evaluation)};
    auto manifest = active_manifest(plugin_id);
    if (!manifest || manifest->kind != quarn_sdk::manifest::PluginKind::Processor ||
        !manifest->executable)
        return std::nullopt;
    auto capabilities = known_capabilities(*manifest);
    if (capabilities.empty()) return std::nullopt;
    const auto status = selection::legal_status_of(manifest->evaluation);
    return ProcessorProvider{manifest->id,         manifest->version,
                             manifest->name,       std::move(capabilities),
                             manifest->evaluation, status};
}

asio::awaitable<std::optional<benchmark::ProcessorInput>>
Wiring::input(std::string track_id) const {
    auto in = deps_->input(std::move(track_id));
    co_return co_await std::move(in);
}

std::shared_ptr<client::ProcessorClient> Wiring::client(std::string_view plugin_id) const {
    if (builtin_entry(builtins_.get(), plugin_id)) return builtins_->client(plugin_id);
    return std::make_shared<client::ProcessorSidecarClient>(sidecars_->transport(plugin_id),
                                                            bounds_);
}

asio::awaitable<bool> Wiring::may_run() const {
    auto gate = deps_->may_run();
    co_return co_await std::move(gate);
}

// ---- Host ------------------------------------------------------------------------------------

ProcessorHost::ProcessorHost(std::shared_ptr<const Wiring> wiring, ProcessorScheduler scheduler)
    : wiring_(std::move(wiring)), scheduler_(std::move(scheduler)) {}

asio::awaitable<Result<std::shared_ptr<ProcessorHost>>>
ProcessorHost::initialize(asio::any_io_executor executor, std::filesystem::path data_dir,
                          HostHandles handles) {
    auto path = data_dir / kStoreFileName;
    auto look = [path] {
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(path, ec);
        return !ec && std::filesystem::exists(status);
    };
    const bool existed = co_await quarn_async::run_blocking(std::move(look));
    auto start = initialize_at(std::move(executor), std::move(path), !existed, std::move(handles));
    co_return co_await std::move(start);
}

asio::awaitable<Result<std::shared_ptr<ProcessorHost>>>
ProcessorHost::initialize_at(asio::any_io_executor executor, std::filesystem::path store_path,
                             bool first_start, HostHandles handles) {
    auto wiring = std::make_shared<const Wiring>(handles.installed, handles.sidecars,
                                                 handles.builtins, handles.deps, handles.bounds);
    ProcessorScheduler scheduler(std::move(executor), store::ProcessorStore(std::move(store_path)),
                                 wiring, handles.timing);
    auto init = scheduler.initialize();
    auto started = co_await std::move(init);
    if (!started) co_return std::unexpected(started.error());
    // A store set aside as unusable starts as empty as a missing one, defaults included.
    if (first_start ||
        scheduler.store().load_outcome() == quarn_storage::document::State::SetAside) {
        for (const auto capability :
             {ProcessorAnalysisCapability::BpmDetect, ProcessorAnalysisCapability::KeyDetect}) {
            auto set = scheduler.set_default(capability, std::string(kFirstStartProvider));
            auto done = co_await std::move(set);
            if (!done) co_return std::unexpected(done.error());
        }
    }
    co_return std::make_shared<ProcessorHost>(std::move(wiring), std::move(scheduler));
}

ProcessorSettings ProcessorHost::with_providers(ProcessorSettings settings) const {
    settings.providers =
        views::provider_views(wiring_->installed(), wiring_->builtins(), settings.acknowledgements);
    return settings;
}

Result<ProcessorSettings> ProcessorHost::settings() const {
    auto s = scheduler_.settings();
    if (!s) return s;
    return with_providers(std::move(*s));
}

asio::awaitable<Result<ProcessorSettings>>
ProcessorHost::set_default(ProcessorAnalysisCapability capability,
                           std::optional<std::string> plugin_id) const {
    auto set = scheduler_.set_default(capability, std::move(plugin_id));
    auto s = co_await std::move(set);
    if (!s) co_return s;
    co_return with_providers(std::move(*s));
}

asio::awaitable<Result<ProcessorSettings>> ProcessorHost::acknowledge(std::string plugin_id) const {
    auto ack = scheduler_.acknowledge(std::move(plugin_id));
    auto s = co_await std::move(ack);
    if (!s) co_return s;
    co_return with_providers(std::move(*s));
}

Result<std::optional<ProcessorProviderDetail>>
ProcessorHost::provider_detail(std::string_view plugin_id) const {
    if (const auto* entry = builtin_entry(wiring_->builtins(), plugin_id)) {
        auto settings = scheduler_.settings();
        if (!settings) return std::unexpected(settings.error());
        ProcessorProviderDetail d;
        d.view = view_of(entry->id, entry->name, entry->version, entry->capabilities,
                         ProcessorRuntime::BuiltIn, entry->evaluation, settings->acknowledgements);
        d.code_license = entry->code_license;
        d.author = entry->author;
        d.author_url = non_empty(entry->home_page);
        d.evaluation = entry->evaluation;
        return d;
    }
    auto manifest = wiring_->active_manifest(plugin_id);
    if (!manifest || manifest->kind != quarn_sdk::manifest::PluginKind::Processor)
        return std::optional<ProcessorProviderDetail>{};
    auto capabilities = known_capabilities(*manifest);
    if (capabilities.empty()) return std::optional<ProcessorProviderDetail>{};
    auto settings = scheduler_.settings();
    if (!settings) return std::unexpected(settings.error());
    ProcessorProviderDetail d;
    d.view =
        view_of(manifest->id, manifest->name, manifest->version, std::move(capabilities),
                ProcessorRuntime::NativeSidecar, manifest->evaluation, settings->acknowledgements);
    d.code_license = manifest->license;
    d.author = manifest->author.name;
    d.author_url = non_empty(manifest->author.url);
    d.evaluation = manifest->evaluation;
    return d;
}

Result<std::vector<ProcessorJobView>> ProcessorHost::jobs(std::string_view track_id) const {
    auto all = scheduler_.jobs();
    if (!all) return std::unexpected(all.error());
    std::vector<ProcessorJobView> out;
    for (auto& j : *all)
        if (j.view.track_id == track_id) out.push_back(std::move(j.view));
    return out;
}

Result<std::vector<ProcessorJobView>> ProcessorHost::all_jobs() const {
    auto all = scheduler_.jobs();
    if (!all) return std::unexpected(all.error());
    std::vector<ProcessorJobView> out;
    out.reserve(all->size());
    for (auto& j : *all)
        out.push_back(std::move(j.view));
    return out;
}

Result<std::vector<ProcessorResultRecord>> ProcessorHost::results(std::string_view track_id) const {
    return scheduler_.store().results(track_id);
}

Result<std::optional<DetectedTrackFacts>>
ProcessorHost::detected_facts_for_track(std::string_view track_id) const {
    auto records = scheduler_.store().results(track_id);
    if (!records) return std::unexpected(records.error());
    auto settings = scheduler_.settings();
    if (!settings) return std::unexpected(settings.error());
    return quarn_contract::processors::detected_track_facts(*records, settings->defaults);
}

Result<std::map<std::string, DetectedTrackFacts>> ProcessorHost::detected_facts_by_track() const {
    auto settings = scheduler_.settings();
    if (!settings) return std::unexpected(settings.error());
    auto records = scheduler_.store().all_results();
    if (!records) return std::unexpected(records.error());
    std::map<std::string, std::vector<ProcessorResultRecord>> by_track;
    for (auto& r : *records)
        by_track[r.track_id].push_back(std::move(r));
    std::map<std::string, DetectedTrackFacts> out;
    for (const auto& [track, group] : by_track)
        if (auto facts =
                quarn_contract::processors::detected_track_facts(group, settings->defaults))
            out.emplace(track, std::move(*facts));
    return out;
}

asio::awaitable<Result<void>> ProcessorHost::schedule_analysis(std::string track_id) const {
    auto e = scheduler_.enqueue(std::move(track_id));
    co_return co_await std::move(e);
}

asio::awaitable<Result<void>>
ProcessorHost::retry_analysis(std::string track_id, ProcessorAnalysisCapability capability) const {
    auto r = scheduler_.retry(std::move(track_id), capability);
    co_return co_await std::move(r);
}

asio::awaitable<Result<void>> ProcessorHost::cancel_track(std::string track_id) const {
    auto c = scheduler_.cancel_track(std::move(track_id));
    co_return co_await std::move(c);
}

asio::awaitable<PluginMutation>
ProcessorHost::acquire_plugin_mutation(std::string plugin_id) const {
    auto m = scheduler_.acquire_plugin_mutation(std::move(plugin_id));
    co_return co_await std::move(m);
}

// ---- Benchmarks ------------------------------------------------------------------------------

std::string benchmark_file_name(std::string_view benchmark_id) {
    return "quarn-processor-benchmark-" + std::string(benchmark_id) + ".json";
}

std::string BenchmarkExport::text() const {
    quarn_json::Object doc;
    doc.emplace("schemaVersion", quarn_json::make_unsigned(schema_version));
    doc.emplace("exportedAt", quarn_json::make_signed(exported_at));
    doc.emplace("benchmark", quarn_json::to_value(benchmark));
    return quarn_storage::ordered::stringify(quarn_json::Value(std::move(doc)), 2);
}

Result<std::vector<quarn_contract::processors::ProcessorBenchmarkView>>
ProcessorHost::benchmarks() const {
    return scheduler_.benchmarks();
}

asio::awaitable<Result<quarn_contract::processors::ProcessorBenchmarkView>>
ProcessorHost::queue_benchmark(std::string track_id, std::vector<std::string> provider_ids) const {
    auto create = scheduler_.benchmark(std::move(track_id), std::move(provider_ids));
    auto view = co_await std::move(create);
    if (view) scheduler_.kick();
    co_return view;
}

asio::awaitable<Result<bool>>
ProcessorHost::export_benchmark(std::string benchmark_id,
                                std::shared_ptr<const HostSaveDialog> dialog) const {
    auto views = benchmarks();
    if (!views) co_return std::unexpected(views.error());
    auto found = std::find_if(views->begin(), views->end(),
                              [&](const auto& v) { return v.run.id == benchmark_id; });
    if (found == views->end())
        co_return std::unexpected(ProcessorError::message(std::string(kBenchmarkUnavailable)));
    auto ask = dialog->show_save_dialog(
        std::string(kExportTitle), benchmark_file_name(benchmark_id),
        std::string(kExportFilterName), std::vector<std::string>{std::string(kExportExtension)});
    auto chosen = co_await std::move(ask);
    if (!chosen || chosen->empty()) co_return false;

    BenchmarkExport doc;
    doc.exported_at = date_now();
    doc.benchmark = std::move(*found);
    // Staged beside the target under a name of its own and renamed over it, as every export into
    // the user's folder, so a failed or concurrent export never leaves a half-written file where
    // the user looks for one; synced with its folder before it is reported written.
    auto write =
        quarn_async::run_blocking([target = std::filesystem::path(*chosen), text = doc.text()] {
            return quarn_media::export_::write_through_staging(target, text);
        });
    auto written = co_await std::move(write);
    if (!written) co_return std::unexpected(ProcessorError::from_io(written.error()));
    co_return true;
}

} // namespace quarn_processors::host

namespace quarn_processors::views {

std::vector<quarn_contract::processors::ProcessorProviderView>
provider_views(const host::InstalledProcessors* installed, const host::BuiltinProviders* builtins,
               const std::map<std::string, quarn_contract::processors::ProcessorAcknowledgement>&
                   acknowledgements) {
    std::vector<quarn_contract::processors::ProcessorProviderView> out;
    if (installed) {
        for (const auto& pack : installed->list_installed()) {
            if (!pack.active_version || pack.active_version->empty()) continue;
            auto manifest = installed->read_installed_manifest(pack.id, *pack.active_version);
            if (!manifest || manifest->kind != quarn_sdk::manifest::PluginKind::Processor ||
                !manifest->executable)
                continue;
            auto capabilities = host::detail::known_capabilities(*manifest);
            if (capabilities.empty()) continue;
            out.push_back(host::detail::view_of(
                manifest->id, manifest->name, manifest->version, std::move(capabilities),
                quarn_contract::processors::ProcessorRuntime::NativeSidecar, manifest->evaluation,
                acknowledgements));
        }
    }
    if (builtins) {
        for (const auto& entry : builtins->catalogue())
            out.push_back(
                host::detail::view_of(entry.id, entry.name, entry.version, entry.capabilities,
                                      quarn_contract::processors::ProcessorRuntime::BuiltIn,
                                      entry.evaluation, acknowledgements));
    }
    return out;
}

quarn_contract::processors::ProcessorSettings
pre_init_settings(const host::InstalledProcessors* installed,
                  const host::BuiltinProviders* builtins) {
    quarn_contract::processors::ProcessorSettings s;
    s.providers = provider_views(installed, builtins, {});
    return s;
}

} // namespace quarn_processors::views
