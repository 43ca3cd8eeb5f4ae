#include "quarn_processors/store.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/mutex.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/document/async.hpp"

#include <algorithm>
#include <mutex>

namespace quarn_processors::store {

namespace {

namespace document = quarn_storage::document;

constexpr std::string_view kLogTarget = "quarn_processors::store";
// A store larger than this is not a document this version wrote.
constexpr std::size_t kMaxFileBytes = std::size_t{512} << 20;

document::Verdict<store_doc::Document> judge(std::string_view text) {
    if (quarn_json::utf8::is_valid(text))
        if (auto parsed = store_doc::parse(text)) return std::move(*parsed);
    return document::Unparsable{"not a processor store of version 1 or 2"};
}

document::Spec spec_of(std::filesystem::path path) {
    // One save at a time (the save lock). Synced: after a power cut a job that was recorded does
    // not run again.
    auto spec = document::Spec::of(std::move(path), kMaxFileBytes, "processor store",
                                   std::string(kLogTarget))
                    .sole_writer();
    spec.version = document::Version{2};
    spec.clock = [] { return static_cast<std::int64_t>(date_now()); };
    return spec;
}

bool same_key(const ProcessorResultRecord& a, const ProcessorResultRecord& b) {
    return a.track_id == b.track_id && a.result.capability() == b.result.capability() &&
           a.plugin_id == b.plugin_id && a.plugin_version == b.plugin_version &&
           a.source_sha256 == b.source_sha256 && a.config_hash == b.config_hash;
}

} // namespace

struct ProcessorStore::Inner {
    explicit Inner(std::filesystem::path p) : path(p), file(spec_of(std::move(p))) {}

    const std::filesystem::path path;
    document::File file;
    mutable std::mutex mutex;
    std::optional<store_doc::Document> document;         // guarded by mutex
    document::State outcome = document::State::Unopened; // guarded by mutex
    std::optional<std::string> refuse;                   // guarded by mutex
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
    // Out of reach, larger than a store of ours, a newer version's or impossible to set aside:
    // left as it is, and every change refused.
    auto read = [inner = inner_] {
        return inner->file.load<store_doc::Document>(judge, store_doc::empty());
    };
    auto loaded = co_await quarn_async::run_blocking(std::move(read));
    std::lock_guard lock(inner_->mutex);
    if (inner_->document) co_return;
    inner_->document = std::move(loaded.document);
    inner_->outcome = loaded.found.state;
    inner_->refuse = std::move(loaded.refuse);
}

document::State ProcessorStore::load_outcome() const {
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
    auto write = document::write_async(inner->file, std::move(text));
    auto written = co_await std::move(write);
    if (!written) {
        const document::WriteError& e = written.error();
        quarn_log::warn(kLogTarget, "processor store could not be saved",
                        {{"error", quarn_json::Value(e.display())}});
        if (e.kind == document::WriteError::Kind::Io)
            co_return std::unexpected(ProcessorError::from_io(e.error));
        co_return std::unexpected(ProcessorError::message(e.display()));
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
