#include "quarn_processors/store.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/mutex.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/quarantine.hpp"
#include "quarn_storage/read_file.hpp"

#include <algorithm>
#include <mutex>

namespace quarn_processors::store {

namespace {

constexpr std::string_view kLogTarget = "quarn_processors::store";
// A store larger than this is not a document this version wrote.
constexpr std::size_t kMaxFileBytes = std::size_t{512} << 20;

constexpr std::string_view kUnreadable =
    "processor store could not be read; it is left untouched and changes are not saved";
constexpr std::string_view kNotSetAside =
    "processor store could not be set aside; it is left untouched and changes are not saved";
constexpr std::string_view kNewer = "processor store was written by a newer version of Quarn; it "
                                    "is left untouched and changes are not saved";

struct Loaded {
    store_doc::Document document;
    LoadOutcome outcome;
    std::optional<std::string> refuse; // why changes are refused
};

Loaded load_blocking(const std::filesystem::path& path) {
    // Nothing of ours writes the document before it is loaded: a temporary is left over.
    quarn_storage::atomic::sweep_temporaries(path);
    auto text = quarn_storage::read_document(path, kMaxFileBytes,
                                             quarn_storage::ReadOptions{.regular_only = true});
    // Too large to be ours: set aside as a document that does not parse is.
    const bool oversized = !text && text.error() == std::errc::file_too_large;
    if (!text && !oversized) {
        if (text.error() == std::errc::no_such_file_or_directory)
            return {store_doc::empty(), LoadOutcome::Missing, std::nullopt};
        quarn_log::warn(kLogTarget, "processor store could not be read",
                        {{"error", quarn_json::Value(text.error().message())}});
        return {store_doc::empty(), LoadOutcome::Unreadable, std::string(kUnreadable)};
    }
    if (text && quarn_json::utf8::is_valid(*text)) {
        if (auto document = store_doc::parse(*text))
            return {std::move(*document), LoadOutcome::Read, std::nullopt};
        if (const auto version = store_doc::stored_version(*text); version && *version > 2.0) {
            quarn_log::warn(kLogTarget, "processor store is of a newer version");
            return {store_doc::empty(), LoadOutcome::Newer, std::string(kNewer)};
        }
    }
    auto moved = quarn_storage::quarantine::set_aside(path.parent_path(), path.filename().string(),
                                                      date_now());
    if (!moved) {
        quarn_log::warn(kLogTarget, "processor store could not be set aside",
                        {{"error", quarn_json::Value(moved.error().message())}});
        return {store_doc::empty(), LoadOutcome::Unreadable, std::string(kNotSetAside)};
    }
    quarn_log::warn(kLogTarget, "processor store was unusable and has been set aside",
                    {{"file", quarn_json::Value(*moved)}});
    return {store_doc::empty(), LoadOutcome::SetAside, std::nullopt};
}

bool same_key(const ProcessorResultRecord& a, const ProcessorResultRecord& b) {
    return a.track_id == b.track_id && a.result.capability() == b.result.capability() &&
           a.plugin_id == b.plugin_id && a.plugin_version == b.plugin_version &&
           a.source_sha256 == b.source_sha256 && a.config_hash == b.config_hash;
}

} // namespace

struct ProcessorStore::Inner {
    explicit Inner(std::filesystem::path p) : path(std::move(p)) {}

    const std::filesystem::path path;
    mutable std::mutex mutex;
    std::optional<store_doc::Document> document;  // guarded by mutex
    LoadOutcome outcome = LoadOutcome::NotLoaded; // guarded by mutex
    std::optional<std::string> refuse;            // guarded by mutex
    quarn_async::AsyncMutex save_lock;

    // Runs `f` on the loaded document under the lock.
    template <class F> auto read(F&& f) const -> Result<decltype(f(*document))> {
        std::lock_guard lock(mutex);
        if (!document) return std::unexpected(ProcessorError::message(std::string(kNotLoaded)));
        return f(*document);
    }
    template <class F> Result<void> change(F&& f) {
        std::lock_guard lock(mutex);
        if (!document) return std::unexpected(ProcessorError::message(std::string(kNotLoaded)));
        if (refuse) return std::unexpected(ProcessorError::message(*refuse));
        return f(*document);
    }
};

std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix) {
    return std::filesystem::path(path.string() + std::string(suffix));
}

ProcessorStore::ProcessorStore(std::filesystem::path path)
    : inner_(std::make_shared<Inner>(std::move(path))) {}

const std::filesystem::path& ProcessorStore::path() const {
    return inner_->path;
}

boost::asio::awaitable<void> ProcessorStore::load() const {
    {
        std::lock_guard lock(inner_->mutex);
        if (inner_->document) co_return;
    }
    auto read = [path = inner_->path] { return load_blocking(path); };
    auto loaded = co_await quarn_async::run_blocking(std::move(read));
    std::lock_guard lock(inner_->mutex);
    if (inner_->document) co_return;
    inner_->document = std::move(loaded.document);
    inner_->outcome = loaded.outcome;
    inner_->refuse = std::move(loaded.refuse);
}

LoadOutcome ProcessorStore::load_outcome() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->outcome;
}

Result<std::vector<ProcessorJob>> ProcessorStore::jobs() const {
    return inner_->read([](const store_doc::Document& d) {
        std::vector<ProcessorJob> out;
        out.reserve(d.jobs.size());
        for (const auto& j : d.jobs)
            out.push_back(j.value);
        return out;
    });
}

Result<std::vector<ProcessorResultRecord>> ProcessorStore::results(std::string_view track) const {
    return inner_->read([track](const store_doc::Document& d) {
        std::vector<ProcessorResultRecord> out;
        for (const auto& r : d.results)
            if (r.value.track_id == track) out.push_back(r.value);
        return out;
    });
}

Result<std::vector<ProcessorResultRecord>> ProcessorStore::all_results() const {
    return inner_->read([](const store_doc::Document& d) {
        std::vector<ProcessorResultRecord> out;
        out.reserve(d.results.size());
        for (const auto& r : d.results)
            out.push_back(r.value);
        return out;
    });
}

Result<std::vector<ProcessorBenchmarkRun>> ProcessorStore::benchmarks() const {
    return inner_->read([](const store_doc::Document& d) {
        std::vector<ProcessorBenchmarkRun> out;
        out.reserve(d.benchmarks.size());
        for (const auto& r : d.benchmarks)
            out.push_back(r.value);
        return out;
    });
}

Result<ProcessorSettings> ProcessorStore::settings() const {
    return inner_->read([](const store_doc::Document& d) { return d.settings(); });
}

Result<void> ProcessorStore::upsert_job(const ProcessorJob& job) const {
    return inner_->change([&](store_doc::Document& d) -> Result<void> {
        auto found = std::find_if(d.jobs.begin(), d.jobs.end(),
                                  [&](const auto& j) { return j.value.view.id == job.view.id; });
        if (found != d.jobs.end())
            found->value = job;
        else
            d.jobs.push_back(quarn_storage::ordered::Ordered<ProcessorJob>{{}, job});
        const auto& benchmark = job.view.benchmark_id;
        if (benchmark && !benchmark->empty()) {
            auto run = std::find_if(d.benchmarks.begin(), d.benchmarks.end(),
                                    [&](const auto& r) { return r.value.id == *benchmark; });
            if (run != d.benchmarks.end()) {
                run->value.updated_at = job.view.updated_at;
                const auto stamp = quarn_json::make_signed(job.view.updated_at);
                if (auto* existing = run->map.if_contains("updatedAt"))
                    *existing = stamp;
                else
                    run->map.emplace("updatedAt", stamp);
            }
        }
        return {};
    });
}

Result<void> ProcessorStore::set_default(std::string_view capability,
                                         const std::optional<std::string>& plugin_id) const {
    return inner_->change([&](store_doc::Document& d) -> Result<void> {
        if (plugin_id && !plugin_id->empty()) {
            if (auto* existing = d.defaults.if_contains(capability))
                *existing = quarn_json::Value(*plugin_id);
            else
                d.defaults.emplace(capability, quarn_json::Value(*plugin_id));
        } else if (d.defaults.contains(capability)) {
            d.defaults.stable_erase(d.defaults.find(capability));
        }
        return {};
    });
}

Result<void> ProcessorStore::put_acknowledgement(const std::string& key,
                                                 const ProcessorAcknowledgement& ack) const {
    return inner_->change([&](store_doc::Document& d) -> Result<void> {
        auto value = quarn_json::to_value(ack);
        if (auto* existing = d.acknowledgements.if_contains(key))
            *existing = std::move(value);
        else
            d.acknowledgements.emplace(key, std::move(value));
        return {};
    });
}

Result<void> ProcessorStore::upsert_benchmark(const ProcessorBenchmarkRun& run) const {
    return inner_->change([&](store_doc::Document& d) -> Result<void> {
        auto kept = store_doc::Kept<ProcessorBenchmarkRun>::make(run);
        if (!kept) return std::unexpected(ProcessorError::io(kept.error().message));
        auto found = std::find_if(d.benchmarks.begin(), d.benchmarks.end(),
                                  [&](const auto& r) { return r.value.id == run.id; });
        if (found != d.benchmarks.end())
            *found = std::move(*kept);
        else
            d.benchmarks.push_back(std::move(*kept));
        return {};
    });
}

Result<void>
ProcessorStore::record_results(const std::vector<ProcessorResultRecord>& records) const {
    return inner_->change([&](store_doc::Document& d) -> Result<void> {
        for (const auto& record : records) {
            std::erase_if(d.results, [&](const auto& r) { return same_key(r.value, record); });
            auto kept = store_doc::Kept<ProcessorResultRecord>::make(record);
            if (!kept) return std::unexpected(ProcessorError::io(kept.error().message));
            d.results.push_back(std::move(*kept));
        }
        return {};
    });
}

boost::asio::awaitable<Result<void>> ProcessorStore::persist() const {
    auto inner = inner_;
    auto turn = co_await inner->save_lock.lock();
    std::string text;
    {
        std::lock_guard lock(inner->mutex);
        if (!inner->document)
            co_return std::unexpected(ProcessorError::message(std::string(kNotLoaded)));
        if (inner->refuse) co_return std::unexpected(ProcessorError::message(*inner->refuse));
        auto rendered = inner->document->write_text();
        if (!rendered) co_return std::unexpected(ProcessorError::io(rendered.error().message));
        text = std::move(*rendered);
    }
    if (const auto parent = inner->path.parent_path(); !parent.empty()) {
        auto make_dirs = [parent] {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            return ec;
        };
        const auto made = co_await quarn_async::run_blocking(std::move(make_dirs));
        if (made) co_return std::unexpected(ProcessorError::from_io(made));
    }
    quarn_storage::atomic::AtomicOptions options;
    options.tmp_name = quarn_storage::atomic::TmpName::Fixed;
    options.remove_tmp_on_error = false;
    // Synced with its folder: after a power cut a job that was recorded does not run again.
    auto write = quarn_storage::atomic::write_atomic(inner->path, std::move(text), options);
    auto written = co_await std::move(write);
    if (!written) {
        quarn_log::warn(kLogTarget, "processor store could not be saved",
                        {{"error", quarn_json::Value(written.error().message())}});
        co_return std::unexpected(ProcessorError::from_io(written.error()));
    }
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> ProcessorStore::save_job(ProcessorJob job) const {
    auto changed = upsert_job(job);
    if (!changed) co_return changed;
    auto save = persist();
    co_return co_await std::move(save);
}

boost::asio::awaitable<Result<void>>
ProcessorStore::acknowledge(std::string key, ProcessorAcknowledgement ack) const {
    auto changed = put_acknowledgement(key, ack);
    if (!changed) co_return changed;
    auto save = persist();
    co_return co_await std::move(save);
}

} // namespace quarn_processors::store
