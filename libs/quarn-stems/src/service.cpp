#include "quarn_stems/service.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_stems/ids.hpp"
#include "quarn_stems/ipc.hpp"
#include "quarn_stems/promote.hpp"

#include <algorithm>

namespace quarn_stems::service {

namespace {

using quarn_contract::stems::StemJobView;

std::pair<std::string, std::string> key_of(const InstalledStemProvider& provider) {
    return {provider.id, provider.version};
}

bool is_wav_word(std::string_view format) {
    if (format.size() != 3) return false;
    std::string lower(format);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "wav";
}

} // namespace

// ---- Registry --------------------------------------------------------------------------------

StemProviderRegistry::StemProviderRegistry(std::shared_ptr<StemPlugins> plugins)
    : plugins_(std::move(plugins)) {}

std::vector<InstalledStemProvider> StemProviderRegistry::installed() {
    return plugins_->installed();
}

std::optional<Health> StemProviderRegistry::cached(const InstalledStemProvider& provider) const {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(key_of(provider));
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

void StemProviderRegistry::set(const InstalledStemProvider& provider,
                               std::optional<Health> health) {
    std::lock_guard lock(mutex_);
    cache_.insert_or_assign(key_of(provider), std::move(health));
}

void StemProviderRegistry::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

std::optional<promote::PromoteProvider>
StemProviderRegistry::info(const InstalledStemProvider& provider) const {
    auto health = cached(provider);
    if (!health) return std::nullopt;
    return promote::PromoteProvider{provider.id, provider.name, provider.version,
                                    std::move(health->model)};
}

boost::asio::awaitable<void> StemProviderRegistry::probe(InstalledStemProvider provider) {
    if (cached(provider)) co_return;
    auto client = plugins_->client(provider.id);
    std::optional<Health> health;
    if (client) {
        auto op = client->health();
        auto answer = co_await std::move(op);
        // A failed probe only leaves the provider "not ready"; its reason is not shown.
        if (answer)
            health = Health{answer->model,
                            quarn_contract::sdk_types::stem_roles_from_names(answer->stems)};
    }
    set(provider, std::move(health));
}

boost::asio::awaitable<void> StemProviderRegistry::probe_all() {
    for (auto& provider : installed()) {
        auto op = probe(std::move(provider));
        co_await std::move(op);
    }
}

boost::asio::awaitable<std::vector<StemProviderView>> StemProviderRegistry::views() {
    auto op = probe_all();
    co_await std::move(op);
    std::vector<StemProviderView> out;
    for (const auto& provider : installed()) {
        StemProviderView view;
        view.id = provider.id;
        view.name = provider.name;
        view.version = provider.version;
        view.license = provider.license;
        if (auto health = cached(provider)) {
            const auto facts = quarn_contract::stems::stem_model_facts(health->model);
            view.model = health->model;
            view.label = provider.vocals_best ? std::string("Vocals (best)") : facts.label;
            view.description = facts.description;
            for (const auto role : health->roles)
                view.stems.emplace_back(quarn_json::tag_of(role));
            view.ready = true;
        }
        out.push_back(std::move(view));
    }
    co_return out;
}

std::optional<promote::PromoteProvider> StemProviderRegistry::provider(std::string_view plugin_id) {
    for (const auto& p : installed())
        if (p.id == plugin_id) return info(p);
    return std::nullopt;
}

std::optional<promote::PromoteProvider>
StemProviderRegistry::default_provider(std::optional<std::string_view> preferred) {
    std::vector<promote::PromoteProvider> ready;
    for (const auto& p : installed())
        if (auto facts = info(p)) ready.push_back(std::move(*facts));
    if (ready.empty()) return std::nullopt;
    if (preferred) {
        for (const auto& p : ready)
            if (p.id == *preferred) return p;
    }
    for (const auto& p : ready)
        if (p.model == "htdemucs") return p;
    return ready.front();
}

std::shared_ptr<client::StemSidecarClient>
StemProviderRegistry::client(std::string_view plugin_id) {
    return plugins_->client(plugin_id);
}

// ---- Track inputs ----------------------------------------------------------------------------

TrackInputs::TrackInputs(std::shared_ptr<TrackAudioSource> source) : source_(std::move(source)) {}

boost::asio::awaitable<StemResult<std::optional<host::StemTrackInput>>>
TrackInputs::input(std::string track_id) {
    auto op = source_->input(std::move(track_id));
    auto audio = co_await std::move(op);
    if (!audio) co_return std::unexpected(audio.error());
    if (!*audio || !is_wav_word((*audio)->format)) co_return std::optional<host::StemTrackInput>{};
    auto facts = (*audio)->facts;
    if (!facts) {
        auto read = source_->wav_facts((*audio)->path);
        auto measured = co_await std::move(read);
        if (!measured) co_return std::unexpected(measured.error());
        facts = *measured;
    }
    host::StemTrackInput input;
    input.path = (*audio)->path;
    input.folder = std::filesystem::path(input.path).parent_path();
    if (input.folder.empty()) input.folder = ".";
    input.duration_sec = facts->duration_sec;
    input.sample_rate_hz = facts->sample_rate_hz;
    co_return input;
}

// ---- Service ---------------------------------------------------------------------------------

StemsService::StemsService(std::shared_ptr<host::StemJobs> host,
                           std::shared_ptr<store::StemStore> store,
                           std::shared_ptr<StemProviderRegistry> registry,
                           std::shared_ptr<TrackInputs> inputs)
    : host_(std::move(host)), store_(std::move(store)), registry_(std::move(registry)),
      inputs_(std::move(inputs)) {}

boost::asio::awaitable<StemResult<std::optional<host::StemTrackInput>>>
StemsService::input(std::string track_id) {
    auto op = inputs_->input(std::move(track_id));
    co_return co_await std::move(op);
}

boost::asio::awaitable<StemsSnapshot> StemsService::snapshot() {
    StemsSnapshot out;
    out.settings = store_->settings();
    auto op = registry_->views();
    out.providers = co_await std::move(op);
    co_return out;
}

boost::asio::awaitable<TrackStemsView> StemsService::track_stems(std::string track_id) {
    TrackStemsView out;
    // The job first, the sets after: a job publishes its set before it ends, so a view never
    // shows neither the running job nor its set. Read the other way round, a job that ended
    // while the sets were listed left a view without both, and a page that polls while a job
    // runs stopped there.
    out.job = host_->job(track_id);
    auto op = input(track_id);
    auto found = co_await std::move(op);
    if (found && *found) {
        auto read = [folder = (*found)->folder, track_id] {
            return promote::read_stem_sets(folder, track_id);
        };
        auto listing = quarn_async::run_blocking(std::move(read));
        auto sets = co_await std::move(listing);
        out.sets.reserve(sets.size());
        for (const auto& set : sets)
            out.sets.push_back(promote::to_stem_set_view(set));
    }
    co_return out;
}

boost::asio::awaitable<StemResult<std::filesystem::path>>
StemsService::resolve_file(std::string track_id, std::string set_id, std::string role) {
    const auto parsed = promote::stem_role_from_str(role);
    if (!parsed) co_return std::unexpected(StemError::msg(std::string(kUnknownStem)));
    auto op = input(track_id);
    auto found = co_await std::move(op);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) co_return std::unexpected(StemError::msg(std::string(kStemUnavailable)));
    auto lookup = [folder = (*found)->folder, track_id, set_id, role = *parsed] {
        return promote::stem_file_path(folder, track_id, set_id, role);
    };
    auto looked = quarn_async::run_blocking(std::move(lookup));
    auto path = co_await std::move(looked);
    if (!path) co_return std::unexpected(StemError::msg(std::string(kStemUnavailable)));
    co_return std::move(*path);
}

boost::asio::awaitable<StemResult<StemsSnapshot>>
StemsService::ipc_set_settings(quarn_json::Value argument) {
    auto op = store_->set_settings(ipc::stem_settings_patch(argument));
    auto saved = co_await std::move(op);
    if (!saved) co_return std::unexpected(saved.error());
    auto snap = snapshot();
    co_return co_await std::move(snap);
}

boost::asio::awaitable<StemResult<StemJobView>>
StemsService::split_track(std::string track_id, std::optional<std::string> provider_id) {
    if (provider_id && provider_id->empty()) provider_id.reset();
    const auto providers = registry_->installed();
    if (provider_id) {
        auto it = std::find_if(providers.begin(), providers.end(),
                               [&](const auto& p) { return p.id == *provider_id; });
        if (it != providers.end()) {
            auto op = registry_->probe(*it);
            co_await std::move(op);
        }
    } else {
        for (const auto& p : providers) {
            auto op = registry_->probe(p);
            co_await std::move(op);
        }
    }
    auto op = host_->split(std::move(track_id), std::move(provider_id));
    co_return co_await std::move(op);
}

boost::asio::awaitable<StemResult<void>> StemsService::cancel_stems(std::string track_id) {
    auto op = host_->cancel(std::move(track_id));
    co_return co_await std::move(op);
}

boost::asio::awaitable<StemResult<void>> StemsService::remove_stem_set(std::string track_id,
                                                                       std::string set_id) {
    auto looking = input(track_id);
    auto found = co_await std::move(looking);
    if (!found) co_return std::unexpected(found.error());
    const auto unavailable = [] { return StemError::msg(std::string(kSetUnavailable)); };
    if (!*found || !ids::is_transform_job_id_str(set_id)) co_return std::unexpected(unavailable());
    // Only a set that reads back as verified is deleted: its record names this track and folder.
    auto read = [folder = (*found)->folder, track_id] {
        return promote::read_stem_sets(folder, track_id);
    };
    auto listing = quarn_async::run_blocking(std::move(read));
    const auto sets = co_await std::move(listing);
    if (std::none_of(sets.begin(), sets.end(), [&](const auto& set) { return set.id == set_id; }))
        co_return std::unexpected(unavailable());
    auto removing = promote::remove_stem_set((*found)->folder, std::move(set_id));
    co_return co_await std::move(removing);
}

boost::asio::awaitable<TrackStemsView> StemsService::ipc_track(quarn_json::Value track) {
    auto op = track_stems(ipc::stem_text(track));
    co_return co_await std::move(op);
}

boost::asio::awaitable<StemResult<TrackStemsView>>
StemsService::ipc_split(quarn_json::Value track, quarn_json::Value provider) {
    const auto track_id = ipc::stem_text(track);
    auto splitting = split_track(track_id, ipc::stem_text(provider));
    if (auto queued = co_await std::move(splitting); !queued)
        co_return std::unexpected(std::move(queued.error()));
    auto view = track_stems(track_id);
    co_return co_await std::move(view);
}

boost::asio::awaitable<StemResult<TrackStemsView>>
StemsService::ipc_cancel(quarn_json::Value track) {
    const auto track_id = ipc::stem_text(track);
    auto cancelling = cancel_stems(track_id);
    if (auto stopped = co_await std::move(cancelling); !stopped)
        co_return std::unexpected(std::move(stopped.error()));
    auto view = track_stems(track_id);
    co_return co_await std::move(view);
}

boost::asio::awaitable<StemResult<TrackStemsView>> StemsService::ipc_remove(quarn_json::Value track,
                                                                            quarn_json::Value set) {
    const auto track_id = ipc::stem_text(track);
    auto removing = remove_stem_set(track_id, ipc::stem_text(set));
    if (auto removed = co_await std::move(removing); !removed)
        co_return std::unexpected(std::move(removed.error()));
    auto view = track_stems(track_id);
    co_return co_await std::move(view);
}

boost::asio::awaitable<StemResult<void>>
StemsService::cancel_track_stem_work(std::string track_id) {
    auto op = host_->remove_track(std::move(track_id));
    co_return co_await std::move(op);
}

} // namespace quarn_stems::service
