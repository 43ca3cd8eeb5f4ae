#include "quarn_cloud/store.hpp"

#include "quarn_cloud/adapters.hpp"
#include "quarn_cloud/js.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/document.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/ordered.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

namespace quarn_cloud::store {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using quarn_json::Object;
using quarn_json::Value;

namespace {

constexpr std::string_view kTarget = "quarn_cloud::store";
constexpr std::size_t kMaxDocument = 16 * 1024 * 1024;

std::int64_t now_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace document = quarn_storage::document;

const Value* member(const Value& v, std::string_view key) {
    return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

bool is_true(const Value* v) {
    return v != nullptr && v->is_bool() && v->get_bool();
}

bool number_equals(const Value* v, double expected) {
    if (v == nullptr) return false;
    auto d = quarn_json::number_as_double(*v);
    return d && *d == expected;
}

// What a document's text is: JSON, or damage. A newer version's is shown as it is and never
// replaced.
document::Verdict<Value> judge(std::string_view bytes) {
    auto parsed = quarn_json::parse(bytes);
    if (!parsed) return document::Unparsable{parsed.error().display()};
    return std::move(*parsed);
}

std::optional<Value> shown(std::string_view bytes) {
    auto parsed = quarn_json::parse(bytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

struct FileRules {
    std::uint32_t current_version = 0;
    std::optional<std::uint32_t> mode;
    quarn_storage::atomic::Durability durability = quarn_storage::atomic::Durability::Synced;
    document::SetAsideWhen set_aside = document::SetAsideWhen::BeforeWrite;
};

document::Spec spec_of(const fs::path& path, const FileRules& rules) {
    auto spec =
        document::Spec::of(path, kMaxDocument, "assistance document " + path.filename().string(),
                           std::string(kTarget));
    spec.write.mode = rules.mode;
    spec.write.durability = rules.durability;
    spec.set_aside = rules.set_aside;
    // A read shows every version (0); a write is refused over a newer one than it writes.
    if (rules.current_version != 0)
        spec.version = document::Version{static_cast<double>(rules.current_version)};
    // Only regular files, never through a link: a planted link must not make us read or report
    // another file.
    spec.follow_links = false;
    spec.clock = now_millis;
    return spec;
}

Value read_blocking(const fs::path& path, bool set_aside) {
    FileRules rules;
    if (set_aside) rules.set_aside = document::SetAsideWhen::Read;
    document::File file(spec_of(path, rules));
    auto opened = file.open<Value>(judge, shown);
    return opened.doc ? std::move(*opened.doc) : Value(nullptr);
}

// Replaces the document unless what is on disk must not be replaced: one that cannot be read, or
// a newer version's; one that does not parse is set aside first.
CloudResult<void> replace_blocking(const fs::path& path, const Value& value, const FileRules& rules,
                                   std::string_view newer_message) {
    document::File file(spec_of(path, rules));
    (void)file.open<Value>(judge, shown);
    auto written = file.write(value, {.indent = 1, .numbers = quarn_json::NumberStyle::Js});
    if (written) return {};
    const document::WriteError& e = written.error();
    if (e.kind == document::WriteError::Kind::Io) return std::unexpected(CloudError::io(e.error));
    if (e.kind == document::WriteError::Kind::Refused && e.found.state == document::State::Newer &&
        !newer_message.empty())
        return std::unexpected(CloudError::msg(newer_message));
    return std::unexpected(CloudError::io(e.display()));
}

} // namespace

std::string_view provider_id(cp::CloudProviderId provider) {
    return quarn_json::EnumTags<cp::CloudProviderId>::tags[static_cast<std::size_t>(provider)];
}

std::string_view task_name(cp::CloudTask task) {
    return quarn_json::EnumTags<cp::CloudTask>::tags[static_cast<std::size_t>(task)];
}

std::string cache_file(cp::CloudProviderId provider) {
    return "cloud-models-" + std::string(provider_id(provider)) + ".json";
}

CloudSettingsDocument CloudSettingsDocument::fresh() {
    CloudSettingsDocument d;
    for (auto p : kProviders) {
        ProviderSettings s;
        for (auto t : kTasks)
            s.tasks[t] = false;
        d.providers[p] = s;
    }
    return d;
}

namespace {

CloudResult<void> restrict_blocking(const fs::path& path) {
    quarn_storage::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return {};
        return std::unexpected(CloudError::io(std::error_code(errno, std::system_category())));
    }
    struct stat st {};
    int rc = ::fstat(fd.get(), &st);
    if (rc == 0 && !S_ISREG(st.st_mode))
        return std::unexpected(CloudError::io(std::make_error_code(std::errc::invalid_argument)));
    if (rc == 0) rc = ::fchmod(fd.get(), 0600);
    const int saved = errno;
    fd = {};
    if (rc != 0)
        return std::unexpected(CloudError::io(std::error_code(saved, std::system_category())));
    return {};
}

} // namespace

asio::awaitable<Value> read_json(fs::path path) {
    auto op =
        quarn_async::run_blocking([path = std::move(path)] { return read_blocking(path, false); });
    co_return co_await std::move(op);
}

asio::awaitable<Value> load_document(fs::path path) {
    auto op =
        quarn_async::run_blocking([path = std::move(path)] { return read_blocking(path, true); });
    co_return co_await std::move(op);
}

asio::awaitable<CloudResult<void>> write_json(fs::path path, Value value,
                                              std::optional<std::uint32_t> mode,
                                              quarn_storage::atomic::Durability durability) {
    const FileRules rules{.current_version = 0, .mode = mode, .durability = durability};
    auto op = quarn_async::run_blocking([path = std::move(path), value = std::move(value), rules] {
        return replace_blocking(path, value, rules, {});
    });
    co_return co_await std::move(op);
}

asio::awaitable<CloudResult<void>> write_document(fs::path path, Value value, DocumentRules rules) {
    FileRules file_rules;
    file_rules.current_version = rules.current_version;
    file_rules.durability = rules.durability;
    auto op = quarn_async::run_blocking(
        [path = std::move(path), value = std::move(value), file_rules, rules] {
            return replace_blocking(path, value, file_rules, rules.newer_message);
        });
    co_return co_await std::move(op);
}

// ---- Readers ----------------------------------------------------------------------------------

CloudSettingsDocument parse_settings(const Value& value) {
    CloudSettingsDocument doc = CloudSettingsDocument::fresh();
    if (!value.is_object() || !number_equals(member(value, "version"), 1)) return doc;
    if (const Value* providers = member(value, "providers"); providers && providers->is_object()) {
        for (auto p : kProviders) {
            const Value* m = member(*providers, provider_id(p));
            if (m == nullptr || !m->is_object()) continue;
            ProviderSettings& s = doc.providers[p];
            s.enabled = is_true(member(*m, "enabled"));
            s.consented = is_true(member(*m, "consented"));
            const Value* tasks = member(*m, "tasks");
            for (auto t : kTasks)
                s.tasks[t] = tasks != nullptr && tasks->is_object() && s.consented &&
                             is_true(member(*tasks, task_name(t)));
            s.last_error = js::bounded_text(member(*m, "lastError"), 180);
            if (is_true(member(*m, "keyReentryNotified"))) s.key_reentry_notified = true;
        }
    }
    if (const Value* defaults = member(value, "defaults"); defaults && defaults->is_object()) {
        for (auto t : kTasks) {
            auto id = js::bounded_text(member(*defaults, task_name(t)), 180);
            if (id) doc.defaults[t] = std::move(*id);
        }
    }
    return doc;
}

namespace {

std::optional<cp::ModelSummaryV1> cached_model(cp::CloudProviderId provider, const Value& v) {
    if (!v.is_object()) return std::nullopt;
    auto id = js::bounded_text(member(v, "id"), 180);
    auto name = js::bounded_text(member(v, "name"), 180);
    if (!id || !name || !number_equals(member(v, "schemaVersion"), 1)) return std::nullopt;
    const Value* p = member(v, "provider");
    if (p == nullptr || !p->is_string() || p->get_string() != provider_id(provider))
        return std::nullopt;
    cp::ModelSummaryV1 m;
    m.provider = provider;
    m.id = std::move(*id);
    m.name = std::move(*name);
    m.input_modalities = adapters::strings(member(v, "inputModalities"));
    m.output_modalities = adapters::strings(member(v, "outputModalities"));
    if (!adapters::includes(m.output_modalities,
                            provider == cp::CloudProviderId::Openrouter ? "text" : "image"))
        return std::nullopt;
    if (const Value* price = member(v, "price"); price && price->is_object()) {
        cp::ModelPriceV1 pr;
        pr.input_per_million = adapters::number(member(*price, "inputPerMillion"));
        pr.output_per_million = adapters::number(member(*price, "outputPerMillion"));
        pr.min = adapters::number(member(*price, "min"));
        pr.typical = adapters::number(member(*price, "typical"));
        pr.max = adapters::number(member(*price, "max"));
        if (pr.input_per_million || pr.output_per_million || pr.min || pr.typical || pr.max)
            m.price = pr;
    }
    // The flag the registry fetch gave the model follows from the prices it stored with it.
    if (provider == cp::CloudProviderId::Openrouter) {
        m.free = m.price && m.price->input_per_million == 0.0 && m.price->output_per_million == 0.0;
    } else {
        m.free = m.price && m.price->min == 0.0 && m.price->typical == 0.0 && m.price->max == 0.0;
    }
    m.context_window = adapters::count(member(v, "contextWindow"));
    m.max_output = adapters::count(member(v, "maxOutput"));
    m.supported_parameters = adapters::strings(member(v, "supportedParameters"));
    m.sizes = adapters::strings(member(v, "sizes"));
    m.privacy_label = std::string(adapters::privacy_label(provider));
    return m;
}

} // namespace

std::optional<ModelCacheEntry> parse_model_cache(cp::CloudProviderId provider, const Value& value) {
    if (!value.is_object()) return std::nullopt;
    const Value* updated = member(value, "updatedAt");
    auto at = adapters::count(updated);
    if (!at || *at == 0) return std::nullopt;
    const Value* models = member(value, "models");
    if (models == nullptr || !models->is_array()) return std::nullopt;
    ModelCacheEntry entry;
    entry.updated_at = *at;
    const auto& list = models->get_array();
    const std::size_t n = std::min(list.size(), adapters::kMaxEntries);
    for (std::size_t i = 0; i < n; ++i)
        if (auto m = cached_model(provider, list[i])) entry.models.push_back(std::move(*m));
    if (entry.models.empty()) return std::nullopt;
    entry.etag = js::bounded_text(member(value, "etag"), 256);
    return entry;
}

// ---- Writers ----------------------------------------------------------------------------------

Value settings_json(const CloudSettingsDocument& document) {
    Object out;
    out["version"] = document.version;
    Object providers;
    for (auto p : kProviders) {
        const auto it = document.providers.find(p);
        const ProviderSettings s = it == document.providers.end() ? ProviderSettings{} : it->second;
        Object o;
        o["enabled"] = s.enabled;
        o["consented"] = s.consented;
        Object tasks;
        for (auto t : kTasks) {
            auto ti = s.tasks.find(t);
            tasks[task_name(t)] = ti != s.tasks.end() && ti->second;
        }
        o["tasks"] = std::move(tasks);
        if (s.last_error) o["lastError"] = *s.last_error;
        if (s.key_reentry_notified) o["keyReentryNotified"] = *s.key_reentry_notified;
        providers[provider_id(p)] = std::move(o);
    }
    out["providers"] = std::move(providers);
    Object defaults;
    for (auto t : kTasks)
        if (auto it = document.defaults.find(t); it != document.defaults.end())
            defaults[task_name(t)] = it->second;
    out["defaults"] = std::move(defaults);
    return out;
}

Value cache_json(const ModelCacheEntry& entry) {
    Object out;
    out["updatedAt"] = entry.updated_at;
    quarn_json::Array models;
    for (const auto& m : entry.models)
        models.push_back(quarn_json::to_value(m));
    out["models"] = std::move(models);
    if (entry.etag) out["etag"] = *entry.etag;
    return out;
}

Value keys_json(const LegacyKeys& keys) {
    Object out;
    for (auto p : kProviders)
        if (auto it = keys.find(p); it != keys.end()) out[provider_id(p)] = it->second;
    return out;
}

// ---- FileCloudStore ---------------------------------------------------------------------------

FileCloudStore::FileCloudStore(fs::path folder) : folder_(std::move(folder)) {
    quarn_storage::atomic::sweep_temporaries(folder_ / kSettingsFile);
    quarn_storage::atomic::sweep_temporaries(folder_ / kKeysFile);
    for (auto p : kProviders)
        quarn_storage::atomic::sweep_temporaries(folder_ / cache_file(p));
}

asio::awaitable<Value> FileCloudStore::load_settings() const {
    co_return co_await load_document(folder_ / kSettingsFile);
}

asio::awaitable<CloudResult<void>>
FileCloudStore::save_settings(CloudSettingsDocument document) const {
    const DocumentRules rules{.current_version = 1, .newer_message = kNewerSettings};
    co_return co_await write_document(folder_ / kSettingsFile, settings_json(document), rules);
}

asio::awaitable<Value> FileCloudStore::load_cache(cp::CloudProviderId provider) const {
    co_return co_await load_document(folder_ / cache_file(provider));
}

asio::awaitable<CloudResult<void>> FileCloudStore::save_cache(cp::CloudProviderId provider,
                                                              ModelCacheEntry entry) const {
    // The providers' model lists, fetched again when a power cut takes the copy back.
    const DocumentRules rules{.current_version = 0,
                              .newer_message = {},
                              .durability = quarn_storage::atomic::Durability::RebuildableCache};
    co_return co_await write_document(folder_ / cache_file(provider), cache_json(entry), rules);
}

asio::awaitable<Value> FileCloudStore::load_keys() const {
    co_return co_await read_json(folder_ / kKeysFile);
}

asio::awaitable<CloudResult<void>> FileCloudStore::save_keys(LegacyKeys keys) const {
    co_return co_await write_json(folder_ / kKeysFile, keys_json(keys), 0600);
}

asio::awaitable<CloudResult<void>> FileCloudStore::save_keys_object(Object keys) const {
    co_return co_await write_json(folder_ / kKeysFile, Value(std::move(keys)), 0600);
}

asio::awaitable<CloudResult<void>> FileCloudStore::restrict_keys() const {
    auto op =
        quarn_async::run_blocking([path = folder_ / kKeysFile] { return restrict_blocking(path); });
    co_return co_await std::move(op);
}

} // namespace quarn_cloud::store
