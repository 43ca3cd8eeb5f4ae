#include "quarn_processors/store.hpp"

#include "quarn_json/utf8.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/document/held.hpp"

#include <algorithm>
#include <atomic>

namespace quarn_processors::store {

namespace {

namespace document = quarn_storage::document;

constexpr std::string_view kLogTarget = "quarn_processors::store";
constexpr std::string_view kKind = "processor store";
// A store larger than this is not a document this version wrote.
constexpr std::size_t kMaxFileBytes = std::size_t{512} << 20;

document::Verdict<store_doc::Document> judge(std::string_view text) {
    if (quarn_json::utf8::is_valid(text))
        if (auto parsed = store_doc::parse(text)) return std::move(*parsed);
    return document::Unparsable{"not a processor store of version 1 or 2"};
}

document::Spec spec_of(std::filesystem::path path) {
    // One save at a time (the held document's turn). Synced: after a power cut a job that was
    // recorded does not run again.
    auto spec = document::Spec::of(std::move(path), kMaxFileBytes, std::string(kKind),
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

// The document as the held document keeps it. A file out of reach holds the empty document and
// the File refuses every change, with the texts of quarn_storage::document::refusal.
struct Codec {
    using Doc = store_doc::Document;
    using Error = ProcessorError;
    Doc empty() const { return store_doc::empty(); }
    document::Verdict<Doc> parse(std::string_view text) const { return judge(text); }
    std::string serialize(const Doc& doc) const { return doc.text(); }
    std::optional<Error> unusable(const document::Found&) const { return std::nullopt; }
    Error failed(const document::WriteError& e) const {
        quarn_log::warn(kLogTarget, "processor store could not be saved",
                        {{"error", quarn_json::Value(e.display())}});
        if (e.kind == document::WriteError::Kind::Io) return ProcessorError::from_io(e.error);
        if (e.kind == document::WriteError::Kind::Refused)
            if (auto why = document::refusal(e.found, kKind)) return ProcessorError::message(*why);
        return ProcessorError::message(e.display());
    }
};

void put_job(store_doc::Document& d, const ProcessorJob& job) {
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
}

Result<void> put_results(store_doc::Document& d,
                         const std::vector<ProcessorResultRecord>& records) {
    for (const auto& record : records) {
        std::erase_if(d.results, [&](const auto& r) { return same_key(r.value, record); });
        auto kept = store_doc::Kept<ProcessorResultRecord>::make(record);
        if (!kept) return std::unexpected(ProcessorError::io(kept.error().message));
        d.results.push_back(std::move(*kept));
    }
    return {};
}

Result<void> put_benchmark(store_doc::Document& d, const ProcessorBenchmarkRun& run) {
    auto kept = store_doc::Kept<ProcessorBenchmarkRun>::make(run);
    if (!kept) return std::unexpected(ProcessorError::io(kept.error().message));
    auto found = std::find_if(d.benchmarks.begin(), d.benchmarks.end(),
                              [&](const auto& r) { return r.value.id == run.id; });
    if (found != d.benchmarks.end())
        *found = std::move(*kept);
    else
        d.benchmarks.push_back(std::move(*kept));
    return {};
}

} // namespace

struct ProcessorStore::Inner {
    explicit Inner(std::filesystem::path path) : held(spec_of(std::move(path)), Codec{}) {}

    document::HeldDocument<Codec> held;
    std::atomic<bool> loaded = false; // the reads and changes answer kNotLoaded before the load

    // Runs `f` on the held document.
    template <class F> auto read(F&& f) const -> Result<decltype(f(store_doc::empty()))> {
        auto answer = loaded ? held.read(f) : std::nullopt;
        if (!answer) return std::unexpected(ProcessorError::message(std::string(kNotLoaded)));
        return std::move(*answer);
    }

    // `edit` (Document& -> Result<bool>) on a copy, written, then held; an edit that answers
    // false changed nothing and writes nothing. Whether it changed the document.
    template <class F> boost::asio::awaitable<Result<bool>> change_if(F edit) {
        if (!loaded) co_return std::unexpected(ProcessorError::message(std::string(kNotLoaded)));
        auto apply = [&edit](store_doc::Document& d) -> Result<document::Change<bool>> {
            auto edited = edit(d);
            if (!edited) return std::unexpected(std::move(edited.error()));
            if (!*edited) return document::Change<bool>{false, false};
            if (auto merged = d.merge_jobs(); !merged)
                return std::unexpected(ProcessorError::io(merged.error().message));
            return document::Change<bool>{true, true};
        };
        co_return co_await held.mutate<bool>(apply);
    }

    // `edit` (Document& -> Result<void>) on a copy, written, then held.
    template <class F> boost::asio::awaitable<Result<void>> change(F edit) {
        auto always = [&edit](store_doc::Document& d) -> Result<bool> {
            if (auto edited = edit(d); !edited) return std::unexpected(std::move(edited.error()));
            return true;
        };
        auto changed = co_await change_if(std::move(always));
        if (!changed) co_return std::unexpected(std::move(changed.error()));
        co_return Result<void>{};
    }
};

std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix) {
    return std::filesystem::path(path.string() + std::string(suffix));
}

ProcessorStore::ProcessorStore(std::filesystem::path path)
    : inner_(std::make_shared<Inner>(std::move(path))) {}

const std::filesystem::path& ProcessorStore::path() const {
    return inner_->held.path();
}

boost::asio::awaitable<void> ProcessorStore::load() const {
    auto inner = inner_;
    if (inner->loaded) co_return;
    // Out of reach, larger than a store of ours, a newer version's or impossible to set aside:
    // left as it is, and every change refused.
    auto look = [](store_doc::Document&) -> Result<document::Change<bool>> {
        return document::Change<bool>{true, false};
    };
    (void)co_await inner->held.mutate<bool>(look);
    inner->loaded = true;
}

document::State ProcessorStore::load_outcome() const {
    return inner_->held.found().state;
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

boost::asio::awaitable<Result<void>> ProcessorStore::save_job(ProcessorJob job) const {
    auto inner = inner_;
    auto edit = [job = std::move(job)](store_doc::Document& d) -> Result<void> {
        put_job(d, job);
        return {};
    };
    co_return co_await inner->change(std::move(edit));
}

boost::asio::awaitable<Result<bool>> ProcessorStore::save_job_over(ProcessorJob expected,
                                                                   ProcessorJob job) const {
    auto inner = inner_;
    auto edit = [expected = std::move(expected),
                 job = std::move(job)](store_doc::Document& d) -> Result<bool> {
        const auto found = std::find_if(d.jobs.begin(), d.jobs.end(), [&](const auto& j) {
            return j.value.view.id == job.view.id;
        });
        if (found == d.jobs.end() || found->value != expected) return false;
        put_job(d, job);
        return true;
    };
    co_return co_await inner->change_if(std::move(edit));
}

boost::asio::awaitable<Result<void>>
ProcessorStore::finish_job(ProcessorJob job, std::vector<ProcessorResultRecord> records) const {
    auto inner = inner_;
    auto edit = [job = std::move(job),
                 records = std::move(records)](store_doc::Document& d) -> Result<void> {
        if (auto put = put_results(d, records); !put) return put;
        put_job(d, job);
        return {};
    };
    co_return co_await inner->change(std::move(edit));
}

boost::asio::awaitable<Result<void>>
ProcessorStore::set_default(std::string capability, std::optional<std::string> plugin_id) const {
    auto inner = inner_;
    auto edit = [capability = std::move(capability),
                 plugin_id = std::move(plugin_id)](store_doc::Document& d) -> Result<void> {
        if (plugin_id && !plugin_id->empty()) {
            if (auto* existing = d.defaults.if_contains(capability))
                *existing = quarn_json::Value(*plugin_id);
            else
                d.defaults.emplace(capability, quarn_json::Value(*plugin_id));
        } else if (d.defaults.contains(capability)) {
            d.defaults.stable_erase(d.defaults.find(capability));
        }
        return {};
    };
    co_return co_await inner->change(std::move(edit));
}

boost::asio::awaitable<Result<void>>
ProcessorStore::acknowledge(std::string key, ProcessorAcknowledgement ack) const {
    auto inner = inner_;
    auto edit = [key = std::move(key),
                 ack = std::move(ack)](store_doc::Document& d) -> Result<void> {
        auto value = quarn_json::to_value(ack);
        if (auto* existing = d.acknowledgements.if_contains(key))
            *existing = std::move(value);
        else
            d.acknowledgements.emplace(key, std::move(value));
        return {};
    };
    co_return co_await inner->change(std::move(edit));
}

boost::asio::awaitable<Result<void>>
ProcessorStore::save_benchmark(ProcessorBenchmarkRun run, std::vector<ProcessorJob> jobs) const {
    auto inner = inner_;
    auto edit = [run = std::move(run),
                 jobs = std::move(jobs)](store_doc::Document& d) -> Result<void> {
        if (auto put = put_benchmark(d, run); !put) return put;
        for (const auto& job : jobs)
            put_job(d, job);
        return {};
    };
    co_return co_await inner->change(std::move(edit));
}

boost::asio::awaitable<Result<void>>
ProcessorStore::record_results(std::vector<ProcessorResultRecord> records) const {
    auto inner = inner_;
    auto edit = [records = std::move(records)](store_doc::Document& d) {
        return put_results(d, records);
    };
    co_return co_await inner->change(std::move(edit));
}

} // namespace quarn_processors::store
